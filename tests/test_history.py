"""History as a backtest state, and the table of the cashflows a replay or the fixed model sends."""

import csv
import doctest
import math
import subprocess
import sys
from bisect import bisect_right
from datetime import date, datetime, timezone
from importlib import resources
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import kestrum
import kestrum.history
from kestrum.history import History, HistoryLookupError, cashflow_table

T0 = 1_700_000_000_000  # 2023-11-14T22:13:20.000Z
UTC_MS = pa.timestamp("ms", tz="UTC")
CASHFLOW_SCHEMA = pa.schema([pa.field("index", pa.uint64(), nullable=False),
                             pa.field("value", pa.float64(), nullable=False)])
ROOT = Path(__file__).resolve().parent.parent


def observations(times, assets, values, time_type=pa.timestamp("ms", tz="UTC"), asset_type=pa.string(),
                 value_type=pa.float64()):
    return pa.table({"time": pa.array(times, time_type), "asset": pa.array(assets, asset_type),
                     "value": pa.array(values, value_type)})


# X observed at T0, T0+10, T0+20 (given out of order); Y only at T0.
UNSORTED = observations([T0 + 20, T0, T0 + 10, T0], ["X", "X", "X", "Y"], [3.0, 1.0, 2.0, 9.0])


# --- get_value ----------------------------------------------------------------


@pytest.mark.parametrize("t, expected", [(T0, 1.0), (T0 + 9, 1.0), (T0 + 10, 2.0), (T0 + 19, 2.0), (T0 + 20, 3.0),
                                         (T0 + 10**12, 3.0)])
def test_value_is_the_last_observed_at_or_before(t, expected):
    value = History(UNSORTED).get_value("X", t)
    assert value == expected and type(value) is float


def test_assets_do_not_share_observations():
    history = History(UNSORTED)
    assert history.assets == ("X", "Y")
    assert history.get_value("Y", T0 + 20) == 9.0


def test_before_the_first_observation_names_asset_and_time():
    with pytest.raises(HistoryLookupError) as info:
        History(UNSORTED).get_value("X", T0 - 1)
    assert str(info.value) == ("no observation of 'X' at or before 2023-11-14T22:13:19.999Z (1699999999999 ms); "
                               "its first is at 2023-11-14T22:13:20.000Z (1700000000000 ms)")


def test_unknown_asset_names_asset_time_and_the_known_ones():
    with pytest.raises(LookupError) as info:
        History(UNSORTED).get_value("Z", T0)
    assert str(info.value) == ("no history of asset 'Z' (asked at 2023-11-14T22:13:20.000Z (1700000000000 ms)); "
                               "the history holds 'X', 'Y'")
    with pytest.raises(HistoryLookupError, match=r"no history of asset 'Z' .* the history is empty"):
        History(observations([], [], [])).get_value("Z", T0)


# Each time column holds one instant; `ms` is where it must land.
@pytest.mark.parametrize(
    "time_type, raw, ms",
    [
        ((pa.int64(), "ms"), T0, T0),
        ((pa.int64(), "s"), T0 // 1000, T0),
        ((pa.int64(), "ns"), T0 * 1_000_000 + 999_999, T0),  # floored to its millisecond
        ((pa.uint32(), "ms"), 86_400_000, 86_400_000),
        (pa.timestamp("s"), T0 // 1000, T0),
        (pa.timestamp("ms", tz="UTC"), T0, T0),
        # Arrow keeps zoned timestamps as UTC instants: the zone changes nothing.
        (pa.timestamp("us", tz="America/New_York"), T0 * 1000 + 999, T0),
        (pa.timestamp("ns"), T0 * 1_000_000 + 999_999, T0),  # floored to its millisecond
        (pa.timestamp("ns"), -1, -1),  # floored towards the past before 1970 too
        (pa.date32(), 19675, 19675 * 86_400_000),
        (pa.date64(), 19675 * 86_400_000, 19675 * 86_400_000),
    ],
)
def test_time_column_types(time_type, raw, ms):
    time_type, unit = time_type if isinstance(time_type, tuple) else (time_type, None)
    history = History(observations([raw], ["X"], [5], time_type=time_type, value_type=pa.int32()), time_unit=unit)
    assert history.get_value("X", ms) == 5.0
    with pytest.raises(HistoryLookupError):
        history.get_value("X", ms - 1)


class Stream:
    """Offers its table only through the Arrow C stream interface."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


@pytest.mark.parametrize("source", [UNSORTED, UNSORTED.to_batches()[0], UNSORTED.to_pydict(), Stream(UNSORTED)],
                         ids=["table", "batch", "dict", "stream"])
def test_table_like_inputs(source):
    assert History(source).get_value("X", T0 + 15) == 2.0


def test_dictionary_assets_with_a_different_dictionary_per_chunk():
    first = observations([T0], ["A"], [1.0], asset_type=pa.dictionary(pa.int8(), pa.string()))
    second = observations([T0, T0 + 1], ["B", "A"], [2.0, 3.0], asset_type=pa.dictionary(pa.int8(), pa.string()))
    history = History(pa.concat_tables([first, second]))  # code 0 is A in one chunk, B in the other
    assert [history.get_value(name, T0) for name in ("A", "B")] == [1.0, 2.0]
    assert history.get_value("A", T0 + 1) == 3.0


def test_column_names_are_chosen_by_keyword():
    table = UNSORTED.rename_columns(["ts", "symbol", "close"])
    assert History(table, time="ts", asset="symbol", value="close").get_value("X", T0) == 1.0


# --- bad input ----------------------------------------------------------------


def _without_value():
    return UNSORTED.drop_columns(["value"])


@pytest.mark.parametrize(
    "table, error, message",
    [
        (_without_value(), ValueError, "no column 'value'; the columns are 'time', 'asset'"),
        (observations([T0, None], ["X", "X"], [1.0, 2.0]), ValueError,
         "column 'time' has 1 null times (the first at row 1)"),
        (observations([T0, T0], [None, "X"], [1.0, 2.0]), ValueError,
         "column 'asset' has 1 null asset names (the first at row 0)"),
        (observations([T0, T0 + 1, T0 + 2], ["X"] * 3, [1.0, None, None]), ValueError,
         "column 'value' has 2 null values (the first at row 1)"),
        (observations([T0, T0 + 1, T0 + 2], ["X"] * 3, [1.0, 2.0, math.nan]), ValueError,
         "column 'value' has 1 values that are not finite (the first, nan, at row 2)"),
        (observations([T0, T0 + 1], ["X"] * 2, [-math.inf, math.inf]), ValueError,
         "column 'value' has 2 values that are not finite (the first, -inf, at row 0)"),
        (observations([T0 + 5, T0, T0 + 5], ["X", "X", "X"], [1.0, 2.0, 3.0]), ValueError,
         "asset 'X' has two observations at 2023-11-14T22:13:20.005Z (1700000000005 ms), "
         "rows 0 and 2"),
        # Apart by less than the engine's millisecond: one instant to it.
        (observations([T0 * 10**6 + 1, T0 * 10**6 + 2], ["X", "X"], [1.0, 2.0], time_type=pa.timestamp("ns")),
         ValueError, "asset 'X' has two observations at 2023-11-14T22:13:20.000Z"),
        (observations([T0] * 4, ["X", "X", "Y", "Y"], [1.0] * 4), ValueError,
         "asset 'X' has two observations at 2023-11-14T22:13:20.000Z (1700000000000 ms), "
         "rows 0 and 1 (1 more such pairs)"),
        (observations([T0], [7203], [1.0], asset_type=pa.int64()), TypeError,
         "column 'asset' must hold asset names as strings or a dictionary of strings, not int64"),
        (observations([T0], [7203], [1.0], asset_type=pa.dictionary(pa.int32(), pa.int64())), TypeError,
         "column 'asset' must hold asset names as strings or a dictionary of strings, not dictionary"),
        (observations(["2023-01-02"], ["X"], [1.0], time_type=pa.string()), TypeError,
         "column 'time' must hold timestamps, dates or integers with a time_unit, not string"),
        (observations([1.7e12], ["X"], [1.0], time_type=pa.float64()), TypeError,
         "column 'time' must hold timestamps, dates or integers with a time_unit, not double"),
        (observations([T0], ["X"], ["1.0"], value_type=pa.string()), TypeError,
         "column 'value' must hold numbers (floating point or integer), not string"),
        (observations([T0], ["X"], [True], value_type=pa.bool_()), TypeError,
         "column 'value' must hold numbers (floating point or integer), not bool"),
        (observations([2**63], ["X"], [1.0], time_type=pa.uint64()), ValueError,
         "column 'time' holds times beyond the int64 range of milliseconds"),
        (observations([2**62], ["X"], [1.0], time_type=pa.timestamp("s")), ValueError,
         "column 'time' holds times beyond the int64 range of milliseconds"),
    ],
    ids=["missing column", "null time", "null asset", "null values", "nan", "infinite", "duplicate",
         "duplicate within a millisecond", "duplicates counted", "integer assets", "integer dictionary assets",
         "text times", "float times", "text values", "bool values", "time beyond int64", "seconds beyond int64"],
)
def test_bad_input_is_refused_with_column_and_row(table, error, message):
    with pytest.raises(error) as info:
        History(table, time_unit="ms")  # for the integer times; the others carry their own
    assert str(info.value).startswith("history table: ") and message in str(info.value)


def test_integer_times_need_their_unit_said():
    # Epoch seconds of 2023-11-14, read as milliseconds, would be 1970-01-20.
    seconds = observations([T0 // 1000], ["X"], [1.0], time_type=pa.int64())
    with pytest.raises(TypeError) as info:
        History(seconds)
    assert str(info.value) == (
        "history table: column 'time' holds integers (int64), whose unit is not said: epoch seconds read as "
        "milliseconds would land in January 1970; pass time_unit='s', 'ms', 'us' or 'ns', or give timestamps, "
        "which carry their unit")
    assert History(seconds, time_unit="s").get_value("X", T0) == 1.0
    with pytest.raises(ValueError, match="time_unit must be 's', 'ms', 'us' or 'ns', not 'days'"):
        History(seconds, time_unit="days")


# --- files ----------------------------------------------------------------------


JAN2 = 1_704_229_200_000  # 2024-01-02T21:00:00Z
DAY = 86_400_000


@pytest.mark.parametrize(
    "first, second",
    [("2024-01-02T16:00:00-05:00", "2024-01-03T21:00:00Z"),  # zoned: any offset
     ("2024-01-02 21:00:00", "2024-01-03 21:00:00"),  # no zone: UTC
     (str(JAN2), str(JAN2 + DAY))],  # milliseconds
    ids=["zoned", "naive", "ms"],
)
def test_csv_times_and_numeric_asset_names_kept_as_text(tmp_path, first, second):
    path = tmp_path / "closes.csv"
    path.write_text(f"time,asset,value\n{second},7203,102.5\n{first},7203,101\n")
    history = History.from_csv(path, time_unit="ms" if first.isdigit() else None)
    assert history.assets == ("7203",)
    assert [history.get_value("7203", t) for t in (JAN2, JAN2 + DAY - 1, JAN2 + DAY)] == [101.0, 101.0, 102.5]
    with pytest.raises(HistoryLookupError):
        history.get_value("7203", JAN2 - 1)


def test_csv_with_integer_millisecond_times_and_renamed_columns(tmp_path):
    path = tmp_path / "fixings.csv"
    path.write_text(f"ms,name,rate\n{T0 + 10},USD3M,0.05\n{T0},USD3M,0.04\n")
    history = History.from_csv(path, time="ms", asset="name", value="rate", time_unit="ms")
    assert [history.get_value("USD3M", T0 + k) for k in (0, 9, 10)] == [0.04, 0.04, 0.05]


def test_parquet_round_trip(tmp_path):
    table = observations([T0 * 1000, (T0 + 10) * 1000], ["X", "X"], [1.0, 2.0],
                         time_type=pa.timestamp("us", tz="Europe/Paris"),
                         asset_type=pa.dictionary(pa.int32(), pa.string()))
    pq.write_table(table, tmp_path / "h.parquet")
    history = History.from_parquet(tmp_path / "h.parquet")
    assert [history.get_value("X", T0 + k) for k in (0, 10)] == [1.0, 2.0]


@pytest.mark.parametrize(
    "text, message",
    [
        ("time,asset,value\n2024-01-02T21:00:00Z,SPX,\n", "column 'value' has 1 null values (the first at row 0)"),
        ("time,asset\n2024-01-02T21:00:00Z,SPX\n", "no column 'value'; the columns are 'time', 'asset'"),
        ("time,asset,value\n2024-01-02T21:00:00Z,SPX,1\n2024-01-02T21:00:00Z,SPX,2\n",
         "asset 'SPX' has two observations at 2024-01-02T21:00:00.000Z"),
        ("time,asset,value\n2024-01-02T21:00:00Z,SPX,1,2\n", "CSV parse error"),
    ],
    ids=["null", "missing column", "duplicate", "unparsable"],
)
def test_csv_errors_name_the_file(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        History.from_csv(path)
    assert str(info.value).startswith(f"{path}: ") and message in str(info.value)


def test_parquet_errors_name_the_file(tmp_path):
    pq.write_table(observations([T0], ["X"], [math.nan]), tmp_path / "nan.parquet")
    with pytest.raises(ValueError, match=r"nan\.parquet: column 'value' has 1 values that are not finite"):
        History.from_parquet(tmp_path / "nan.parquet")
    (tmp_path / "text.parquet").write_text("not parquet")
    with pytest.raises(ValueError, match=r"text\.parquet: "):
        History.from_parquet(tmp_path / "text.parquet")


def test_empty_csv_gives_an_empty_history(tmp_path):
    (tmp_path / "empty.csv").write_text("time,asset,value\n")
    assert History.from_csv(tmp_path / "empty.csv").assets == ()


# --- the sample -------------------------------------------------------------------


def test_sample_is_what_the_script_writes(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "scripts" / "make-history"), str(tmp_path / "history.csv")],
                   check=True, capture_output=True)
    shipped = resources.files("kestrum") / "data" / "history.csv"
    assert shipped.read_bytes() == (tmp_path / "history.csv").read_bytes()


def test_sample_holds_both_assets_over_two_years():
    history = kestrum.history.sample()
    assert history.assets == ("SPX", "USD3M")
    start = int(datetime(2023, 1, 2, 21, tzinfo=timezone.utc).timestamp() * 1000)
    assert history.get_value("SPX", start) == 3850.0
    assert history.get_value("SPX", start + 2 * 365 * 86_400_000) > 0.0


def test_module_examples():
    assert doctest.testmod(kestrum.history).failed == 0


# --- cashflow_table ----------------------------------------------------------------


def cashflow_batch(rows, values):
    return pa.RecordBatch.from_arrays([pa.array(rows, pa.uint64()), pa.array(values, pa.float64())],
                                      schema=CASHFLOW_SCHEMA)


# Five rows on three tracks, "spare" unused; main is track 0, hedge 1.
EVENTS = kestrum.timetable(
    [(T0, "hedge", "+", 1.0, "X"), (T0, "main", "+", 2.0, "USD"), (T0 + 5, "main", "+", 3.0, "X"),
     (T0 + 5, "hedge", "+", 4.0, "USD"), (T0 + 9, "main", "+", 5.0, "USD")],
    tracks=["main", "hedge", "spare"],
    time_unit="ms",
)


def test_cashflow_table_orders_by_row_then_track_and_looks_up_names_and_times():
    # Keys out of order, and track 1 sharing row 3 with track 0, which the
    # engine would not send but the table must still order.
    flows = {1: cashflow_batch([0, 3], [10.0, -40.0]), 0: cashflow_batch([1, 3, 4], [2.0, 30.0, 5.0])}
    table = cashflow_table(flows, EVENTS)
    assert table.schema == pa.schema([("track", pa.string()), ("row", pa.uint64()), ("time", UTC_MS),
                                      ("amount", pa.float64())])
    at = lambda ms: datetime.fromtimestamp(ms / 1000, timezone.utc)  # noqa: E731
    assert table.to_pylist() == [
        {"track": "hedge", "row": 0, "time": at(T0), "amount": 10.0},
        {"track": "main", "row": 1, "time": at(T0), "amount": 2.0},
        {"track": "main", "row": 3, "time": at(T0 + 5), "amount": 30.0},
        {"track": "hedge", "row": 3, "time": at(T0 + 5), "amount": -40.0},
        {"track": "main", "row": 4, "time": at(T0 + 9), "amount": 5.0},
    ]


def test_cashflow_table_of_nothing_is_empty_with_the_same_columns():
    table = cashflow_table({0: cashflow_batch([], [])}, EVENTS)
    assert table.num_rows == 0 and table.column_names == ["track", "row", "time", "amount"]
    assert cashflow_table({}, EVENTS).schema == table.schema


@pytest.mark.parametrize(
    "flows, error, message",
    [
        ({3: cashflow_batch([0], [1.0])}, ValueError, "cashflows of track 3, but the timetable has 3 tracks"),
        ({-1: cashflow_batch([0], [1.0])}, ValueError, "cashflows of track -1, but the timetable has 3 tracks"),
        ({0: cashflow_batch([2, 5], [1.0, 1.0])}, ValueError,
         "cashflows of track 0 ('main'): row 5 is not in the timetable, which has 5 rows"),
        ({1: pa.record_batch({"index": pa.array([0], pa.uint64())})}, ValueError,
         "cashflows of track 1 ('hedge') have no column 'value'"),
        ({0: pa.record_batch({"index": [0.0], "value": [1.0]})}, TypeError,
         "cashflows of track 0 ('main'): column 'index' must be integer, not double"),
        ({0: pa.record_batch({"index": pa.array([0, None], pa.uint64()), "value": [1.0, 2.0]})}, ValueError,
         "cashflows of track 0 ('main'): column 'index' has nulls"),
    ],
    ids=["track beyond", "negative track", "row beyond", "missing column", "float index", "null index"],
)
def test_cashflow_table_refuses_what_the_timetable_cannot_place(flows, error, message):
    with pytest.raises(error) as info:
        cashflow_table(flows, EVENTS)
    assert str(info.value) == message


class _Stats:
    def __init__(self):
        self.stats = {}

    def set_stat(self, name, value):
        self.stats[name] = value


def test_cashflow_table_of_the_fixed_models_cashflows():
    # Pricing a year before EVENTS, with its "X" forward above the rate, and
    # the cashflows sent (FLAGS 8) as {track: {row: array of one value}}.
    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 2.0], [0.03, 0.03]),
                                 "X": kestrum.forward_curve([1.0, 2.0], [50.0, 51.0], ramp_from_one=True)},
                         T0 - 365 * 86_400_000, fixed={"FLAGS": 8}, time_unit="ms")
    state = _Stats()
    price = kestrum.fixed_price(EVENTS, state, ds, {})
    flows = state.stats["CASHFLOW"]
    table = cashflow_table(flows, EVENTS)
    at = lambda ms: datetime.fromtimestamp(ms / 1000, timezone.utc)  # noqa: E731
    pv = {(track, row): values[0] for track, by_row in flows.items() for row, values in by_row.items()}
    assert table.to_pylist() == [
        {"track": "hedge", "row": 0, "time": at(T0), "amount": pv[1, 0]},
        {"track": "main", "row": 1, "time": at(T0), "amount": pv[0, 1]},
        {"track": "main", "row": 2, "time": at(T0 + 5), "amount": pv[0, 2]},
        {"track": "hedge", "row": 3, "time": at(T0 + 5), "amount": pv[1, 3]},
        {"track": "main", "row": 4, "time": at(T0 + 9), "amount": pv[0, 4]},
    ]
    main = table.filter(pc.equal(table.column("track"), "main")).column("amount").to_pylist()
    assert math.fsum(main) == pytest.approx(price, rel=1e-15)


@pytest.mark.parametrize(
    "flows, error, message",
    [
        ({0: {1: np.array([2.0]), 5: np.array([1.0])}}, ValueError,
         "cashflows of track 0 ('main'): row 5 is not in the timetable, which has 5 rows"),
        ({1: {0: np.array([1.0, 2.0, 3.0])}}, ValueError,
         "cashflows of track 1 ('hedge'): row 0 holds 3 values, and a table has room for one per row; "
         "the Monte Carlo and grid models send one per path or grid node"),
        ({0: {True: np.array([1.0])}}, TypeError, "cashflows of track 0 ('main'): rows must be int, not bool"),
        ({0: [1.0, 2.0]}, TypeError,
         "cashflows of track 0 ('main') must be a record batch of index and value, or a dict of row to value, "
         "not list"),
    ],
    ids=["row beyond", "one value per path", "bool row", "neither form"],
)
def test_cashflow_table_refuses_fixed_cashflows_it_cannot_place(flows, error, message):
    with pytest.raises(error) as info:
        cashflow_table(flows, EVENTS)
    assert str(info.value) == message


def test_cashflow_table_takes_both_forms_at_once():
    flows = {0: cashflow_batch([4], [5.0]), 1: {3: np.array([-4.0]), 0: 1.0}}
    assert cashflow_table(flows, EVENTS).select(["track", "row", "amount"]).to_pylist() == [
        {"track": "hedge", "row": 0, "amount": 1.0}, {"track": "hedge", "row": 3, "amount": -4.0},
        {"track": "main", "row": 4, "amount": 5.0}]


# --- replays (they run once backtest_py is available) -----------------------------


class _Sink:
    def set_stat(self, name, value):
        pass


def _backtest_available():
    try:
        kestrum.backtest_py(kestrum.timetable([(0, "t", "+", 1.0, "USD")], time_unit="ms"), _Sink(), {}, "USD")
    except NotImplementedError:
        return False
    except Exception:  # a running engine that fails: let the tests below show how
        return True
    return True


needs_backtest = pytest.mark.skipif(not _backtest_available(), reason="backtest_py is not available yet")


def _at(day, hour):
    return datetime(day.year, day.month, day.day, hour, tzinfo=timezone.utc)


QUARTERS = [date(2023, 3, 31), date(2023, 6, 30), date(2023, 9, 30), date(2023, 12, 31),
            date(2024, 3, 31), date(2024, 6, 30), date(2024, 9, 30), date(2024, 12, 31)]


def book():
    """A floating-rate bond of 100 paying USD3M quarterly (at 12:00 UTC,
    after that day's fixing) and a quarterly forward buying one SPX for 4000
    at 21:00 UTC, the close itself. Several quarter ends fall on weekends and
    take Friday's values."""
    rows = []
    for day in QUARTERS:
        rows.append((_at(day, 12), "bond", "+", 100.0 * 0.25, "USD3M"))
        rows.append((_at(day, 21), "forward", "+", 1.0, "SPX"))
        rows.append((_at(day, 21), "forward", "+", -4000.0, "USD"))
    rows.append((_at(QUARTERS[-1], 21), "bond", "+", 100.0, "USD"))
    rows.sort(key=lambda row: row[0])  # stable: same-time rows keep their order
    return rows


def expected_cashflows(rows):
    """Each row's amount worked out from the shipped CSV with the csv module."""
    seen = {}
    with (resources.files("kestrum") / "data" / "history.csv").open() as f:
        for record in csv.DictReader(f):
            when = datetime.fromisoformat(record["time"].replace("Z", "+00:00"))
            seen.setdefault(record["asset"], []).append((when, float(record["value"])))
    out = []
    for n, (when, track, _, quantity, unit) in enumerate(rows):
        if unit == "USD":
            amount = quantity
        else:
            series = sorted(seen[unit])
            amount = quantity * series[bisect_right([t for t, _ in series], when) - 1][1]
        out.append({"track": track, "row": n, "time": when, "amount": amount})
    return out


@needs_backtest
def test_replay_pays_what_the_history_says():
    rows = book()
    events = kestrum.timetable(rows, tracks=["bond", "forward"])
    history = kestrum.history.sample()
    assert kestrum.backtest_py(events, history, {}, "USD") is None
    got = cashflow_table(history.stats["CASHFLOW"], events).to_pylist()
    want = expected_cashflows(rows)
    assert [(r["track"], r["row"], r["time"]) for r in got] == [(r["track"], r["row"], r["time"]) for r in want]
    assert [r["amount"] for r in got] == pytest.approx([r["amount"] for r in want], rel=1e-15)


@needs_backtest
def test_replay_sends_exact_cashflow_batches():
    events = kestrum.timetable(book(), tracks=["bond", "forward"])
    history = kestrum.history.sample()
    kestrum.backtest_py(events, history, {}, "USD")
    flows = history.stats["CASHFLOW"]
    assert list(flows) == [0, 1]
    for batch in flows.values():
        assert isinstance(batch, pa.RecordBatch)
        batch.validate(full=True)
        assert batch.schema.equals(CASHFLOW_SCHEMA, check_metadata=True) and batch.schema.metadata is None
        rows = batch.column("index").to_pylist()
        assert rows == sorted(rows)


@needs_backtest
@pytest.mark.parametrize(
    "row, message",
    [((datetime(2024, 1, 2, 22), "t", "+", 1.0, "NOPE"), "no history of asset 'NOPE'"),
     ((datetime(2022, 12, 30), "t", "+", 1.0, "SPX"), "no observation of 'SPX' at or before 2022-12-30T00:00:00.000Z")],
    ids=["unknown asset", "before the history"],
)
def test_replay_passes_on_what_history_lacks(row, message):
    with pytest.raises(RuntimeError, match=message):
        kestrum.backtest_py(kestrum.timetable([row]), kestrum.history.sample(), {}, "USD")

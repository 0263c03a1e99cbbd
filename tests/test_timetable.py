"""Reading timetables through the public functions: column checks and their
order, the parsed ops and units, and the one-line event descriptions."""

import math
from datetime import datetime, timezone

import pyarrow as pa
import pytest

import _kestrum
import kestrum

_testing = pytest.importorskip("_kestrum_testing")
view = _testing.timetable_view

T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z, also the pricing time
YEAR = 365 * 86_400_000
PARSE = "Error while parsing Timetable, caused by \n"
MODEL = "Error during model evaluation, caused by\n"
DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([1.0, 2.0], [0.05, 0.05]), "SPX": kestrum.forward_curve([1.0, 2.0], [100.0, 105.0], ramp_from_one=True)},
    T0,
    time_unit="ms",
)
PHRASE = {"type": "phrase", "fn": lambda xs: [1.0], "inp": []}


def dictionary(keys, values, key_type=pa.int64()):
    if not isinstance(values, pa.Array):
        values = pa.array(values, pa.string())
    return pa.DictionaryArray.from_arrays(pa.array(keys, key_type), values)


def batch(**changes):
    """One row (T0, main, +, 100, USD); a keyword replaces that column, None drops it."""
    columns = {
        "time": pa.array([T0], pa.timestamp("ms", tz="UTC")),
        "track": dictionary([0], ["main"]),
        "op": dictionary([0], ["+"]),
        "quantity": pa.array([100.0]),
        "unit": dictionary([0], ["USD"]),
    }
    for name, column in changes.items():
        if column is None:
            del columns[name]
        else:
            columns[name] = column
    return pa.record_batch(columns)


def fixed_error(rb, expressions=None, dataset=DATASET):
    with pytest.raises(RuntimeError) as info:
        _kestrum.fixed_price(rb, None, dataset, expressions or {})
    return str(info.value)


def units_of(rb, expressions=None):
    return view(rb, expressions or {})["units"]


def describe(*rows, tracks=None):
    return view(kestrum.timetable(list(rows), tracks=tracks, time_unit="ms"), {})["events"]


# --- columns ------------------------------------------------------------------

LARGE = pa.large_string()


@pytest.mark.parametrize(
    "changes, inner",
    [
        # time is looked up first, whatever else is wrong
        (dict(time=None, track=dictionary([0], ["main"], pa.int32()), quantity=None, unit=None),
         "Column 'time' not found"),
        (dict(quantity=None), "Column 'quantity' not found"),
        (dict(unit=None), "Column 'unit' not found"),
        (dict(time=pa.array([T0 * 1000], pa.timestamp("us"))), "Couldn't convert column 'time', likely incorrect type"),
        (dict(time=pa.array([T0], pa.int64())), "Couldn't convert column 'time', likely incorrect type"),
        (dict(track=dictionary([0], ["main"], pa.int32())), "Couldn't convert column 'track', likely incorrect type"),
        (dict(op=pa.array(["+"])), "Couldn't convert column 'op', likely incorrect type"),
        (dict(quantity=pa.array([100.0], pa.float32())), "Couldn't convert column 'quantity', likely incorrect type"),
        # a wrong type earlier in the order beats a missing column later
        (dict(op=dictionary([0], ["+"], pa.int8()), unit=None), "Couldn't convert column 'op', likely incorrect type"),
        (dict(unit=dictionary([0], pa.array(["USD"], LARGE))), "Error in units column, expected strings"),
        (dict(track=dictionary([0], pa.array(["main"], LARGE))), "Error in tracks column, expected strings"),
        (dict(op=dictionary([0], pa.array(["+"], LARGE))), "Error in ops column, expected strings"),
        (dict(unit=dictionary([0], pa.array([1], pa.int64()))), "Error in units column, expected strings"),
        # units are built before ops, and the unit dictionary is checked before the track one
        (dict(track=dictionary([0], pa.array(["main"], LARGE)), unit=dictionary([0], pa.array(["USD"], LARGE))),
         "Error in units column, expected strings"),
        (dict(track=dictionary([0], ["main", None]), op=dictionary([0], pa.array(["+"], LARGE))),
         "Missing Track Value"),
        # no row refers to the null entry
        (dict(track=dictionary([0], ["main", None])), "Missing Track Value"),
    ],
)
def test_reader_errors(changes, inner):
    rb = batch(**changes)
    assert fixed_error(rb) == PARSE + inner
    with pytest.raises(RuntimeError) as info:
        view(rb, {})
    assert str(info.value) == PARSE + inner


def test_dictionary_keys_must_be_int64_exactly():
    narrow = dictionary([0], ["main"], pa.int32())
    assert "'track'" in fixed_error(batch(track=narrow))
    wide = narrow.cast(pa.dictionary(pa.int64(), pa.string()))
    assert _kestrum.fixed_price(batch(track=wide), None, DATASET, {}) == 100.0


@pytest.mark.parametrize("time_type", [pa.timestamp("ms"), pa.timestamp("ms", tz="Asia/Tokyo")])
def test_time_zone_annotation_does_not_change_the_reading(time_type):
    times = [T0, T0 + YEAR]
    rows = dict(track=dictionary([0, 0], ["main"]), op=dictionary([0, 0], ["+"]), quantity=pa.array([100.0, 1.0]),
                unit=dictionary([0, 1], ["USD", "SPX"]))
    utc = batch(time=pa.array(times, pa.timestamp("ms", tz="UTC")), **rows)
    other = batch(time=pa.array(times, time_type), **rows)
    assert view(other, {}) == view(utc, {})
    assert _kestrum.fixed_price(other, None, DATASET, {}) == _kestrum.fixed_price(utc, None, DATASET, {})


def test_zero_rows_read_but_leave_no_track_to_price():
    empty = kestrum.timetable([])
    assert view(empty, {}) == {"units": [], "ops": [], "events": []}
    assert fixed_error(empty) == MODEL + "Track 0 not found"


def test_a_null_track_key_fails_only_when_the_model_reaches_it():
    rows = [(T0, "main", "+", 1.0, "USD")] * 5 + [(T0, None, "+", 1.0, "USD")]
    rb = kestrum.timetable(rows, time_unit="ms")
    assert view(rb, {})["events"][5] == (
        "#5: track: <none>, time: Single(2024-01-01T00:00:00Z), op: +, qty: 1, unit: Asset(USD)"
    )
    assert fixed_error(rb) == MODEL + "No track specified at event#5"


def test_extra_columns_and_column_order_are_ignored():
    plain = batch()
    extra = pa.record_batch(
        {
            "comment": pa.array(["anything"]),
            "unit": plain.column("unit"),
            "quantity": plain.column("quantity"),
            "odd": pa.array([[1, 2]], pa.list_(pa.int64())),
            "op": plain.column("op"),
            "track": plain.column("track"),
            "time": plain.column("time"),
            "Time": pa.array([1.5]),  # names are case-sensitive
        }
    )
    assert view(extra, {}) == view(plain, {})
    assert _kestrum.fixed_price(extra, None, DATASET, {}) == 100.0


def _out_of_range(column, key):
    """`column` of the one-row batch with its key replaced by `key`."""
    values = batch().column(column).dictionary
    return pa.DictionaryArray.from_arrays(pa.array([key], pa.int64()), values, safe=False)


@pytest.mark.parametrize("column", ["track", "op", "unit"])
@pytest.mark.parametrize("key", [1, 7, -1])
def test_a_key_outside_its_dictionary_is_a_timetable_error(column, key):
    rb = batch(**{column: _out_of_range(column, key)})
    message = fixed_error(rb)
    assert message.startswith("Error while parsing Timetable:\n")
    assert f"'{column}'" in message and f"key {key}" in message and "outside its dictionary" in message
    with pytest.raises(RuntimeError) as info:
        view(rb, {})
    assert str(info.value) == message


# --- describe_event -----------------------------------------------------------


@pytest.mark.parametrize(
    "row, text",
    [
        ((T0, "main", "+", 100.0, "USD"),
         "#0: track: Track(0), time: Single(2024-01-01T00:00:00Z), op: +, qty: 100, unit: Asset(USD)"),
        ((-1, "main", ">", 0.5, "USD"),
         "#0: track: Track(0), time: Single(1969-12-31T23:59:59.999Z), op: >, qty: 0.5, unit: Asset(USD)"),
        ((250, "main", "<", -2.0, "USD"),
         "#0: track: Track(0), time: Single(1970-01-01T00:00:00.250Z), op: <, qty: -2, unit: Asset(USD)"),
        ((2**62, "main", "+", 1e-7, "USD"),
         "#0: track: Track(0), time: None, op: +, qty: 0.0000001, unit: Asset(USD)"),
        ((-(2**63), "main", "+", 1.0, "USD"),
         "#0: track: Track(0), time: None, op: +, qty: 1, unit: Asset(USD)"),
        ((T0, "main", None, 1.0, None),
         "#0: track: Track(0), time: Single(2024-01-01T00:00:00Z), op: , qty: 1, unit: <none>"),
        ((T0, "main", "max", 1.0, "main"),
         "#0: track: Track(0), time: Single(2024-01-01T00:00:00Z), op: max, qty: 1, unit: Track(0)"),
    ],
)
def test_describe_event(row, text):
    assert describe(row) == [text]


def test_describe_event_shows_the_track_index_not_its_name():
    rows = [(T0, "b", "+", 1.0, "USD"), (T0, "a", "+", 1.0, "USD")]
    events = describe(*rows, tracks=["a", "b"])
    assert [e.split(", ")[0] for e in events] == ["#0: track: Track(1)", "#1: track: Track(0)"]


def test_a_null_time_reads_and_is_rejected_by_the_model():
    message = fixed_error(kestrum.timetable([(None, "main", "+", 1.0, "USD")]))
    assert message.startswith(MODEL + "Error at event:\n  #0: track: Track(0), time: ")
    assert message.endswith(", caused by \nNo event time")


# --- ops ----------------------------------------------------------------------


def test_op_dictionary_texts():
    ops = ["+", ">", "<", "+ ", "++", "max", "", None]
    rb = batch(op=dictionary([0], ops))
    assert view(rb, {})["ops"] == ["+", ">", "<", "+ ", "++", "max", "", ""]


DF_1Y = math.exp(-0.05)


@pytest.mark.parametrize(
    "op, outcome",
    [
        ("+", 100 * DF_1Y),
        (">", 100 * DF_1Y),  # max against a track that starts at zero
        ("<", 0.0),
        # every other text names a condition, valued like an asset
        ("+ ", "Asset '+ ' not found in snaps, expressions, or in dataset[ASSETS]"),
        ("++", "Asset '++' not found in snaps, expressions, or in dataset[ASSETS]"),
        ("max", "Asset 'max' not found in snaps, expressions, or in dataset[ASSETS]"),
        ("", "Asset '' not found in snaps, expressions, or in dataset[ASSETS]"),
    ],
)
def test_ops_as_the_fixed_model_sees_them(op, outcome):
    rb = kestrum.timetable([(T0 + YEAR, "main", op, 100.0, "USD")], time_unit="ms")
    if isinstance(outcome, float):
        assert _kestrum.fixed_price(rb, None, DATASET, {}) == pytest.approx(outcome, rel=1e-15)
    else:
        assert fixed_error(rb) == (
            MODEL + f"Error at event:\n  #0: track: Track(0), time: Single(2024-12-31T00:00:00Z), op: {op}, "
            f"qty: 100, unit: Asset(USD), caused by \n" + outcome
        )


@pytest.mark.parametrize(
    "rb",
    [
        kestrum.timetable([(T0, "main", None, 100.0, "USD")], time_unit="ms"),  # null key
        batch(op=dictionary([0], [None])),  # null dictionary entry
    ],
    ids=["null key", "null entry"],
)
def test_a_missing_op_fails_in_the_backward_pass(rb):
    assert fixed_error(rb) == MODEL + "Error in Op, caused by \nUnknown Op ''"


def test_a_named_op_can_name_a_phrase():
    rb = kestrum.timetable([(T0, "main", "cond", 100.0, "USD")], time_unit="ms")
    assert _kestrum.fixed_price(rb, None, DATASET, {"cond": PHRASE}) == 100.0


# --- units --------------------------------------------------------------------

SNAPPER = {"type": "snapper", "fn": lambda xs: [1.0], "inp": ["SPX"], "out": ["a", "b"]}


@pytest.mark.parametrize(
    "tracks, units, expressions, labels",
    [
        # no expressions: everything that is not a track is an asset
        (["main"], ["USD", "SPX", None, "p"], {}, ["Asset(USD)", "Asset(SPX)", "<none>", "Asset(p)"]),
        # a track name beats an asset of the same name
        (["main", "SPX"], ["SPX", "USD"], {}, ["Track(1)", "Asset(USD)"]),
        (["B", "A"], ["A", "X"], {}, ["Track(1)", "Asset(X)"]),
        (["main"], ["s1", "a", "b", "SPX"], {"s1": SNAPPER}, ["Snapper(s1)", "Snap(a)", "Snap(b)", "Asset(SPX)"]),
        # outputs are found even when the snapper itself is not a unit
        (["main"], ["b", "x"], {"s1": SNAPPER}, ["Snap(b)", "Asset(x)"]),
        # a phrase beats a snap of the same name; a snapper and a phrase beat a track
        (["main"], ["a", "b"], {"s1": SNAPPER, "a": PHRASE}, ["Phrase(a)", "Snap(b)"]),
        (["main", "s1", "p"], ["s1", "p"], {"s1": SNAPPER, "p": PHRASE}, ["Snapper(s1)", "Phrase(p)"]),
        # only the first copy of a duplicated text is resolved
        (["main", "A"], ["A", "A"], {}, ["Track(1)", "Asset(A)"]),
        # a null entry is never taken for an empty name
        (["main", ""], [None, ""], {}, ["<none>", "Track(1)"]),
        (["main"], [None, ""], {"": PHRASE}, ["<none>", "Phrase()"]),
    ],
)
@pytest.mark.parametrize("padding", [0, 300], ids=["few names", "many names"])
def test_unit_resolution(tracks, units, expressions, labels, padding):
    # With many names the first entries are found through an index instead of a scan: same outcome.
    pad = [f"pad{k}" for k in range(padding)]
    rb = batch(track=dictionary([0], tracks + pad), unit=dictionary([0], units + pad))
    assert units_of(rb, expressions)[:len(labels)] == labels


def test_a_unit_naming_a_track_copies_that_track_without_its_quantity():
    # SPX is also an asset (forward 100) but here it names track 1.
    rows = [(T0, "main", "+", 5.0, "SPX"), (T0, "SPX", "+", 3.0, "USD")]
    rb = kestrum.timetable(rows, time_unit="ms")
    assert units_of(rb) == ["Track(1)", "Asset(USD)"]
    assert _kestrum.fixed_price(rb, None, DATASET, {}) == 3.0


# --- stage order --------------------------------------------------------------

PRICING = ["fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price"]


@pytest.mark.parametrize("fn", PRICING)
@pytest.mark.parametrize(
    "rb, expressions, inner",
    [
        (batch(quantity=None), {}, "Column 'quantity' not found"),
        (batch(), {"e": {"type": "snap"}},
         "Error while parsing expression 'e', caused by \nInvalid value 'snap' for key 'type'"),
    ],
    ids=["column", "expression"],
)
def test_a_timetable_error_hides_a_dataset_error(fn, rb, expressions, inner):
    with pytest.raises(RuntimeError) as info:
        getattr(_kestrum, fn)(rb, None, {"BASE": 1}, expressions)
    assert str(info.value) == PARSE + inner


def test_backtests_read_the_timetable_first():
    rb = batch(unit=None)
    for call in (lambda: _kestrum.backtest_py(rb, None, {}, "USD"),
                 lambda: _kestrum.backtest_csv(rb, None, "x.csv", "USD", {})):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == PARSE + "Column 'unit' not found"



# --- integer times and their unit -------------------------------------------------------

# 2026-01-02T00:00:00Z in each unit; seconds read as milliseconds would be 1970-01-21.
INSTANT = datetime(2026, 1, 2, tzinfo=timezone.utc)
COUNTS = {"s": 1_767_312_000, "ms": 1_767_312_000_000, "us": 1_767_312_000_000_000,
          "ns": 1_767_312_000_000_000_000}


def timetable_at(t, **unit):
    return kestrum.timetable([(t, "a", "+", 1.0, "USD")], **unit).column("time")[0].value


def dataset_at(t, **unit):
    return kestrum.dataset("USD", {}, t, **unit)["PRICING_TS"]


def history_at(t, **unit):
    # History reads the same units the same way: the time it knows first.
    history = kestrum.History(pa.table({"time": [t], "asset": ["X"], "value": [1.0]}), **unit)
    return min(history._series["X"][0])


@pytest.mark.parametrize("read, what", [(timetable_at, "the time of row 0 is the integer 1767312000"),
                                        (dataset_at, "pricing_ts is the integer 1767312000"),
                                        (history_at, "history table: column 'time' holds integers (int64)")],
                         ids=["timetable", "dataset", "History"])
def test_integer_times_are_read_only_in_a_unit_said(read, what):
    with pytest.raises(TypeError) as info:
        read(COUNTS["s"])
    assert str(info.value).startswith(f"{what}, whose unit is not said: epoch seconds read as milliseconds would "
                                      "land in January 1970; pass time_unit='s', 'ms', 'us' or 'ns', or give ")
    for unit, count in COUNTS.items():
        assert read(count, time_unit=unit) == COUNTS["ms"], unit
    with pytest.raises(ValueError, match="time_unit must be 's', 'ms', 'us' or 'ns', not 'days'"):
        read(INSTANT, time_unit="days")
    assert read(INSTANT) == COUNTS["ms"]  # a datetime carries its unit


def test_finer_units_are_floored_to_the_millisecond_as_datetimes_are():
    last_microsecond_of_1969 = datetime(1969, 12, 31, 23, 59, 59, 999_999)
    assert timetable_at(-1, time_unit="us") == -1 == kestrum.market.to_millis(last_microsecond_of_1969)

"""Backtests: the replay against history, its errors, and the cashflow batches it hands back."""

import gc
import math
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum

T0 = datetime(2025, 1, 2)
MODEL_ERROR = "Error during model evaluation, caused by\n"
SCHEMA = pa.schema([pa.field("index", pa.uint64(), nullable=False), pa.field("value", pa.float64(), nullable=False)])


def day(n):
    return T0 + timedelta(days=n)


def ms(when):
    return int((when - datetime(1970, 1, 1)).total_seconds() * 1000)


class History:
    """Values by name; a callable value is called with the time; every call is logged."""

    def __init__(self, **values):
        self.values, self.calls, self.stats = values, [], {}

    def get_value(self, name, t):
        self.calls.append((name, t))
        value = self.values[name]
        return value(t) if callable(value) else value

    def set_stat(self, name, value):
        self.stats[name] = value


def replay(rows, state=None, expressions=None, tracks=None):
    state = state or History(SPX=2.0)
    assert kestrum.backtest_py(kestrum.timetable(rows, tracks=tracks), state, expressions or {}, "USD") is None
    return {k: batch.to_pydict() for k, batch in state.stats["CASHFLOW"].items()}


def model_error(rows, state=None, expressions=None, csv=False):
    batch = kestrum.timetable(rows, times_may_decrease=True)  # the replay's own refusal is under test
    state = state or History(SPX=2.0)
    with pytest.raises(RuntimeError) as info:
        if csv:
            kestrum.backtest_csv(batch, state, "history.csv", "USD", expressions or {})
        else:
            kestrum.backtest_py(batch, state, expressions or {}, "USD")
    assert "CASHFLOW" not in getattr(state, "stats", {})  # nothing is sent when the replay fails
    text = str(info.value)
    assert text.startswith(MODEL_ERROR)
    return text[len(MODEL_ERROR):]


def test_cashflows_per_track_in_row_order():
    spx = {ms(day(1)): 10.0, ms(day(2)): 12.5, ms(day(3)): 11.0}
    state = History(SPX=lambda t: spx[t])
    rows = [(day(1), "fwd", "+", 2.0, "SPX"), (day(1), "fwd", "+", -21.0, "USD"),
            (day(2), "cpn", "+", 0.25, "USD"), (day(3), "fwd", "+", 2.0, "SPX"), (day(3), "fwd", "+", -21.0, "USD")]
    flows = replay(rows, state, tracks=["fwd", "cpn"])
    assert flows == {0: {"index": [0, 1, 3, 4], "value": [20.0, -21.0, 22.0, -21.0]},
                     1: {"index": [2], "value": [0.25]}}
    # The base asset is worth 1 without asking the state; the others are asked at their row's time.
    assert state.calls == [("SPX", ms(day(1))), ("SPX", ms(day(3)))]
    assert list(state.stats["CASHFLOW"]) == [0, 1] and all(type(k) is int for k in state.stats["CASHFLOW"])


def test_a_choice_gives_up_the_cashflows_it_replaces():
    # The holder takes 5 USD over the 2 SPX (worth 4) that would have followed.
    rows = [(day(1), "A", ">", 5.0, "USD"), (day(2), "A", "+", 2.0, "SPX")]
    assert replay(rows) == {0: {"index": [0, 1], "value": [5.0, 0.0]}}


def test_batches_are_pyarrow_batches_that_own_their_buffers():
    state = History(SPX=2.0)
    kestrum.backtest_py(kestrum.timetable([(day(d), "A", "+", float(d), "SPX") for d in range(1, 200)]),
                        state, {}, "USD")
    batch = state.stats["CASHFLOW"][0]
    del state
    batch.validate(full=True)
    assert batch.schema.equals(SCHEMA, check_metadata=True) and batch.schema.metadata is None
    assert batch.column("value").to_pylist() == [2.0 * d for d in range(1, 200)]
    # Imported, not copied: pyarrow allocated nothing for the buffers. The
    # collector stays off, so that no earlier garbage frees pyarrow memory
    # while it is counted.
    events = kestrum.timetable([(day(d), "A", "+", 1.0, "SPX") for d in range(1, 2000)])
    state = History(SPX=2.0)
    gc.collect()
    gc.disable()
    try:
        before = pa.total_allocated_bytes()
        kestrum.backtest_py(events, state, {}, "USD")
        assert pa.total_allocated_bytes() == before
    finally:
        gc.enable()
    assert pa.Table.from_batches([state.stats["CASHFLOW"][0]]).num_rows == 1999


def test_no_cashflow_still_sends_an_empty_dict():
    expressions = {"s": {"type": "snapper", "fn": lambda xs: [np.array([1.0])], "inp": [], "out": ["v"]}}
    assert replay([(day(1), "A", "+", 1.0, "s")], expressions=expressions) == {}


def test_snaps_and_expression_inputs():
    seen = []

    def snapper(xs):
        seen.append([float(x[0]) for x in xs])
        return [np.array([3.0]), np.array([7.0]), np.array([9.0])]  # one more than named: dropped

    expressions = {
        "s": {"type": "snapper", "fn": snapper, "inp": ["v", "SPX", "USD"], "out": ["v", "w"]},
        "p": {"type": "phrase", "fn": lambda xs: [xs[0] * 10.0], "inp": ["w"]},
    }
    state = History(SPX=2.0, v=-1.0)
    rows = [(day(1), "A", "+", 1.0, "s"), (day(2), "A", "+", 2.0, "v"), (day(2), "A", "+", 1.0, "p")]
    assert replay(rows, state, expressions) == {0: {"index": [1, 2], "value": [6.0, 70.0]}}
    # Before its snapper ran, the snap's name was asked from the history; the base was not asked.
    assert seen == [[-1.0, 2.0, 1.0]]
    assert state.calls == [("v", ms(day(1))), ("SPX", ms(day(1)))]


def test_get_value_results():
    assert replay([(day(1), "A", "+", 3.0, "SPX")], History(SPX=4)) == {0: {"index": [0], "value": [12.0]}}
    flows = replay([(day(1), "A", "+", 3.0, "SPX")], History(SPX=math.nan))
    assert math.isnan(flows[0]["value"][0])  # passed on as history gave it


EVENT0 = "Error at event:\n  #0: track: Track(0), time: Single(2025-01-03T00:00:00Z), op: +, qty: 1, unit: "
GET_VALUE = "Error in Python method 'get_value', caused by \n"


@pytest.mark.parametrize(
    "rows, state, expected",
    [
        ([(day(2), "A", "+", 1.0, "USD"), (day(1), "A", "+", 1.0, "USD")], None,
         f", caused by \nevent time is earlier than the current time {ms(day(2))}"),
        ([(datetime(1969, 12, 31), "A", "+", 1.0, "USD")], None,
         ", caused by \nevent time is earlier than the current time 0"),
        ([(None, "A", "+", 1.0, "USD")], None, ", caused by \nNo event time"),
        ([(day(1), "A", "+", 1.0, None)], None, ", caused by \nError in Event Specs: Missing Unit Name"),
        ([(day(1), "A", "+", 1.0, "SPX")], History(SPX="2.0"),
         f", caused by \n{GET_VALUE}TypeError: must be real number, not str"),
        ([(day(1), "A", "+", 1.0, "SPX")], History(), f", caused by \n{GET_VALUE}KeyError: 'SPX'"),
    ],
)
def test_replay_errors(rows, state, expected):
    assert model_error(rows, state).endswith(expected)


def test_unknown_units_and_snaps():
    expressions = {"s": {"type": "snapper", "fn": lambda xs: [np.array([1.0])], "inp": [], "out": ["v"]}}
    text = model_error([(day(1), "A", "+", 1.0, "v"), (day(2), "A", "+", 1.0, "s")], expressions=expressions)
    assert text.startswith("Error at event:\n  #0") and text.endswith(", caused by \nUnknown Snap 'v'")
    batch = kestrum.timetable([(day(1), "A", "+", 1.0, "USD")])
    unit = pa.DictionaryArray.from_arrays(pa.array([0], pa.int64()), pa.array([None], pa.string()))
    batch = batch.set_column(batch.schema.get_field_index("unit"), "unit", unit)
    with pytest.raises(RuntimeError) as info:
        kestrum.backtest_py(batch, History(), {}, "USD")
    assert str(info.value).endswith("unit: <none>, caused by \nUnknown Unit")
    text = model_error([(day(1), "A", "+", 1.0, "p")], expressions={"p": {"type": "phrase", "fn": lambda xs: [],
                                                                         "inp": []}})
    assert text.endswith(", caused by \nNo output from phrase")


def test_a_failing_set_stat_is_ignored():
    class Refuses(History):
        def set_stat(self, name, value):
            raise ValueError("no")

    assert kestrum.backtest_py(kestrum.timetable([(day(1), "A", "+", 1.0, "SPX")]), Refuses(SPX=1.0), {}, "USD") is None


def test_backtest_csv_values_every_asset_at_100_and_reads_no_file(tmp_path):
    expressions = {"p": {"type": "phrase", "fn": lambda xs: [xs[0] + xs[1]], "inp": ["ANY", "USD"]}}
    rows = [(day(1), "A", "+", 2.0, "SPX"), (day(1), "A", "+", 3.0, "USD"), (day(2), "B", "+", 1.0, "p")]
    state = History()
    missing = str(tmp_path / "no such file.csv")
    assert kestrum.backtest_csv(kestrum.timetable(rows), state, missing, "USD", expressions) is None
    assert {k: b.to_pydict() for k, b in state.stats["CASHFLOW"].items()} == {
        0: {"index": [0, 1], "value": [200.0, 3.0]}, 1: {"index": [2], "value": [101.0]}}
    assert state.calls == []


@pytest.mark.parametrize("t, ok", [(8210298412799999, True), (8210298412800000, False),
                                   (-8210266876800000, False), (2**62, False)])
def test_backtest_csv_calendar_range(t, ok):
    state = History()
    batch = kestrum.timetable([(0, "A", "+", 1.0, "USD"), (max(t, 0), "A", "+", 1.0, "SPX")], time_unit="ms")
    if ok:
        kestrum.backtest_csv(batch, state, "x", "USD", {})
        assert state.stats["CASHFLOW"][0].column("value").to_pylist() == [1.0, 100.0]
    elif t < 0:
        # Times before 1970 stop at the clock first.
        with pytest.raises(RuntimeError, match="earlier than the current time 0"):
            kestrum.backtest_csv(kestrum.timetable([(t, "A", "+", 1.0, "SPX")], time_unit="ms"), state, "x", "USD", {})
    else:
        with pytest.raises(kestrum.InternalError, match="^No such local time$"):
            kestrum.backtest_csv(batch, state, "x", "USD", {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: kestrum.backtest_csv(b, History(), 3, "USD", {}), "_filename"),
        (lambda b: kestrum.backtest_csv(b, History(), "f", b"USD", {}), "base"),
        (lambda b: kestrum.backtest_py(b, History(), [], "USD"), "expressions"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError, match=message):
        call(kestrum.timetable([(day(1), "A", "+", 1.0, "USD")]))

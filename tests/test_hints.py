"""Hints that go with an error as exception notes: what was found, what is
expected and what to do. The messages themselves stay as they are."""

from datetime import datetime

import pyarrow as pa
import pytest

import kestrum

PRICING = datetime(2025, 1, 2)
DATASET = kestrum.dataset(
    "USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03]), "SPX": kestrum.forward_curve([0.0, 5.0], [100.0, 110.0])},
    PRICING, fd={"N_X": 20, "MAX_X": 1.0, "TIMESTEP": 0.1}, bs={"VOL": 0.2, "ASSET": "SPX"})
# A choice between one SPX and nothing, six years out: past the SPX curve's last node.
LATE = kestrum.timetable([(datetime(2031, 1, 2), "option", ">", 1.0, "exercise"),
                          (datetime(2031, 1, 2), "exercise", "+", 1.0, "SPX")])


def dictionary_encoded():
    """A table as users make one: strings dictionary-encoded by pyarrow, with int32 indices."""
    table = pa.table({"time": pa.array([datetime(2026, 1, 2)], pa.timestamp("ms")), "track": ["a"], "op": ["+"],
                      "quantity": [1.0], "unit": ["USD"]})
    for name in ("track", "op", "unit"):
        table = table.set_column(table.schema.get_field_index(name), name, table.column(name).dictionary_encode())
    return table


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


@pytest.mark.parametrize("call, message, notes", [
    (lambda: kestrum.fixed_price(dictionary_encoded().to_batches()[0], None, DATASET, {}),
     "Couldn't convert column 'track', likely incorrect type",
     ["column 'track' is dictionary<values=string, indices=int32>; the engine reads "
      "dictionary<values=string, indices=int64>: build it with `kestrum.timetable` or convert it with "
      "`kestrum.conform`"]),
    (lambda: kestrum.fixed_price(LATE.drop_columns(["op"]), None, DATASET, {}),
     "Column 'op' not found",
     ["the batch's columns are 'time', 'track', 'quantity', 'unit'; a timetable has time, track, op, quantity and "
      "unit: build it with `kestrum.timetable` or convert it with `kestrum.conform`"]),
    (lambda: kestrum.fd_hullwhite_price(LATE, None, DATASET, {}),
     "Py Dictionary is missing key 'HW'",
     ["fd_hullwhite_price reads BASE, ASSETS and PRICING_TS, FD with N_X, MAX_X and TIMESTEP (FLAGS, "
      "TO_PRICING_TS and DAMPING_STEPS optional) and HW with MEANREV and VOL; kestrum.dataset(base, assets, "
      "pricing_ts, fixed=..., mc=..., fd=..., hw=..., bs=...) builds them"]),
    # The event's own text shows Track(1); the note names it, and the curve's range.
    (lambda: kestrum.fixed_price(LATE, None, DATASET, {}),
     "unit: Asset(SPX), caused by \nError: Interpolation out of range at time 6.002739726027397",
     ["dataset['ASSETS']['SPX'] covers times from 0 to 5 years after PRICING_TS; the valuation needs its value at "
      "6.002739726027397: give the curve nodes that reach past the contract's dates",
      "event #1: Track(1) is the track 'exercise'"]),
    # On the grid the curve fails in a step, outside any event.
    (lambda: kestrum.fd_blackscholes_price(LATE, None, DATASET, {}),
     "Error in 'SPX' rate from time",
     ["dataset['ASSETS']['SPX'] covers times from 0 to 5 years after PRICING_TS; the valuation needs its value at "
      "6.002739726027397: give the curve nodes that reach past the contract's dates"]),
    (lambda: kestrum.fixed_price(kestrum.timetable([(datetime(2026, 1, 2), "main", "+", 1.0, "later")]), None, DATASET,
                                 {"later": {"type": "phrase", "fn": lambda xs: [None], "inp": []}}),
     "Expected float or array", ["event #0: Track(0) is the track 'main'"]),
])
def test_errors_carry_hints(call, message, notes):
    error = raised(call)
    assert isinstance(error, RuntimeError) and message in str(error)
    assert error.__notes__ == notes


@pytest.mark.parametrize("function, args, parameter, takes", [
    ("fixed_price", (LATE, None, None, {}), "dataset", "a dict, as kestrum.dataset(base, assets, pricing_ts, ...) makes it"),
    ("mc_price", (LATE, None, DATASET, []), "expressions", "a dict of expressions by name ({} for none)"),
    ("backtest_py", (LATE, None, {}, 1), "base", "the name of the base asset, a str such as 'USD'"),
])
def test_a_wrong_argument_names_its_function_and_parameter(function, args, parameter, takes):
    error = raised(lambda: getattr(kestrum, function)(*args))
    assert isinstance(error, TypeError)
    assert error.__notes__ == [f"while processing '{parameter}'", f"{function}(): '{parameter}' takes {takes}"]


def test_a_table_for_events_says_how_to_convert_it():
    error = raised(lambda: kestrum.fixed_price(dictionary_encoded(), None, DATASET, {}))
    assert isinstance(error, TypeError)
    assert "kestrum.conform converts a pyarrow.Table" in error.__notes__[1]
    # And after conform it prices.
    assert kestrum.fixed_price(kestrum.conform(dictionary_encoded()), None, DATASET, {}) > 0.9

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


# --- rows earlier than the clock ----------------------------------------------------------------

OLD_BOND = kestrum.contracts.fixed_coupon_bond("USD", 0.04, maturity=datetime(2027, 1, 2),
                                               issue_date=datetime(2024, 1, 2))
UNSORTED = kestrum.timetable([(datetime(2026, 1, 2), "bond", "+", 1.0, "USD"),
                              (datetime(2025, 6, 2), "bond", "+", 1.0, "USD")], times_may_decrease=True)
PAST_PRICING = ("the current time 1735776000000 is PRICING_TS, 2025-01-02T00:00:00Z, and this row is at "
                "2024-07-02T00:00:00Z, before it: a contract built for an older pricing date has such rows; rebuild "
                "it for this one, or leave out its past rows (the bond builders do with after=the pricing time)")


@pytest.mark.parametrize("call, row, notes", [
    (lambda: kestrum.fixed_price(OLD_BOND, None, DATASET, {}), 0, ["event #0: Track(0) is the track 'bond'",
                                                                   PAST_PRICING]),
    (lambda: kestrum.mc_price(OLD_BOND, None, {**DATASET, "MC": {"PATHS": 2, "SEED": 1}}, {}),
     0, ["event #0: Track(0) is the track 'bond'", PAST_PRICING]),
    (lambda: kestrum.fixed_price(UNSORTED, None, DATASET, {}), 1, [
        "event #1: Track(0) is the track 'bond'",
        "the current time 1767312000000 is 2026-01-02T00:00:00Z, the time of an earlier row, and this row is at "
        "2025-06-02T00:00:00Z: the rows are not in time order; sort them by time (a stable sort keeps the rows of "
        "one time in their order)"]),
], ids=["fixed", "montecarlo", "unsorted"])
def test_a_row_earlier_than_the_clock_is_named_with_its_dates_and_the_fix(call, row, notes):
    error = raised(call)
    # The message itself keeps the clock in milliseconds.
    current = "1767312000000" if row else "1735776000000"
    assert str(error).endswith(f", caused by \nevent time is earlier than the current time {current}")
    assert error.__notes__ == notes


def test_an_american_option_for_an_older_pricing_date_is_to_be_rebuilt_not_its_curve_extended():
    american = kestrum.contracts.american_option("put", "SPX", "USD", 100.0, datetime(2025, 6, 2),
                                                 datetime(2024, 12, 2), 0.1)
    with pytest.warns(UserWarning, match="before the pricing time"):
        error = raised(lambda: kestrum.fd_blackscholes_price(american, None, DATASET, {}))
    assert "Interpolation out of range at time -0.0" in str(error)
    assert error.__notes__[0].endswith(
        ", before PRICING_TS: the contract has rows before the pricing time, as one built for an older pricing date "
        "has; rebuild it for this one (american_option takes the pricing time; the bond builders leave out past "
        "payments with after=), or leave out its past rows")


# --- the book's own arguments ------------------------------------------------------------------


@pytest.mark.parametrize("call", [lambda: kestrum.book.price(LATE, DATASET, model="fixed"),
                                  lambda: kestrum.risk.sensitivities(LATE, DATASET, model="fixed")],
                         ids=["book", "risk"])
def test_a_single_timetable_without_a_key_column_is_pointed_to_by_none(call):
    error = raised(call)
    assert isinstance(error, KeyError)
    assert error.args[0].endswith(": name the key column with by=..., or pass by=None to take the whole table as "
                                  "one contract")


@pytest.mark.parametrize("dataset, expressions, message", [
    (None, None, "dataset must be a dict, as kestrum.dataset(base, assets, pricing_ts, ...) makes it, not NoneType"),
    (DATASET, [], "expressions must be a dict of expressions by name, or None for none, not list"),
])
def test_the_book_names_the_argument_that_is_not_a_dict(dataset, expressions, message):
    error = raised(lambda: kestrum.book.price(LATE, dataset, model="fixed", by=None, expressions=expressions))
    assert isinstance(error, TypeError) and str(error) == message

"""Statistics sent to py_state.set_stat after a price."""

import math
from datetime import datetime

import numpy as np
import pytest

import kestrum

PRICING = datetime(2024, 1, 1)
T1, T2 = datetime(2025, 1, 1), datetime(2026, 1, 1)
MARKET = {"USD": kestrum.zero_curve([0.0, 5.0], [0.03, 0.03]), "X": kestrum.forward_curve([0.0, 5.0], [100.0, 100.0])}


class Recorder:
    def __init__(self):
        self.stats = []

    def set_stat(self, name, value):
        self.stats.append((name, value))


def run(rows, flags, state=None, tracks=None):
    state = Recorder() if state is None else state
    ds = kestrum.dataset("USD", MARKET, PRICING, fixed={"FLAGS": flags})
    result = kestrum.fixed_price(kestrum.timetable(rows, tracks=tracks), state, ds, {})
    return result, state


def approx(x):
    return pytest.approx(x, rel=1e-14)


# A holder's choice at T1 between one X and the 50 paid at T2 on the same track.
CHOICE = [(T1, "A", ">", 1.0, "X"), (T2, "A", "+", 50.0, "USD"), (T2, "B", "+", 7.0, "USD")]


@pytest.mark.parametrize("flags, names", [(0, []), (4, []), (1, ["PV_VEC"]), (10, ["CHOICES", "CASHFLOW"]),
                                          (15, ["PV_VEC", "CHOICES", "CASHFLOW"])])
def test_flags_select_statistics_in_order(flags, names):
    _, state = run(CHOICE, flags)
    assert [name for name, _ in state.stats] == names


def test_no_flags_never_touches_py_state():
    price, _ = run(CHOICE, 0, state=object())
    assert price == approx(math.exp(-0.03 * 366 / 365) * 100.0)


def test_values():
    price, state = run(CHOICE, 11)
    stats = dict(state.stats)
    pv = stats["PV_VEC"]
    assert pv.dtype == np.float64 and pv.tolist() == [price]
    choices = stats["CHOICES"]
    assert list(choices) == [0] and list(choices[0]) == [0]
    assert choices[0][0].dtype == np.uint64 and choices[0][0].tolist() == [1]
    cashflows = stats["CASHFLOW"]
    # Taking X at T1 gives up the 50 at T2 on track 0; track 1 is untouched.
    assert {k: {r: a.tolist() for r, a in v.items()} for k, v in cashflows.items()} == {
        0: {0: [approx(price)], 1: [0.0]}, 1: {2: [approx(7.0 * math.exp(-0.03 * 731 / 365))]}}


def test_choice_not_taken_records_zero_and_keeps_later_cashflows():
    rows = [(T1, "A", ">", 0.1, "X"), (T2, "A", "+", 50.0, "USD")]
    _, state = run(rows, 10)
    choices, cashflows = dict(state.stats)["CHOICES"], dict(state.stats)["CASHFLOW"]
    assert choices[0][0].tolist() == [0]
    assert {r: a.tolist() for r, a in cashflows[0].items()} == {0: [0.0], 1: [approx(50.0 * math.exp(-0.03 * 731 / 365))]}


def test_dictionaries_are_in_ascending_key_order():
    rows = [(T1, t, op, 1.0, "USD") for t, op in [("C", ">"), ("A", ">"), ("B", "+"), ("A", "+")]]
    _, state = run(rows, 10, tracks=["A", "B", "C"])
    stats = dict(state.stats)
    assert list(stats["CHOICES"]) == [0, 1]
    assert list(stats["CASHFLOW"]) == [0, 1, 2]
    assert list(stats["CASHFLOW"][0]) == [1, 3]


def test_no_choice_events_sends_an_empty_dict():
    _, state = run([(T1, "A", "+", 1.0, "USD")], 2)
    assert state.stats == [("CHOICES", {})]


class Raising:
    def __init__(self):
        self.calls = 0

    def set_stat(self, name, value):
        self.calls += 1
        raise ValueError(name)


@pytest.mark.parametrize("state", [Raising(), object(), None])
def test_failing_set_stat_is_ignored(state):
    price, _ = run(CHOICE, 15, state=state)
    assert price == approx(math.exp(-0.03 * 366 / 365) * 100.0)
    if isinstance(state, Raising):
        assert state.calls == 3  # every statistic is still sent


def test_cashflow_arrays_belong_to_the_caller():
    _, state = run(CHOICE, 8)
    array = dict(state.stats)["CASHFLOW"][0][0]
    assert type(array.base).__name__ == "ArrayHolder" and not array.flags.owndata
    array[0] = 42.0  # writing is safe: the buffer is the array's own
    del state
    assert array.tolist() == [42.0]


@pytest.mark.parametrize("function", ["fixed_price", "mc_price", "fd_blackscholes_price", "fd_hullwhite_price"])
def test_allocation_failures_while_handing_statistics_over_stay_memory_errors(function):
    """Each allocation of a call made to fail in turn: whatever fails, the
    call returns or raises an ordinary exception, never the internal failure
    that says "this is a bug"."""
    testcapi = pytest.importorskip("_testcapi")
    import _kestrum

    ds = kestrum.dataset("USD", MARKET, PRICING, fixed={"FLAGS": 15}, mc={"PATHS": 4, "SEED": 1, "FLAGS": 15},
                         fd={"N_X": 10, "MAX_X": 1.0, "TIMESTEP": 0.25, "FLAGS": 15}, bs={"VOL": 0.2, "ASSET": "X"},
                         hw={"MEANREV": 0.05, "VOL": 0.01})
    rows = kestrum.timetable(CHOICE)

    class Paths(Recorder):
        def get_value(self, name):
            return None

        def advance(self, x):
            return None

    call = getattr(_kestrum, function)  # the engine itself, under the failures
    call(rows, Paths(), ds, {})  # whatever is made once per process is made now
    outcomes = set()
    for k in range(400):
        testcapi.set_nomemory(k, k + 1)
        try:
            call(rows, Paths(), ds, {})
            outcome = "priced"
        except BaseException as error:  # noqa: B036 -- InternalError derives from BaseException
            outcome = type(error)
        finally:
            testcapi.remove_mem_hooks()
        outcomes.add(outcome)
    assert MemoryError in outcomes and "priced" in outcomes
    assert outcomes <= {"priced", MemoryError, RuntimeError}, outcomes
    assert _kestrum.InternalError not in outcomes

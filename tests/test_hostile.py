"""Callbacks that turn on the call's own inputs: the valuation goes on with
what it read at the start, or fails with an ordinary error."""

from datetime import datetime

import numpy as np
import pytest

import kestrum

PRICING = datetime(2025, 1, 2)
T1, T2 = datetime(2026, 1, 2), datetime(2027, 1, 2)


def dataset():
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.04]),
                                   "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 140.0])}, PRICING,
                           mc={"PATHS": 4, "SEED": 1, "FLAGS": 1}, fixed={"FLAGS": 1})


def vandalise(ds, expressions):
    """Everything a callback could reach of what the call was given."""
    assets = ds.get("ASSETS", {})
    for _, curve in assets.values():
        curve[...] = np.nan  # the curve arrays, in place
    assets.clear()
    ds.clear()
    expressions.clear()


ROWS = [(T1, "A", "+", 1.0, "p"), (T2, "A", "+", 100.0, "USD"), (T2, "A", "+", 2.0, "SPX")]


def run(model, ds, expressions, state):
    batch = kestrum.timetable(ROWS)
    if model == "fixed":
        return kestrum.fixed_price(batch, state, ds, expressions)
    return kestrum.mc_price(batch, state, ds, expressions)


class Paths:
    def __init__(self, hook=None):
        self.hook = hook

    def get_value(self, name):
        if self.hook:
            self.hook()
        return None  # the forward

    def advance(self, x):
        if self.hook:
            self.hook()
        return None  # the base curve

    def set_stat(self, name, value):
        if self.hook:
            self.hook()


@pytest.mark.parametrize("model", ["fixed", "mc"])
@pytest.mark.parametrize("where", ["phrase", "state"])
def test_callbacks_that_wreck_the_inputs_change_nothing(model, where):
    def phrase(ds, expressions, hostile):
        def fn(xs):
            if hostile:
                vandalise(ds, expressions)
            return [np.array([5.0])]
        return {"p": {"type": "phrase", "fn": fn, "inp": []}}

    calm_ds = dataset()
    expected = run(model, calm_ds, phrase(calm_ds, {}, False), Paths())
    ds = dataset()
    expressions = {}
    expressions.update(phrase(ds, expressions, where == "phrase"))
    state = Paths(lambda: vandalise(ds, expressions)) if where == "state" else Paths()
    assert run(model, ds, expressions, state) == expected
    assert ds == {} and expressions == {}


def test_a_callback_may_price_again_with_the_same_inputs():
    ds = dataset()
    inner = []

    def fn(xs):
        inner.append(kestrum.fixed_price(kestrum.timetable(ROWS[1:]), None, ds, {}))
        return [np.array([5.0])]

    outer = kestrum.fixed_price(kestrum.timetable(ROWS), None, ds, {"p": {"type": "phrase", "fn": fn, "inp": []}})
    assert inner and outer == pytest.approx(inner[0] + 5.0 * kestrum.market.discount_factor(ds, 1.0))


def test_a_book_goes_on_when_a_phrase_wrecks_its_inputs():
    import pyarrow as pa

    def book_prices(hostile):
        ds, expressions = dataset(), {}

        def fn(xs):
            if hostile:
                vandalise(ds, expressions)
            return [np.array([5.0])]

        expressions["p"] = {"type": "phrase", "fn": fn, "inp": []}
        events = pa.Table.from_batches([kestrum.timetable(ROWS)] * 3)
        events = events.append_column("contract", pa.array([0] * 3 + [1] * 3 + [2] * 3))
        return kestrum.book.price(events, ds, model="fixed", expressions=expressions).column("price").to_pylist()

    calm = book_prices(False)
    assert None not in calm and book_prices(True) == calm


def test_callbacks_pricing_again_without_end_are_stopped_before_the_stack_runs_out():
    import sys

    ds = dataset()
    rows = kestrum.timetable([(T1, "A", "+", 1.0, "p")])

    def again(xs):
        return [np.array([kestrum.fixed_price(rows, None, ds, expressions)])]

    expressions = {"p": {"type": "phrase", "fn": again, "inp": []}}
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)  # so that only kestrum's own bound stops it
    try:
        with pytest.raises(RuntimeError) as info:
            kestrum.fixed_price(rows, None, ds, expressions)
    finally:
        sys.setrecursionlimit(limit)
    assert "RecursionError: kestrum calls nested more than 32 deep" in str(info.value)


def test_an_optional_setting_removed_while_the_settings_are_read():
    """Each setting is looked up once: an optional one that goes from the
    section once it has been found (as another thread could remove it) is
    read as present, not reported missing by a second lookup."""
    from kestrum.contracts import american_option

    class Found(str):
        """The key DAMPING_STEPS, counting the lookups that find it."""

        __hash__ = str.__hash__

        def __eq__(self, other):
            self.found += 1
            return str.__eq__(self, other)

    class Meddling(str):
        """A key every lookup of DAMPING_STEPS compares with first (it was put
        in first, with the same hash): once DAMPING_STEPS has been found, it
        removes it."""

        def __hash__(self):
            return hash("DAMPING_STEPS")

        def __eq__(self, other):
            if damping.found and not self.removed:
                self.removed = True
                section.pop("DAMPING_STEPS")
            return False

    put = american_option("put", "SPX", "USD", 110.0, T1, PRICING, 0.01)
    fd = {"N_X": 40, "MAX_X": 2.0, "TIMESTEP": 0.01}
    ds = dict(dataset(), BS={"VOL": 0.2, "ASSET": "SPX"})
    damped = kestrum.fd_blackscholes_price(put, None, dict(ds, FD=dict(fd, DAMPING_STEPS=2)), {})
    assert damped != kestrum.fd_blackscholes_price(put, None, dict(ds, FD=fd), {})
    meddling, damping = Meddling("meddling"), Found("DAMPING_STEPS")
    meddling.removed, damping.found = False, 0
    section = {meddling: None}
    section[damping] = 2
    section.update(fd)
    damping.found = 0
    assert kestrum.fd_blackscholes_price(put, None, dict(ds, FD=section), {}) == damped
    assert damping.found == 1

"""mc_price on the package's path states against independent references:
Black-Scholes, the fixed model, the curve's discount factors and QuantLib's
analytic Hull-White bond option."""

import math
from datetime import datetime, timedelta

import numpy as np
import pytest

import _kestrum
import kestrum

PRICING = datetime(2025, 1, 2)
RATE = 0.03
DAYS = 365  # one model year


def after(years):
    return PRICING + timedelta(days=round(years * DAYS))


def dataset(paths, seed=17):
    return kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([0.5, 10.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 1.0, 3.0], [100.0, 102.0, 107.0])},
        PRICING, mc={"PATHS": paths, "SEED": seed, "FLAGS": 1},
    )


def price_and_error(rows, state, ds, tracks=None):
    """The price and its standard error from the per-path values (pairs averaged
    first when the paths are antithetic, so that the draws are independent)."""
    price = kestrum.mc_price(kestrum.timetable(rows, tracks=tracks), state, ds, {})
    pv = state.stats["PV_VEC"]
    draws = pv.reshape(-1, 2).mean(axis=1) if state.antithetic else pv
    assert price == pytest.approx(pv.mean(), rel=1e-12)
    return price, draws.std(ddof=1) / math.sqrt(draws.size)


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black(forward, strike, vol, years, discount):
    s = vol * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    return discount * (forward * normal_cdf(d1) - strike * normal_cdf(d1 - s))


def call_rows(expiry, strike, unit="SPX"):
    # max(0, S - K): the choice of track B's value over nothing.
    return [(expiry, "A", ">", 1.0, "B"), (expiry, "B", "+", 1.0, unit), (expiry, "B", "+", -strike, "USD")]


@pytest.mark.parametrize("strike", [90.0, 102.0, 120.0])
def test_lognormal_european_call_matches_black_scholes(strike):
    ds = dataset(100_000)
    state = kestrum.LognormalPaths(ds, {"SPX": 0.25}, antithetic=True)
    price, error = price_and_error(call_rows(after(1.0), strike), state, ds, tracks=["A", "B"])
    reference = black(102.0, strike, 0.25, 1.0, math.exp(-RATE))
    assert abs(price - reference) < 4 * error


def test_lognormal_forward_matches_the_fixed_model():
    ds = dataset(50_000)
    rows = [(after(0.5), "A", "+", 1.0, "SPX"), (after(2.0), "A", "+", 1.0, "SPX"), (after(2.0), "A", "+", -100.0, "USD")]
    state = kestrum.LognormalPaths(ds, {"SPX": ([1.0, 3.0], [0.3, 0.15])})
    price, error = price_and_error(rows, state, ds)
    fixed = kestrum.fixed_price(kestrum.timetable(rows), None, ds, {})
    assert abs(price - fixed) < 4 * error
    assert state.time == pytest.approx(2.0)  # moved to the last event time, and left there


def hull_white(ds, a, sigma, **kw):
    return kestrum.HullWhitePaths(ds, a, sigma, bonds={"ZCB": 5.0}, antithetic=True, **kw)


@pytest.mark.parametrize("a", [0.1, 0.0])
def test_hull_white_zero_coupon_bond_matches_the_curve(a):
    ds = dataset(50_000)
    rows = [(after(1.0), "A", "+", 0.0, "USD"), (after(4.0), "A", "+", 1.0, "USD")]
    price, error = price_and_error(rows, hull_white(ds, a, 0.01), ds)
    assert abs(price - math.exp(-RATE * 4.0)) < 4 * error


@pytest.mark.parametrize("strike", [0.85, 0.9])
def test_hull_white_bond_option_matches_quantlib(strike, evaluation_date):
    ql = pytest.importorskip("QuantLib")
    a, sigma = 0.08, 0.012
    ds = dataset(100_000)
    price, error = price_and_error(call_rows(after(2.0), strike, unit="ZCB"), hull_white(ds, a, sigma), ds,
                                   tracks=["A", "B"])
    today = ql.Date(2, 1, 2025)
    evaluation_date(today)
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))
    reference = ql.HullWhite(curve, a, sigma).discountBondOption(ql.Option.Call, strike, 2.0, 5.0)
    assert abs(price - reference) < 4 * error


# --- the ready-made states driven directly -----------------------------------------------


class Delegate:
    """A state written in Python handing every call to a ready-made one, so that
    mc_price drives the same paths through the Python protocol."""

    def __init__(self, inner):
        self.inner = inner

    def advance(self, x):
        return self.inner.advance(x)

    def get_value(self, name):
        return self.inner.get_value(name)

    def set_stat(self, name, value):
        self.inner.set_stat(name, value)


def asian(unit, strike=0.9):
    """A call on the average of six fixings, snapped as they come: (timetable, expressions)."""
    times = [after(0.25 * k) for k in range(1, 7)]
    rows = [(t, "avg", "+", 0.0, f"fix{k}") for k, t in enumerate(times)]
    rows.append((times[-1], "call", ">", 1.0, "avg"))
    rows += [(times[-1], "avg", "+", 1.0 / 6.0, f"S{k}") for k in range(6)]
    rows.append((times[-1], "avg", "+", -strike, "USD"))
    expressions = {f"fix{k}": {"type": "snapper", "fn": lambda xs: xs, "inp": [unit], "out": [f"S{k}"]}
                   for k in range(6)}
    return kestrum.timetable(rows, tracks=["call", "avg"]), expressions


STATES = {
    "lognormal": (lambda ds, **kw: kestrum.LognormalPaths(ds, {"SPX": 0.3}, **kw), "SPX"),
    "lognormal-antithetic": (lambda ds, **kw: kestrum.LognormalPaths(ds, {"SPX": 0.3}, antithetic=True, **kw), "SPX"),
    "hull-white": (lambda ds, **kw: kestrum.HullWhitePaths(ds, 0.05, 0.02, bonds={"ZCB": 5.0}, **kw), "ZCB"),
}


@pytest.mark.parametrize("kind", STATES)
def test_driven_directly_the_price_is_the_python_protocols_to_the_bit(kind):
    make, unit = STATES[kind]
    ds = dataset(5_001 if kind != "lognormal-antithetic" else 5_002)  # a last block of odd size
    table, expressions = asian(unit, strike=90.0 if unit == "SPX" else 0.9)
    direct = kestrum.mc_price(table, state := make(ds), ds, expressions)
    assert direct > 1e-3
    assert direct == kestrum.mc_price(table, Delegate(make(ds)), ds, expressions)
    assert direct == kestrum.mc_price(table, make(ds), ds, expressions)  # the same seed, the same price
    assert direct != kestrum.mc_price(table, make(ds, seed=18), ds, expressions)
    assert state.time == (after(1.5) - PRICING).days / DAYS and state.stats["PV_VEC"].mean() == pytest.approx(direct, rel=1e-12)


def test_every_form_of_seed_gives_its_stream():
    ds = dataset(1_000)
    table, expressions = asian("SPX", strike=90.0)
    seeds = [7, np.random.SeedSequence(7), np.random.PCG64(7), np.random.default_rng(7)]
    prices = {kestrum.mc_price(table, kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=s), ds, expressions) for s in seeds}
    assert len(prices) == 1
    # A Generator's stream is shared, not copied: the state moves it on.
    rng = np.random.default_rng(7)
    kestrum.mc_price(table, kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=rng), ds, expressions)
    assert rng.bit_generator.state != np.random.default_rng(7).bit_generator.state


@pytest.mark.parametrize("kind", STATES)
def test_a_state_serves_one_valuation(kind):
    make, _ = STATES[kind]
    ds = dataset(2_000)
    bond = lambda years: kestrum.timetable([(after(years), "A", "+", 1.0, "USD")])
    state = make(ds)
    first = kestrum.mc_price(bond(1.0), state, ds, {})
    assert first == pytest.approx(math.exp(-RATE), rel=2e-3)
    # Its clock is at 1 year: a second valuation would leave out the first year's discount.
    with pytest.raises(ValueError, match=r"has already moved to 1\.0 years: a path state serves one valuation"):
        kestrum.mc_price(bond(2.0), state, ds, {})
    assert state.time == 1.0
    assert kestrum.mc_price(bond(2.0), make(ds), ds, {}) == pytest.approx(math.exp(-2 * RATE), rel=4e-3)


def test_a_subclass_that_overrides_a_method_is_driven_through_it():
    seen = []

    class Watched(kestrum.LognormalPaths):
        def advance(self, x):
            seen.append(x)
            return super().advance(x)

    ds = dataset(100)
    kestrum.mc_price(*asian("SPX")[:1], Watched(ds, {"SPX": 0.3}), ds, asian("SPX")[1])
    assert seen == pytest.approx([(after(0.25 * k) - PRICING).days / DAYS for k in range(1, 7)], rel=1e-12)


SET_UP = kestrum.LognormalPaths(dataset(4), {"SPX": 0.3})


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: SET_UP.advance("1.0"), TypeError, "must be real number"),
        (lambda: SET_UP.advance(None), TypeError, "must be real number"),
        (lambda: SET_UP.set_stat("PV_VEC"), TypeError, "takes 2 arguments"),
        (lambda: SET_UP.set_stat([], 1), TypeError, "unhashable"),
        (lambda: SET_UP._setup(4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]), [], []), RuntimeError,
         "set up already"),
        (lambda: _kestrum.NativeLognormalPaths().advance(1.0), RuntimeError, "not set up"),
        (lambda: _kestrum.NativeHullWhitePaths().get_value("r"), RuntimeError, "not set up"),
        (lambda: _kestrum.NativeLognormalPaths()._setup(4, False, object(), ("USD", [1.0], [0.0]),
                                                        [(("X", [0.0], [1.0]), [], [0.2])], [1.0]),
         AttributeError, "bit_generator"),
        (lambda: _kestrum.NativeLognormalPaths()._setup(4, False, np.random.default_rng(1), ("USD", [], []), [], []),
         ValueError, "rising times"),
        (lambda: _kestrum.NativeLognormalPaths()._setup(4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]),
                                                        [(("X", [0.0], [1.0]), [], [0.2])], [1.0, 0.0]),
         ValueError, "assets x assets"),
        (lambda: _kestrum.NativeHullWhitePaths()._setup(-4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]),
                                                        0.1, 0.01, "r", []), ValueError, "paths must be positive"),
        (lambda: _kestrum.NativeHullWhitePaths()._setup(4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]),
                                                        0.1, 0.01, "r", [("B", 3.0)]), ValueError, "beyond the base"),
        (lambda: _kestrum.NativeHullWhitePaths()._setup(4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]),
                                                        0.1, ([1.0], [0.01]), "r", []), ValueError,
         "one vol more than times"),
        (lambda: _kestrum.NativeHullWhitePaths()._setup(4, False, np.random.default_rng(1), ("USD", [1.0], [0.0]),
                                                        0.1, ([2.0, 1.0], [0.01, 0.01, -0.01]), "r", []), ValueError,
         "rising"),
        # Not set up: mc_price drives it through its Python methods, which refuse.
        (lambda: kestrum.mc_price(kestrum.timetable(call_rows(after(1.0), 1.0)), _kestrum.NativeLognormalPaths(),
                                  dataset(4), {}), Exception, "not set up"),
    ],
)
def test_bad_calls_on_the_ready_made_states_raise(call, error, match):
    with pytest.raises(error, match=match):
        call()
    assert SET_UP.time == 0.0


def test_valuations_on_several_threads_give_each_its_own_price():
    # The module's pool of path arrays is shared by every call; what one call
    # leaves in a block must not reach another's price.
    import threading

    ds = dataset(20_000)
    table, expressions = asian("SPX", strike=90.0)
    seeds = [3, 4, 5, 6] * 2
    alone = {s: kestrum.mc_price(table, kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=s), ds, expressions)
             for s in set(seeds)}
    together = [None] * len(seeds)

    def run(i):
        together[i] = kestrum.mc_price(table, kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=seeds[i]), ds, expressions)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(seeds))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert together == [alone[s] for s in seeds]


def test_a_generator_whose_bit_generator_is_made_afresh_at_each_read():
    """The state draws from the bit generator it was given, held by the state
    itself: one made for the read alone (a Generator subclass's property)
    would be freed at once, and the state would read freed memory."""

    class Fresh(np.random.Generator):
        @property
        def bit_generator(self):
            return np.random.PCG64(7)

    ds = dataset(1_000)
    table, expressions = asian("SPX", strike=90.0)
    state = kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=Fresh(np.random.PCG64(1)))
    others = [np.random.PCG64(k) for k in range(20)]  # to take the memory a freed one leaves
    assert kestrum.mc_price(table, state, ds, expressions) == \
        kestrum.mc_price(table, kestrum.LognormalPaths(ds, {"SPX": 0.3}, seed=7), ds, expressions)
    del others


SETUP_ARGS = {
    "lognormal": (_kestrum.NativeLognormalPaths, lambda rng, x: (
        4, False, rng, ("USD", [1.0, x], [0.0, -0.06]), [(("SPX", [0.0, 3.0], [4.6, 4.7]), [], [0.2])], [1.0])),
    "hull-white": (_kestrum.NativeHullWhitePaths, lambda rng, x: (
        4, False, rng, ("USD", [1.0, x], [0.0, -0.06]), 0.1, 0.01, "r", [("B", 1.5)])),
}


@pytest.mark.parametrize("kind", SETUP_ARGS)
def test_setup_runs_once_even_from_its_own_arguments(kind):
    """_setup sets a state up once: a second call, even one made by the first
    call's own arguments while they are read, is refused and changes nothing;
    a call that failed leaves the state as it was, to be set up afresh."""
    cls, args = SETUP_ARGS[kind]
    state = cls()
    with pytest.raises(ValueError):
        state._setup(*args(np.random.default_rng(1), 0.5))  # times not rising: nothing set up
    with pytest.raises(RuntimeError, match="not set up"):
        state.paths

    class Reentering:
        def __float__(self):
            state._setup(*args(np.random.default_rng(2), 2.0))
            return 2.0

    with pytest.raises(RuntimeError, match="the path state is set up already"):
        state._setup(*args(np.random.default_rng(3), Reentering()))
    fresh = cls()
    fresh._setup(*args(np.random.default_rng(2), 2.0))
    name = "SPX" if kind == "lognormal" else "B"
    np.testing.assert_array_equal(state.advance(0.5), fresh.advance(0.5))
    np.testing.assert_array_equal(state.get_value(name), fresh.get_value(name))

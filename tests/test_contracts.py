"""The contract builders priced by the models: the fixed model against the
curves, Monte Carlo against Black-Scholes and its own paths, and the grids
against QuantLib and the fixed model."""

from __future__ import annotations

import math
from datetime import datetime, timedelta

import numpy as np
import pytest

import kestrum
from kestrum import contracts
from kestrum.market import discount_factor, forward_value

PRICING = datetime(2025, 1, 2)
PRICING_MS = 1735776000000
DAYS = 365  # one model year
MS_PER_YEAR = 3.1536e10


def after(years):
    return PRICING + timedelta(days=round(years * DAYS))


def dataset(**sections):
    # Rates rise with maturity; the forward dips in year two, so that
    # Bermudan exercise is not always best at one end of the dates.
    assets = {
        "USD": kestrum.zero_curve([0.5, 2.0, 5.0, 10.0], [0.03, 0.035, 0.04, 0.042]),
        "SPX": kestrum.forward_curve([0.0, 1.0, 2.0, 3.0, 10.0], [100.0, 112.0, 97.0, 108.0, 140.0]),
    }
    return kestrum.dataset("USD", assets, PRICING, **sections)


DS = dataset()


def years(when):
    return (kestrum.market.to_millis(when) - PRICING_MS) / MS_PER_YEAR


def pv(when, amount=1.0):
    return amount * discount_factor(DS, years(when))


def fixed(batch, ds=DS):
    return kestrum.fixed_price(batch, None, ds, {})


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black(kind, forward, strike, vol, t, discount):
    s = vol * math.sqrt(t)
    d1 = math.log(forward / strike) / s + s / 2
    call = discount * (forward * normal_cdf(d1) - strike * normal_cdf(d1 - s))
    return call if kind == "call" else call - discount * (forward - strike)


def intrinsic(kind, strike, when):
    """The discounted exercise value on the forward curve."""
    sign = 1.0 if kind == "put" else -1.0
    return sign * (strike - forward_value(DS, "SPX", years(when))) * pv(when)


# --- fixed model ------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["put", "call"])
@pytest.mark.parametrize("strike", [90.0, 103.0, 120.0])
def test_european_option_is_the_discounted_forward_intrinsic(kind, strike):
    expiry = after(1.5)
    price = fixed(contracts.european_option(kind, "SPX", "USD", strike, expiry, notional=3.0))
    assert price == pytest.approx(3.0 * max(intrinsic(kind, strike, expiry), 0.0), rel=1e-12, abs=1e-12)


BERMUDAN_DATES = [after(0.5), after(1.0), after(2.0), after(3.0)]


@pytest.mark.parametrize(
    "kind, strike, best",
    [
        ("put", 104.0, 2),  # the dip in the forward
        ("put", 300.0, 0),  # deep in the money: the strike at the earliest date is discounted least
        ("call", 100.0, 1),  # the hump
        ("call", 150.0, None),  # never worth exercising
    ],
)
def test_bermudan_option_on_the_fixed_model_takes_the_best_date(kind, strike, best):
    price = fixed(contracts.bermudan_option(kind, "SPX", "USD", strike, BERMUDAN_DATES, notional=2.0))
    values = [intrinsic(kind, strike, when) for when in BERMUDAN_DATES]
    if best is None:
        assert max(values) < 0.0 and price == 0.0
    else:
        assert values.index(max(values)) == best
        assert price == pytest.approx(2.0 * values[best], rel=1e-12)


COUPON_DATES = [after(0.5 * n) for n in range(1, 11)]  # semiannual over 5 years


def straight_bond(coupon, notional):
    return sum(pv(when, notional * coupon / 2) for when in COUPON_DATES) + pv(COUPON_DATES[-1], notional)


def test_bonds_are_their_discounted_payments():
    assert fixed(contracts.zero_coupon_bond("USD", after(4.0), notional=50.0)) == pytest.approx(
        pv(after(4.0), 50.0), rel=1e-12)
    price = fixed(contracts.fixed_coupon_bond("USD", 0.05, COUPON_DATES, 2, notional=100.0))
    assert price == pytest.approx(straight_bond(0.05, 100.0), rel=1e-12)


CALL_DATES = [COUPON_DATES[1], COUPON_DATES[3], COUPON_DATES[5]]  # years 1, 2 and 3


@pytest.mark.parametrize(
    "coupon, call_price",
    [
        (0.06, 1e6),  # never called
        (0.06, 1.0),  # above par: called at the first date
        (0.06, [1.08, 1.05, 1.0]),  # the price falls to par: a later call is cheaper
        (0.02, 1.0),  # below par: never called
        (0.06, 0.5),
    ],
)
def test_callable_bond_on_the_fixed_model_is_the_cheapest_redemption(coupon, call_price):
    notional = 100.0
    prices = call_price if isinstance(call_price, list) else [call_price] * len(CALL_DATES)
    # Called on date c: every coupon up to and including c's, then the call amount.
    redemptions = [
        sum(pv(when, notional * coupon / 2) for when in COUPON_DATES if when <= c) + pv(c, notional * p)
        for c, p in zip(CALL_DATES, prices)
    ]
    straight = straight_bond(coupon, notional)
    price = fixed(contracts.callable_bond("USD", coupon, COUPON_DATES, 2, CALL_DATES, call_price, notional=notional))
    assert price == pytest.approx(min([straight, *redemptions]), rel=1e-12)
    assert price <= straight * (1 + 1e-12)


FIXED_DATES = [after(n) for n in range(1, 6)]  # annual, five years
SWAPTION_DATES = [after(0.5), after(1.0), after(2.0), after(3.0)]  # the first before the swap starts


def swap_value(kind, strike, start, notional):
    """Payer: the floating leg (1 at the start less 1 at the end) less the fixed coupons after the start."""
    floating = pv(start) - pv(FIXED_DATES[-1])
    fixed_leg = strike * sum(pv(when) for when in FIXED_DATES if when > start)
    return notional * (floating - fixed_leg) * (1.0 if kind == "payer" else -1.0)


@pytest.mark.parametrize("kind", ["payer", "receiver"])
@pytest.mark.parametrize("strike", [0.02, 0.039, 0.045, 0.06])
def test_bermudan_swaption_on_the_fixed_model_is_the_best_swap(kind, strike):
    batch = contracts.bermudan_swaption(kind, "USD", strike, SWAPTION_DATES, FIXED_DATES, 1, notional=1e6)
    best = max(swap_value(kind, strike, when, 1e6) for when in SWAPTION_DATES)
    assert fixed(batch) == pytest.approx(max(best, 0.0), rel=1e-12, abs=1e-6)


# --- Monte Carlo ----------------------------------------------------------------------


def mc_dataset(paths):
    return dataset(mc={"PATHS": paths, "SEED": 11, "FLAGS": 1})


@pytest.mark.parametrize("kind, strike", [("put", 95.0), ("put", 110.0), ("call", 100.0)])
def test_european_option_on_lognormal_paths_matches_black_scholes(kind, strike):
    ds = mc_dataset(100_000)
    state = kestrum.LognormalPaths(ds, {"SPX": 0.25}, antithetic=True)
    expiry = after(1.5)
    price = kestrum.mc_price(contracts.european_option(kind, "SPX", "USD", strike, expiry), state, ds, {})
    pairs = state.stats["PV_VEC"].reshape(-1, 2).mean(axis=1)
    error = pairs.std(ddof=1) / math.sqrt(pairs.size)
    t = years(expiry)
    reference = black(kind, forward_value(ds, "SPX", t), strike, 0.25, t, discount_factor(ds, t))
    assert abs(price - reference) < 4 * error


class RecordingPaths(kestrum.LognormalPaths):
    """Keeps the discount factor and SPX values the engine saw at each time."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.discount = 1.0
        self.seen = {}

    def advance(self, x):
        step = super().advance(x)
        self.discount *= step
        return step

    def get_value(self, name):
        values = super().get_value(name)
        if name == "SPX":
            self.seen[self.time] = (self.discount, values)
        return values


@pytest.mark.parametrize("kind, strike", [("put", 104.0), ("call", 100.0)])
def test_bermudan_option_on_paths_exercises_with_foresight(kind, strike):
    # Each path takes its own best date: the documented upper bound.
    ds = mc_dataset(2_000)
    state = RecordingPaths(ds, {"SPX": 0.3})
    price = kestrum.mc_price(contracts.bermudan_option(kind, "SPX", "USD", strike, BERMUDAN_DATES), state, ds, {})
    assert sorted(state.seen) == pytest.approx([years(when) for when in BERMUDAN_DATES], rel=1e-12)
    sign = 1.0 if kind == "put" else -1.0
    exercise = np.array([d * sign * (strike - s) for d, s in state.seen.values()])
    expected = np.maximum(exercise.max(axis=0), 0.0)
    np.testing.assert_allclose(state.stats["PV_VEC"], expected, rtol=1e-12, atol=1e-12)
    assert price == pytest.approx(expected.mean(), rel=1e-12)


# --- schedules and arguments ----------------------------------------------------------


STEP = int(0.01 * MS_PER_YEAR)


@pytest.mark.parametrize(
    "expiry, first",
    [
        (PRICING_MS + 100 * STEP, PRICING_MS + STEP),  # whole steps: the pricing time is not a regular time
        (PRICING_MS + 100 * STEP + 5, PRICING_MS + 5),
        (PRICING_MS + STEP - 1, PRICING_MS + STEP - 1),  # less than a step: the expiry alone
    ],
)
def test_american_dates_are_the_pricing_time_and_the_grid_times_after_it(expiry, first):
    dates = contracts.american_exercise_dates(expiry, PRICING, 0.01)
    assert dates == [PRICING_MS, *range(first, expiry + 1, STEP)]
    batch = contracts.american_option("put", "SPX", "USD", 100.0, expiry, PRICING, 0.01)
    times = batch.column("time").cast("int64").to_pylist()
    assert sorted(set(times)) == dates


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: contracts.european_option("straddle", "SPX", "USD", 100.0, after(1)), ValueError,
         "kind must be 'put' or 'call', got 'straddle'"),
        (lambda: contracts.bermudan_swaption("call", "USD", 0.03, [after(1)], FIXED_DATES, 1), ValueError,
         "kind must be 'payer' or 'receiver'"),
        (lambda: contracts.european_option("put", "USD", "USD", 100.0, after(1)), ValueError,
         "the asset and the base are both 'USD'"),
        (lambda: contracts.european_option("put", "SPX", "USD", 0.0, after(1)), ValueError, "strike must be positive"),
        (lambda: contracts.european_option("put", "SPX", "USD", math.nan, after(1)), ValueError,
         "strike must be finite"),
        (lambda: contracts.european_option("put", "SPX", "USD", 10**400, after(1)), ValueError,
         "strike must be finite"),
        # float() would take a bool as 0 or 1 and fail on None without naming the argument.
        (lambda: contracts.european_option("put", "SPX", "USD", True, after(1)), TypeError,
         "strike must be a number, not bool"),
        (lambda: contracts.fixed_coupon_bond("USD", None, COUPON_DATES, 2), TypeError,
         "coupon must be a number, not NoneType"),
        (lambda: contracts.zero_coupon_bond("USD", after(1), notional=-5.0), ValueError, "notional must be positive"),
        (lambda: contracts.bermudan_option("put", "SPX", "USD", 100.0, [after(2), after(1)]), ValueError,
         "exercise_dates must be strictly increasing: entry 1"),
        (lambda: contracts.bermudan_option("put", "SPX", "USD", 100.0, [after(1), after(1)]), ValueError,
         "exercise_dates must be strictly increasing"),
        (lambda: contracts.bermudan_option("put", "SPX", "USD", 100.0, []), ValueError,
         "exercise_dates must not be empty"),
        (lambda: contracts.bermudan_option("put", "SPX", "USD", 100.0, after(1)), TypeError,
         "exercise_dates must be a sequence of dates, not datetime"),
        (lambda: contracts.bermudan_option("put", "SPX", "USD", 100.0, None), TypeError,
         "exercise_dates must be a sequence of dates, not NoneType"),
        (lambda: contracts.american_option("put", "SPX", "USD", 100.0, after(1), PRICING, 0.0), ValueError,
         "timestep must be positive"),
        (lambda: contracts.american_option("put", "SPX", "USD", 100.0, after(1), PRICING, -0.01), ValueError,
         "timestep must be positive"),
        (lambda: contracts.american_option("put", "SPX", "USD", 100.0, after(1), PRICING, 1e-12), ValueError,
         "timestep must be at least one millisecond"),
        (lambda: contracts.american_option("put", "SPX", "USD", 100.0, PRICING, PRICING, 0.01), ValueError,
         "must be after pricing_time"),
        (lambda: contracts.callable_bond("USD", 0.05, COUPON_DATES, 2, [COUPON_DATES[-1]]), ValueError,
         "is not before the maturity"),
        (lambda: contracts.callable_bond("USD", 0.05, COUPON_DATES, 2, [after(6)]), ValueError,
         "is not before the maturity"),
        (lambda: contracts.callable_bond("USD", 0.05, COUPON_DATES, 2, [after(1.2)]), ValueError,
         "is not a coupon date"),
        (lambda: contracts.callable_bond("USD", 0.05, COUPON_DATES, 2, CALL_DATES, [1.0, 1.0]), ValueError,
         "call_price lists 2 prices for 3 call dates"),
        (lambda: contracts.fixed_coupon_bond("USD", 0.05, COUPON_DATES, 0), ValueError, "frequency must be positive"),
        (lambda: contracts.bermudan_swaption("payer", "USD", 0.03, [after(5)], FIXED_DATES, 1), ValueError,
         "is not before the end of the swap"),
        (lambda: contracts.bermudan_swaption("payer", "USD", 0.03, [after(1.5)], FIXED_DATES, 1), ValueError,
         "falls inside a fixed period"),
    ],
)
def test_arguments_are_checked(build, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        build()


# --- grid models ----------------------------------------------------------------------
#
# kestrum.dataset has the roll-back end at the pricing time, START, where
# the references below (Black-Scholes, QuantLib, the fixed model) are taken.

FLAT = 0.04
GRID = {"N_X": 100, "MAX_X": 1.5, "TIMESTEP": 1 / DAYS, "FLAGS": 0}  # 7.5 sd of a year's log price at 20% vol
# The Hull-White grid spans short rates, not log prices: +-20% in steps of 0.2%.
RATE_GRID = {**GRID, "MAX_X": 0.2}
START = PRICING


def flat_dataset(fd=GRID, hw_vol=0.01):
    # The asset's forward grows at the rate: no dividends, so that QuantLib's
    # flat-rate process describes the same market.
    assets = {
        "USD": kestrum.zero_curve([0.5, 10.0], [FLAT, FLAT]),
        "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 100.0 * math.exp(10 * FLAT)]),
    }
    return kestrum.dataset("USD", assets, PRICING, fd=fd, bs={"VOL": 0.2, "ASSET": "SPX"},
                           hw={"MEANREV": 0.05, "VOL": hw_vol})


@pytest.fixture
def quantlib(evaluation_date):
    """QuantLib valuing from START on the flat curve."""
    ql = pytest.importorskip("QuantLib")
    today = ql_date(ql, START)
    evaluation_date(today)
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, FLAT, ql.Actual365Fixed(), ql.Continuous))
    return ql, today, curve


def ql_date(ql, when):
    return ql.Date(when.day, when.month, when.year)


def test_options_on_the_black_scholes_grid(quantlib):
    ql, today, curve = quantlib
    ds, expiry, strike = flat_dataset(), after(1.0), 100.0

    def price(batch):
        return kestrum.fd_blackscholes_price(batch, None, ds, {})

    def option(kind, exercise):
        payoff = ql.PlainVanillaPayoff(ql.Option.Put if kind == "put" else ql.Option.Call, strike)
        out = ql.VanillaOption(payoff, exercise)
        vol = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), 0.2, ql.Actual365Fixed()))
        no_yield = ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, ql.Actual365Fixed(), ql.Continuous))
        process = ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(100.0)), no_yield, curve, vol)
        out.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 800, 800))
        return out.NPV()

    # The grid's centre node holds the spot, 100, at START.
    t = years(expiry) - years(START)
    bermudan_dates = [after(0.5), expiry]
    for kind in ("put", "call"):
        european = price(contracts.european_option(kind, "SPX", "USD", strike, expiry))
        bermudan = price(contracts.bermudan_option(kind, "SPX", "USD", strike, bermudan_dates))
        american = price(contracts.american_option(kind, "SPX", "USD", strike, expiry, PRICING, GRID["TIMESTEP"]))
        # The grid's own error, second order in its node spacing, is about 1e-3 of the price here.
        assert european == pytest.approx(black(kind, 100.0 * math.exp(FLAT * t), strike, 0.2, t, math.exp(-FLAT * t)),
                                         rel=2e-3)
        ql_bermudan = option(kind, ql.BermudanExercise([ql_date(ql, when) for when in bermudan_dates]))
        assert bermudan == pytest.approx(ql_bermudan, rel=2e-3)
        # Exercise at the grid's times only, once a day, against QuantLib's at any time.
        assert american == pytest.approx(option(kind, ql.AmericanExercise(today, ql_date(ql, expiry))), rel=3e-3)
        if kind == "put":
            assert european < bermudan - 0.1 and bermudan < american - 0.1
        else:  # with no dividends an early call is never worth it
            assert bermudan == pytest.approx(european, rel=1e-6)
            assert american == pytest.approx(european, rel=1e-6)


def test_bonds_on_the_hull_white_grid_match_the_fixed_model_without_volatility():
    ds = flat_dataset(fd=RATE_GRID, hw_vol=0.0)

    def on_the_curve(batch):
        return fixed(batch, ds)

    coupon_dates = [after(0.5 * n) for n in range(1, 11)]
    call_dates = coupon_dates[1:7:2]
    batches = [
        contracts.zero_coupon_bond("USD", after(4.0), notional=100.0),
        contracts.fixed_coupon_bond("USD", 0.05, coupon_dates, 2, notional=100.0),
        contracts.callable_bond("USD", 0.05, coupon_dates, 2, call_dates, 1.0, notional=100.0),
        contracts.callable_bond("USD", 0.05, coupon_dates, 2, call_dates, 1e6, notional=100.0),
    ]
    prices = [kestrum.fd_hullwhite_price(batch, None, ds, {}) for batch in batches]
    # Without volatility only the steps' rational stand-ins for exp(-r dt)
    # separate the grid from the curve: Crank-Nicolson's is off by about
    # (r dt)^3 / 12 a step, the two implicit half steps of a damped step by
    # (r dt)^2 / 4, and two steps after each of the ten coupon dates are damped.
    assert prices == pytest.approx([on_the_curve(batch) for batch in batches], rel=1e-7)
    assert prices[2] < prices[1] - 1.0 and prices[3] == pytest.approx(prices[1], rel=1e-12)

    fixed_dates = [after(n) for n in range(1, 6)]
    for kind in ("payer", "receiver"):
        batch = contracts.bermudan_swaption(kind, "USD", 0.04, [after(1), after(2)], fixed_dates, 1, notional=100.0)
        # The legs of about 100 carry the damped steps' (r dt)^2 / 4 after each date.
        assert kestrum.fd_hullwhite_price(batch, None, ds, {}) == pytest.approx(on_the_curve(batch), abs=1e-5)


def test_callable_bond_and_swaption_on_the_hull_white_grid(quantlib):
    ql, today, curve = quantlib
    a, sigma = 0.05, 0.01
    ds = flat_dataset(fd=RATE_GRID, hw_vol=sigma)
    at_start = 1.0 / discount_factor(ds, years(START))

    def price(batch):
        return kestrum.fd_hullwhite_price(batch, None, ds, {})

    coupon_dates = [after(0.5 * n) for n in range(1, 11)]
    straight = contracts.fixed_coupon_bond("USD", 0.05, coupon_dates, 2, notional=100.0)
    callable_ = contracts.callable_bond("USD", 0.05, coupon_dates, 2, coupon_dates[1:7:2], notional=100.0)
    # Volatility leaves a bond without choices on the curve, and makes the
    # issuer's call right worth more than on the curve alone.
    assert price(straight) == pytest.approx(fixed(straight, ds) * at_start, rel=1e-5)
    assert price(callable_) < fixed(callable_, ds) * at_start - 0.1
    # A one-date swaption is European: Jamshidian's decomposition in QuantLib prices the same Hull-White model.
    fixed_dates = [after(n) for n in range(2, 7)]
    start, strike = after(1), 0.04
    for kind, ql_kind in (("payer", ql.Swap.Payer), ("receiver", ql.Swap.Receiver)):
        european = price(contracts.bermudan_swaption(kind, "USD", strike, [start], fixed_dates, 1, notional=100.0))
        bermudan = price(contracts.bermudan_swaption(kind, "USD", strike, [start, fixed_dates[0], fixed_dates[1]],
                                                     fixed_dates, 1, notional=100.0))
        index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(),
                             ql.Unadjusted, False, ql.Actual365Fixed(), curve)
        schedule = ql.Schedule([ql_date(ql, when) for when in [start, *fixed_dates]], ql.NullCalendar(),
                               ql.Unadjusted)
        # Periods of 365 days: the fixed coupons are strike x notional, as in the timetable.
        swap = ql.VanillaSwap(ql_kind, 100.0, schedule, strike, ql.Actual365Fixed(), schedule, index, 0.0,
                              ql.Actual365Fixed())
        swaption = ql.Swaption(swap, ql.EuropeanExercise(ql_date(ql, start)))
        swaption.setPricingEngine(ql.JamshidianSwaptionEngine(ql.HullWhite(curve, a, sigma)))
        assert european == pytest.approx(swaption.NPV(), rel=1e-3)
        assert bermudan > european

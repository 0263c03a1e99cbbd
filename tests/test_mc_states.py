"""mc_price on the package's path states against independent references:
Black-Scholes, the fixed model, the curve's discount factors and QuantLib's
analytic Hull-White bond option."""

import math
from datetime import datetime, timedelta

import numpy as np
import pytest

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

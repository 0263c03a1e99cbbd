"""The grid models against QuantLib: American puts on the Black-Scholes grid
against QuantLib's own converged grid, and zero-coupon bonds and options on
them on the Hull-White grid against the curve and the model's closed form."""

import math
from datetime import datetime, timedelta

import pytest

import kestrum
from kestrum import contracts
from kestrum.market import to_millis

ql = pytest.importorskip("QuantLib")

# kestrum.dataset has the roll-back end at the pricing time: the grid values
# what QuantLib values from TODAY.
TODAY = datetime(2025, 1, 2)
PRICING_MS = to_millis(TODAY)
DC = ql.Actual365Fixed()  # the engine's year of 365 days


@pytest.fixture
def today(evaluation_date):
    date = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    evaluation_date(date)
    return date


def flat(date, rate):
    return ql.YieldTermStructureHandle(ql.FlatForward(date, rate, DC, ql.Continuous))


# --- American puts on the Black-Scholes grid ------------------------------------------

RATE = 0.05  # high enough for early exercise to be worth a good deal
STEP = 1 / 1000  # 0.365 days: a life of 73 days is 200 steps


@pytest.mark.parametrize(
    "spot, strike, vol, days",
    [
        (90.0, 100.0, 0.20, 365),  # in the money for a year
        (100.0, 100.0, 0.30, 146),
        (110.0, 100.0, 0.25, 73),  # out of the money: exercise is worth 0.015
        (85.0, 100.0, 0.40, 219),  # deep in, at high volatility
    ],
)
def test_american_put_matches_a_converged_quantlib_grid(today, spot, strike, vol, days):
    expiry = TODAY + timedelta(days=days)
    # No dividends: the forward grows at the rate, as QuantLib's process does.
    ds = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([0.5, 10.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 10.0], [spot, spot * math.exp(10 * RATE)])},
        PRICING_MS,
        # Nodes out to 5 standard deviations of the log price at expiry.
        fd={"N_X": 400, "MAX_X": 5 * vol * math.sqrt(days / 365), "TIMESTEP": STEP, "FLAGS": 0},
        bs={"VOL": vol, "ASSET": "SPX"},
        time_unit="ms",
    )
    assert contracts.american_exercise_dates(expiry, PRICING_MS, STEP)[0] == to_millis(TODAY)  # exercise today
    price = kestrum.fd_blackscholes_price(
        contracts.american_option("put", "SPX", "USD", strike, expiry, PRICING_MS, STEP), None, ds, {})

    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(spot)), flat(today, 0.0), flat(today, RATE),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), vol, DC)))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike),
                              ql.AmericanExercise(today, today + days))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 4 * days * 1000 // 365, 4001))
    reference = option.NPV()
    # The reference is converged: QuantLib's spectral collocation, exact to
    # about 1e-10, is within 3e-4 of it.
    option.setPricingEngine(ql.QdFpAmericanEngine(process, ql.QdFpAmericanEngine.highPrecisionScheme()))
    assert reference == pytest.approx(option.NPV(), abs=5e-4)
    # Exercise 1,000 times a year rather than at any time costs about 1e-3
    # (it halves with the step); the nodes' spacing adds a few 1e-4.
    assert price == pytest.approx(reference, abs=3e-3)


def test_a_week_long_american_put_in_daily_steps_matches_quantlibs_damped_grid(today):
    spot = strike = 100.0
    vol, days, step = 0.2, 7, 1 / 365
    expiry = TODAY + timedelta(days=days)
    put = contracts.american_option("put", "SPX", "USD", strike, expiry, PRICING_MS, step)

    def kestrum_price(damping):
        ds = kestrum.dataset(
            "USD",
            {"USD": kestrum.zero_curve([0.5, 10.0], [RATE, RATE]),
             "SPX": kestrum.forward_curve([0.0, 10.0], [spot, spot * math.exp(10 * RATE)])},
            PRICING_MS,
            fd={"N_X": 400, "MAX_X": 5 * vol * math.sqrt(days / 365), "TIMESTEP": step, "DAMPING_STEPS": damping},
            bs={"VOL": vol, "ASSET": "SPX"},
            time_unit="ms",
        )
        return kestrum.fd_blackscholes_price(put, None, ds, {})

    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(spot)), flat(today, 0.0), flat(today, RATE),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), vol, DC)))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike),
                              ql.AmericanExercise(today, today + days))
    # Crank-Nicolson in the same 7 steps, its first 2 damped.
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, days, 801, 2, ql.FdmSchemeDesc.CrankNicolson()))
    damped_reference = option.NPV()
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 4000, 4001))
    converged = option.NPV()
    # Undamped, the kink at the strike swings through the few steps: 3.6 % high.
    assert kestrum_price(0) / converged - 1 > 0.03
    assert kestrum_price(2) == pytest.approx(damped_reference, rel=2e-3)
    assert kestrum_price(2) == pytest.approx(converged, rel=6e-3)


# --- bonds and bond options on the Hull-White grid -----------------------------------

SHORT_RATE = 0.04
# QuantLib refuses a mean reversion of 0; at 1e-9 its closed forms are the
# Ho-Lee model's to far below the grid's error.
MODELS = pytest.mark.parametrize("a, ql_a, sigma", [(0.05, 0.05, 0.01), (0.2, 0.2, 0.015), (0.0, 1e-9, 0.01)],
                                 ids=["a=0.05", "a=0.2", "Ho-Lee"])


def hull_white_price(rows, a, sigma, tracks):
    ds = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([0.5, 30.0], [SHORT_RATE, SHORT_RATE])}, PRICING_MS,
        # Short rates within 15% of their fitted drift, about 7 standard
        # deviations at 10 years; daily steps.
        fd={"N_X": 200, "MAX_X": 0.15, "TIMESTEP": 1 / 365, "FLAGS": 0},
        hw={"MEANREV": a, "VOL": sigma},
        time_unit="ms",
    )
    return kestrum.fd_hullwhite_price(kestrum.timetable(rows, tracks=tracks), None, ds, {})


@MODELS
def test_zero_coupon_bond_is_on_the_curve(today, a, ql_a, sigma):
    # Hull-White is fitted to the curve: at the grid's centre, where the
    # price is read, a bond is the curve's discount factor up to the grid's
    # error, which grows with the maturity to a few 1e-6.
    curve = flat(today, SHORT_RATE)
    for days in (365, 1825, 3650):
        bond = hull_white_price([(TODAY + timedelta(days=days), "bond", "+", 100.0, "USD")], a, sigma, ["bond"])
        assert bond == pytest.approx(100.0 * curve.discount(today + days), rel=2e-5)


@MODELS
@pytest.mark.parametrize(
    "kind, strike, expiry, maturity",
    [
        ("call", 0.85, 365, 1825),  # near the bond's forward price, 0.852
        ("put", 0.85, 365, 1825),
        ("call", 0.80, 730, 1825),  # in the money
        ("put", 0.96, 730, 1095),  # a short bond: little volatility left
    ],
)
def test_bond_option_matches_the_closed_form(today, a, ql_a, sigma, kind, strike, expiry, maturity):
    e, m = TODAY + timedelta(days=expiry), TODAY + timedelta(days=maturity)
    sign = 1.0 if kind == "call" else -1.0
    rows = [
        (e, "option", ">", 1.0, "exercise"),
        (e, "exercise", "+", sign, "bond"),  # the bond's value on the option's expiry
        (e, "exercise", "+", -sign * strike, "USD"),
        (m, "bond", "+", 1.0, "USD"),
    ]
    price = hull_white_price(rows, a, sigma, ["option", "exercise", "bond"])
    model = ql.HullWhite(flat(today, SHORT_RATE), ql_a, sigma)
    reference = model.discountBondOption(ql.Option.Call if kind == "call" else ql.Option.Put, strike,
                                         expiry / 365, maturity / 365)
    # Options worth 0.01 to 0.08: the grid is within 2e-6 of them.
    assert price == pytest.approx(reference, abs=5e-6)

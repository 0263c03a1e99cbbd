"""Hull-White calibrated to European swaptions: the closed form against
QuantLib's Jamshidian decomposition, the calibration against QuantLib's,
and the grid against both."""

import doctest
import math
from datetime import datetime, timezone

import numpy as np
import pytest

import kestrum
from kestrum import _hullwhite
from kestrum.calibration import (
    calibrate_hull_white,
    european_swaption,
    hull_white_swaption_price,
    swap_rate_and_annuity,
    swaption_price_from_vol,
)
from kestrum.market import to_millis

PT = datetime(2025, 1, 2)
# Nodes on whole days, so that QuantLib's curve has its nodes at the same times.
DAYS = [91, 365, 730, 1095, 1826, 2557, 3652, 5479]
RATES = [0.041, 0.038, 0.036, 0.035, 0.035, 0.036, 0.038, 0.039]
CURVE = kestrum.zero_curve([d / 365 for d in DAYS], RATES)
DATA = kestrum.dataset("USD", {"USD": CURVE}, PT)
END = datetime(2035, 1, 2)
# Anniversaries of the end on weekdays: QuantLib's helpers generate their
# legs forward from the expiry, kestrum back from the end, and these agree.
EXPIRIES = [datetime(y, 1, 2) for y in (2026, 2029, 2030, 2031, 2032, 2034)]


def years(ms):
    return (ms - to_millis(PT)) / 3.1536e10


@pytest.fixture
def ql_market(evaluation_date):
    """(ql, the curve as QuantLib's log-linear discount curve on ACT/365F,
    an index of one-year periods whose schedules roll off weekends as
    kestrum's do, and ms -> ql.Date)."""
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(PT.day, PT.month, PT.year)
    evaluation_date(today)
    factors = [1.0] + [math.exp(-r * d / 365) for r, d in zip(RATES, DAYS)]
    curve = ql.YieldTermStructureHandle(ql.DiscountCurve([today] + [today + d for d in DAYS], factors,
                                                         ql.Actual365Fixed()))
    index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.WeekendsOnly(), ql.Following,
                         False, ql.Actual365Fixed(), curve)

    def date(ms):
        d = datetime.fromtimestamp(ms / 1000, timezone.utc)
        return ql.Date(d.day, d.month, d.year)

    return ql, curve, index, date


def ql_swaption(ql_market, option, exercise=None):
    """QuantLib's swaption on the same dates, its fixed leg accrued under
    the same day count."""
    ql, _, index, date = ql_market
    day_count = {"ACT/365F": ql.Actual365Fixed(), "ACT/360": ql.Actual360(),
                 "30/360": ql.Thirty360(ql.Thirty360.BondBasis)}[option._terms["day_count"]]
    schedule = ql.Schedule([date(option.start)] + [date(p) for p in option.payments], ql.NullCalendar(),
                           ql.Unadjusted)
    swap = ql.VanillaSwap(ql.Swap.Payer if option.kind == "payer" else ql.Swap.Receiver, option.notional, schedule,
                          option.strike, day_count, schedule, index, 0.0, ql.Actual365Fixed())
    return ql.Swaption(swap, exercise or ql.EuropeanExercise(date(option.expiry)))


# --- the closed form -------------------------------------------------------------------------------

SWAPTIONS = [
    # (expiry, start, maturity, frequency, day count): spot and forward starting, three day counts
    (datetime(2026, 1, 2), None, datetime(2031, 1, 2), 1, "ACT/365F"),
    (datetime(2027, 3, 15), None, datetime(2034, 3, 15), 2, "30/360"),
    (datetime(2025, 7, 2), None, datetime(2035, 7, 2), 4, "ACT/360"),
    (datetime(2026, 1, 2), datetime(2027, 1, 4), datetime(2032, 1, 2), 1, "ACT/365F"),
]


def swaption(kind, strike, terms, notional=1.0):
    expiry, start, maturity, frequency, day_count = terms
    return european_swaption(kind, strike, expiry, start=start or expiry, maturity=maturity, frequency=frequency,
                             day_count=day_count, notional=notional)


@pytest.mark.parametrize("a, ql_a, sigma", [(0.05, 0.05, 0.01), (0.2, 0.2, 0.015), (0.0, 1e-9, 0.008)],
                         ids=["a=0.05", "a=0.2", "Ho-Lee"])
def test_closed_form_is_jamshidians_decomposition_on_quantlibs_bonds(ql_market, a, ql_a, sigma):
    """Against the decomposition made of QuantLib's own pieces: the short
    rate r* at which the swap is worth 0 by its bond formula, found to the
    last bit, and the options on each bond struck at its value there."""
    ql, curve, _, _ = ql_market
    model = ql.HullWhite(curve, ql_a, sigma)
    for terms in SWAPTIONS:
        for kind in ("payer", "receiver"):
            for strike in (0.0, 0.02, 0.035, 0.05):
                option = swaption(kind, strike, terms)
                te, ts = years(option.expiry), years(option.start)
                amounts = [strike * f for f in option.fractions]
                amounts[-1] += 1.0
                paid = [years(p) for p in option.payments]

                def swap(r):
                    return model.discountBond(te, ts, r) - sum(c * model.discountBond(te, t, r)
                                                               for c, t in zip(amounts, paid))

                low, high = -1.0, 1.0
                for _ in range(200):
                    middle = 0.5 * (low + high)
                    low, high = (middle, high) if swap(middle) < 0.0 else (low, middle)
                side = ql.Option.Put if kind == "payer" else ql.Option.Call
                bond_option = lambda t, c: c * model.discountBondOption(side, model.discountBond(te, t, low), te, t)
                reference = sum(bond_option(t, c) for t, c in zip(paid, amounts))
                if ts > te:
                    reference -= bond_option(ts, 1.0)
                price = hull_white_swaption_price(option, DATA, {"MEANREV": a, "VOL": sigma})
                assert price == pytest.approx(reference, rel=1e-12, abs=1e-15), (terms, kind, strike)


def test_closed_form_matches_quantlibs_jamshidian_engine(ql_market):
    # Within 1e-10 per unit of notional in most cases (near the money at
    # a = 0.05, every one). QuantLib's engine stops its search for the
    # root of the swap at a tolerance, and its decomposition, unlike the
    # closed form's, is not stationary there: it moves by up to 1e-8 deep
    # in the money, by 2e-9 at the money at a = 0.2. The test above, with
    # the root exact, is the sharp one.
    ql, curve, _, _ = ql_market
    for a, sigma in ((0.05, 0.01), (0.2, 0.015)):
        engine = ql.JamshidianSwaptionEngine(ql.HullWhite(curve, a, sigma))
        for terms in SWAPTIONS:
            forward, _ = swap_rate_and_annuity(swaption("payer", 0.03, terms), DATA)
            for strike in (0.02, forward - 0.002, forward, forward + 0.002, 0.05):
                for kind in ("payer", "receiver"):
                    option = swaption(kind, strike, terms)
                    reference = ql_swaption(ql_market, option)
                    reference.setPricingEngine(engine)
                    price = hull_white_swaption_price(option, DATA, {"MEANREV": a, "VOL": sigma})
                    assert price == pytest.approx(reference.NPV(), abs=2e-8)
                    if a == 0.05 and abs(strike - forward) < 0.003:
                        assert price == pytest.approx(reference.NPV(), abs=1e-10)


def variance_by_quadrature(t, a, times, vols):
    """V(t) = integral of sigma(u)^2 exp(-2a(t - u)) over [0, t], by
    Gauss-Legendre on each piece: exact to rounding for these smooth
    integrands."""
    nodes, weights = np.polynomial.legendre.leggauss(20)
    edges = [0.0, *[x for x in times if x < t], t]
    total = 0.0
    for k, (lo, hi) in enumerate(zip(edges, edges[1:])):
        u = 0.5 * (hi - lo) * nodes + 0.5 * (hi + lo)
        total += vols[k] ** 2 * 0.5 * (hi - lo) * float(weights @ np.exp(-2.0 * a * (t - u)))
    return total


def test_a_piecewise_volatility_prices_as_the_constant_of_the_same_variance(ql_market):
    # Only V(expiry) reaches a European price: QuantLib's engine at the
    # constant volatility whose variance by the expiry is the pieces' (by
    # quadrature) prices what the pieces do.
    ql, curve, _, _ = ql_market
    a, times, vols = 0.05, [0.5, 1.5, 4.0], [0.008, 0.012, 0.006, 0.01]
    hw = {"MEANREV": a, "VOL": vols[0], "VOL_TIMES": times, "VOLS": vols}
    for terms in SWAPTIONS:
        forward, _ = swap_rate_and_annuity(swaption("payer", 0.03, terms), DATA)
        for kind in ("payer", "receiver"):
            option = swaption(kind, forward + 0.001, terms)
            te = years(option.expiry)
            same = math.sqrt(variance_by_quadrature(te, a, times, vols) / variance_by_quadrature(te, a, [], [1.0]))
            reference = ql_swaption(ql_market, option)
            reference.setPricingEngine(ql.JamshidianSwaptionEngine(ql.HullWhite(curve, a, same)))
            assert hull_white_swaption_price(option, DATA, hw) == pytest.approx(reference.NPV(), abs=1e-10)
    # Pieces all alike are the constant; pieces after the expiry change nothing.
    option = swaption("payer", 0.035, SWAPTIONS[0])
    constant = hull_white_swaption_price(option, DATA, {"MEANREV": a, "VOL": 0.01})
    assert hull_white_swaption_price(option, DATA, {**hw, "VOLS": [0.01] * 4}) == pytest.approx(constant, rel=1e-14)
    assert hull_white_swaption_price(option, DATA, {"MEANREV": a, "VOL": 0.01, "VOL_TIMES": [1.01, 3.0],
                                                    "VOLS": [0.01, 0.5, 0.0]}) == pytest.approx(constant, rel=1e-14)


@pytest.mark.parametrize("legs", [
    dict(start=datetime(2026, 1, 2), maturity=datetime(2031, 1, 2), frequency=2, day_count="30/360"),
    # forward starting
    dict(start=datetime(2026, 6, 15), maturity=datetime(2031, 6, 14), frequency=1, day_count="ACT/360"),
    dict(fixed_dates=[datetime(2026 + n, 1, 2) for n in range(1, 6)], frequency=1),  # listed
])
def test_the_swaption_is_the_contract_bermudan_swaption_writes(legs):
    # Without volatility the closed form is the swap's value on the curve,
    # floored at 0: what the fixed model makes of the builder's timetable.
    for kind in ("payer", "receiver"):
        for strike in (0.0, 0.03, 0.045):
            option = european_swaption(kind, strike, datetime(2026, 1, 2), notional=100.0, **legs)
            batch = kestrum.contracts.bermudan_swaption(kind, "USD", strike, [datetime(2026, 1, 2)], notional=100.0,
                                                        **legs)
            assert option.timetable("USD").to_pylist() == batch.to_pylist()
            assert hull_white_swaption_price(option, DATA, {"MEANREV": 0.05, "VOL": 0.0}) == pytest.approx(
                kestrum.fixed_price(batch, None, DATA, {}), rel=1e-13, abs=1e-13)
    # Payer less receiver is the swap, whatever the volatility.
    payer, receiver = (european_swaption(kind, 0.03, datetime(2026, 1, 2), **legs) for kind in ("payer", "receiver"))
    forward, annuity = swap_rate_and_annuity(payer, DATA)
    hw = {"MEANREV": 0.1, "VOL": 0.02}
    assert hull_white_swaption_price(payer, DATA, hw) - hull_white_swaption_price(receiver, DATA, hw) == \
        pytest.approx(annuity * (forward - 0.03), abs=1e-15)


# --- quotes and calibration -----------------------------------------------------------------------

NORMAL_VOLS = [0.0095, 0.0101, 0.0093, 0.0097, 0.0090, 0.0088]
# Strikes off the money, each quoted on its out-of-the-money side as
# QuantLib's helpers choose it.
OFFSETS = [0.0001, 0.005, -0.005, 0.01, -0.003, 0.002]


def coterminals(offsets=OFFSETS, notional=1.0):
    out = []
    for expiry, offset in zip(EXPIRIES, offsets):
        forward, _ = swap_rate_and_annuity(european_swaption("payer", 0.03, expiry, start=expiry, maturity=END,
                                                             frequency=1, day_count="ACT/365F"), DATA)
        out.append(european_swaption("payer" if offset > 0.0 else "receiver", forward + offset, expiry, start=expiry,
                                     maturity=END, frequency=1, day_count="ACT/365F", notional=notional))
    return out


def ql_helpers(ql_market, options, quotes, volatility_type, shift=0.0):
    ql, curve, index, date = ql_market
    kind = {"normal": ql.Normal, "lognormal": ql.ShiftedLognormal}[volatility_type]
    return [ql.SwaptionHelper(date(o.expiry), date(o.payments[-1]), ql.QuoteHandle(ql.SimpleQuote(q)), index,
                              ql.Period(1, ql.Years), ql.Actual365Fixed(), ql.Actual365Fixed(), curve,
                              ql.BlackCalibrationHelper.RelativePriceError, o.strike, o.notional, kind, shift)
            for o, q in zip(options, quotes)]


def ql_calibrated(ql_market, helpers, fix_a):
    ql, curve, _, _ = ql_market
    model = ql.HullWhite(curve, 0.05, 0.01)
    for helper in helpers:
        helper.setPricingEngine(ql.JamshidianSwaptionEngine(model))
    model.calibrate(helpers, ql.LevenbergMarquardt(1e-12, 1e-12, 1e-12),
                    ql.EndCriteria(10000, 100, 1e-12, 1e-12, 1e-12), ql.NoConstraint(), [], [fix_a, False])
    return model


@pytest.mark.parametrize("volatility_type, quotes, shift", [
    ("normal", NORMAL_VOLS, 0.0),
    ("lognormal", [0.27, 0.25, 0.29, 0.22, 0.24, 0.23], 0.0),
    ("lognormal", [0.2, 0.19, 0.21, 0.18, 0.2, 0.19], 0.01),
])
def test_constant_vol_with_the_mean_reversion_fixed_is_quantlibs(ql_market, volatility_type, quotes, shift):
    options = coterminals(notional=100.0)
    helpers = ql_helpers(ql_market, options, quotes, volatility_type, shift)
    for option, quote, helper in zip(options, quotes, helpers):
        assert swaption_price_from_vol(option, DATA, quote, volatility_type, shift=shift) == pytest.approx(
            helper.marketValue(), rel=1e-12)
    model = ql_calibrated(ql_market, helpers, fix_a=True)
    fit = calibrate_hull_white(options, quotes, DATA, quote_type=volatility_type, shift=shift, mean_reversion=0.05)
    assert fit.mean_reversion == 0.05
    assert fit.vol == pytest.approx(model.params()[1], rel=1e-6)
    # The residuals are QuantLib's model less market values at its own fit,
    # up to its engine's tolerance (2e-8 per unit of notional, above).
    assert fit.residuals == pytest.approx([h.modelValue() - h.marketValue() for h in helpers], abs=2e-6)
    assert fit.quote_prices == pytest.approx([h.marketValue() for h in helpers], rel=1e-12)
    assert fit.hw == {"MEANREV": 0.05, "VOL": fit.vol}


def test_a_free_mean_reversion_reaches_a_lower_sum_of_squares_than_quantlibs(ql_market):
    ql, curve, _, _ = ql_market
    options = coterminals()
    helpers = ql_helpers(ql_market, options, NORMAL_VOLS, "normal")
    model = ql_calibrated(ql_market, helpers, fix_a=False)
    fit = calibrate_hull_white(options, NORMAL_VOLS, DATA, mean_reversion=0.05, fit_mean_reversion=True)

    def squares(a, sigma):  # QuantLib's own objective: its relative price errors
        engine = ql.JamshidianSwaptionEngine(ql.HullWhite(curve, a, sigma))
        for helper in helpers:
            helper.setPricingEngine(engine)
        return sum(helper.calibrationError() ** 2 for helper in helpers)

    # QuantLib stops early in the long valley of a against sigma; the fit
    # goes on to its floor, a little further along it.
    a, sigma = model.params()
    assert squares(fit.mean_reversion, fit.vol) <= squares(a, sigma)
    assert (fit.mean_reversion, fit.vol) == pytest.approx((a, sigma), rel=2e-3)
    assert fit.iterations < 100


def test_a_piecewise_volatility_matches_each_quote(ql_market):
    ql, curve, _, _ = ql_market
    options = coterminals(notional=100.0)
    order = [3, 0, 5, 1, 4, 2]  # given in any order
    fit = calibrate_hull_white([options[i] for i in order], [NORMAL_VOLS[i] for i in order], DATA,
                               mean_reversion=0.05, piecewise=True)
    assert fit.vol_times == pytest.approx([years(to_millis(e)) for e in EXPIRIES[:-1]], rel=1e-15)
    assert len(fit.vols) == len(options) and fit.vol == fit.vols[0]
    assert np.abs(fit.residuals / fit.quote_prices).max() < 1e-8
    hw = fit.hw
    assert hw["VOL_TIMES"] == list(fit.vol_times) and hw["VOLS"] == list(fit.vols)
    for k, i in enumerate(order):
        option = options[i]
        assert fit.model_prices[k] == pytest.approx(hull_white_swaption_price(option, DATA, hw), rel=1e-14)
        # At the constant volatility of the same variance by the expiry (by
        # quadrature over the fitted pieces), the closed form and QuantLib's
        # engine (to its tolerance) price the quote.
        te = years(option.expiry)
        same = math.sqrt(variance_by_quadrature(te, 0.05, fit.vol_times, fit.vols)
                         / variance_by_quadrature(te, 0.05, [], [1.0]))
        constant = hull_white_swaption_price(option, DATA, {"MEANREV": 0.05, "VOL": same})
        assert constant == pytest.approx(fit.quote_prices[k], rel=1e-8)
        reference = ql_swaption(ql_market, option)
        reference.setPricingEngine(ql.JamshidianSwaptionEngine(ql.HullWhite(curve, 0.05, same)))
        assert reference.NPV() == pytest.approx(fit.quote_prices[k], abs=2e-8 * option.notional)


def test_the_fit_reports_prices_residuals_and_its_section():
    options = coterminals()
    prices = [hull_white_swaption_price(o, DATA, {"MEANREV": 0.08, "VOL": 0.012}) for o in options]
    # Quoted by price, all from one model: the fit finds it back, free a included.
    fit = calibrate_hull_white(options, prices, DATA, quote_type="price", mean_reversion=0.02,
                               fit_mean_reversion=True, error="price", weights=[1, 2, 1, 2, 1, 2])
    assert (fit.mean_reversion, fit.vol) == pytest.approx((0.08, 0.012), rel=1e-9)
    assert fit.quote_prices.tolist() == prices
    assert fit.residuals == pytest.approx(fit.model_prices - fit.quote_prices, abs=0.0)
    assert np.abs(fit.residuals).max() < 1e-13
    data = kestrum.dataset("USD", {"USD": CURVE}, PT,
                           hw={"MEANREV": 0.5, "VOL": 0.1, "VOL_TIMES": [1.0], "VOLS": [0.1, 0.2], "FIT_CURVE": True})
    assert fit.with_hw(data)["HW"] == {"FIT_CURVE": True, "MEANREV": fit.mean_reversion, "VOL": fit.vol}
    assert fit.with_hw(DATA)["HW"] == fit.hw and "HW" not in DATA


def test_refused_quotes_and_settings():
    options = coterminals()
    payer = options[1]
    forward, annuity = swap_rate_and_annuity(payer, DATA)

    def refused(message, *args, **kwargs):
        with pytest.raises((ValueError, TypeError)) as raised:
            calibrate_hull_white(*args, **kwargs)
        assert message in str(raised.value)

    # Beyond reach whatever the parameters: a payer at or above the bond
    # paying the notional at the start (a normal volatility of 50 %), one
    # below its value without volatility.
    start_bond = kestrum.market.discount_factor(DATA, years(payer.start))
    refused(f"swaptions[0] (quote 0.5): its price {swaption_price_from_vol(payer, DATA, 0.5)!r} is not below "
            f"{start_bond!r}, the most any volatility gives the swaption (the bond paying the notional at the start)",
            [payer], [0.5], DATA)
    itm = european_swaption("payer", forward - 0.01, payer.expiry, start=payer.start, maturity=END, frequency=1,
                            day_count="ACT/365F")
    value = annuity * 0.01
    refused("is below the swaption's value without volatility", [itm], [0.5 * value], DATA, quote_type="price")
    # A later quote needing less variance than the earlier pieces leave.
    refused("only a negative sigma^2 from", options[:2], [0.012, 0.002], DATA, mean_reversion=0.05, piecewise=True)
    refused("expire together", [payer, payer], [0.01, 0.01], DATA, piecewise=True)
    refused("fix it", options, NORMAL_VOLS, DATA, piecewise=True, fit_mean_reversion=True)
    refused("at least two quotes", [payer], [0.01], DATA, fit_mean_reversion=True)
    refused("quotes has 1 values for 2 swaptions", options[:2], [0.01], DATA)
    refused("a relative error needs a price above 0", [payer], [0.0], DATA, quote_type="price")
    refused("quote_type must be", [payer], [0.01], DATA, quote_type="black")
    refused("quotes[0] must be finite", [payer], [math.nan], DATA)
    refused("swaptions[0]: a lognormal volatility needs the forward rate and the strike above -shift", [payer], [0.2],
            DATA, quote_type="lognormal", shift=-0.045)
    today = european_swaption("payer", 0.03, PT, start=PT, maturity=END, frequency=1)
    refused("expires at the pricing time", [today], [0.01], DATA)
    refused("must be a EuropeanSwaption", [object()], [0.01], DATA)
    with pytest.raises(ValueError, match="strike must not be negative"):
        european_swaption("payer", -0.001, EXPIRIES[0], start=EXPIRIES[0], maturity=END)
    beyond = european_swaption("payer", 0.03, EXPIRIES[0], start=EXPIRIES[0], maturity=datetime(2045, 1, 2))
    with pytest.raises(ValueError, match="outside its curve"):
        hull_white_swaption_price(beyond, DATA, {"MEANREV": 0.05, "VOL": 0.01})
    with pytest.raises(ValueError, match="VOLS needs one more value than VOL_TIMES"):
        hull_white_swaption_price(payer, DATA, {"MEANREV": 0.05, "VOL": 0.01, "VOL_TIMES": [1.0], "VOLS": [0.01]})


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(_hullwhite).failed == 0


# --- on the grid ------------------------------------------------------------------------------


def grid_data(hw, refine):
    fd = kestrum.grid_settings(10.0, max(hw.get("VOLS", [hw["VOL"]])), mean_reversion=hw["MEANREV"])
    fd = {**fd, "N_X": fd["N_X"] * refine, "TIMESTEP": fd["TIMESTEP"] / refine}
    return kestrum.dataset("USD", {"USD": CURVE}, PT, fd=fd, hw={**hw, "FIT_CURVE": True})


@pytest.mark.parametrize("hw", [{"MEANREV": 0.05, "VOL": 0.01},
                                {"MEANREV": 0.05, "VOL": 0.008, "VOL_TIMES": [1.0, 2.0, 4.0],
                                 "VOLS": [0.008, 0.012, 0.006, 0.01]}], ids=["constant", "piecewise"])
def test_a_european_swaption_on_the_grid_is_the_closed_form(hw):
    # The grid sized for ten years at four times grid_settings' nodes and
    # steps: its error is within 2e-5 of these prices (1.5e-4 at twice).
    data = grid_data(hw, 4)
    for expiry, maturity, strike, kind in ((datetime(2026, 1, 2), datetime(2031, 1, 2), 0.045, "payer"),
                                           (datetime(2026, 1, 2), datetime(2031, 1, 2), 0.035, "receiver"),
                                           (datetime(2030, 1, 2), datetime(2035, 1, 2), 0.04, "receiver")):
        option = european_swaption(kind, strike, expiry, start=expiry, maturity=maturity, frequency=1,
                                   day_count="ACT/365F", notional=100.0)
        grid = kestrum.fd_hullwhite_price(option.timetable("USD"), None, data, {})
        assert grid == pytest.approx(hull_white_swaption_price(option, data), rel=1e-4)


def test_a_bermudan_swaption_on_the_calibrated_model_is_quantlibs(ql_market):
    ql, _, index, date = ql_market
    options = coterminals(notional=100.0)
    helpers = ql_helpers(ql_market, options, NORMAL_VOLS, "normal")
    model = ql_calibrated(ql_market, helpers, fix_a=True)
    fit = calibrate_hull_white(options, NORMAL_VOLS, DATA, mean_reversion=0.05)
    data = fit.with_hw(grid_data(fit.hw, 2))
    start, strike = datetime(2026, 1, 2), 0.037
    leg = kestrum.contracts.coupon_schedule(start, END, 1, "ACT/365F")
    schedule = ql.Schedule([date(leg[0][0])] + [date(e) for _, e, _ in leg], ql.NullCalendar(), ql.Unadjusted)
    exercise = ql.BermudanExercise([date(s) for s, _, _ in leg])  # every period's start
    for kind, side in (("payer", ql.Swap.Payer), ("receiver", ql.Swap.Receiver)):
        bermudan = kestrum.contracts.bermudan_swaption(kind, "USD", strike, [s for s, _, _ in leg], start=start,
                                                       maturity=END, frequency=1, day_count="ACT/365F", notional=100.0)
        swap = ql.VanillaSwap(side, 100.0, schedule, strike, ql.Actual365Fixed(), schedule, index, 0.0,
                              ql.Actual365Fixed())
        reference = ql.Swaption(swap, exercise)
        reference.setPricingEngine(ql.FdHullWhiteSwaptionEngine(model, 2000, 1600))
        # Each grid within a few 1e-6 of the price; the models within 2.4e-9.
        assert kestrum.fd_hullwhite_price(bermudan, None, data, {}) == pytest.approx(reference.NPV(), rel=1e-4)

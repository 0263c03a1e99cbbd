"""Risk to the quotes a model was fitted to: every quote_vega row against
the same fit made again by hand with the quote moved and the book priced
on it, under the Hull-White grid, Monte Carlo and the Black-Scholes grid."""

import dataclasses
import doctest
import math
from datetime import datetime

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import calibration, contracts, risk
from kestrum.calibration import (
    HullWhiteFit,
    calibrate_hull_white,
    european_swaption,
    fit_implied_volatility,
    implied_volatility,
    swap_rate_and_annuity,
    with_vol,
)
from kestrum.risk import fits as fit_risk

TODAY = datetime(2025, 1, 2)
CURVE = kestrum.zero_curve([0.25, 1.0, 2.0, 3.0, 5.0, 7.0], [0.041, 0.038, 0.036, 0.035, 0.035, 0.036])
MARKET = kestrum.dataset("USD", {"USD": CURVE}, TODAY)
END = datetime(2031, 1, 2)
EXPIRIES = [datetime(2026 + n, 1, 2) for n in range(4)]
NORMAL = [0.0095, 0.0098, 0.0100, 0.0097]
TERMS = {"start": EXPIRIES[0], "maturity": END, "frequency": 1, "day_count": "30/360", "notional": 1e6}


def at_the_money(expiry):
    option = european_swaption("payer", 0.0, expiry, start=expiry, maturity=END, frequency=1, day_count="30/360",
                               notional=1e6)
    return dataclasses.replace(option, strike=swap_rate_and_annuity(option, MARKET)[0])


def keyed(batch, key):
    return pa.Table.from_batches([batch]).append_column("contract", pa.array([key] * batch.num_rows))


SWAPTIONS = [at_the_money(expiry) for expiry in EXPIRIES]
# A Bermudan into the quotes' swap and a European receiver off their strikes.
BOOK = pa.concat_tables([
    keyed(contracts.bermudan_swaption("payer", "USD", 0.037, EXPIRIES, **TERMS), "bermudan"),
    keyed(contracts.bermudan_swaption("receiver", "USD", 0.03, [EXPIRIES[2]], **{**TERMS, "start": EXPIRIES[2]}),
          "receiver 3Y"),
])


def grid_dataset(fit):
    fd = kestrum.grid_settings(6.0, max(fit.vols), mean_reversion=fit.mean_reversion)
    return fit.with_hw(kestrum.dataset("USD", {"USD": CURVE}, TODAY, fd=fd, hw={"FIT_CURVE": True}))


def rows(table):
    out = table.to_pylist()
    assert all(row["error"] is None for row in out), [row["error"] for row in out if row["error"]]
    return out


@pytest.mark.parametrize("quotes, settings, bump, per", [
    (NORMAL, {"mean_reversion": 0.03}, 1e-4, 1e-4),
    (NORMAL, {"mean_reversion": 0.03, "piecewise": True}, 1e-4, 1e-4),
    # Black's volatilities of the rate plus a shift, the mean reversion fitted too.
    ([0.24, 0.245, 0.25, 0.24], {"quote_type": "lognormal", "shift": 0.01, "mean_reversion": 0.03,
                                 "fit_mean_reversion": True}, 1e-4, 0.01),
    # Prices in money: each moved by 1e-4 of itself, the figure per unit of price.
    ([3600.0, 5300.0, 6000.0, 5900.0], {"quote_type": "price", "error": "price"}, None, 1.0),
], ids=["normal", "piecewise", "lognormal, a fitted", "prices"])
def test_hull_white_quote_vegas_are_the_fit_made_again_by_hand(quotes, settings, bump, per):
    fit = calibrate_hull_white(SWAPTIONS, quotes, MARKET, **settings)
    data = grid_dataset(fit)
    table = risk.sensitivities(BOOK, data, model="hullwhite", measures=["quote_vega"], fits=[fit])
    got = rows(table)
    assert [r["factor"] for r in got[:4]] == ["swaption 1Yx5Y", "swaption 2Yx4Y", "swaption 3Yx3Y", "swaption 4Yx2Y"]
    assert [r["contract"] for r in got] == ["bermudan"] * 4 + ["receiver 3Y"] * 4
    assert [r["years"] for r in got[:4]] == pytest.approx([1.0, 2.0055, 3.0027, 4.0027], abs=1e-4)
    for i, quote in enumerate(quotes):
        h = bump if bump is not None else 1e-4 * quote
        priced = []
        for move in (h, -h):
            moved = list(quotes)
            moved[i] += move
            again = calibrate_hull_white(SWAPTIONS, moved, MARKET, **settings).with_hw(data)
            priced.append(kestrum.book.price(BOOK, again, model="hullwhite").column("price").to_numpy())
        by_hand = (priced[0] - priced[1]) / (2 * h) * per
        figure = [r["value"] for r in got if r["factor"] == got[i]["factor"]]
        assert figure == pytest.approx(by_hand, rel=1e-10, abs=1e-12)
        assert by_hand[0] > 0.0  # a dearer quote, a dearer Bermudan


def test_a_quote_bumped_by_nothing_changes_nothing():
    fit = calibrate_hull_white(SWAPTIONS, NORMAL, MARKET, mean_reversion=0.03, piecewise=True)
    data = grid_dataset(fit)
    base = kestrum.book.price(BOOK, data, model="hullwhite").column("price").to_numpy()
    for quote in fit_risk.quotes(data, [fit]):
        same = fit_risk.bumped(data, quote, 0.0)
        assert same["HW"] == data["HW"]
        assert np.array_equal(kestrum.book.price(BOOK, same, model="hullwhite").column("price").to_numpy(), base)
    # The base row of the risk run is the dataset as given.
    table = risk.sensitivities(BOOK, data, model="hullwhite", measures=["quote_vega"], fits=fit)
    assert len(rows(table)) == 8


def test_monte_carlo_prices_each_bump_on_the_state_the_factory_builds_from_the_refitted_section():
    # An option, in two years, on the bond paying 100 in five: on the paths it reads the bond's price.
    expiry, maturity = datetime(2027, 1, 2), datetime(2030, 1, 2)
    option = kestrum.timetable([(expiry, "option", ">", 1.0, "exercise"), (expiry, "exercise", "+", 100.0, "P5"),
                                (expiry, "exercise", "+", -85.0, "USD")])
    fit = calibrate_hull_white(SWAPTIONS, NORMAL, MARKET, mean_reversion=0.03)
    data = fit.with_hw(kestrum.dataset("USD", {"USD": CURVE}, TODAY, mc={"PATHS": 4000, "SEED": 5}))

    def paths(ds, vol_bump):
        return kestrum.HullWhitePaths(ds, ds["HW"]["MEANREV"], ds["HW"]["VOL"] + vol_bump, bonds={"P5": maturity},
                                      antithetic=True)

    table = risk.sensitivities(option, data, model="montecarlo", by=None, measures=["quote_vega"], fits=fit,
                               state=paths)
    got = {(r["measure"], r["factor"]): r["value"] for r in rows(table)}
    for i, quote in enumerate(fit_risk.quotes(data, [fit])):
        priced = []
        for move in (1e-4, -1e-4):
            moved = list(NORMAL)
            moved[i] += move
            again = calibrate_hull_white(SWAPTIONS, moved, MARKET, mean_reversion=0.03).with_hw(data)
            priced.append(kestrum.mc_price(option, paths(again, 0.0), {**again, "MC": {**again["MC"], "FLAGS": 1}},
                                           {}))
        assert got["quote_vega", quote.factor] == pytest.approx((priced[0] - priced[1]) / 2, rel=1e-10)
        assert 0.0 < got["quote_vega_stderr", quote.factor] < 0.1 * abs(got["quote_vega", quote.factor])


def test_the_implied_volatility_quote_is_the_chain_of_vegas():
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 3.0], [0.03, 0.03]),
                                   "SPX": kestrum.forward_curve([0.0, 3.0], [100.0, 100.0 * math.exp(0.06)])},
                           TODAY, fd=kestrum.grid_settings(1.0, 0.25, 0.02), bs={"ASSET": "SPX", "VOL": 0.25})
    quoted = contracts.american_option("put", "SPX", "USD", 95.0, datetime(2026, 1, 2), TODAY,
                                       data["FD"]["TIMESTEP"])
    fit = fit_implied_volatility(quoted, 6.10, data, label="put 95 1Y")
    data = fit.with_vol(data)
    book = contracts.european_options(kind="call", asset="SPX", base="USD", strike=[100.0, 110.0],
                                      expiry=datetime(2026, 7, 2), ids=["call 100", "call 110"])
    table = risk.sensitivities(book, data, model="blackscholes", measures=["vega", "quote_vega"], fits=[fit])
    got = {(r["contract"], r["measure"]): r for r in rows(table)}
    h = 1e-4 * 6.10
    up, down = (kestrum.book.price(book, with_vol(data, implied_volatility(quoted, 6.10 + m, data)),
                                   model="blackscholes").column("price").to_numpy() for m in (h, -h))
    quote_vega = (kestrum.fd_blackscholes_price(quoted, None, with_vol(data, fit.vol + 1e-4), {})
                  - kestrum.fd_blackscholes_price(quoted, None, with_vol(data, fit.vol - 1e-4), {})) / 2e-4
    for c, key in enumerate(["call 100", "call 110"]):
        row = got[key, "quote_vega"]
        assert (row["factor"], row["years"]) == ("put 95 1Y", None)
        assert row["value"] == pytest.approx((up[c] - down[c]) / (2 * h), rel=1e-10)
        # dV/dP = dV/dsigma / (dP/dsigma), to the differences' second order.
        assert row["value"] == pytest.approx(got[key, "vega"]["value"] / quote_vega, rel=1e-5)
    assert fit_risk.bumped(data, fit_risk.quotes(data, [fit])[0], 0.0)["BS"] == data["BS"]


def test_a_bump_the_calibration_refuses_is_that_quotes_error_row():
    # A normal volatility of half a basis point cannot move down by one.
    quotes = [0.0095, 0.0098, 0.00005, 0.0097]
    fit = calibrate_hull_white(SWAPTIONS, quotes, MARKET, mean_reversion=0.03)
    table = risk.sensitivities(BOOK, grid_dataset(fit), model="hullwhite", measures=["quote_vega"], fits=fit)
    errors = {(r["contract"], r["factor"]): r["error"] for r in table.to_pylist()}
    for (contract, factor), error in errors.items():
        if factor == "swaption 3Yx3Y":
            assert error.startswith("quote_vega swaption 3Yx3Y (swaption 3Yx3Y quote - 1bp): quotes[2] must be")
        else:
            assert error is None


FIT = calibrate_hull_white(SWAPTIONS, NORMAL, MARKET, mean_reversion=0.03)
OTHER_CURVE = {**grid_dataset(FIT), "ASSETS": {"USD": kestrum.zero_curve([1.0, 7.0], [0.03, 0.03])}}


@pytest.mark.parametrize("model, data, kwargs, error, text", [
    ("hullwhite", grid_dataset(FIT), {"measures": ["quote_vega"]}, ValueError, "quote_vega needs the fitted"),
    ("hullwhite", grid_dataset(FIT), {"fits": "fit"}, TypeError, "fits must be a fit"),
    ("hullwhite", grid_dataset(FIT), {"fits": [FIT, 3]}, TypeError, r"fits\[1\] must be a HullWhiteFit"),
    ("hullwhite", grid_dataset(FIT), {"fits": []}, ValueError, "fits is empty"),
    ("hullwhite", grid_dataset(FIT), {"fits": [FIT, FIT.refit(MARKET)]}, ValueError, "second HullWhiteFit"),
    ("hullwhite", grid_dataset(FIT), {"fits": dataclasses.replace(FIT, swaptions=())}, ValueError,
     "does not keep its swaptions"),
    ("fixed", grid_dataset(FIT), {"fits": FIT}, ValueError, "under model 'hullwhite' or 'montecarlo', not 'fixed'"),
    ("hullwhite", {**grid_dataset(FIT), "HW": {"MEANREV": 0.03, "VOL": 0.01}}, {"fits": FIT}, ValueError,
     "does not hold it"),
    # The fit's parameters in a dataset on another curve: fitted again there, they differ.
    ("hullwhite", OTHER_CURVE, {"fits": FIT}, ValueError, "made on another curve"),
])
def test_bad_fits_raise(model, data, kwargs, error, text):
    with pytest.raises(error, match=text):
        risk.sensitivities(BOOK, data, model=model, **kwargs)


def test_a_fit_without_its_quotes_cannot_be_made_again():
    bare = HullWhiteFit(FIT.mean_reversion, FIT.vol, (), FIT.vols, FIT.model_prices, FIT.quote_prices, 0)
    with pytest.raises(ValueError, match="does not keep its swaptions"):
        bare.refit(MARKET)


def test_the_calibration_docstrings_run():
    assert doctest.testmod(calibration).failed == 0

"""Implied volatility on the Black-Scholes grid, one contract and whole books."""

import math
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum.calibration import implied_volatilities, implied_volatility, with_vol

PT = datetime(2025, 1, 2)
RATE, DIVIDEND, SPOT, VOL = 0.03, 0.01, 100.0, 0.25


def market(years, vol=VOL):
    settings = kestrum.grid_settings(years, vol, RATE - DIVIDEND)
    end = max(years, 1.0) + 1.0
    return kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([1.0, end], [RATE, RATE]),
                "SPX": kestrum.forward_curve([0.0, end], [SPOT, SPOT * math.exp((RATE - DIVIDEND) * end)])},
        PT, fd=settings, bs={"ASSET": "SPX", "VOL": vol})


def option(style, kind, strike, expiry, data):
    if style == "european":
        return kestrum.contracts.european_option(kind, "SPX", "USD", strike, expiry)
    return kestrum.contracts.american_option(kind, "SPX", "USD", strike, expiry, PT, data["FD"]["TIMESTEP"])


def book_of(batches):
    return pa.concat_tables([pa.Table.from_batches([b]).append_column("contract", pa.array([i] * b.num_rows))
                             for i, b in enumerate(batches)])


@pytest.mark.parametrize("days", [7, 91, 365, 3650])
def test_a_book_recovers_the_volatility_that_made_its_prices(days):
    """Puts and calls, European and American, struck at 50 % to 150 % of
    the spot, each priced at a volatility of its own and solved back on the
    same grid."""
    years = days / 365
    data = market(years, 0.4)
    expiry = PT + timedelta(days=days)
    terms = [(style, kind, strike) for style in ("european", "american") for kind in ("put", "call")
             for strike in (50.0, 80.0, 100.0, 120.0, 150.0)]
    vols = np.random.default_rng(days).uniform(0.15, 0.45, len(terms))
    book = book_of([option(s, k, x, expiry, data) for s, k, x in terms])
    def priced(v):
        return kestrum.book.price(book, data, model="blackscholes", vols=v).column("price").to_numpy()

    prices = priced(vols)
    # The volatility is there to recover where a change of 1e-6 in it moves
    # the price by 1e-11 of itself, above the grid's rounding; not so for a
    # deep option of a week, nor an American put worth its exercise.
    vega = (priced(vols + 1e-4) - priced(vols - 1e-4)) / 2e-4
    carries = vega > 1e-5 * np.maximum(prices, 1.0)
    solved = implied_volatilities(book, prices, data)
    found = solved.column("vol").to_numpy(zero_copy_only=False)
    assert np.abs(found - vols)[carries].max() < 1e-6
    assert carries.sum() >= {7: 8, 91: 16}.get(days, 18)


def test_one_contract_and_its_errors():
    data = market(1.0)
    put = option("american", "put", 100.0, datetime(2026, 1, 2), data)
    vol = implied_volatility(put, 7.5, data)
    assert kestrum.fd_blackscholes_price(put, None, with_vol(data, vol), {}) == pytest.approx(7.5, abs=1e-11)
    deep = option("american", "put", 120.0, datetime(2026, 1, 2), data)
    with pytest.raises(ValueError, match=r"the price 15\.0 is out of reach: .* no volatility between gives a price "
                                         r"below 19\.99999"):
        implied_volatility(deep, 15.0, data)  # below the 20 of exercising at once
    with pytest.raises(ValueError, match="price must be finite"):
        implied_volatility(put, -1.0, data)


def test_a_book_gives_each_contract_its_own_error():
    data = market(1.0)
    expiry = datetime(2026, 1, 2)
    book = book_of([option("european", "put", 100.0, expiry, data), option("european", "call", 100.0, expiry, data),
                    option("european", "put", 100.0, expiry, data)])
    solved = implied_volatilities(book, [8.0, 150.0, math.nan], data)
    vols, errors = solved.column("vol").to_pylist(), solved.column("error").to_pylist()
    assert vols[0] is not None and errors[0] is None
    assert vols[1] is None and "out of reach" in errors[1] and "above" in errors[1]  # a call is worth less than the spot
    assert vols[2] is None and "not a finite price" in errors[2]


ql = pytest.importorskip("QuantLib")


@pytest.mark.parametrize("exercise", ["european", "american"])
@pytest.mark.parametrize("kind, strike", [("put", 80.0), ("put", 100.0), ("call", 120.0), ("call", 100.0)])
def test_agrees_with_quantlib_implied_volatility(exercise, kind, strike):
    """The volatility behind a price QuantLib makes at 0.3: for a European,
    its analytic formula and impliedVolatility; for an American, its
    finite-difference engine at 2,000 x 2,000 (impliedVolatility there
    brings its own coarser grid, so the engine's 0.3 is the reference).
    Here on the proposed grid refined four times in space and time."""
    today = ql.Date(2, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    day_count = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, DIVIDEND, day_count, ql.Continuous)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, day_count, ql.Continuous)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), 0.3, day_count)))
    maturity = ql.Date(2, 1, 2026)
    payoff = ql.PlainVanillaPayoff(ql.Option.Put if kind == "put" else ql.Option.Call, strike)
    if exercise == "european":
        instrument = ql.VanillaOption(payoff, ql.EuropeanExercise(maturity))
        instrument.setPricingEngine(ql.AnalyticEuropeanEngine(process))
        quoted = instrument.NPV()
        theirs = instrument.impliedVolatility(quoted, process, 1e-12, 500, 1e-4, 4.0)
    else:
        instrument = ql.VanillaOption(payoff, ql.AmericanExercise(today, maturity))
        instrument.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 2000, 2000))
        quoted, theirs = instrument.NPV(), 0.3
    proposed = kestrum.grid_settings(1.0, 0.3, RATE - DIVIDEND)
    fd = {"N_X": 4 * int(proposed["N_X"]), "MAX_X": proposed["MAX_X"], "TIMESTEP": proposed["TIMESTEP"] / 4}
    data = kestrum.dataset("USD", market(1.0)["ASSETS"], PT, fd=fd, bs={"ASSET": "SPX", "VOL": 0.3})
    ours = implied_volatility(option(exercise, kind, strike, datetime(2026, 1, 2), data), quoted, data)
    assert ours == pytest.approx(theirs, abs=1e-5)


def test_a_books_own_volatilities_price_as_single_calls(monkeypatch):
    data = market(1.0)
    expiry = datetime(2026, 1, 2)
    book = book_of([option("european", "put", 90.0, expiry, data), option("american", "call", 110.0, expiry, data)])
    vols = [0.1, 0.35]
    native = kestrum.book.price(book, data, model="blackscholes", vols=vols).column("price").to_pylist()
    singles = [kestrum.fd_blackscholes_price(option(s, k, x, expiry, data), None, with_vol(data, v), {})
               for (s, k, x), v in zip([("european", "put", 90.0), ("american", "call", 110.0)], vols)]
    assert native == singles
    monkeypatch.setattr(kestrum.book, "_price_contracts", kestrum.book._price_contracts_python)
    assert kestrum.book.price(book, data, model="blackscholes", vols=vols).column("price").to_pylist() == singles
    with pytest.raises(ValueError, match="vols= is for the grid models only"):
        kestrum.book.price(book, data, model="fixed", vols=vols)

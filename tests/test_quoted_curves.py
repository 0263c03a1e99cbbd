"""Curves from quotes (kestrum.curves): every instrument reprices to its quote with fixed_price, the nodes agree
with QuantLib's PiecewiseLogLinearDiscount on the same helpers, and par-rate risk through the Jacobian agrees with
rebuilding the curves with each quote bumped, under every model."""

from __future__ import annotations

import doctest
import math
from datetime import date, datetime

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import kestrum
from kestrum import contracts, curves, risk

TODAY = date(2025, 3, 14)  # a Friday: spot is Tuesday the 18th
PRICING = datetime(2025, 3, 14)

# (kind, terms, quote, keywords): the single curve of a euro 3-month index on TARGET, from an overnight deposit
# to thirty years, with FRAs, futures (one with a convexity adjustment) and annual swaps.
SINGLE = [
    ("deposit", "1D", 0.0412, dict(settlement_days=0)),
    ("deposit", "1W", 0.0413, {}),
    ("deposit", "1M", 0.0415, {}),
    ("deposit", "3M", 0.0418, {}),
    ("fra", (3, 6), 0.0409, {}),
    ("fra", (6, 9), 0.0398, {}),
    ("future", date(2025, 12, 17), 96.10, {}),
    ("future", date(2026, 3, 18), 96.22, dict(convexity=0.0002)),
    *(("swap", f"{y}Y", 0.0385 - 0.0004 * y + 0.00001 * y * y, dict(fixed_frequency=1))
      for y in (2, 3, 4, 5, 7, 10, 12, 15, 20, 30)),
]
# The overnight curve (OIS, annual ACT/360) and a 6-month index projected on it: semi-annual floating, annual
# 30/360 fixed, a 6-month deposit and FRAs.
OVERNIGHT = [("ois", t, r, {}) for t, r in (("1W", 0.0390), ("1M", 0.0389), ("3M", 0.0385), ("6M", 0.0378),
                                            ("1Y", 0.0365), ("18M", 0.0356), ("2Y", 0.0350), ("3Y", 0.0341),
                                            ("5Y", 0.0333), ("7Y", 0.0332), ("10Y", 0.0336), ("15Y", 0.0342),
                                            ("20Y", 0.0345), ("30Y", 0.0341), ("40Y", 0.0335))]
SIX_MONTH = [
    ("deposit", "6M", 0.0401, {}),
    ("fra", (6, 12), 0.0380, {}),
    ("fra", (12, 18), 0.0369, {}),
    *(("swap", f"{y}Y", 0.0372 - 0.0002 * y + 0.000005 * y * y, dict(fixed_frequency=1, float_frequency=2))
      for y in (2, 3, 4, 5, 7, 10, 15, 20, 30)),
]


def instrument(kind, terms, quote, keywords, calendar="TARGET"):
    if kind == "fra":
        return curves.fra(*terms, quote, calendar=calendar, **keywords)
    return getattr(curves, kind)(terms, quote, calendar=calendar, **keywords)


def build(specs, name, discount=None, **keywords):
    return curves.bootstrap([instrument(*spec, **keywords) for spec in specs], PRICING, name=name, discount=discount)


@pytest.fixture(scope="module")
def single():
    return build(SINGLE, "EUR3M")


@pytest.fixture(scope="module")
def two_curves():
    overnight = build(OVERNIGHT, "ESTR")
    return overnight, build(SIX_MONTH, "EUR6M", discount=overnight)


# --- repricing -----------------------------------------------------------------------------------


def test_every_instrument_reprices_to_its_quote(single, two_curves):
    overnight, six_month = two_curves
    one = kestrum.dataset("EUR", {"EUR": single.entry}, PRICING, indices={"EUR3M": single.entry})
    two = kestrum.dataset("EUR", {"EUR": overnight.entry}, PRICING,
                          indices={"ESTR": overnight.entry, "EUR6M": six_month.entry})
    for curve, data in ((single, one), (overnight, two), (six_month, two)):
        for i, inst in enumerate(curve.instruments):
            batch = curve.timetable(i, base="EUR", notional=1e6)
            assert abs(kestrum.fixed_price(batch, None, data, {})) < 1e-12 * 1e6, (curve.name, inst.label)
    # A swap from the rate builder on the instrument's own terms is the instrument.
    ten = contracts.swap("payer", "EUR", "EUR6M", six_month.instruments[six_month.instrument("10Y")].rate,
                         datetime(2025, 3, 18), datetime(2035, 3, 18), fixed_frequency=1, float_frequency=2,
                         fixed_calendar=kestrum.calendars.calendar("TARGET"), fixed_convention="modified_following",
                         float_calendar=kestrum.calendars.calendar("TARGET"), float_convention="modified_following")
    assert abs(kestrum.fixed_price(ten, None, two, {})) < 1e-12


def test_nodes_sit_at_each_instruments_last_date_in_engine_years(single):
    assert [inst.label for inst in single.instruments][:8] == ["1D", "1W", "1M", "3M", "3x6", "6x9", "DEC25",
                                                              "MAR26"]
    assert single.dates[:3] == [date(2025, 3, 17), date(2025, 3, 25), date(2025, 4, 22)]  # 18 April is Good Friday, the 21st Easter Monday
    ms = [(datetime(d.year, d.month, d.day) - PRICING).days * 86_400_000 for d in single.dates]
    np.testing.assert_array_equal(single.times, np.array(ms) / 3.1536e10)
    # A quote moved: the same instrument, its rate from the new quote.
    moved = single.instruments[single.instrument("MAR26")].with_quote(96.0)
    assert (moved.label, moved.quote, moved.rate) == ("MAR26", 96.0, pytest.approx(0.04 - 0.0002, abs=1e-15))
    assert single.entry[0] == "ZERO_RATES"
    np.testing.assert_array_equal(single.entry[1], [single.times, single.rates])


# --- QuantLib ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ql():
    ql = pytest.importorskip("QuantLib")
    ql.Settings.instance().evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    return ql


def quantlib_curve(ql, specs, discount=None, overnight=False):
    """The same instruments as QuantLib's helpers, bootstrapped log-linear on discount factors."""
    cal, mf, dc = ql.TARGET(), ql.ModifiedFollowing, ql.Actual360()
    if overnight:
        index = ql.OvernightIndex("ESTR", 0, ql.EURCurrency(), cal, dc)
    handle = ql.YieldTermStructureHandle() if discount is None else ql.YieldTermStructureHandle(discount)
    helpers = []
    for kind, terms, quote, keywords in specs:
        q = ql.QuoteHandle(ql.SimpleQuote(quote))
        if kind == "deposit":
            helpers.append(ql.DepositRateHelper(q, ql.Period(terms), keywords.get("settlement_days", 2), cal, mf,
                                                False, dc))
        elif kind == "fra":
            helpers.append(ql.FraRateHelper(q, terms[0], terms[1], 2, cal, mf, False, dc))
        elif kind == "future":
            start = ql.Date(terms.day, terms.month, terms.year)
            helpers.append(ql.FuturesRateHelper(q, start, 3, cal, mf, False, dc,
                                                ql.QuoteHandle(ql.SimpleQuote(keywords.get("convexity", 0.0)))))
        elif kind == "ois":
            helpers.append(ql.OISRateHelper(2, ql.Period(terms), q, index))
        else:
            months = 12 // keywords.get("float_frequency", 4)
            ibor = ql.IborIndex("I", ql.Period(months, ql.Months), 2, ql.EURCurrency(), cal, mf, False, dc)
            helpers.append(ql.SwapRateHelper(q, ql.Period(terms), cal, ql.Annual, mf,
                                             ql.Thirty360(ql.Thirty360.BondBasis), ibor, ql.QuoteHandle(),
                                             ql.Period(0, ql.Days), handle))
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    return ql.PiecewiseLogLinearDiscount(today, helpers, ql.Actual365Fixed())


def assert_nodes_agree(ql, ours, theirs):
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    nodes = theirs.nodes()[1:]  # after the reference date's
    assert [date(d.year(), d.month(), d.dayOfMonth()) for d, _ in nodes] == ours.dates
    zeros = [-math.log(p) / ((d - today) / 365.0) for d, p in nodes]
    np.testing.assert_allclose(ours.rates, zeros, rtol=0, atol=1e-10)


def test_single_curve_equals_quantlibs(ql, single):
    assert_nodes_agree(ql, single, quantlib_curve(ql, SINGLE))


def test_overnight_and_projection_curves_equal_quantlibs(ql, two_curves):
    overnight, six_month = two_curves
    theirs = quantlib_curve(ql, OVERNIGHT, overnight=True)
    assert_nodes_agree(ql, overnight, theirs)
    assert_nodes_agree(ql, six_month, quantlib_curve(ql, SIX_MONTH, discount=theirs))


# --- par-rate risk -------------------------------------------------------------------------------

# Short curves for the models whose pricings are slow: the overnight curve and a 3-month index on it.
SHORT_OVERNIGHT = [("ois", t, r, {}) for t, r in (("6M", 0.0418), ("1Y", 0.0405), ("2Y", 0.0388), ("3Y", 0.0375),
                                                   ("5Y", 0.0360), ("7Y", 0.0355))]
SHORT_INDEX = [("deposit", "3M", 0.0445, {}), ("fra", (6, 9), 0.0421, {}), ("swap", "2Y", 0.0410, {}),
               ("swap", "3Y", 0.0398, {}), ("swap", "5Y", 0.0390, {}), ("swap", "7Y", 0.0385, {})]
# Each model's grid: Hull-White's short rate, Black-Scholes' log price of SPX.
GRIDS = {"hullwhite": {"N_X": 300, "MAX_X": 0.15, "TIMESTEP": 1 / 365},
         "blackscholes": kestrum.grid_settings(1.0, 0.2, 0.04)}
SPX = 5000.0


def short_curves(bumped=None, size=0.0):
    """The two short curves, with quote ``bumped`` (curve, place) raised by ``size``."""
    def quotes(specs, which):
        return [(k, t, q + (size if bumped == (which, i) else 0.0), kw) for i, (k, t, q, kw) in enumerate(specs)]

    overnight = build(quotes(SHORT_OVERNIGHT, "SOFR"), "SOFR", calendar=None)
    return overnight, build(quotes(SHORT_INDEX, "USD3M"), "USD3M", discount=overnight, calendar=None)


def market(overnight, index, model="fixed"):
    # SPX's forward carried on the discount curve (no dividends), as the rate bumps carry it.
    times = np.concatenate(([0.0], overnight.times))
    forward = kestrum.forward_curve(times, SPX * np.exp(overnight.log_discount(times)))
    return kestrum.dataset("USD", {"USD": overnight.entry, "SPX": forward}, PRICING,
                           indices={"SOFR": overnight.entry, "USD3M": index.entry}, fd=GRIDS.get(model),
                           hw={"MEANREV": 0.1, "VOL": 0.01}, bs={"ASSET": "SPX", "VOL": 0.2},
                           mc={"PATHS": 2000, "SEED": 3})


def book(overnight, index):
    """An off-market 4-year swap on the 3-month index, the 5-year OIS at its quote and a put on SPX."""
    off_market = curves.bootstrap([curves.swap("4Y", 0.045)], PRICING, name="USD3M", discount=overnight)
    rows = {"swap 4Y": off_market.timetable(0, base="USD"),
            "OIS 5Y": overnight.timetable("5Y", base="USD", index="SOFR"),
            "put": contracts.european_option("put", "SPX", "USD", 5400.0, datetime(2026, 3, 16))}
    return rows


def price(model, batch, data):
    if model == "fixed":
        return kestrum.fixed_price(batch, None, data, {})
    if model == "hullwhite":
        return kestrum.fd_hullwhite_price(batch, None, data, {})
    if model == "blackscholes":
        return kestrum.fd_blackscholes_price(batch, None, data, {})
    return kestrum.mc_price(batch, paths(data, 0.0), data, {})


def paths(data, vol_bump):
    return kestrum.HullWhitePaths(data, 0.1, 0.01 + vol_bump, antithetic=True)


# The contracts each model prices here: the grids and paths of Hull-White hold rates, Black-Scholes' an asset.
MODEL_BOOKS = {"fixed": ["swap 4Y", "OIS 5Y", "put"], "hullwhite": ["swap 4Y", "OIS 5Y"],
               "montecarlo": ["swap 4Y", "OIS 5Y"], "blackscholes": ["put"]}


@pytest.mark.parametrize("model", list(MODEL_BOOKS))
def test_par_rates_equal_rebuilding_the_curves_with_each_quote_bumped(model):
    overnight, index = short_curves()
    data = market(overnight, index, model)
    chosen = {name: rows for name, rows in book(overnight, index).items() if name in MODEL_BOOKS[model]}
    events = pa.concat_tables([pa.Table.from_batches([rows]).append_column("contract", pa.array([name] * len(rows)))
                               for name, rows in chosen.items()], promote_options="default")
    table = risk.sensitivities(events, data, model=model, measures=["par_rate"], curves=[index],
                               state=paths if model == "montecarlo" else None)
    assert table.column("error").null_count == table.num_rows
    quotes = [("SOFR", i) for i in range(len(SHORT_OVERNIGHT))] + [("USD3M", i) for i in range(len(SHORT_INDEX))]
    labels = [f"{curve.name}@{inst.label}" for curve in (overnight, index) for inst in curve.instruments]
    par = table.filter(pc.equal(table.column("measure"), "par_rate"))
    assert par.column("factor").to_pylist() == labels * len(chosen)
    for name, rows in chosen.items():
        ours = np.array([r["value"] for r in par.to_pylist() if r["contract"] == name])
        moved = {size: np.array([price(model, rows, market(*short_curves(q, size), model)) for q in quotes])
                 for size in (1e-4, -1e-4, 2e-4, -2e-4)}
        central = (moved[1e-4] - moved[-1e-4]) / 2
        # Richardson's combination of the +-1bp and +-2bp rebuilds: the derivative per basis point.
        derivative = (4 * central - (moved[2e-4] - moved[-2e-4]) / 4) / 3
        scale = np.abs(derivative).max()
        assert np.abs(ours - derivative).max() < 1e-9 * scale, name
        # The +-1bp rebuild alone carries its own curvature term, which is below 1e-7 here.
        assert np.abs(ours - central).max() < 1e-7 * scale, name
    if model == "montecarlo":
        errors = table.filter(pc.equal(table.column("measure"), "par_rate_stderr")).column("value")
        assert errors.null_count == 0


def test_a_swap_on_the_curves_own_terms_has_one_par_rate(single):
    data = kestrum.dataset("EUR", {"EUR": single.entry}, PRICING, indices={"EUR3M": single.entry})
    swaps = {label: single.timetable(label, base="EUR", notional=1e6) for label in ("2Y", "10Y", "30Y")}
    events = pa.concat_tables([pa.Table.from_batches([rows]).append_column("contract", pa.array([name] * len(rows)))
                               for name, rows in swaps.items()])
    table = risk.sensitivities(events, data, model="fixed", measures=["par_rate", "key_rate"], curves=single)
    for label in swaps:
        rows = [r for r in table.to_pylist() if r["contract"] == label and r["measure"] == "par_rate"]
        own = [r["value"] for r in rows if r["factor"] == f"EUR3M@{label}"][0]
        others = [r["value"] for r in rows if r["factor"] != f"EUR3M@{label}"]
        # The payer gains the annuity for each basis point of its own rate, and nothing else moves it.
        assert own > 0.0 and max(map(abs, others)) < 1e-10 * own, label
        # The key-rate ladder of the same swap is spread over its nodes.
        ladder = [r["value"] for r in table.to_pylist() if r["contract"] == label and r["measure"] == "key_rate"]
        assert sum(abs(v) > 1e-3 * own for v in ladder) > 1


# --- errors --------------------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, text", [
    (lambda: curves.bootstrap([curves.deposit("6M", 0.04), curves.fra(3, 6, 0.04)], PRICING, name="X"),
     ValueError, "instruments '6M' and '3x6' both end on 2025-09-18: each instrument needs a node of its own"),
    (lambda: curves.bootstrap([curves.future(date(2025, 3, 12), 96.0)], PRICING, name="X"), ValueError,
     "instrument 'MAR25' starts on 2025-03-12, before the pricing date 2025-03-14"),
    (lambda: curves.bootstrap([curves.deposit("3M", -400.0)], PRICING, name="X"), ValueError,
     "instrument '3M' (rate -400.0): no discount factor on the curve reproduces its quote"),
    (lambda: curves.bootstrap([curves.swap("10Y", 0.04)], PRICING, name="X",
                              discount=curves.bootstrap([curves.ois("5Y", 0.03)], PRICING, name="O")),
     ValueError, "beyond the discount curve 'O', which ends at"),
    (lambda: curves.bootstrap([curves.swap("2Y", 0.04)], datetime(2025, 3, 17), name="X",
                              discount=curves.bootstrap([curves.ois("5Y", 0.03)], PRICING, name="O")),
     ValueError, "the discount curve 'O' is for another pricing time"),
    (lambda: curves.bootstrap([], PRICING, name="X"), ValueError, "a curve needs at least one instrument"),
    (lambda: curves.bootstrap([0.04], PRICING, name="X"), TypeError, "instruments[0] must be an instrument"),
    (lambda: curves.deposit("3Q", 0.04), ValueError, "tenor must be a period such as '3M'"),
    (lambda: curves.swap("5Y", 0.04, fixed_day_count="30/365"), ValueError, "fixed_day_count must be one of"),
    (lambda: curves.swap("5Y", 0.04, float_frequency=5), ValueError, "float_frequency must be one of"),
    (lambda: curves.ois("5Y", 0.04, convention="nearest"), ValueError, "convention must be one of"),
    (lambda: curves.deposit("3M", 0.04, settlement_days=-1), ValueError, "settlement_days must be a whole number"),
    (lambda: curves.deposit("3M", math.nan), ValueError, "rate must be finite"),
    (lambda: curves.fra(6, 3, 0.04), ValueError, "months_to_end (3) must be after months_to_start (6)"),
    (lambda: curves.future("2025-06-18", 96.0), TypeError, "start must be a date or datetime"),
    (lambda: curves.deposit("3M", 0.04, calendar="MARS"), ValueError, "no calendar 'MARS'"),
])
def test_bad_instruments_and_curves_are_refused(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)


def test_par_risk_refuses_what_it_cannot_read(single):
    data = kestrum.dataset("EUR", {"EUR": single.entry}, PRICING, indices={"EUR3M": single.entry})
    swap = single.timetable("5Y", base="EUR")
    other = curves.bootstrap([curves.deposit("3M", 0.03)], PRICING, name="OTHER")
    for kwargs, error, text in [
        (dict(measures=["par_rate"]), ValueError, "par_rate needs the curves the quotes built"),
        (dict(measures=["par_rate"], curves=[other]), ValueError, "curve 'OTHER' is not in the dataset"),
        (dict(measures=["par_rate"], curves="EUR3M"), TypeError, "curves must be a curve from"),
        (dict(measures=["par_rate"], curves=[single, curves.bootstrap([curves.deposit("6M", 0.03)], PRICING,
                                                                      name="EUR3M")]),
         ValueError, "two curves are named 'EUR3M'"),
    ]:
        with pytest.raises(error) as raised:
            risk.sensitivities(swap, data, model="fixed", by=None, **kwargs)
        assert text in str(raised.value)
    with pytest.raises(ValueError, match="the index and the base are both 'EUR'"):
        single.timetable("5Y", base="EUR", index="EUR")
    with pytest.raises(KeyError, match="curve 'EUR3M' has no instrument '6Y'"):
        single.timetable("6Y", base="EUR")
    # Without measures, par rates come with the curves and not without.
    measures = set(risk.sensitivities(swap, data, model="fixed", by=None, curves=single).column("measure").to_pylist())
    assert "par_rate" in measures
    assert "par_rate" not in set(risk.sensitivities(swap, data, model="fixed", by=None).column("measure").to_pylist())


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(curves).failed == 0


def test_the_jacobian_is_each_rates_derivative_by_the_nodes(single):
    jacobian = single.jacobian()
    np.testing.assert_array_equal(jacobian, np.tril(jacobian))
    # The overnight deposit, Friday to Monday: its rate is (exp(z t) - 1) / tau, tau 3 days of ACT/360.
    t, z = single.times[0], single.rates[0]
    assert jacobian[0, 0] == pytest.approx(t * math.exp(z * t) / (3 / 360), rel=1e-12)


def test_the_end_of_month_rule_equals_quantlibs(ql):
    # Spot on Friday 28 February, February's last business day: a month on is 31 March, not the 28th.
    today = ql.Date(26, 2, 2025)
    ql.Settings.instance().evaluationDate = today
    try:
        cal, dc = ql.TARGET(), ql.Actual360()
        ours = curves.bootstrap([curves.deposit("1M", 0.04, calendar="TARGET", end_of_month=True),
                                 curves.deposit("3M", 0.041, calendar="TARGET", end_of_month=True),
                                 curves.fra(4, 7, 0.042, calendar="TARGET", end_of_month=True)],
                                datetime(2025, 2, 26), name="X")
        helpers = [ql.DepositRateHelper(ql.QuoteHandle(ql.SimpleQuote(r)), ql.Period(t), 2, cal, ql.ModifiedFollowing,
                                        True, dc) for t, r in (("1M", 0.04), ("3M", 0.041))]
        helpers.append(ql.FraRateHelper(ql.QuoteHandle(ql.SimpleQuote(0.042)), 4, 7, 2, cal, ql.ModifiedFollowing,
                                        True, dc))
        theirs = ql.PiecewiseLogLinearDiscount(today, helpers, ql.Actual365Fixed())
        assert ours.dates == [date(2025, 3, 31), date(2025, 5, 30), date(2025, 9, 30)]
        zeros = [-math.log(p) / ((d - today) / 365.0) for d, p in theirs.nodes()[1:]]
        np.testing.assert_allclose(ours.rates, zeros, rtol=0, atol=1e-10)
    finally:
        ql.Settings.instance().evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)

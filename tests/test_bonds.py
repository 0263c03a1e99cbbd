"""Bond analytics: accrued interest, clean and dirty prices, yields and
Z-spreads against QuantLib's BondFunctions and FixedRateBond, books against
single bonds, and the option-adjusted spread on the Hull-White grid."""

from __future__ import annotations

import doctest
import math
from datetime import date, datetime

import numpy as np
import pytest

import kestrum
from kestrum import bonds, calendars
from kestrum.bonds import CallableBond, FixedRateBond, shifted

TODAY = date(2025, 3, 14)
NODES = [(3, 0.041), (12, 0.038), (24, 0.036), (60, 0.035), (120, 0.037), (240, 0.039)]

# (issue, maturity, frequency, day count, settlement): seasoned and new, a settlement on a coupon date and
# between two, a maturity on a weekend.
BONDS = [
    (date(2021, 11, 30), date(2029, 5, 31), 4, "30/360", date(2025, 3, 14)),
    (date(2024, 1, 15), date(2034, 1, 15), 2, "ACT/ACT ISDA", date(2025, 3, 18)),
    (date(2025, 3, 14), date(2032, 2, 29), 2, "ACT/360", date(2025, 3, 14)),
    (date(2023, 6, 30), date(2045, 2, 28), 1, "ACT/365F", date(2025, 6, 30)),
]


def at(d: date) -> datetime:
    return datetime(d.year, d.month, d.day)


def ours(issue, maturity, frequency, day_count, coupon=0.0725):
    return FixedRateBond("USD", coupon, issue_date=at(issue), maturity=at(maturity), frequency=frequency,
                         day_count=day_count, notional=100.0)


@pytest.fixture(scope="module")
def ql():
    return pytest.importorskip("QuantLib")


@pytest.fixture(scope="module")
def market(ql):
    """The same nodes as a kestrum dataset and a log-linear QuantLib discount curve."""
    ql.Settings.instance().evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(d - today) / 365.0 for d in dates]
    curve = ql.DiscountCurve([today, *dates], [1.0, *[math.exp(-r * t) for (_, r), t in zip(NODES, times)]],
                             ql.Actual365Fixed())
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, [r for _, r in NODES])}, at(TODAY))
    return data, curve


def quantlib_bond(ql, issue, maturity, frequency, day_count, coupon=0.0725):
    counts = {"30/360": ql.Thirty360(ql.Thirty360.BondBasis), "ACT/360": ql.Actual360(),
              "ACT/365F": ql.Actual365Fixed(), "ACT/ACT ISDA": ql.ActualActual(ql.ActualActual.ISDA)}
    schedule = ql.Schedule(ql.Date(issue.day, issue.month, issue.year),
                           ql.Date(maturity.day, maturity.month, maturity.year),
                           ql.Period(12 // frequency, ql.Months), ql.WeekendsOnly(), ql.Following, ql.Following,
                           ql.DateGeneration.Backward, False)
    return ql.FixedRateBond(0, 100.0, schedule, [coupon], counts[day_count]), counts


@pytest.mark.parametrize("compounding", bonds.COMPOUNDINGS)
@pytest.mark.parametrize("terms", BONDS, ids=[b[3] for b in BONDS])
def test_accrued_yields_and_prices_equal_quantlibs(ql, terms, compounding):
    issue, maturity, frequency, day_count, settle = terms
    theirs, counts = quantlib_bond(ql, issue, maturity, frequency, day_count)
    bond = ours(issue, maturity, frequency, day_count)
    when = ql.Date(settle.day, settle.month, settle.year)
    assert bond.accrued(at(settle)) == pytest.approx(ql.BondFunctions.accruedAmount(theirs, when), abs=1e-12)
    comp = {"compounded": ql.Compounded, "continuous": ql.Continuous, "simple": ql.Simple}[compounding]
    every = {1: ql.Annual, 2: ql.Semiannual, 4: ql.Quarterly}[frequency]
    for yield_day_count in (day_count, "ACT/365F"):
        for price in (87.5, 101.25):
            expected = ql.BondFunctions.bondYield(theirs, ql.BondPrice(price, ql.BondPrice.Clean),
                                                  counts[yield_day_count], comp, every, when, 1e-15, 1000)
            got = bond.yield_to_maturity(price, at(settle), day_count=yield_day_count, compounding=compounding)
            assert got == pytest.approx(expected, abs=1e-12)
        rate = ql.InterestRate(0.05, counts[yield_day_count], comp, every)
        assert bond.price_from_yield(0.05, at(settle), day_count=yield_day_count, compounding=compounding) == \
            pytest.approx(ql.BondFunctions.cleanPrice(theirs, rate, when), abs=1e-11)


@pytest.mark.parametrize("terms", BONDS, ids=[b[3] for b in BONDS])
def test_prices_and_z_spreads_on_a_curve_equal_quantlibs(ql, market, terms):
    data, curve = market
    issue, maturity, frequency, day_count, settle = terms
    theirs, _ = quantlib_bond(ql, issue, maturity, frequency, day_count)
    bond = ours(issue, maturity, frequency, day_count)
    when = ql.Date(settle.day, settle.month, settle.year)
    assert bond.dirty_price(data, at(settle)) == pytest.approx(ql.BondFunctions.dirtyPrice(theirs, curve, when),
                                                               rel=1e-12)
    assert bond.clean_price(data, at(settle)) == pytest.approx(ql.BondFunctions.cleanPrice(theirs, curve, when),
                                                               rel=1e-12)
    for price in (92.0, 104.5):
        expected = ql.BondFunctions.zSpread(theirs, ql.BondPrice(price, ql.BondPrice.Clean), curve,
                                            ql.Actual365Fixed(), ql.Continuous, ql.Annual, when, 1e-15, 1000)
        z = bond.z_spread(price, data, at(settle))
        assert z == pytest.approx(expected, abs=1e-12)
        # The spread is a shift of the curve the engine prices on: fixed_price agrees.
        assert bond.clean_price(shifted(data, z), at(settle)) == pytest.approx(price, abs=1e-10)


def test_a_book_gives_its_single_bonds_figures(market):
    data, _ = market
    target = calendars.calendar("TARGET")
    terms = {
        "coupon": [0.0725, 0.05, 0.0, 0.031],
        "issue_date": [at(b[0]) for b in BONDS],
        "maturity": [at(b[1]) for b in BONDS],
        "frequency": [b[2] for b in BONDS],
        "day_count": [b[3] for b in BONDS],
    }
    settle = datetime(2025, 7, 1)
    prices = np.array([97.0, 101.0, 64.0, 88.0])
    singles = [FixedRateBond("USD", c, issue_date=i, maturity=m, frequency=f, day_count=d, calendar=target,
                             convention="modified_following")
               for c, i, m, f, d in zip(*terms.values())]
    common = dict(settlement=settle, calendar=target, convention="modified_following", **terms)
    np.testing.assert_allclose(bonds.accrued_interest(**common), [b.accrued(settle) for b in singles],
                               rtol=0, atol=1e-13)
    for compounding in bonds.COMPOUNDINGS:
        np.testing.assert_allclose(
            bonds.yields(prices=prices, compounding=compounding, yield_day_count="ACT/365F", **common),
            [b.yield_to_maturity(p, settle, compounding=compounding, day_count="ACT/365F")
             for b, p in zip(singles, prices)], rtol=0, atol=1e-13)
    np.testing.assert_allclose(bonds.yields(prices=prices, **common),
                               [b.yield_to_maturity(p, settle) for b, p in zip(singles, prices)], rtol=0, atol=1e-13)
    np.testing.assert_allclose(bonds.z_spreads(prices=prices, data=data, **common),
                               [b.z_spread(p, data, settle) for b, p in zip(singles, prices)], rtol=0, atol=1e-13)


@pytest.fixture(scope="module")
def hull_white():
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.25, 1, 2, 5, 10, 20],
                                                             [0.041, 0.038, 0.036, 0.035, 0.037, 0.039])},
                           datetime(2025, 3, 14), fd={"N_X": 201, "MAX_X": 0.25, "TIMESTEP": 1 / 365},
                           hw={"MEANREV": 0.05, "VOL": 0.01})


TERMS = dict(issue_date=datetime(2024, 1, 15), maturity=datetime(2034, 1, 15), frequency=2, day_count="30/360",
             notional=100.0)


def test_option_adjusted_spread_reprices_the_bond_on_the_grid(hull_white):
    callable_ = CallableBond("USD", 0.05, call_dates=[datetime(2027, 1, 15), datetime(2029, 1, 15)], **TERMS)
    oas = callable_.oas(99.0, hull_white)
    assert callable_.clean_price(shifted(hull_white, oas)) == pytest.approx(99.0, abs=1e-9)
    # The issuer's call is worth something: the bond yields more over the curve than a straight one does.
    assert oas < FixedRateBond("USD", 0.05, **TERMS).z_spread(99.0, hull_white)
    # A call never worth taking: the spread is the straight bond's Z-spread, up to the grid's error.
    never = CallableBond("USD", 0.05, call_dates=[datetime(2027, 1, 15)], call_price=1e6, **TERMS)
    assert never.oas(99.0, hull_white) == pytest.approx(FixedRateBond("USD", 0.05, **TERMS).z_spread(
        99.0, hull_white), abs=1e-6)


@pytest.mark.parametrize("call, message", [
    (lambda b, d: b.yield_to_maturity(0.0, datetime(2025, 3, 14)), "price must be above 0 and finite, got 0.0"),
    (lambda b, d: b.yield_to_maturity(1e-9, datetime(2025, 3, 14)), "no yield between"),
    (lambda b, d: b.accrued(datetime(2034, 1, 16)), "settlement 2034-01-16 00:00:00 is not before the bond's last"),
    (lambda b, d: b.dirty_price(d, datetime(2025, 1, 2)), "settlement must not be before the dataset's pricing"),
    (lambda b, d: b.price_from_yield(0.05, datetime(2025, 3, 14), compounding="annual"),
     "compounding must be one of compounded, continuous, simple; got 'annual'"),
    (lambda b, d: bonds.yields(prices=[90.0], settlement=datetime(2025, 3, 14), coupon=[0.05],
                               issue_date=datetime(2024, 1, 15), maturity=datetime(2034, 1, 15), strike=1.0),
     "unexpected keywords strike"),
])
def test_bad_inputs_are_refused(hull_white, call, message):
    with pytest.raises((ValueError, TypeError)) as raised:
        call(FixedRateBond("USD", 0.05, **TERMS), hull_white)
    assert message in str(raised.value)


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(bonds).failed == 0


def test_a_books_option_adjusted_spreads_are_each_bonds_own(hull_white):
    from kestrum.bonds import option_adjusted_spreads

    terms = dict(coupon=[0.05, 0.04, 0.06], maturity=[datetime(2034, 1, 15), datetime(2031, 6, 15),
                                                      datetime(2040, 1, 15)],
                 issue_date=datetime(2024, 1, 15), first_call=[datetime(2027, 1, 15), datetime(2026, 6, 15),
                                                               datetime(2030, 1, 15)],
                 call_price=[1.0, 1.01, 1.0], frequency=2, day_count="30/360", notional=[100.0, 50.0, 100.0])
    prices, settlement = [99.0, 97.5, 101.0], datetime(2025, 3, 18)
    spreads = option_adjusted_spreads(prices=prices, data=hull_white, settlement=settlement, **terms)
    book = kestrum.contracts.callable_bonds(base="USD", **terms)
    for i, spread in enumerate(spreads):
        rows = [r for r in book.to_pylist() if r["contract"] == i]
        calls = sorted({r["time"] for r in rows if r["op"] == "<"})
        one = CallableBond("USD", terms["coupon"][i], call_dates=calls, call_price=terms["call_price"][i],
                           issue_date=terms["issue_date"], maturity=terms["maturity"][i], frequency=2,
                           day_count="30/360", notional=terms["notional"][i])
        # The grid fitted to the shifted curve and the book's scaled amounts on today's grid agree.
        assert spread == pytest.approx(one.oas(prices[i], hull_white, settlement), abs=1e-6)
        assert one.clean_price(shifted(hull_white, spread), settlement) == pytest.approx(prices[i], abs=1e-4)

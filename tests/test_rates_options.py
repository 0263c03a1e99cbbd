"""Rates contracts as desks write them, on the Hull-White grid against
QuantLib's engines on the same terms: Bermudan swaptions decided a notice
period before the swap starts, their fixed coupons accruing between the
schedule's unadjusted dates; callable, puttable and callable-puttable
bonds with clean call and put prices, the accrued interest added."""

from __future__ import annotations

import math
from datetime import datetime

import pytest

import kestrum
from kestrum import contracts
from kestrum.bonds import FixedRateBond

TODAY = datetime(2025, 1, 2)
RATE, A, SIGMA = 0.03, 0.05, 0.01
START, END = datetime(2026, 6, 5), datetime(2031, 6, 5)  # a Friday and a Thursday; 2027-06-05 is a Saturday
ISSUE, MATURITY = datetime(2024, 3, 15), datetime(2030, 3, 15)


def hull_white(years):
    fd = kestrum.grid_settings(years, SIGMA, mean_reversion=A)
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.0, 40.0], [RATE, RATE])}, TODAY, fd=fd,
                           hw={"MEANREV": A, "VOL": SIGMA})


@pytest.fixture
def quantlib(evaluation_date):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    evaluation_date(today)
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))
    return ql, curve, ql.HullWhite(curve, A, SIGMA)


def day(ql, when):
    return ql.Date(when.day, when.month, when.year)


def _ql_bermudan(ql, curve, kind, notice, accrual):
    """The swaption as QuantLib writes it: the fixed leg annual on 30/360,
    its dates unadjusted or rolled, paid on business days; the floating leg
    on the fixed leg's paid dates (business days, so that it is worth its
    notional exchanged at its ends); exercise `notice` business days before
    each fixed period's start."""
    calendar = ql.WeekendsOnly()
    fixed = ql.Schedule(day(ql, START), day(ql, END), ql.Period(1, ql.Years), calendar,
                        ql.Unadjusted if accrual == "unadjusted" else ql.Following, ql.Following,
                        ql.DateGeneration.Backward, False)
    paid = [calendar.adjust(d, ql.Following) for d in fixed]
    index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), calendar, ql.Following, False,
                         ql.Actual365Fixed(), curve)
    swap = ql.VanillaSwap(ql.Swap.Payer if kind == "payer" else ql.Swap.Receiver, 100.0, fixed, 0.03,
                          ql.Thirty360(ql.Thirty360.BondBasis), ql.Schedule(paid, calendar, ql.Unadjusted), index, 0.0,
                          ql.Actual365Fixed(), ql.Following)
    return ql.Swaption(swap, ql.BermudanExercise([calendar.advance(d, -notice, ql.Days) for d in paid[:-1]]))


def _bermudan(kind, notice, accrual):
    exercises = [datetime(year, 6, 5) for year in range(2026, 2031)]
    return contracts.bermudan_swaption(kind, "USD", 0.03, exercises, start=START, maturity=END, frequency=1,
                                       day_count="30/360", notional=100.0, notice=notice, accrual=accrual)


@pytest.mark.parametrize("kind", ["payer", "receiver"])
@pytest.mark.parametrize("notice, accrual", [(0, "adjusted"), (5, "adjusted"), (5, "unadjusted")])
def test_bermudan_swaptions_with_notice_match_quantlibs_grid(quantlib, kind, notice, accrual):
    """Within 2e-4 on a notional of 100 at grid_settings' size (QuantLib's
    grid of 2,000 steps and 1,000 nodes is within 1e-5 of its converged
    value); the notice takes 1.1e-2 off these swaptions, the unadjusted
    accrual up to 2e-3."""
    ql, curve, model = quantlib
    theirs = _ql_bermudan(ql, curve, kind, notice, accrual)
    theirs.setPricingEngine(ql.FdHullWhiteSwaptionEngine(model, 2000, 1000))
    ours = kestrum.fd_hullwhite_price(_bermudan(kind, notice, accrual), None, hull_white(7.0), {})
    assert ours == pytest.approx(theirs.NPV(), abs=2e-4)


def test_without_notice_the_bermudan_swaption_matches_quantlibs_tree(quantlib):
    # QuantLib's tree moves exercise dates within a few days of a coupon's start onto it, so it values
    # no notice; without one it is within 1e-3 of its own grid at 1,000 steps.
    ql, curve, model = quantlib
    theirs = _ql_bermudan(ql, curve, "payer", 0, "adjusted")
    theirs.setPricingEngine(ql.TreeSwaptionEngine(model, 1000))
    ours = kestrum.fd_hullwhite_price(_bermudan("payer", 0, "adjusted"), None, hull_white(7.0), {})
    assert ours == pytest.approx(theirs.NPV(), abs=1e-3)


def test_notice_moves_the_decision_and_unadjusted_accrual_the_coupons():
    plain, noticed = _bermudan("payer", 0, "adjusted"), _bermudan("payer", 5, "unadjusted")
    decisions = [(row["time"].date().isoformat()) for row in noticed.to_pylist() if row["op"] == ">"]
    # Five weekdays before each start: 2027-06-05 rolls to Monday the 7th, decided on Monday the 31st of May.
    assert decisions == ["2026-05-29", "2027-05-31", "2028-05-29", "2029-05-29", "2030-05-29"]

    def coupons(batch):
        return [(row["time"].date().isoformat(), round(-row["quantity"], 10)) for row in batch.to_pylist()
                if row["track"] == "swap 1" and row["unit"] == "USD" and abs(row["quantity"]) < 50]

    # 30/360 between the rolled dates, 2026-06-05 to 2027-06-07 and on to 2028-06-05; unadjusted, whole years.
    assert coupons(plain)[:2] == [("2027-06-07", 3.0166666667), ("2028-06-05", 2.9833333333)]
    assert coupons(noticed)[:2] == [("2027-06-07", 3.0), ("2028-06-05", 3.0)]


# --- bonds -------------------------------------------------------------------------------

CALLS = [datetime(2026, 6, 15), datetime(2027, 6, 15), datetime(2028, 6, 15)]  # between coupon dates
PUTS = [datetime(2026, 12, 15), datetime(2027, 12, 15), datetime(2028, 12, 15)]


def _ql_bond(ql, model, coupon, calls, puts, steps):
    schedule = ql.Schedule(day(ql, ISSUE), day(ql, MATURITY), ql.Period(6, ql.Months), ql.WeekendsOnly(),
                           ql.Following, ql.Following, ql.DateGeneration.Backward, False)
    rights = ql.CallabilitySchedule()
    for dates, which in ((calls, ql.Callability.Call), (puts, ql.Callability.Put)):
        for when in dates:
            rights.append(ql.Callability(ql.BondPrice(100.0, ql.BondPrice.Clean), which, day(ql, when)))
    bond = ql.CallableFixedRateBond(0, 100.0, schedule, [coupon], ql.Thirty360(ql.Thirty360.BondBasis),
                                    ql.Following, 100.0, day(ql, ISSUE), rights)
    bond.setPricingEngine(ql.TreeCallableFixedRateBondEngine(model, steps))
    return bond.dirtyPrice()


@pytest.mark.parametrize("coupon, calls, puts", [
    (0.05, CALLS, []),
    (0.02, [], PUTS),
    (0.035, CALLS, PUTS),
], ids=["callable", "puttable", "callable and puttable"])
def test_bonds_with_clean_call_and_put_prices_match_quantlibs_tree(quantlib, coupon, calls, puts):
    """At par clean, on dates between the coupon dates: within 3e-4 on a
    notional of 100 of QuantLib's tree at 1,000 steps, itself within 2.5e-4
    of its value at 4,000."""
    ql, _, model = quantlib
    bond = contracts.callable_bond("USD", coupon, call_dates=calls or None, put_dates=puts or None,
                                   maturity=MATURITY, issue_date=ISSUE, frequency=2, day_count="30/360",
                                   notional=100.0, after=TODAY, prices="clean")
    ours = kestrum.fd_hullwhite_price(bond, None, hull_white(5.3), {})
    assert ours == pytest.approx(_ql_bond(ql, model, coupon, calls, puts, 1000), abs=3e-4)


def test_a_clean_price_adds_the_accrued_interest_a_dirty_one_does_not():
    bond = contracts.callable_bond("USD", 0.05, call_dates=CALLS, put_dates=PUTS, call_price=[1.0, 1.01, 1.02],
                                   maturity=MATURITY, issue_date=ISSUE, day_count="30/360", notional=100.0,
                                   prices="clean")
    analytics = FixedRateBond("USD", 0.05, maturity=MATURITY, issue_date=ISSUE, day_count="30/360")
    amounts = {row["track"]: row["quantity"] for row in bond.to_pylist() if row["track"] != "bond"}
    expected = {f"call {j}": 100.0 * price + analytics.accrued(when) for j, (when, price)
                in enumerate(zip(CALLS, (1.0, 1.01, 1.02)), start=1)}
    expected.update({f"put {j}": 100.0 + analytics.accrued(when) for j, when in enumerate(PUTS, start=1)})
    assert amounts == pytest.approx(expected, abs=1e-12)
    # On coupon dates clean and dirty are one: nothing has accrued.
    on_coupons = [datetime(2027, 3, 15), datetime(2028, 3, 15)]
    assert (contracts.callable_bond("USD", 0.05, call_dates=on_coupons, maturity=MATURITY, issue_date=ISSUE,
                                    prices="clean").to_pylist()
            == contracts.callable_bond("USD", 0.05, call_dates=on_coupons, maturity=MATURITY,
                                       issue_date=ISSUE).to_pylist())


def test_books_of_puttable_and_callable_puttable_bonds_price_as_their_bonds():
    data = hull_white(8.0)
    book = contracts.callable_bonds(base="USD", coupon=[0.05, 0.035], issue_date=ISSUE,
                                    maturity=[MATURITY, datetime(2032, 3, 15)], first_call=datetime(2028, 3, 15),
                                    call_price=[1.0, 1.01], put_dates=[PUTS[:1], None], prices="clean",
                                    notional=100.0, after=TODAY, ids=["both", "callable"])
    puttable = contracts.puttable_bonds(base="USD", coupon=0.02, issue_date=ISSUE, maturity=MATURITY,
                                        first_put=datetime(2027, 3, 15), notional=100.0, after=TODAY, ids=["put"])
    singles = [
        contracts.callable_bond("USD", 0.05, call_dates=[datetime(2028, 3, 15), datetime(2028, 9, 15),
                                                         datetime(2029, 3, 15), datetime(2029, 9, 15)],
                                put_dates=PUTS[:1], maturity=MATURITY, issue_date=ISSUE, notional=100.0,
                                after=TODAY, prices="clean"),
        contracts.callable_bond("USD", 0.035, call_dates=[datetime(2028 + n // 2, 3 + 6 * (n % 2), 15)
                                                          for n in range(8)], call_price=1.01,
                                maturity=datetime(2032, 3, 15), issue_date=ISSUE, notional=100.0, after=TODAY),
        contracts.puttable_bond("USD", 0.02, put_dates=[datetime(2027 + n // 2, 3 + 6 * (n % 2), 15)
                                                        for n in range(6)], maturity=MATURITY, issue_date=ISSUE,
                                notional=100.0, after=TODAY),
    ]
    import pyarrow as pa

    prices = kestrum.book.price(pa.concat_tables([book, puttable]).unify_dictionaries(), data,
                                model="hullwhite")["price"].to_pylist()
    assert prices == [kestrum.fd_hullwhite_price(single, None, data, {}) for single in singles]
    assert prices[0] < prices[1] + 10 and math.isfinite(prices[2])


def test_a_book_of_bermudan_swaptions_prices_as_its_swaptions():
    exercises = [datetime(year, 6, 5) for year in range(2026, 2031)]
    book = contracts.bermudan_swaptions(
        {"kind": ["payer", "receiver", "payer"], "notice": [0, 5, 5], "accrual": ["adjusted", "adjusted", "unadjusted"]},
        base="USD", strike=0.03, start=START, maturity=END, frequency=1, day_count="30/360", notional=100.0,
        exercise_dates=[exercises, exercises[1:], exercises])
    data = hull_white(7.0)
    singles = [_bermudan("payer", 0, "adjusted"),
               contracts.bermudan_swaption("receiver", "USD", 0.03, exercises[1:], start=START, maturity=END,
                                           frequency=1, day_count="30/360", notional=100.0, notice=5),
               _bermudan("payer", 5, "unadjusted")]
    assert (kestrum.book.price(book, data, model="hullwhite")["price"].to_pylist()
            == [kestrum.fd_hullwhite_price(single, None, data, {}) for single in singles])


@pytest.mark.parametrize("build, error, message", [
    (lambda: _bermudan_with(notice=-1), ValueError, "notice must be a whole number of business days"),
    (lambda: _bermudan_with(accrual="actual"), ValueError, "accrual must be 'adjusted' or 'unadjusted'"),
    (lambda: contracts.bermudan_swaption("payer", "USD", 0.03, [datetime(2026, 1, 2)],
                                         [datetime(2027, 1, 2), datetime(2028, 1, 2)], 1, accrual="unadjusted"),
     TypeError, "accrual='unadjusted' is for a generated leg"),
    (lambda: contracts.callable_bond("USD", 0.05, call_dates=CALLS, maturity=MATURITY, issue_date=ISSUE),
     ValueError, "is not a coupon date (between coupon dates give prices='clean'"),
    (lambda: contracts.callable_bond("USD", 0.05, call_dates=CALLS, put_dates=CALLS[:1], maturity=MATURITY,
                                     issue_date=ISSUE, prices="clean"), ValueError, "is a call date and a put date"),
    (lambda: contracts.callable_bond("USD", 0.05, call_dates=CALLS, maturity=MATURITY, issue_date=ISSUE,
                                     prices="quoted"), ValueError, "prices must be 'dirty' or 'clean'"),
    (lambda: contracts.callable_bond("USD", 0.05, [datetime(2027, 1, 2), datetime(2028, 1, 2)], 1,
                                     call_dates=[datetime(2026, 6, 1)], prices="clean"), ValueError,
     "falls before the schedule's first period"),
    (lambda: contracts.puttable_bond("USD", 0.05, maturity=MATURITY, issue_date=ISSUE), TypeError,
     "put_dates is missing"),
    (lambda: contracts.bermudan_swaptions(kind="payer", base="USD", strike=0.03, start=START, maturity=END,
                                          notice=[0, 2.5], exercise_dates=[START]), ValueError,
     "contract 1: notice must be a whole number of business days"),
    (lambda: contracts.callable_bonds(base="USD", coupon=0.05, issue_date=ISSUE, maturity=MATURITY,
                                      first_call=datetime(2027, 3, 15), put_dates=[datetime(2028, 3, 15)]),
     ValueError, "bond 0: put date"),
])
def test_arguments_are_checked(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert message in str(raised.value)


def _bermudan_with(**options):
    return contracts.bermudan_swaption("payer", "USD", 0.03, [START], start=START, maturity=END, **options)

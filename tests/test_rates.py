"""Rates contracts: swaps, overnight-indexed swaps, floating-rate notes and FRAs against QuantLib's NPVs on the same
two curves, caps and floors against QuantLib's analytic Hull-White engine on the grid and on Hull-White paths, and
the book builders against their single builders, row for row and price for price.

QuantLib is set up so that its instruments are the ones the builders write: coupons at par (each floating rate is
projected over its own accrual period, not over the index's tenor from the fixing), indices that fix on the accrual
start (no fixing days) on the calendar the schedules roll on, and payments at the accrual ends (no payment lag)."""

from __future__ import annotations

import doctest
import math
from datetime import date, datetime, timezone

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import book, contracts
from kestrum.contracts import _rates

TODAY = date(2025, 3, 14)  # a Friday
PRICING = datetime(2025, 3, 14)
NODES = [3, 6, 12, 24, 36, 60, 84, 120, 180, 240, 360]  # months ahead
# Continuously compounded zero rates: the base (discount) curve, a term index's projection curve and an overnight
# index's, on the same nodes.
DISCOUNT = [0.0420, 0.0415, 0.0400, 0.0380, 0.0370, 0.0365, 0.0368, 0.0375, 0.0385, 0.0390, 0.0380]
TERM = [0.0445, 0.0442, 0.0430, 0.0410, 0.0402, 0.0398, 0.0400, 0.0406, 0.0414, 0.0418, 0.0409]
OVERNIGHT = [0.0432, 0.0425, 0.0411, 0.0391, 0.0381, 0.0376, 0.0379, 0.0386, 0.0396, 0.0401, 0.0391]
TERM_INDEX, OVERNIGHT_INDEX = "USD-3M", "SOFR"


def at(d: date) -> datetime:
    return datetime(d.year, d.month, d.day)


def months_later(d: date, months: int) -> date:
    years, month = divmod(d.month - 1 + months, 12)
    return date(d.year + years, month + 1, d.day)  # the 14th is in every month


NODE_DATES = [months_later(TODAY, months) for months in NODES]
TIMES = [(d - TODAY).days / 365.0 for d in NODE_DATES]
DATA = kestrum.dataset("USD", {"USD": kestrum.zero_curve(TIMES, DISCOUNT)}, PRICING,
                       indices={TERM_INDEX: kestrum.zero_curve(TIMES, TERM),
                                OVERNIGHT_INDEX: kestrum.zero_curve(TIMES, OVERNIGHT)})
HULL_WHITE = dict(a=0.05, sigma=0.01)
CAP_START, CAP_MATURITY = date(2025, 6, 18), date(2030, 6, 18)
# One curve, discount and projection alike, with the grid grid_settings proposes and Hull-White paths' settings.
SINGLE_CURVE = kestrum.dataset(
    "USD", {"USD": kestrum.zero_curve(TIMES, DISCOUNT)}, PRICING,
    indices={TERM_INDEX: kestrum.zero_curve(TIMES, DISCOUNT)},
    fd=kestrum.grid_settings((CAP_MATURITY - TODAY).days / 365.0, HULL_WHITE["sigma"],
                             mean_reversion=HULL_WHITE["a"]),
    hw={"MEANREV": HULL_WHITE["a"], "VOL": HULL_WHITE["sigma"]},
    mc={"PATHS": 40_000, "SEED": 5, "FLAGS": 1})


@pytest.fixture(scope="module")
def ql():
    ql = pytest.importorskip("QuantLib")
    settings = ql.Settings.instance()
    saved, par = settings.evaluationDate, ql.IborCoupon.usingAtParCoupons()
    settings.evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    ql.IborCoupon.createAtParCoupons()
    yield ql
    settings.evaluationDate = saved
    if not par:
        ql.IborCoupon.createIndexedCoupons()


class QuantLibMarket:
    """The three curves as log-linear QuantLib discount curves on Actual365Fixed (what the engine reads, from DATA's
    nodes), and the indices on them."""

    def __init__(self, ql, tag):
        self.ql = ql
        today = self.date(TODAY)
        dates = [self.date(d) for d in NODE_DATES]

        def curve(rates):
            factors = [math.exp(-r * t) for r, t in zip(rates, TIMES)]
            return ql.YieldTermStructureHandle(ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed()))

        self.discount, self.term, self.overnight = curve(DISCOUNT), curve(TERM), curve(OVERNIGHT)
        self.calendar = ql.WeekendsOnly()
        # Fixing on the accrual start: no fixing days, on the calendar the schedules roll on. The family names are
        # the test's own, as fixings are kept globally by name.
        self.index = ql.IborIndex(f"{tag}-3M", ql.Period(3, ql.Months), 0, ql.USDCurrency(), self.calendar,
                                  ql.ModifiedFollowing, False, ql.Actual360(), self.term)
        self.sofr = ql.OvernightIndex(f"{tag}-ON", 0, ql.USDCurrency(), self.calendar, ql.Actual360(), self.overnight)
        self.data = DATA

    def date(self, d):
        return self.ql.Date(d.day, d.month, d.year)

    def schedule(self, start, end, frequency, calendar=None, convention=None):
        ql = self.ql
        convention = ql.Following if convention is None else convention
        return ql.Schedule(self.date(start), self.date(end), ql.Period(12 // frequency, ql.Months),
                           calendar or self.calendar, convention, convention, ql.DateGeneration.Backward, False)

    def close(self):
        for index in (self.index, self.sofr):
            index.clearFixings()


@pytest.fixture(scope="module")
def market(ql):
    found = QuantLibMarket(ql, "KESTRUM")
    yield found
    found.close()


def fixed(batch, data):
    return kestrum.fixed_price(batch, None, data, {})


def current(schedule):
    """The start of the period under way at the pricing date: where its rate was fixed."""
    dates, today = list(schedule), schedule[0].__class__(TODAY.day, TODAY.month, TODAY.year)
    return next(a for a, b in zip(dates, dates[1:]) if b > today)


def notionals(schedule, notional, steps):
    """The notional of each period of a QuantLib schedule: the last step on or before its start."""
    out = []
    for start in list(schedule)[:-1]:
        found = notional
        for when, amount in steps or ():
            if at(date(start.year(), start.month(), start.dayOfMonth())) >= when:
                found = amount
        out.append(found)
    return out


DAY_COUNTERS = {"30/360": lambda ql: ql.Thirty360(ql.Thirty360.BondBasis), "ACT/360": lambda ql: ql.Actual360(),
                "ACT/365F": lambda ql: ql.Actual365Fixed(),
                "ACT/ACT ISDA": lambda ql: ql.ActualActual(ql.ActualActual.ISDA)}


# --- the linear contracts on two curves against QuantLib --------------------------------------------------------

AMORTISING = [(datetime(2026, 3, 18), 8e5), (datetime(2027, 3, 18), 6e5), (datetime(2028, 3, 20), 4e5),
              (datetime(2029, 3, 19), 2e5)]

# Our terms; each case's QuantLib swap is built from the same terms below.
SWAPS = {
    "payer with a spread": dict(kind="payer", fixed_rate=0.039, start=datetime(2025, 3, 18),
                                maturity=datetime(2032, 3, 18), notional=1e6, spread=0.001),
    # Legs of their own: annual ACT/365F fixed against semiannual floating, both rolled on TARGET.
    "receiver on TARGET": dict(kind="receiver", fixed_rate=0.0405, start=datetime(2025, 5, 30),
                               maturity=datetime(2035, 5, 31), notional=2.5e7, fixed_frequency=1,
                               fixed_day_count="ACT/365F", float_frequency=2, float_day_count="ACT/360",
                               calendar="TARGET", convention="modified_following"),
    # The floating leg accrues 30/360 on a rate quoted ACT/360: coupons scaled by the one over the other.
    "amortising": dict(kind="payer", fixed_rate=0.04, start=datetime(2025, 3, 18), maturity=datetime(2030, 3, 18),
                       notional=1e6, spread=0.002, notional_steps=AMORTISING, fixed_frequency=1,
                       fixed_day_count="ACT/365F", float_day_count="30/360", index_day_count="ACT/360"),
    # Under way at the pricing date: the current coupon is fixed.
    "seasoned": dict(kind="receiver", fixed_rate=0.035, start=datetime(2024, 12, 17), maturity=datetime(2029, 12, 17),
                     notional=1e6, first_fixing=0.0455, after=PRICING),
}


def calendar_terms(terms, prefix=""):
    """A case's calendar as the builders take it (named in the cases so that QuantLib's can be found)."""
    terms = dict(terms)
    name, convention = terms.pop("calendar", None), terms.pop("convention", "following")
    if name is None:
        return terms
    ours = kestrum.calendars.calendar(name)
    legs = ("fixed_", "float_") if prefix is None else (prefix,)
    for leg in legs:
        terms[f"{leg}calendar"], terms[f"{leg}convention"] = ours, convention
    return terms


def quantlib_calendar(ql, terms):
    if terms.get("calendar") is None:
        return None, None
    return ql.TARGET(), {"modified_following": ql.ModifiedFollowing}[terms["convention"]]


def quantlib_swap(market, terms):
    ql = market.ql
    calendar, convention = quantlib_calendar(ql, terms)
    start, maturity = terms["start"].date(), terms["maturity"].date()
    fixed_leg = market.schedule(start, maturity, terms.get("fixed_frequency", 2), calendar, convention)
    floating_leg = market.schedule(start, maturity, terms.get("float_frequency", 4), calendar, convention)
    fixed_count = DAY_COUNTERS[terms.get("fixed_day_count", "30/360")](ql)
    float_count = DAY_COUNTERS[terms.get("float_day_count", "ACT/360")](ql)
    if terms.get("first_fixing") is not None:
        market.index.addFixing(current(floating_leg), terms["first_fixing"], True)
    if terms.get("notional_steps") is None and terms.get("index_day_count") is None:
        kind = ql.VanillaSwap.Payer if terms["kind"] == "payer" else ql.VanillaSwap.Receiver
        swap = ql.VanillaSwap(kind, terms["notional"], fixed_leg, terms["fixed_rate"], fixed_count, floating_leg,
                              market.index, terms.get("spread", 0.0), float_count)
    else:
        fixed = ql.FixedRateLeg(fixed_leg, fixed_count,
                                notionals(fixed_leg, terms["notional"], terms.get("notional_steps")),
                                [terms["fixed_rate"]])
        floating = ql.IborLeg(notionals(floating_leg, terms["notional"], terms.get("notional_steps")), floating_leg,
                              market.index, float_count, ql.Following, [0], [1.0], [terms.get("spread", 0.0)])
        # The first leg is paid.
        swap = ql.Swap(fixed, floating) if terms["kind"] == "payer" else ql.Swap(floating, fixed)
    swap.setPricingEngine(ql.DiscountingSwapEngine(market.discount))
    return swap.NPV()


def single_swap(terms):
    terms = calendar_terms(terms, None)
    return contracts.swap(terms.pop("kind"), "USD", TERM_INDEX, terms.pop("fixed_rate"), terms.pop("start"),
                          terms.pop("maturity"), **terms)


@pytest.mark.parametrize("name", SWAPS)
def test_swaps_are_quantlibs(market, name):
    terms = SWAPS[name]
    assert fixed(single_swap(terms), market.data) == pytest.approx(quantlib_swap(market, terms), rel=1e-10)


OVERNIGHT_SWAPS = {
    "receiver with a spread": dict(kind="receiver", fixed_rate=0.0375, start=datetime(2025, 3, 18),
                                   maturity=datetime(2032, 3, 18), notional=1e6, spread=0.0005),
    # Quarterly compounding periods against a semiannual fixed leg, amortising.
    "legs of their own": dict(kind="payer", fixed_rate=0.0385, start=datetime(2025, 6, 18),
                              maturity=datetime(2030, 6, 18), notional=5e6, fixed_frequency=2,
                              fixed_day_count="30/360", float_frequency=4, notional_steps=AMORTISING[1:]),
    # Under way: what the fixings have compounded so far, then the curve from the pricing date on.
    "seasoned": dict(kind="payer", fixed_rate=0.0375, start=datetime(2024, 9, 16), maturity=datetime(2027, 9, 16),
                     notional=1e6, after=PRICING),
}


def overnight_fixings(market, start):
    """Fixings on each business day from start up to the pricing date, and the factor they compound to."""
    ql, day, factor = market.ql, market.date(start), 1.0
    while day < market.date(TODAY):
        following = market.calendar.advance(day, 1, ql.Days)
        rate = 0.0500 - 0.0002 * (day.weekday() - 2)
        market.sofr.addFixing(day, rate, True)
        factor *= 1.0 + rate * (following - day) / 360.0
        day = following
    return factor


@pytest.mark.parametrize("name", OVERNIGHT_SWAPS)
def test_overnight_index_swaps_are_quantlibs(market, name):
    ql, terms = market.ql, dict(OVERNIGHT_SWAPS[name])
    start, maturity = terms["start"].date(), terms["maturity"].date()
    if terms.get("after") is not None:
        terms["accrued_factor"] = overnight_fixings(market, start)
    fixed_leg = market.schedule(start, maturity, terms.get("fixed_frequency", 1))
    floating_leg = market.schedule(start, maturity, terms.get("float_frequency", 1))
    steps = terms.get("notional_steps")
    theirs = ql.OvernightIndexedSwap(
        ql.Swap.Payer if terms["kind"] == "payer" else ql.Swap.Receiver,
        notionals(fixed_leg, terms["notional"], steps), fixed_leg, terms["fixed_rate"],
        DAY_COUNTERS[terms.get("fixed_day_count", "ACT/360")](ql), notionals(floating_leg, terms["notional"], steps),
        floating_leg, market.sofr, terms.get("spread", 0.0))
    theirs.setPricingEngine(ql.DiscountingSwapEngine(market.discount))
    ours = contracts.overnight_index_swap(terms.pop("kind"), "USD", OVERNIGHT_INDEX, terms.pop("fixed_rate"),
                                          terms.pop("start"), terms.pop("maturity"), **terms)
    assert fixed(ours, market.data) == pytest.approx(theirs.NPV(), rel=1e-10)


NOTES = {
    "new, with a spread": dict(issue_date=datetime(2025, 3, 18), maturity=datetime(2032, 3, 18), spread=0.0075),
    "seasoned": dict(issue_date=datetime(2024, 1, 16), maturity=datetime(2031, 1, 16), spread=0.0075,
                     first_fixing=0.0461, after=PRICING),
    "amortising": dict(issue_date=datetime(2025, 1, 17), maturity=datetime(2028, 1, 17), spread=0.004,
                       first_fixing=0.0458, after=PRICING,
                       notional_steps=[(datetime(2026, 1, 19), 75.0), (datetime(2027, 1, 18), 50.0)]),
    # Coupons accruing ACT/365F on a rate quoted ACT/360, semiannual, on TARGET.
    "another day count": dict(issue_date=datetime(2025, 4, 30), maturity=datetime(2030, 4, 30), frequency=2,
                              day_count="ACT/365F", index_day_count="ACT/360", calendar="TARGET",
                              convention="modified_following"),
}


def single_note(terms):
    terms = calendar_terms(terms)
    return contracts.floating_rate_note("USD", TERM_INDEX, terms.pop("maturity"), terms.pop("issue_date"),
                                        notional=100.0, **terms)


@pytest.mark.parametrize("name", NOTES)
def test_floating_rate_notes_are_quantlibs(market, name):
    ql, terms = market.ql, NOTES[name]
    calendar, convention = quantlib_calendar(ql, terms)
    schedule = market.schedule(terms["issue_date"].date(), terms["maturity"].date(), terms.get("frequency", 4),
                               calendar, convention)
    if terms.get("first_fixing") is not None:
        market.index.addFixing(current(schedule), terms["first_fixing"], True)
    count = DAY_COUNTERS[terms.get("day_count", "ACT/360")](ql)
    spreads = [terms.get("spread", 0.0)]
    if terms.get("notional_steps") is None:
        theirs = ql.FloatingRateBond(0, 100.0, schedule, market.index, count, ql.Following, 0, [1.0], spreads)
    else:
        theirs = ql.AmortizingFloatingRateBond(0, notionals(schedule, 100.0, terms["notional_steps"]), schedule,
                                               market.index, count, ql.Following, 0, [1.0], spreads)
    theirs.setPricingEngine(ql.DiscountingBondEngine(market.discount))
    assert fixed(single_note(terms), market.data) == pytest.approx(theirs.NPV(), rel=1e-10)


@pytest.mark.parametrize("kind, strike, start, end, day_count", [
    ("payer", 0.041, date(2025, 9, 17), date(2025, 12, 17), "ACT/360"),
    ("receiver", 0.0395, date(2026, 3, 18), date(2027, 3, 18), "ACT/360"),
    ("payer", 0.043, date(2025, 4, 30), date(2025, 10, 31), "ACT/365F"),
])
def test_forward_rate_agreements_are_quantlibs(market, kind, strike, start, end, day_count):
    ql = market.ql
    # QuantLib's FRA accrues on its index's day count.
    index = ql.IborIndex("KESTRUM-FRA", ql.Period(3, ql.Months), 0, ql.USDCurrency(), market.calendar,
                         ql.ModifiedFollowing, False, DAY_COUNTERS[day_count](ql), market.term)
    theirs = ql.ForwardRateAgreement(index, market.date(start), market.date(end),
                                     ql.Position.Long if kind == "payer" else ql.Position.Short, strike, 1e6,
                                     market.discount)
    ours = contracts.forward_rate_agreement(kind, "USD", TERM_INDEX, strike, at(start), at(end), day_count=day_count,
                                            notional=1e6)
    assert fixed(ours, market.data) == pytest.approx(theirs.NPV(), rel=1e-10)


# --- caps and floors -------------------------------------------------------------------------------------------


def quantlib_cap(market, kind, strike, start, maturity, handle=None):
    ql = market.ql
    index = market.index if handle is None else market.index.clone(handle)
    leg = ql.IborLeg([1.0], market.schedule(start, maturity, 4), index, ql.Actual360(), ql.Following, [0])
    return (ql.Cap if kind == "cap" else ql.Floor)(leg, [strike])


@pytest.mark.parametrize("kind, strike", [("cap", 0.04), ("floor", 0.042), ("cap", 0.05)])
def test_on_the_fixed_model_a_cap_is_its_intrinsic_value_on_the_projected_rates(market, kind, strike):
    ql = market.ql
    start, maturity = date(2024, 12, 18), date(2029, 12, 18)
    cap = quantlib_cap(market, kind, strike, start, maturity)
    fixing = 0.0452
    market.index.addFixing(market.date(start), fixing, True)
    sign = 1.0 if kind == "cap" else -1.0
    intrinsic = 0.0
    for flow in cap.floatingLeg():
        coupon = ql.as_floating_rate_coupon(flow)
        if flow.date() > market.date(TODAY):
            rate = coupon.indexFixing()
            intrinsic += coupon.accrualPeriod() * max(sign * (rate - strike), 0.0) * market.discount.discount(
                flow.date())
    ours = contracts.cap_floor(kind, "USD", TERM_INDEX, strike, at(start), at(maturity), first_fixing=fixing,
                               after=PRICING)
    assert fixed(ours, market.data) == pytest.approx(intrinsic, rel=1e-12)


@pytest.fixture(scope="module")
def single_curve(market):
    """SINGLE_CURVE, and QuantLib's analytic engine on the same model and curve."""
    ql = market.ql
    engine = ql.AnalyticCapFloorEngine(ql.HullWhite(market.discount, HULL_WHITE["a"], HULL_WHITE["sigma"]),
                                       market.discount)
    return SINGLE_CURVE, engine


@pytest.mark.parametrize("kind", ["cap", "floor"])
@pytest.mark.parametrize("strike", [0.03, 0.04, 0.05])
def test_caps_on_the_hull_white_grid_are_quantlibs_closed_form(market, single_curve, kind, strike):
    data, engine = single_curve
    theirs = quantlib_cap(market, kind, strike, CAP_START, CAP_MATURITY, market.discount)
    theirs.setPricingEngine(engine)
    ours = contracts.cap_floor(kind, "USD", TERM_INDEX, strike, at(CAP_START), at(CAP_MATURITY))
    # Worth 0.006 to 0.07 on a notional of 1: the grid is within 2e-6 of them.
    assert kestrum.fd_hullwhite_price(ours, None, data, {}) == pytest.approx(theirs.NPV(), abs=1e-5)


@pytest.mark.parametrize("kind, strike", [("cap", 0.04), ("floor", 0.035)])
def test_caps_on_hull_white_paths_price_their_strikes_in_bonds(market, single_curve, kind, strike):
    data, engine = single_curve
    theirs = quantlib_cap(market, kind, strike, CAP_START, CAP_MATURITY, market.discount)
    theirs.setPricingEngine(engine)
    ours = contracts.cap_floor(kind, "USD", TERM_INDEX, strike, at(CAP_START), at(CAP_MATURITY), strike_bonds="P")
    paths = kestrum.HullWhitePaths(data, HULL_WHITE["a"], HULL_WHITE["sigma"], antithetic=True,
                                   bonds=contracts.bond_maturities(ours, "P"))
    price = kestrum.mc_price(ours, paths, data, {})
    pairs = paths.stats["PV_VEC"].reshape(-1, 2).mean(axis=1)
    error = pairs.std() / math.sqrt(pairs.size)
    assert abs(price - theirs.NPV()) < 3 * error
    # The strike at e instead, seen through each path's own discount from s: an option on hindsight, dearer.
    hindsight = contracts.cap_floor(kind, "USD", TERM_INDEX, strike, at(CAP_START), at(CAP_MATURITY))
    paths = kestrum.HullWhitePaths(data, HULL_WHITE["a"], HULL_WHITE["sigma"], antithetic=True)
    assert kestrum.mc_price(hindsight, paths, data, {}) > theirs.NPV() + 3 * error


def test_the_strike_bonds_are_named_by_maturity():
    cap = contracts.cap_floor("floor", "USD", TERM_INDEX, 0.03, datetime(2025, 6, 18, 16, 30),
                              datetime(2025, 12, 18, 16, 30), strike_bonds="ZC")
    assert contracts.bond_maturities(cap, "ZC") == {
        "ZC 2025-09-18T16:30:00": datetime(2025, 9, 18, 16, 30, tzinfo=timezone.utc),
        "ZC 2025-12-18T16:30:00": datetime(2025, 12, 18, 16, 30, tzinfo=timezone.utc)}
    # Each strike leg at its fixing, in the bond maturing at the payment.
    rows = [r for r in cap.to_pylist() if r["unit"].startswith("ZC ")]
    assert [(r["time"].month, r["end"].month) for r in rows] == [(6, 9), (9, 12)]
    assert contracts.bond_maturities(contracts.swap("payer", "USD", TERM_INDEX, 0.04, PRICING, datetime(2026, 3, 16)),
                                     "ZC") == {}


# --- books against single builders --------------------------------------------------------------------------------

def steps_column(schedules):
    """Each contract's notional steps, as a table of terms holds them: a list of structs."""
    kind = pa.list_(pa.struct([("date", pa.timestamp("ms")), ("notional", pa.float64())]))
    return pa.array([None if steps is None else [{"date": d, "notional": n} for d, n in steps]
                     for steps in schedules], kind)


SWAP_TERMS = pa.table({
    "kind": ["payer", "receiver", "payer", "receiver"],
    "base": ["USD"] * 4,
    "index": [TERM_INDEX, TERM_INDEX, OVERNIGHT_INDEX, TERM_INDEX],
    "fixed_rate": [0.039, 0.0405, 0.04, 0.035],
    "start": [datetime(2025, 3, 18), datetime(2025, 5, 30), datetime(2025, 3, 18), datetime(2024, 12, 17)],
    "maturity": [datetime(2032, 3, 18), datetime(2035, 5, 31, 16), datetime(2030, 3, 18), datetime(2029, 12, 17)],
    "notional": [1e6, 2.5e7, 1e6, 1e6],
    "notional_steps": steps_column([None, None, AMORTISING, None]),
    "spread": [0.001, 0.0, 0.002, 0.0],
    "fixed_frequency": [2, 1, 1, 2],
    "fixed_day_count": ["30/360", "ACT/365F", "ACT/365F", "30/360"],
    "float_frequency": [4, 2, 4, 4],
    "float_day_count": ["ACT/360", "ACT/360", "30/360", "act/360"],
    "index_day_count": [None, None, "ACT/360", None],
    "first_fixing": [None, None, None, 0.0455],
    "after": [PRICING] * 4,
})

OIS_TERMS = SWAP_TERMS.drop_columns(["index_day_count", "first_fixing"]).set_column(
    2, "index", pa.array([OVERNIGHT_INDEX] * 4)).append_column("accrued_factor", pa.array([None, None, None, 1.0123]))

NOTE_TERMS = pa.table({
    "base": ["USD"] * 4,
    "index": [TERM_INDEX] * 4,
    "maturity": [datetime(2032, 3, 18), datetime(2031, 1, 16), datetime(2028, 1, 17), datetime(2030, 4, 30)],
    "issue_date": [datetime(2025, 3, 18), datetime(2024, 1, 16), datetime(2025, 1, 17), datetime(2025, 4, 30)],
    "spread": [0.0075, 0.0075, 0.004, 0.0],
    "frequency": [4, 4, 4, 2],
    "day_count": ["ACT/360", "ACT/360", "ACT/360", "ACT/365F"],
    "index_day_count": [None, None, None, "ACT/360"],
    "notional": [100.0, 100.0, 100.0, 1e6],
    "notional_steps": steps_column([None, None, [(datetime(2026, 1, 19), 75.0), (datetime(2027, 1, 18), 50.0)],
                                    None]),
    "first_fixing": [np.nan, 0.0461, 0.0458, np.nan],
    "after": [PRICING] * 4,
})

FRA_TERMS = pa.table({
    "kind": ["payer", "receiver", "payer"],
    "base": ["USD"] * 3,
    "index": [TERM_INDEX, TERM_INDEX, OVERNIGHT_INDEX],
    "strike": [0.041, 0.0395, 0.043],
    "start": [datetime(2025, 9, 17), datetime(2026, 3, 18), datetime(2025, 4, 30, 12)],
    "end": [datetime(2025, 12, 17), datetime(2027, 3, 18), datetime(2025, 10, 31, 12)],
    "day_count": ["ACT/360", "ACT/360", "ACT/365F"],
    "notional": [1e6, 5e6, 1e6],
})

CAP_TERMS = pa.table({
    "kind": ["cap", "floor", "cap", "floor"],
    "base": ["USD"] * 4,
    "index": [TERM_INDEX] * 4,
    "strike": [0.04, 0.042, 0.05, 0.03],
    "start": [datetime(2024, 12, 18), datetime(2024, 12, 18), datetime(2025, 6, 18), datetime(2025, 6, 18)],
    "maturity": [datetime(2029, 12, 18), datetime(2029, 12, 18), datetime(2030, 6, 18), datetime(2027, 6, 18)],
    "frequency": [4, 4, 4, 2],
    "notional": [1e6, 1e6, 1.0, 2e6],
    "notional_steps": steps_column([None, [(datetime(2026, 12, 18), 5e5)], None, None]),
    "first_fixing": [0.0452, 0.0452, None, None],
    "after": [PRICING] * 4,
})


def rows_of(terms, single):
    return [single(**{k: v for k, v in row.items() if v is not None and not (isinstance(v, float) and math.isnan(v))})
            for row in terms.to_pylist()]


def positional(build, *names):
    """A single builder called with the book's terms, the first ones positionally."""
    def single(**terms):
        first = [terms.pop(name) for name in names]
        return build(*first, **terms)
    return single


BOOKS = pytest.mark.parametrize("build, terms, single", [
    (contracts.swaps, SWAP_TERMS, positional(contracts.swap, "kind", "base", "index", "fixed_rate", "start",
                                             "maturity")),
    (contracts.overnight_index_swaps, OIS_TERMS, positional(contracts.overnight_index_swap, "kind", "base", "index",
                                                            "fixed_rate", "start", "maturity")),
    (contracts.floating_rate_notes, NOTE_TERMS, positional(contracts.floating_rate_note, "base", "index", "maturity",
                                                           "issue_date")),
    (contracts.forward_rate_agreements, FRA_TERMS, positional(contracts.forward_rate_agreement, "kind", "base",
                                                              "index", "strike", "start", "end")),
    (contracts.caps_floors, CAP_TERMS, positional(contracts.cap_floor, "kind", "base", "index", "strike", "start",
                                                  "maturity")),
], ids=["swaps", "overnight", "notes", "FRAs", "caps"])


@BOOKS
def test_a_book_is_its_single_builders_rows_and_prices(build, terms, single):
    events = build(terms, ids=[f"c{i}" for i in range(terms.num_rows)])
    singles = rows_of(terms, single)
    assert events.schema.names == ["time", "track", "op", "quantity", "unit", "end", "contract"]
    assert events.schema.types[:6] == singles[0].schema.types
    keys = events.column("contract").to_pylist()
    assert keys == sorted(keys, key=lambda k: int(k[1:]))  # each contract's rows together, in the terms' order
    rows = events.drop_columns("contract").to_pylist()
    for i, batch in enumerate(singles):
        assert [row for row, key in zip(rows, keys) if key == f"c{i}"] == batch.to_pylist()
    priced = book.price(events, DATA, model="fixed")
    assert priced.column("error").null_count == terms.num_rows
    assert priced.column("price").to_pylist() == [fixed(batch, DATA) for batch in singles]


def test_a_book_of_caps_on_the_grid_and_on_paths_is_its_single_builders():
    data = SINGLE_CURVE
    grid = {**data, "FD": {**data["FD"], "N_X": 40}}
    terms = CAP_TERMS.filter(pa.array([fixing is None for fixing in CAP_TERMS.column("first_fixing").to_pylist()]))
    cap_of = positional(contracts.cap_floor, "kind", "base", "index", "strike", "start", "maturity")
    singles = rows_of(terms, cap_of)
    assert book.price(contracts.caps_floors(terms), grid, model="hullwhite").column("price").to_pylist() == [
        kestrum.fd_hullwhite_price(batch, None, grid, {}) for batch in singles]
    events = contracts.caps_floors(terms, strike_bonds="P")
    bonds = contracts.bond_maturities(events, "P")
    mc = {**data, "MC": {"PATHS": 2000, "SEED": 9}}

    def state(dataset):
        return kestrum.HullWhitePaths(dataset, HULL_WHITE["a"], HULL_WHITE["sigma"], bonds=bonds)

    priced = book.price(events, mc, model="montecarlo", state=state).column("price").to_pylist()
    assert priced == [kestrum.mc_price(batch, state(mc), mc, {})
                      for batch in rows_of(terms, lambda **t: cap_of(strike_bonds="P", **t))]


def test_a_book_on_dask_keeps_the_end_column():
    dask = pytest.importorskip("dask")
    frames = pytest.importorskip("dask.dataframe")
    events = contracts.swaps(SWAP_TERMS)
    with dask.config.set(scheduler="synchronous"):
        priced = book.price_dask(frames.from_pandas(events.to_pandas(), npartitions=2), DATA, model="fixed",
                                 repartition=True)
    assert dict(zip(*priced.select(["contract", "price"]).to_pydict().values())) == dict(
        zip(*book.price(events, DATA, model="fixed").select(["contract", "price"]).to_pydict().values()))


def test_terms_may_come_as_keywords_arrays_or_a_table():
    common = dict(kind=["payer", "receiver"], base=["USD", "USD"], index=[TERM_INDEX, TERM_INDEX],
                  fixed_rate=np.array([0.04, 0.035]), start=np.array(["2025-03-18", "2025-06-18"], "datetime64[D]"),
                  maturity=[datetime(2030, 3, 18), datetime(2031, 6, 18)])
    expected = contracts.swaps(**common, first_fixing=[0.045, None], ids=["a", "b"])
    assert contracts.swaps(pa.table({**common, "contract": ["a", "b"]}),
                           first_fixing=np.array([0.045, np.nan])).equals(expected)
    assert contracts.swaps(**{**common, "base": "USD", "index": TERM_INDEX}, first_fixing=[0.045, None],
                           ids=["a", "b"]).equals(expected)
    # All single values: one swap.
    assert contracts.swaps(kind="payer", base="USD", index=TERM_INDEX, fixed_rate=0.04, start=PRICING,
                           maturity=datetime(2026, 3, 16)).column("contract").unique().to_pylist() == [0]


# --- arguments ------------------------------------------------------------------------------------------------------

D = datetime
START, END = D(2025, 3, 18), D(2030, 3, 18)


def one_swap(**terms):
    return contracts.swap(**{**dict(kind="payer", base="USD", index=TERM_INDEX, fixed_rate=0.04, start=START,
                                    maturity=END), **terms})


def two_swaps(**terms):
    return contracts.swaps(**{**dict(kind="payer", base="USD", index=TERM_INDEX, fixed_rate=[0.04, 0.041],
                                     start=START, maturity=END), **terms})


@pytest.mark.parametrize("build, error, message", [
    (lambda: one_swap(kind="buyer"), ValueError, "kind must be one of 'payer', 'receiver', got 'buyer'"),
    (lambda: one_swap(index="USD"), ValueError, "the index and the base of the swap are both 'USD'"),
    (lambda: one_swap(fixed_rate=[0.04]), TypeError, "fixed_rate must be one value, not list: swap builds one "
     "contract; swaps builds a book of many"),
    (lambda: one_swap(maturity=START), ValueError, "maturity (2025-03-18 00:00:00.000) must be after start"),
    (lambda: one_swap(float_frequency=5), ValueError, "float_frequency must be one of 1, 2, 3, 4, 6, 12 payments"),
    (lambda: one_swap(index_day_count="30/365"), ValueError, "index_day_count must be one of"),
    (lambda: one_swap(start=D(2025, 1, 2), after=PRICING), ValueError,
     "the swap's floating period from 2025-01-02 00:00:00.000 to 2025-03-18 00:00:00.000 is under way at after "
     "(2025-03-14 00:00:00.000): give its fixed rate as first_fixing"),
    (lambda: one_swap(after=D(2031, 1, 2)), ValueError, "the swap pays nothing after after"),
    (lambda: one_swap(notional_steps=[(D(2027, 1, 2), 5.0), (D(2026, 1, 2), 4.0)]), ValueError,
     "the dates of notional_steps must rise strictly: step 1 (2026-01-02 00:00:00.000) is not after step 0"),
    (lambda: one_swap(notional_steps=[(D(2027, 1, 2), -5.0)]), ValueError,
     "the notional of notional_steps[0] must be positive, got -5.0"),
    (lambda: one_swap(notional_steps=[D(2027, 1, 2)]), TypeError, "notional_steps[0] must be a (date, notional) pair"),
    (lambda: two_swaps(fixed_rate=[0.04, np.nan]), ValueError, "fixed_rate[1] must be finite, got nan"),
    (lambda: two_swaps(index=["USD-3M", "USD"]), ValueError, "the index and the base of swap 1 are both 'USD'"),
    (lambda: two_swaps(start=D(2025, 1, 2), after=[D(2025, 1, 1), PRICING]), ValueError,
     "swap 1's floating period from 2025-01-02 00:00:00.000 to 2025-03-18 00:00:00.000 is under way at after[1]"),
    (lambda: two_swaps(maturity=[END, START]), ValueError, "maturity[1] (2025-03-18 00:00:00.000) must be after start"),
    (lambda: two_swaps(notional_steps=[None, [(D(2027, 1, 2), 0.0)]]), ValueError,
     "the notional of notional_steps[1][0] must be positive, got 0.0"),
    (lambda: contracts.overnight_index_swap("payer", "USD", "SOFR", 0.04, START, END, accrued_factor=1.01,
                                            after=PRICING), ValueError,
     "accrued_factor is given, but the swap's first floating period starts at 2025-03-18 00:00:00.000, not before "
     "after (2025-03-14 00:00:00.000): it has compounded nothing"),
    (lambda: contracts.overnight_index_swap("payer", "USD", "SOFR", 0.04, D(2025, 1, 2), END, after=PRICING),
     ValueError, "give the factor compounded so far as accrued_factor"),
    (lambda: contracts.forward_rate_agreement("payer", "USD", TERM_INDEX, 0.04, END, START), ValueError,
     "end (2025-03-18 00:00:00.000) must be after start (2030-03-18 00:00:00.000)"),
    (lambda: contracts.cap_floor("collar", "USD", TERM_INDEX, 0.04, START, END), ValueError,
     "kind must be one of 'cap', 'floor', got 'collar'"),
    (lambda: contracts.cap_floor("cap", "USD", TERM_INDEX, 0.04, START, END, strike_bonds=""), TypeError,
     "strike_bonds must be a non-empty str"),
    (lambda: contracts.floating_rate_note("USD", TERM_INDEX, END, START, first_fixing=[0.04]), TypeError,
     "first_fixing must be one value"),
])
def test_arguments_are_checked(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert message in str(raised.value)


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(_rates).failed == 0

"""Contracts on generated schedules against QuantLib, and books of contracts
built at once against their single builders, row for row and price for price."""

from __future__ import annotations

import doctest
import importlib
import math
from datetime import date, datetime, timedelta, timezone

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import assume, example, given, settings
from hypothesis import strategies as st

import kestrum
from kestrum import book, contracts
from kestrum.contracts import DAY_COUNTS, FREQUENCIES

ql = pytest.importorskip("QuantLib")

MS_PER_DAY = 86_400_000
EPOCH_SERIAL = ql.Date(1, 1, 1970).serialNumber()
QL_DAY_COUNTS = {
    "30/360": ql.Thirty360(ql.Thirty360.BondBasis),
    "ACT/360": ql.Actual360(),
    "ACT/365F": ql.Actual365Fixed(),
    "ACT/ACT ISDA": ql.ActualActual(ql.ActualActual.ISDA),
}


def millis(when: ql.Date) -> int:
    return (when.serialNumber() - EPOCH_SERIAL) * MS_PER_DAY


def to_ql(when: date) -> ql.Date:
    return ql.Date(when.day, when.month, when.year)


def ql_schedule(issue: date, maturity: date, frequency: int):
    return ql.Schedule(to_ql(issue), to_ql(maturity), ql.Period(12 // frequency, ql.Months), ql.WeekendsOnly(),
                       ql.Following, ql.Following, ql.DateGeneration.Backward, False)


# --- schedules and day counts -------------------------------------------------------------


def at_midnight(when: date) -> datetime:
    return datetime(when.year, when.month, when.day)


def month_end(when: date) -> date:
    following = date(when.year + when.month // 12, when.month % 12 + 1, 1)
    return following - timedelta(days=1)


@settings(max_examples=400, deadline=None)
@given(
    issue=st.dates(min_value=date(1990, 1, 1), max_value=date(2060, 12, 31)),
    days=st.one_of(st.integers(1, 120), st.integers(1, 40 * 365)),
    snap=st.sampled_from(["none", "maturity", "both"]),
    frequency=st.sampled_from(FREQUENCIES),
    day_count=st.sampled_from(DAY_COUNTS),
)
# Month ends from a leap day: each date is cut to its month's length from the maturity, not the date after it.
@example(issue=date(2024, 2, 29), days=2010, snap="maturity", frequency=4, day_count="30/360")
# The issue date is a Saturday and the earliest regular date: no short period.
@example(issue=date(2025, 3, 15), days=730, snap="none", frequency=2, day_count="ACT/ACT ISDA")
# The earliest regular date is the Sunday after a Saturday issue: both roll to Monday, which starts the first period.
@example(issue=date(2025, 3, 15), days=731, snap="none", frequency=2, day_count="ACT/360")
# A Saturday issue and a Sunday maturity roll to the same Monday: no period at all.
@example(issue=date(2025, 3, 15), days=1, snap="none", frequency=12, day_count="ACT/365F")
# Periods across the turn of a leap year, and a 31st against a 30th.
@example(issue=date(2023, 10, 31), days=1400, snap="both", frequency=6, day_count="ACT/ACT ISDA")
@example(issue=date(2023, 8, 30), days=1280, snap="maturity", frequency=2, day_count="30/360")
def test_schedules_and_day_counts_match_quantlib(issue, days, snap, frequency, day_count):
    maturity = issue + timedelta(days=days)
    if snap != "none":
        maturity = month_end(maturity)
    if snap == "both":
        issue = month_end(issue)
    assume(maturity > issue)
    try:
        schedule = list(ql_schedule(issue, maturity, frequency))
    except RuntimeError as error:  # QuantLib refuses a schedule of a single date
        assert "degenerate single date" in str(error)
        with pytest.raises(ValueError, match="roll to the same business day: no coupon period"):
            contracts.coupon_schedule(at_midnight(issue), at_midnight(maturity), frequency, day_count)
        return
    periods = contracts.coupon_schedule(at_midnight(issue), at_midnight(maturity), frequency, day_count)
    assert [start for start, _, _ in periods] + [periods[-1][1]] == [millis(d) for d in schedule]
    # To the last bit: the same operations on the same day counts.
    counter = QL_DAY_COUNTS[day_count]
    assert [fraction for _, _, fraction in periods] == [
        counter.yearFraction(a, b) for a, b in zip(schedule, schedule[1:])]


QL_CONVENTIONS = {"following": ql.Following, "modified_following": ql.ModifiedFollowing, "preceding": ql.Preceding,
                  "modified_preceding": ql.ModifiedPreceding, "unadjusted": ql.Unadjusted}
# Business-day calendars whose holidays agree with QuantLib's over these years.
QL_CALENDARS = {"TARGET": ql.TARGET(), "LONDON": ql.UnitedKingdom(ql.UnitedKingdom.Exchange),
                "NYSE": ql.UnitedStates(ql.UnitedStates.NYSE)}


@settings(max_examples=300, deadline=None)
@given(
    issue=st.dates(min_value=date(2000, 2, 1), max_value=date(2055, 12, 31)),
    days=st.one_of(st.integers(1, 120), st.integers(1, 30 * 365)),
    at_month_end=st.booleans(),
    frequency=st.sampled_from(FREQUENCIES),
    day_count=st.sampled_from(DAY_COUNTS),
    calendar=st.sampled_from(sorted(QL_CALENDARS)),
    convention=st.sampled_from(sorted(QL_CONVENTIONS)),
)
# Good Friday and Easter Monday 2025 around a quarterly date; a maturity on 31 May, a Saturday.
@example(issue=date(2024, 4, 21), days=400, at_month_end=False, frequency=4, day_count="ACT/360", calendar="TARGET",
         convention="modified_following")
@example(issue=date(2023, 11, 30), days=547, at_month_end=True, frequency=2, day_count="30/360", calendar="LONDON",
         convention="preceding")
def test_schedules_on_a_business_calendar_match_quantlib(issue, days, at_month_end, frequency, day_count, calendar,
                                                         convention):
    maturity = issue + timedelta(days=days)
    if at_month_end:
        maturity = month_end(maturity)
    ours = kestrum.calendars.calendar(calendar)
    try:
        schedule = list(ql.Schedule(to_ql(issue), to_ql(maturity), ql.Period(12 // frequency, ql.Months),
                                    QL_CALENDARS[calendar], QL_CONVENTIONS[convention], QL_CONVENTIONS[convention],
                                    ql.DateGeneration.Backward, False))
    except RuntimeError as error:
        assert "degenerate single date" in str(error)
        with pytest.raises(ValueError, match="roll to the same business day: no coupon period"):
            contracts.coupon_schedule(at_midnight(issue), at_midnight(maturity), frequency, day_count,
                                      calendar=ours, convention=convention)
        return
    periods = contracts.coupon_schedule(at_midnight(issue), at_midnight(maturity), frequency, day_count,
                                        calendar=ours, convention=convention)
    assert [start for start, _, _ in periods] + [periods[-1][1]] == [millis(d) for d in schedule]
    counter = QL_DAY_COUNTS[day_count]
    assert [fraction for _, _, fraction in periods] == [
        counter.yearFraction(a, b) for a, b in zip(schedule, schedule[1:])]


# --- single contracts against QuantLib's FixedRateBond ------------------------------------------

TODAY = date(2025, 3, 14)  # a Friday
# (months ahead, continuously compounded zero rate)
NODES = [(3, 0.041), (12, 0.038), (24, 0.036), (60, 0.035), (120, 0.037), (240, 0.039)]


@pytest.fixture
def curves(evaluation_date):
    """The same nodes as a kestrum dataset and a log-linear QuantLib discount curve (both count 365-day years)."""
    today = to_ql(TODAY)
    evaluation_date(today)
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(d - today) / 365.0 for d in dates]
    factors = [math.exp(-rate * t) for (_, rate), t in zip(NODES, times)]
    handle = ql.YieldTermStructureHandle(ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed()))
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, [rate for _, rate in NODES])}, millis(today),
                           time_unit="ms")
    return data, handle


BONDS = {
    # A new issue maturing on a Sunday, 29 February, with a short first period.
    "new": dict(issue_date=date(2025, 3, 14), maturity=date(2032, 2, 29), frequency=2),
    # Issued years ago: the coupons up to the pricing date are left out, as QuantLib's NPV leaves them.
    "seasoned": dict(issue_date=date(2021, 11, 30), maturity=date(2029, 5, 31), frequency=4),
    # Issued on a Saturday, a little later than the pricing date.
    "annual": dict(issue_date=date(2025, 6, 28), maturity=date(2045, 2, 28), frequency=1),
}


@pytest.mark.parametrize("day_count", DAY_COUNTS)
@pytest.mark.parametrize("name", sorted(BONDS))
def test_generated_schedules_price_as_quantlib(curves, name, day_count):
    data, handle = curves
    terms = BONDS[name]
    coupon, notional = 0.0725, 100.0
    bond = ql.FixedRateBond(0, notional, ql_schedule(terms["issue_date"], terms["maturity"], terms["frequency"]),
                            [coupon], QL_DAY_COUNTS[day_count])
    bond.setPricingEngine(ql.DiscountingBondEngine(handle))
    generated = dict(maturity=at_midnight(terms["maturity"]), issue_date=at_midnight(terms["issue_date"]),
                     frequency=terms["frequency"], day_count=day_count, notional=notional, after=at_midnight(TODAY))

    def price(batch):
        return kestrum.fixed_price(batch, None, data, {})

    assert price(contracts.fixed_coupon_bond("USD", coupon, **generated)) == pytest.approx(bond.NPV(), rel=1e-12)
    # A call right never worth taking leaves the bond as it is.
    last_call = contracts.coupon_schedule(generated["issue_date"], generated["maturity"], terms["frequency"])[-2][1]
    callable_ = contracts.callable_bond("USD", coupon, call_dates=[last_call], call_price=1e6, **generated)
    assert price(callable_) == pytest.approx(bond.NPV(), rel=1e-12)
    if terms["issue_date"] >= TODAY:
        # A receiver's swap entered at the start is the bond less the notional at the start.
        swaption = contracts.bermudan_swaption(
            "receiver", "USD", coupon, [generated["issue_date"]], start=generated["issue_date"],
            maturity=generated["maturity"], frequency=terms["frequency"], day_count=day_count, notional=notional)
        start = ql.WeekendsOnly().adjust(to_ql(terms["issue_date"]))
        assert price(swaption) == pytest.approx(bond.NPV() - notional * handle.discount(start), rel=1e-12)


@pytest.mark.parametrize("convention", ["modified_following", "preceding"])
@pytest.mark.parametrize("name", sorted(BONDS))
def test_bonds_on_a_business_calendar_price_as_quantlib(curves, name, convention):
    data, handle = curves
    terms = BONDS[name]
    target = kestrum.calendars.calendar("TARGET")
    schedule = ql.Schedule(to_ql(terms["issue_date"]), to_ql(terms["maturity"]),
                           ql.Period(12 // terms["frequency"], ql.Months), ql.TARGET(), QL_CONVENTIONS[convention],
                           QL_CONVENTIONS[convention], ql.DateGeneration.Backward, False)
    bond = ql.FixedRateBond(0, 100.0, schedule, [0.0725], QL_DAY_COUNTS["ACT/360"], QL_CONVENTIONS[convention])
    bond.setPricingEngine(ql.DiscountingBondEngine(handle))
    generated = dict(maturity=at_midnight(terms["maturity"]), issue_date=at_midnight(terms["issue_date"]),
                     frequency=terms["frequency"], day_count="ACT/360", notional=100.0, after=at_midnight(TODAY),
                     calendar=target, convention=convention)
    single = contracts.fixed_coupon_bond("USD", 0.0725, **generated)
    assert kestrum.fixed_price(single, None, data, {}) == pytest.approx(bond.NPV(), rel=1e-12)
    books = contracts.fixed_coupon_bonds(base="USD", coupon=0.0725, **generated)
    assert books.drop_columns("contract").to_pylist() == single.to_pylist()


def swap_value(data, leg, begins, notional, strike):
    """A payer's swap from `begins`: the notional there, less the fixed coupons of the later periods and the notional
    at the end."""
    def pv(ms):
        return kestrum.market.discount_factor(data, (ms - data["PRICING_TS"]) / 3.1536e10)

    coupons = sum(notional * strike * fraction * pv(end) for start, end, fraction in leg if start >= begins)
    return notional * (pv(begins) - pv(leg[-1][1])) - coupons


def test_swaption_enters_the_swap_at_its_start_or_at_a_rolled_exercise_date(curves):
    data, _ = curves
    start, maturity = datetime(2025, 6, 16), datetime(2031, 6, 14)  # a Monday and a Saturday
    leg = contracts.coupon_schedule(start, maturity, 1, "ACT/360")
    # Before the start, and a Sunday whose schedule date is the Monday after.
    exercises = [datetime(2025, 4, 1), datetime(2026, 6, 14)]
    assert leg[1][0] == kestrum.market.to_millis(datetime(2026, 6, 15))
    for strike in (0.02, 0.035, 0.06):
        batch = contracts.bermudan_swaption("payer", "USD", strike, exercises, start=start, maturity=maturity,
                                            frequency=1, day_count="ACT/360", notional=100.0)
        swaps = [swap_value(data, leg, leg[j][0], 100.0, strike) for j in (0, 1)]
        assert kestrum.fixed_price(batch, None, data, {}) == pytest.approx(max(0.0, *swaps), rel=1e-12, abs=1e-12)


def test_call_dates_roll_as_the_coupon_dates_do_and_only_later_ones_remain():
    terms = dict(maturity=datetime(2030, 3, 15), issue_date=datetime(2025, 3, 15), call_price=1.01)
    # 2026-03-15 and 2027-03-15 are a Sunday and a Monday; 2025-09-15 is a coupon date before `after`.
    on_weekend = contracts.callable_bond("USD", 0.05, call_dates=[datetime(2026, 3, 15), datetime(2027, 3, 15)],
                                         **terms)
    rolled = contracts.callable_bond("USD", 0.05, call_dates=[datetime(2026, 3, 16), datetime(2027, 3, 15)], **terms)
    assert on_weekend.to_pylist() == rolled.to_pylist()
    later = contracts.callable_bond("USD", 0.05, call_dates=[datetime(2025, 9, 15), datetime(2026, 3, 16)],
                                    after=datetime(2025, 10, 1), **terms)
    assert [(r["time"].date(), r["unit"]) for r in later.to_pylist() if r["op"] == "<"] == [
        (date(2026, 3, 16), "call 1")]
    assert later.column("track").dictionary.to_pylist() == ["bond", "call 1"]


# --- books against their single builders ----------------------------------------------------------

PRICING = datetime(2025, 3, 14)
MARKET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([0.25, 1.0, 5.0, 30.0], [0.041, 0.038, 0.035, 0.04]),
     "EUR": kestrum.forward_curve([0.0, 30.0], [1.08, 1.2]),
     "SPX": kestrum.forward_curve([0.0, 1.0, 5.0], [5600.0, 5800.0, 6500.0])},
    PRICING,
)

# Every convention, frequency and base; maturities on weekends and at months' ends, a time of day, issue dates
# before the pricing date with their past coupons left out.
BOND_TERMS = pa.table({
    "base": ["USD", "EUR", "USD", "USD", "EUR", "USD"],
    "coupon": [0.05, 0.0, 0.0375, 0.071, -0.002, 0.045],
    "maturity": [datetime(2030, 8, 31), datetime(2026, 1, 31), datetime(2045, 2, 28, 16, 30),
                 datetime(2029, 3, 18), datetime(2035, 12, 31), datetime(2031, 6, 15)],
    "issue_date": [datetime(2025, 3, 14), datetime(2024, 10, 5), datetime(2015, 2, 28), datetime(2025, 5, 3),
                   datetime(2020, 6, 30), datetime(2021, 6, 15)],
    "frequency": [2, 12, 1, 4, 6, 3],
    "day_count": ["30/360", "ACT/360", "act/act isda", "ACT/365F", "30/360", "ACT/ACT ISDA"],
    "notional": [100.0, 1e6, 1.0, 250.0, 5e4, 1000.0],
    "after": [PRICING] * 6,
})


def single_bond(row):
    return contracts.fixed_coupon_bond(row["base"], row["coupon"], maturity=row["maturity"],
                                       issue_date=row["issue_date"], frequency=row["frequency"],
                                       day_count=row["day_count"], notional=row["notional"], after=row["after"])


CALLABLE_TERMS = BOND_TERMS.append_column("first_call", pa.array([
    datetime(2027, 2, 27), datetime(2025, 6, 1), datetime(2030, 1, 1), datetime(2028, 12, 16), datetime(2019, 1, 1),
    datetime(2031, 3, 15)])).append_column("call_price", pa.array([1.0, 1.02, 1.0, 0.99, 1.05, 1.0]))


def single_callable(row):
    schedule = contracts.coupon_schedule(row["issue_date"], row["maturity"], row["frequency"], row["day_count"])
    first_call = kestrum.market.to_millis(row["first_call"]) // MS_PER_DAY * MS_PER_DAY
    calls = [end for _, end, _ in schedule[:-1] if end >= first_call]
    if not calls:
        return single_bond(row)
    return contracts.callable_bond(row["base"], row["coupon"], call_dates=calls, call_price=row["call_price"],
                                   maturity=row["maturity"], issue_date=row["issue_date"], frequency=row["frequency"],
                                   day_count=row["day_count"], notional=row["notional"], after=row["after"])


# EUR is one option's asset and another's base, whose asset comes before it in the book's units.
OPTION_TERMS = pa.table({
    "kind": ["put", "call", "call", "put"],
    "asset": ["SPX", "SPX", "EUR", "USD"],
    "base": ["USD", "USD", "USD", "EUR"],
    "strike": [5500.0, 6000.0, 1.1, 0.95],
    "expiry": [datetime(2026, 3, 20), datetime(2027, 12, 17), datetime(2025, 9, 30), datetime(2030, 1, 2)],
    "notional": [1.0, 3.0, 1e6, 2.5e5],
})


def single_option(row):
    return contracts.european_option(row["kind"], row["asset"], row["base"], row["strike"], row["expiry"],
                                     notional=row["notional"])


ZERO_TERMS = BOND_TERMS.select(["base", "maturity", "notional"])


def single_zero(row):
    return contracts.zero_coupon_bond(row["base"], row["maturity"], notional=row["notional"])


@pytest.mark.parametrize("build, terms, single", [
    (contracts.fixed_coupon_bonds, BOND_TERMS, single_bond),
    (contracts.callable_bonds, CALLABLE_TERMS, single_callable),
    (contracts.european_options, OPTION_TERMS, single_option),
    (contracts.zero_coupon_bonds, ZERO_TERMS, single_zero),
], ids=["fixed", "callable", "options", "zero"])
def test_a_book_is_its_single_builders_rows_and_prices(build, terms, single):
    events = build(terms, ids=[f"c{i}" for i in range(terms.num_rows)])
    singles = [single(row) for row in terms.to_pylist()]
    assert events.schema.names == ["time", "track", "op", "quantity", "unit", "contract"]
    assert events.schema.types[:5] == singles[0].schema.types
    keys = events.column("contract").to_pylist()
    assert keys == sorted(keys, key=lambda k: int(k[1:]))  # each contract's rows together, in the terms' order
    rows = events.drop_columns("contract").to_pylist()
    for i, batch in enumerate(singles):
        assert [row for row, key in zip(rows, keys) if key == f"c{i}"] == batch.to_pylist()
    priced = book.price(events, MARKET, model="fixed")
    assert priced.column("error").null_count == terms.num_rows
    assert priced.column("price").to_pylist() == [kestrum.fixed_price(batch, None, MARKET, {}) for batch in singles]


def test_a_book_with_calls_on_the_hull_white_grid_is_its_single_builders():
    data = kestrum.dataset("USD", MARKET["ASSETS"], PRICING, fd={"N_X": 20, "MAX_X": 0.2, "TIMESTEP": 0.05},
                           hw={"MEANREV": 0.05, "VOL": 0.01})
    terms = CALLABLE_TERMS.filter(pa.array([base == "USD" for base in CALLABLE_TERMS.column("base").to_pylist()]))
    priced = book.price(contracts.callable_bonds(terms), data, model="hullwhite")
    assert priced.column("price").to_pylist() == [
        kestrum.fd_hullwhite_price(single_callable(row), None, data, {}) for row in terms.to_pylist()]


def test_terms_as_keywords_arrays_or_a_table_make_the_same_book():
    pandas = pytest.importorskip("pandas")
    columns = BOND_TERMS.drop_columns(["after"]).to_pydict()
    expected = contracts.fixed_coupon_bonds(BOND_TERMS.drop_columns(["after"]), after=PRICING)
    utc = [datetime(d.year, d.month, d.day, d.hour, d.minute, tzinfo=timezone.utc) for d in columns["maturity"]]
    variants = [
        contracts.fixed_coupon_bonds(after=PRICING, **columns),
        contracts.fixed_coupon_bonds(columns, after=np.datetime64(PRICING, "ms")),
        contracts.fixed_coupon_bonds(pandas.DataFrame(columns), after=kestrum.market.to_millis(PRICING)),
        # Int milliseconds among datetimes (which pyarrow alone would read as microseconds).
        contracts.fixed_coupon_bonds({**columns, "maturity": [*columns["maturity"][:-1],
                                                              kestrum.market.to_millis(columns["maturity"][-1])]},
                                     after=PRICING),
        contracts.fixed_coupon_bonds({**columns, "maturity": pa.array(utc, pa.timestamp("us", tz="Europe/Paris")),
                                      "issue_date": np.array(columns["issue_date"], "datetime64[D]"),
                                      "frequency": np.array(columns["frequency"], np.int8)}, after=PRICING),
    ]
    for events in variants:
        assert events.equals(expected)
    assert contracts.fixed_coupon_bonds(base="USD", coupon=0.05, maturity=datetime(2030, 1, 2),
                                        issue_date=datetime(2025, 1, 2)).num_rows == 11  # all single values: one bond


def test_an_empty_book_has_the_columns_of_a_full_one():
    events = contracts.fixed_coupon_bonds(base="USD", coupon=[], maturity=[], issue_date=[])
    assert events.num_rows == 0
    assert events.schema.equals(contracts.fixed_coupon_bonds(BOND_TERMS).schema)
    assert book.price(events, MARKET, model="fixed").num_rows == 0


# --- arguments ------------------------------------------------------------------------------------

D = datetime


def bonds(**terms):
    base = dict(base="USD", coupon=[0.03, 0.04], maturity=[D(2030, 1, 2), D(2031, 1, 2)], issue_date=D(2025, 1, 2))
    return contracts.fixed_coupon_bonds(**{**base, **terms})


@pytest.mark.parametrize("build, error, message", [
    # One bond.
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, [D(2026, 1, 2)], 1, maturity=D(2026, 1, 2)), TypeError,
     "give coupon_dates (with frequency) or maturity and issue_date, not both"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2030, 1, 2)), TypeError, "issue_date is missing"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, [D(2026, 1, 2)]), TypeError, "frequency is missing"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2),
                                         day_count="30/365"), ValueError,
     "day_count must be one of '30/360', 'ACT/360', 'ACT/365F', 'ACT/ACT ISDA', got '30/365'"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2), frequency=5),
     ValueError, "frequency must be one of 1, 2, 3, 4, 6, 12 payments a year on a generated schedule, got 5"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2025, 1, 2), issue_date=D(2025, 1, 2)), ValueError,
     "maturity (1735776000000 ms) must be after issue_date (1735776000000 ms)"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2025, 3, 16), issue_date=D(2025, 3, 15)),
     ValueError, "roll to the same business day: no coupon period"),
    (lambda: contracts.fixed_coupon_bond("USD", 0.05, maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2),
                                         after=D(2030, 1, 2)), ValueError,
     "the bond pays nothing after 1893542400000 ms: its maturity is at 1893542400000 ms"),
    (lambda: contracts.callable_bond("USD", 0.05, call_dates=[D(2027, 3, 1)], maturity=D(2030, 1, 2),
                                     issue_date=D(2025, 1, 2)), ValueError, "is not a coupon date"),
    (lambda: contracts.callable_bond("USD", 0.05, maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2)), TypeError,
     "call_dates is missing"),
    (lambda: contracts.bermudan_swaption("payer", "USD", 0.03, [D(2026, 1, 2)], start=D(2026, 1, 2)), TypeError,
     "maturity is missing"),
    (lambda: contracts.bermudan_swaption("payer", "USD", 0.03, [D(2026, 6, 2)], start=D(2026, 1, 2),
                                         maturity=D(2031, 1, 2), frequency=1), ValueError,
     "falls inside a fixed period"),
    # A book.
    (lambda: bonds(coupon=[0.03, math.nan]), ValueError, "coupon[1] must be finite, got nan"),
    (lambda: bonds(coupon=["3%", "4%"]), TypeError, "coupon[0] must be a number, not str"),
    (lambda: bonds(notional=np.array([1.0, -1.0])), ValueError, "notional[1] must be positive, got -1.0"),
    (lambda: bonds(frequency=[2, 5]), ValueError, "frequency[1] must be one of 1, 2, 3, 4, 6, 12 payments a year, "
                                                  "got 5.0"),
    (lambda: bonds(day_count=["30/360", "ACT/364"]), ValueError, "day_count[1] must be one of"),
    (lambda: bonds(base=["USD", ""]), TypeError, "base[1] must be a non-empty str, got ''"),
    (lambda: bonds(maturity=[D(2030, 1, 2), D(2024, 1, 2)]), ValueError,
     "maturity[1] (1704153600000 ms) must be after issue_date[1] (1735776000000 ms)"),
    (lambda: bonds(maturity=[D(2030, 1, 2), None]), ValueError, "maturity[1] is missing"),
    (lambda: bonds(maturity=[D(2030, 1, 2), 2**62]), ValueError,
     "maturity[1] (4611686018427387904 ms) must fall in the years 1 to 9999"),
    (lambda: bonds(maturity=[D(2030, 1, 2), 2**63]), ValueError,
     "maturity[1] (9223372036854775808 ms) is beyond the 64-bit milliseconds of the event times"),
    (lambda: bonds(coupon=(c for c in [0.03, 0.04])), TypeError,
     "coupon must be one value or a sequence of one per contract, not generator"),
    (lambda: bonds(after=[D(2026, 1, 2), D(2032, 1, 2)]), ValueError, "bond 1 pays nothing after after[1]"),
    (lambda: bonds(coupon=[0.03, 0.04, 0.05]), ValueError, "the terms differ in length: coupon 3, maturity 2"),
    (lambda: bonds(ids=["a", "b", "c"]), ValueError, "the terms differ in length: coupon 2, maturity 2, ids 3"),
    (lambda: bonds(ids=["a", "a"]), ValueError, "ids must be distinct: 'a' is given 2 times"),
    (lambda: bonds(by="time"), ValueError, "by must not be an event column"),
    (lambda: contracts.fixed_coupon_bonds({"coupon": [0.03]}, coupon=[0.04]), TypeError,
     "coupon is given twice: as a keyword and as a column of terms"),
    (lambda: contracts.fixed_coupon_bonds({"cupon": [0.03]}), ValueError,
     "terms has columns fixed_coupon_bonds does not take: 'cupon'"),
    (lambda: contracts.fixed_coupon_bonds(base="USD", maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2)), TypeError,
     "coupon is missing: give it as a keyword or a column of terms"),
    (lambda: contracts.callable_bonds(base="USD", coupon=0.05, maturity=D(2030, 1, 2), issue_date=D(2025, 1, 2),
                                      first_call=D(2030, 1, 2)), ValueError,
     "first_call[0] (1893542400000 ms) must be before maturity[0] (1893542400000 ms)"),
    (lambda: contracts.european_options(kind=["put", "straddle"], asset="SPX", base="USD", strike=1.0,
                                        expiry=D(2026, 1, 2)), ValueError,
     "kind[1] must be one of 'put', 'call', got 'straddle'"),
    (lambda: contracts.european_options(kind="put", asset=["SPX", "USD"], base="USD", strike=1.0,
                                        expiry=D(2026, 1, 2)), ValueError,
     "the asset and the base of option 1 are both 'USD': the option would exchange the base for itself"),
])
def test_arguments_are_checked(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert message in str(raised.value)


@pytest.mark.parametrize("module", ["kestrum.contracts", "kestrum.contracts._bonds", "kestrum.contracts._options",
                                    "kestrum.contracts._swaptions", "kestrum.contracts._schedules"])
def test_examples_in_the_docstrings_run(module):
    assert doctest.testmod(importlib.import_module(module)).failed == 0

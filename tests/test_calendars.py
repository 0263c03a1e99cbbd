"""Business-day calendars: holidays, rolling, moving by business days and
periods, joint and amended calendars, and schedules (against QuantLib's
Schedule where QuantLib is installed)."""

from __future__ import annotations

import doctest
import random
from datetime import date, datetime, timedelta

import numpy as np
import pytest

from kestrum import calendars
from kestrum.calendars import calendar, joint, schedule

D = date


@pytest.mark.parametrize("name, day, open_", [
    ("NYSE", D(2025, 7, 4), False),           # Independence Day
    ("NYSE", D(2025, 4, 18), False),          # Good Friday
    ("USGS", D(2025, 10, 13), False),         # Columbus Day: bonds closed, stocks open
    ("NYSE", D(2025, 10, 13), True),
    ("USGS", D(2021, 4, 2), True),            # Good Friday of a payrolls release: an early close only
    ("SOFR", D(2021, 4, 2), False),           # ... but no SOFR is published
    ("TARGET", D(2025, 5, 1), False),
    ("TARGET", D(2025, 5, 5), True),
    ("LONDON", D(2025, 5, 5), False),         # early May bank holiday
    ("TOKYO", D(2025, 1, 2), False),
    ("FED", D(2025, 11, 11), False),          # Veterans Day
    ("WEEKENDS", D(2025, 12, 25), True),
    ("WEEKENDS", D(2025, 12, 27), False),     # a Saturday
    ("target", datetime(2025, 12, 26, 15), False),  # any case; a datetime is its date
])
def test_market_holidays(name, day, open_):
    assert calendar(name).is_business_day(day) is open_
    assert calendar(name).is_holiday(day) is not open_


@pytest.mark.parametrize("convention, day, rolled", [
    # TARGET, 2025: 31 May is a Saturday; 1 March a Saturday; 30 November a Sunday.
    ("following", D(2025, 5, 31), D(2025, 6, 2)),
    ("modified_following", D(2025, 5, 31), D(2025, 5, 30)),
    ("preceding", D(2025, 3, 1), D(2025, 2, 28)),
    ("modified_preceding", D(2025, 3, 1), D(2025, 3, 3)),
    ("unadjusted", D(2025, 5, 31), D(2025, 5, 31)),
    ("following", D(2025, 12, 25), D(2025, 12, 29)),   # over Christmas, St Stephen's and a weekend
    ("preceding", D(2025, 4, 21), D(2025, 4, 17)),      # back over Easter Monday and Good Friday
    ("modified_following", D(2025, 6, 2), D(2025, 6, 2)),
])
def test_conventions(convention, day, rolled):
    target = calendar("TARGET")
    assert target.adjust(day, convention) == rolled
    days = np.array([(day - D(1970, 1, 1)).days] * 2)
    assert list(target.adjust_days(days, convention)) == [(rolled - D(1970, 1, 1)).days] * 2


@pytest.mark.parametrize("start, n, unit, eom, moved", [
    (D(2025, 12, 23), 2, "D", False, D(2025, 12, 29)),
    (D(2025, 12, 29), -2, "D", False, D(2025, 12, 23)),
    (D(2025, 12, 25), 1, "D", False, D(2025, 12, 29)),   # from a holiday: the first business day after it
    (D(2025, 12, 25), 0, "D", False, D(2025, 12, 29)),   # none: adjusted
    (D(2025, 1, 31), 1, "M", False, D(2025, 2, 28)),     # cut to the shorter month
    (D(2025, 2, 28), 1, "M", False, D(2025, 3, 28)),
    (D(2025, 2, 28), 1, "M", True, D(2025, 3, 31)),      # the end-of-month rule
    (D(2025, 4, 30), 1, "M", True, D(2025, 5, 30)),      # ... to the last business day
    (D(2024, 2, 29), 1, "Y", False, D(2025, 2, 28)),
    (D(2025, 6, 6), 2, "W", False, D(2025, 6, 20)),
])
def test_advance(start, n, unit, eom, moved):
    assert calendar("TARGET").advance(start, n, unit, end_of_month=eom) == moved


def test_counting_and_far_dates():
    target = calendar("TARGET")
    assert target.business_days_between(D(2025, 12, 1), D(2026, 1, 1)) == 21
    assert target.business_days_between(D(2026, 1, 1), D(2025, 12, 1)) == -21
    # The table grows on demand, as far as the years whose holidays the calendar knows, and no further: a date
    # beyond them is refused, not taken for a weekday without holidays.
    assert calendar("WEEKENDS").adjust(D(9000, 12, 25)) == D(9000, 12, 25)
    assert target.years == (1999, 2100) and calendar("LONDON").years[0] == 2000
    for outside in (lambda: target.adjust(D(2500, 12, 25)), lambda: calendar("LONDON").is_business_day(D(1999, 1, 1)),
                    lambda: target.advance(D(2100, 12, 20), 30), lambda: target.adjust(D(1999, 1, 1), "preceding")):
        with pytest.raises(ValueError, match="the (TARGET|LONDON) calendar knows its holidays from"):
            outside()
    far = target.advance(D(2025, 1, 2), 15_000)
    assert target.is_business_day(far) and target.business_days_between(D(2025, 1, 3), far + timedelta(days=1)) == 15_000
    assert target.holidays(D(2025, 12, 20), D(2025, 12, 31)) == [D(2025, 12, 25), D(2025, 12, 26)]
    assert target.end_of_month(D(2025, 5, 3)) == D(2025, 5, 30) and target.is_end_of_month(D(2025, 5, 30))


def test_amended_and_joint_calendars():
    target = calendar("TARGET")
    strike = target.add_holidays([D(2025, 6, 4)], name="TARGET+strike")
    assert not strike.is_business_day(D(2025, 6, 4)) and target.is_business_day(D(2025, 6, 4))
    assert strike.advance(D(2025, 6, 3), 1) == D(2025, 6, 5) and strike.name == "TARGET+strike"
    opened = target.remove_holidays([D(2025, 5, 1), D(2025, 5, 3)])
    assert opened.is_business_day(D(2025, 5, 1)) and opened.is_business_day(D(2025, 5, 3))

    london = calendar("LONDON")
    both = joint(target, london)
    either = joint(target, london, rule="business_days")
    for day, in_both, in_either in [(D(2025, 5, 5), False, True),   # London's bank holiday
                                    (D(2025, 5, 1), False, True),   # TARGET's Labour Day
                                    (D(2025, 12, 25), False, False),
                                    (D(2025, 5, 6), True, True)]:
        assert both.is_business_day(day) is in_both and either.is_business_day(day) is in_either
    assert (both.name, either.name) == ("TARGET+LONDON", "TARGET|LONDON")


@pytest.mark.parametrize("call, error, message", [
    (lambda: calendar("NYC"), ValueError, "no calendar 'NYC'; the calendars are WEEKENDS, USGS, SOFR"),
    (lambda: calendar("TARGET").adjust(D(2025, 1, 1), "nearest"), ValueError, "convention must be one of"),
    (lambda: calendar("TARGET").adjust("2025-01-01"), TypeError, "date must be a date or datetime, not str"),
    (lambda: calendar("TARGET").advance(D(2025, 1, 1), 1, "Q"), ValueError, "unit must be 'D', 'W', 'M' or 'Y'"),
    (lambda: schedule(D(2025, 1, 1), D(2026, 1, 1), "0M", calendar("TARGET")), ValueError, "a tenor is a positive"),
    (lambda: schedule(D(2026, 1, 1), D(2025, 1, 1), "6M", calendar("TARGET")), ValueError,
     "termination 2025-01-01 must come after effective 2026-01-01"),
    (lambda: schedule(D(2025, 1, 1), D(2026, 1, 1), "6M", calendar("TARGET"), first_date=D(2027, 1, 1)),
     ValueError, "first_date 2027-01-01 must be after effective"),
    (lambda: joint(), ValueError, "joint needs at least one calendar"),
    (lambda: joint(calendar("TARGET"), "LONDON"), TypeError, "joint takes Calendar objects, not str"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


@pytest.mark.parametrize("kwargs, dates", [
    # Backward: the odd period is a short stub at the front.
    ({}, ["2025-01-15", "2025-03-17", "2025-09-15", "2026-03-16"]),
    ({"rule": "forward"}, ["2025-01-15", "2025-07-15", "2026-01-15", "2026-03-16"]),
    ({"first_date": D(2025, 9, 15)}, ["2025-01-15", "2025-09-15", "2026-03-16"]),        # a long front stub
    ({"rule": "forward", "next_to_last_date": D(2025, 7, 15)}, ["2025-01-15", "2025-07-15", "2026-03-16"]),
    ({"termination_convention": "unadjusted"}, ["2025-01-15", "2025-03-17", "2025-09-15", "2026-03-15"]),
])
def test_schedule_rules(kwargs, dates):
    got = schedule(D(2025, 1, 15), D(2026, 3, 15), "6M", calendar("TARGET"), **kwargs)
    assert [str(d) for d in got] == dates


def test_end_of_month_schedule():
    # Anchored on 28 February 2025, the last day of its month: every date keeps to the month's last business day.
    got = schedule(D(2023, 8, 31), D(2025, 2, 28), "6M", calendar("TARGET"), end_of_month=True)
    assert [str(d) for d in got] == ["2023-08-31", "2024-02-29", "2024-08-30", "2025-02-28"]
    plain = schedule(D(2023, 8, 31), D(2025, 2, 28), "6M", calendar("TARGET"))
    assert [str(d) for d in plain] == ["2023-08-31", "2024-02-28", "2024-08-28", "2025-02-28"]


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(calendars).failed == 0


# --- QuantLib's calendars and schedules -------------------------------------------------------------


def _quantlib_calendars(ql):
    return {"USGS": ql.UnitedStates(ql.UnitedStates.GovernmentBond), "SOFR": ql.UnitedStates(ql.UnitedStates.SOFR),
            "NYSE": ql.UnitedStates(ql.UnitedStates.NYSE), "FED": ql.UnitedStates(ql.UnitedStates.FederalReserve),
            "TARGET": ql.TARGET(), "LONDON": ql.UnitedKingdom(ql.UnitedKingdom.Exchange), "TOKYO": ql.Japan(),
            "WEEKENDS": ql.WeekendsOnly()}


def _differences(ours, theirs, ql):
    """The weekdays of 2000-2060 where the two calendars disagree: (closed here only, closed there only)."""
    open_here = ours.open_days(2000, 2060)
    first = D(2000, 1, 1)
    here, there = [], []
    for i, is_open in enumerate(open_here):
        day = first + timedelta(days=i)
        if day.weekday() >= 5:
            continue
        open_there = theirs.isBusinessDay(ql.Date(day.day, day.month, day.year))
        if is_open != open_there:
            (here if open_there else there).append(day)
    return here, there


@pytest.fixture(scope="module")
def aligned():
    """Each calendar with QuantLib's, QuantLib's amended where the two sources disagree, and the
    disagreements themselves."""
    ql = pytest.importorskip("QuantLib")
    pairs = {}
    for name, theirs in _quantlib_calendars(ql).items():
        here, there = _differences(calendar(name), theirs, ql)
        for day in here:
            theirs.addHoliday(ql.Date(day.day, day.month, day.year))
        for day in there:
            theirs.removeHoliday(ql.Date(day.day, day.month, day.year))
        pairs[name] = (theirs, here, there)
    return ql, pairs


def test_holidays_agree_with_quantlib_but_for_a_few_days(aligned):
    _, pairs = aligned
    # 2000-2060: the two sources differ on a handful of days at most (listed in the Calendars guide).
    assert {name: len(here) + len(there) <= 8 for name, (_, here, there) in pairs.items()} == dict.fromkeys(pairs,
                                                                                                         True)
    for name in ("NYSE", "TARGET", "LONDON", "FED", "WEEKENDS"):
        assert pairs[name][1:] == ([], [])


def test_random_schedules_equal_quantlibs(aligned):
    ql, pairs = aligned
    conventions = {"following": ql.Following, "modified_following": ql.ModifiedFollowing,
                   "preceding": ql.Preceding, "modified_preceding": ql.ModifiedPreceding,
                   "unadjusted": ql.Unadjusted}
    units = {"W": ql.Weeks, "M": ql.Months, "Y": ql.Years}
    rng = random.Random(20261214)
    checked = 0
    while checked < 1000:
        name = rng.choice(sorted(pairs))
        ours = calendar(name)
        start = D(2000, 1, 1) + timedelta(days=rng.randrange(0, 55 * 365))
        end = calendars._add_months(start, rng.randrange(1, 70)) + timedelta(days=rng.randrange(-20, 20))
        if end <= start:
            continue
        tenor = rng.choice(["2W", "1M", "3M", "4M", "6M", "1Y"])
        conv, final = rng.choice(sorted(conventions)), rng.choice(sorted(conventions))
        rule = rng.choice(["backward", "forward"])
        eom = rng.random() < 0.4
        if eom and rng.random() < 0.7:  # anchor on a month's last day, or its last business day
            anchor = end if rule == "backward" else start
            last = D(anchor.year, anchor.month, 1) + timedelta(days=31)
            last = last - timedelta(days=last.day)
            anchor = last if rng.random() < 0.5 else ours.end_of_month(anchor)
            start, end = (start, anchor) if rule == "backward" else (anchor, end)
            if end <= start:
                continue
        first = next_to_last = None
        pick = rng.random()
        if pick < 0.15:
            first = start + timedelta(days=rng.randrange(1, (end - start).days + 1))
        elif pick < 0.3:
            next_to_last = start + timedelta(days=rng.randrange(0, (end - start).days))
        got = schedule(start, end, tenor, ours, conv, termination_convention=final, rule=rule, end_of_month=eom,
                       first_date=first, next_to_last_date=next_to_last)

        def qd(d):
            return ql.Date(d.day, d.month, d.year) if d is not None else ql.Date()

        theirs = ql.Schedule(qd(start), qd(end), ql.Period(int(tenor[:-1]), units[tenor[-1]]), pairs[name][0],
                             conventions[conv], conventions[final],
                             ql.DateGeneration.Backward if rule == "backward" else ql.DateGeneration.Forward,
                             eom, qd(first), qd(next_to_last))
        expected = [D(d.year(), d.month(), d.dayOfMonth()) for d in theirs]
        assert got == expected, (name, start, end, tenor, conv, final, rule, eom, first, next_to_last)
        checked += 1

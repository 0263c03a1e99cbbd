"""Coupon schedules and day counts, worked out for many contracts at once.

A schedule runs backward from the maturity in whole periods of 12 /
frequency months (a day past the end of a shorter month is that month's
last day), so any odd period is a short one at the front, starting on the
issue date. Every date, the issue date and the maturity included, is then
rolled off a weekend to the following Monday, or, given a business-day
calendar (``kestrum.calendars``) and a convention, rolled on that
calendar; the periods accrue between the rolled dates.

Dates here are int64 days since 1970-01-01 in NumPy arrays, one entry per
contract or per period; the callers turn them into milliseconds.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from kestrum._time import to_millis
from kestrum.calendars import CONVENTIONS, Calendar

__all__ = ["DAY_COUNTS", "FREQUENCIES", "coupon_schedule"]

DAY_COUNTS = ("30/360", "ACT/360", "ACT/365F", "ACT/ACT ISDA")
FREQUENCIES = (1, 2, 3, 4, 6, 12)
DEFAULT_DAY_COUNT = "30/360"
DEFAULT_FREQUENCY = 2
MS_PER_DAY = 86_400_000
# The calendar's range, 0001-01-01 to 9999-12-31 (datetime's), in ms.
EARLIEST_MS, LATEST_MS = -62_135_596_800_000, 253_402_300_800_000 - 1

_MONTH_DAYS = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], np.int64)
# Days to add to a date by its weekday, Monday 0: Saturday and Sunday move
# to Monday.
_ROLL = np.array([0, 0, 0, 0, 0, 2, 1], np.int64)


# --- calendar arithmetic ------------------------------------------------------------
#
# Integer arithmetic (the civil-from-days algorithm in the proleptic
# Gregorian calendar) for the few dates of each contract. The many dates of
# the periods are looked up in a table instead, as a division per date costs
# far more than a lookup.


def civil(days: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Year, month (1-12) and day of month of days since 1970-01-01."""
    z = days + 719_468
    era = z // 146_097
    doe = z - era * 146_097
    yoe = (doe - doe // 1460 + doe // 36_524 - doe // 146_096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day: np.ndarray = doy - (153 * mp + 2) // 5 + 1
    month: np.ndarray = np.where(mp < 10, mp + 3, mp - 9)
    year: np.ndarray = yoe + era * 400 + (month <= 2)
    return year, month, day


def days_from_civil(year: np.ndarray, month: np.ndarray, day: np.ndarray) -> np.ndarray:
    """Days since 1970-01-01 of a year, month (1-12) and day of month."""
    year = year - (month <= 2)
    era = year // 400
    yoe = year - era * 400
    doy = (153 * np.where(month > 2, month - 3, month + 9) + 2) // 5 + day - 1
    days: np.ndarray = era * 146_097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719_468
    return days


def is_leap(year: np.ndarray) -> np.ndarray:
    leap: np.ndarray = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    return leap


def roll(days: np.ndarray) -> np.ndarray:
    """The following business day: a Saturday or Sunday moves to Monday."""
    # 1970-01-01 was a Thursday, weekday 3.
    rolled: np.ndarray = days + _ROLL.take((days + 3) % 7)
    return rolled


Roll = Callable[[np.ndarray], np.ndarray]


def roller(calendar: Calendar | None = None, convention: str = "following") -> Roll:
    """How a schedule's dates roll (days to days): off weekends to the
    Monday after by default, else on ``calendar`` by ``convention``."""
    if calendar is not None and not isinstance(calendar, Calendar):
        raise TypeError(f"calendar must be a kestrum.calendars.Calendar, not {type(calendar).__name__}")
    if convention not in CONVENTIONS:
        raise ValueError(f"convention must be one of {', '.join(CONVENTIONS)}; got {convention!r}")
    if calendar is None and convention == "following":
        return roll  # the weekday table: the builders' usual path stays as fast as it was
    chosen = calendar if calendar is not None else _weekends()

    def on_calendar(days: np.ndarray) -> np.ndarray:
        return chosen.adjust_days(days, convention)

    return on_calendar


def _weekends() -> Calendar:
    from kestrum.calendars import calendar

    return calendar("WEEKENDS")


def _year_parts(days: np.ndarray, year: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """What ACT/ACT ISDA counts of a date's year: the part from the date to
    the next 1 January and the part from 1 January to the date, each in
    days over the year's length."""
    ones = np.ones(len(year), np.int64)
    length = np.where(is_leap(year), 366.0, 365.0)
    return (days_from_civil(year + 1, ones, ones) - days) / length, (days - days_from_civil(year, ones, ones)) / length


class _Calendar:
    """The dates a schedule can land on, as a table: for each month index
    (year x 12 + month - 1) from ``low`` on, ``size`` of them, and each day
    of the month in ``days`` (the maturities' days), the date with the day
    cut to the month's length, before (``plain``) and after (``rolled``)
    rolling off a weekend, as day numbers, and the rolled date's month (as
    an offset from ``low``) and day of the month. The entry of a month and
    day is ``(month - low) x width + column[day]``, so that stepping back a
    month is stepping back ``width`` entries."""

    def __init__(self, low: int, size: int, days: np.ndarray, dtype: type[np.signedinteger[Any]],
                 roll_days: Roll = roll, from_day: int = 0):
        width = len(days)
        index = np.arange(low, low + size + 1, dtype=np.int64)  # one more: a roll may carry into it
        self._year, month = index // 12, index % 12 + 1
        first_day = days_from_civil(self._year, month, np.ones(len(index), np.int64))
        length = _MONTH_DAYS[month - 1] + ((month == 2) & is_leap(self._year))

        at = np.repeat(np.arange(size), width)
        day = np.minimum(np.tile(days, size), length[at])
        self.plain: np.ndarray = first_day[at] + (day - 1)
        self._rolled_year: np.ndarray | None = None
        if roll_days is roll:
            shift = _ROLL.take((self.plain + 3) % 7)
            self.rolled: np.ndarray = (self.plain + shift).astype(dtype)
            day += shift
            over = day > length[at]
            self.rolled_at: np.ndarray = (at + over).astype(dtype)
            self.rolled_day: np.ndarray = (day - length[at] * over).astype(dtype)
        else:
            # A calendar may roll back into the month before, or over a
            # month's worth of holidays: the rolled date's own month and day.
            # Dates before ``from_day`` end no period and stay as they are:
            # they may lie before the years a calendar knows.
            rolled = self.plain.copy()
            needed = self.plain >= from_day
            rolled[needed] = roll_days(self.plain[needed])
            year, rolled_month, rolled_day = civil(rolled)
            self.rolled = rolled.astype(dtype)
            self.rolled_at = (year * 12 + (rolled_month - 1) - low).astype(dtype)
            self.rolled_day = rolled_day.astype(dtype)
            self._rolled_year = year

        self.low, self.width = low, width
        self.column = np.zeros(32, np.int64)
        self.column[days] = np.arange(width)
        self._years: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None

    def entry(self, month: np.ndarray, day: np.ndarray) -> np.ndarray:
        at: np.ndarray = (month - self.low) * self.width + self.column[day]
        return at

    def years(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """For ACT/ACT, by entry: the rolled date's year and its parts of
        the year (``_year_parts``)."""
        if self._years is None:
            year = self._year.take(self.rolled_at) if self._rolled_year is None else self._rolled_year
            self._years = (year.astype(self.rolled.dtype), *_year_parts(self.rolled, year))
        return self._years


# --- day counts -------------------------------------------------------------------------
#
# Each is written as QuantLib writes it, operation for operation, so that the
# fractions agree to the last bit: Thirty360(BondBasis), Actual360,
# Actual365Fixed and ActualActual(ISDA). Each reads what it needs of the
# periods' ends from the calendar; a period starts where the one before it
# ended, or at its contract's opening date.


class _Span:
    """Periods in a slice: their calendar entries and rolled ends (days),
    the place of each contract's first period and that period's start."""

    __slots__ = ("at", "calendar", "end", "first", "opening")

    def __init__(self, calendar: _Calendar, at: np.ndarray, end: np.ndarray, first: np.ndarray, opening: np.ndarray):
        self.calendar, self.at, self.end, self.first, self.opening = calendar, at, end, first, opening

    def start(self, values: np.ndarray, opening: np.ndarray) -> np.ndarray:
        """``values`` (of the periods' ends) of the periods' starts."""
        return _shifted(values, self.first, opening)


def _thirty_360(span: _Span) -> np.ndarray:
    c = span.calendar
    end_month, d2 = c.rolled_at.take(span.at), c.rolled_day.take(span.at)
    oy, om, od = civil(span.opening)
    start_month = span.start(end_month, oy * 12 + (om - 1) - c.low)
    d1 = np.minimum(span.start(d2, od), 30)
    d2 = np.where((d2 == 31) & (d1 == 30), 30, d2)
    # 360 x years + 30 x months is 30 x the difference of the month indices.
    fraction: np.ndarray = (30 * (end_month - start_month) + (d2 - d1)) / 360.0
    return fraction


def _actual_360(span: _Span) -> np.ndarray:
    fraction: np.ndarray = (span.end - span.start(span.end, span.opening)) / 360.0
    return fraction


def _actual_365_fixed(span: _Span) -> np.ndarray:
    fraction: np.ndarray = (span.end - span.start(span.end, span.opening)) / 365.0
    return fraction


def _actual_actual_isda(span: _Span) -> np.ndarray:
    # The days in each calendar year over that year's length; the whole
    # years between count one each.
    year, to_next, since = span.calendar.years()
    end_year = year.take(span.at)
    opening_year = civil(span.opening)[0]
    whole_years = end_year - span.start(end_year, opening_year) - 1
    opening_to_next, _ = _year_parts(span.opening, opening_year)
    fraction: np.ndarray = (whole_years + span.start(to_next.take(span.at), opening_to_next)) + since.take(span.at)
    return fraction


_FRACTIONS: tuple[Callable[[_Span], np.ndarray], ...] = (
    _thirty_360, _actual_360, _actual_365_fixed, _actual_actual_isda)


def _unadjusted(days: np.ndarray) -> np.ndarray:
    return days


def year_fractions(start: np.ndarray, end: np.ndarray, day_count: int | np.ndarray) -> np.ndarray:
    """The year fraction from each start to its end (int64 days, the end
    after the start) under ``day_count`` (an index into DAY_COUNTS, one for
    all or one per pair), counted as a schedule's periods are: each pair is
    one period, its dates as they are."""
    out = np.empty(len(start))
    if not len(start):
        return out
    codes = np.broadcast_to(np.asarray(day_count, np.int64), (len(start),))
    ey, em, e_day = civil(end)
    end_month = ey * 12 + (em - 1)
    low = int(end_month.min()) - 12
    calendar = _Calendar(low, int(end_month.max()) + 1 - low, np.unique(e_day), np.int64, _unadjusted)
    at = calendar.entry(end_month, e_day)
    for code in np.unique(codes):
        these = np.flatnonzero(codes == code)
        span = _Span(calendar, at[these], end[these], np.arange(len(these)), start[these])
        out[these] = _FRACTIONS[int(code)](span)
    return out


# --- schedules ------------------------------------------------------------------------------


class Periods:
    """Coupon periods of many contracts, contract after contract, each
    contract's in time order: ``count[c]`` periods for contract c, the
    first at ``first[c]`` in the flat arrays ``end`` (the rolled end, as
    days) and ``fraction`` (the accrual); ``opening`` holds the start of
    each contract's first period (rolled, as days). With ``closing``, each
    contract's periods are followed by one more entry, at the maturity
    again and accruing nothing: the place of what is paid with the last
    coupon."""

    __slots__ = ("closing", "count", "end", "first", "fraction", "opening")

    def __init__(self, count: np.ndarray, first: np.ndarray, end: np.ndarray, fraction: np.ndarray,
                 opening: np.ndarray, closing: bool):
        self.count, self.first, self.end, self.fraction = count, first, end, fraction
        self.opening, self.closing = opening, closing

    def start(self) -> np.ndarray:
        """Each period's rolled start, as days."""
        has = self.count > 0
        return _shifted(self.end, self.first[has], self.opening[has])


def uniform(values: np.ndarray) -> Any:
    """The one value of an array that holds a single value, else the array:
    a scalar saves repeating it for every period."""
    return values[0] if len(values) and not np.any(values != values[0]) else values


def repeat(values: np.ndarray, count: np.ndarray) -> Any:
    """Each contract's value for each of its periods: one scalar if all agree."""
    one = uniform(values)
    return one if np.ndim(one) == 0 else np.repeat(values, count)


def _shifted(end: np.ndarray, first: np.ndarray, opening: np.ndarray) -> np.ndarray:
    """The value of the period before; the opening value for each
    contract's first period."""
    out = np.empty_like(end)
    out[1:] = end[:-1]
    out[first] = opening
    return out


def periods(issue: np.ndarray, maturity: np.ndarray, frequency: np.ndarray, day_count: np.ndarray,
            after: np.ndarray | None = None, *, closing: bool = False, roll_days: Roll = roll) -> Periods:
    """The coupon periods from ``issue`` to ``maturity`` (int64 days,
    maturity after issue), ``frequency`` periods a year (one of
    FREQUENCIES), accrued under ``day_count`` (indices into DAY_COUNTS);
    with ``after`` (days), only the periods that end after it; with
    ``closing``, one more entry per contract (see ``Periods``); dates roll
    by ``roll_days`` (see ``roller``). A contract whose two dates roll to
    the same day gets no period: the caller refuses it.

    The regular dates are maturity - k x step months for k = 0, 1, ...
    while not before the issue date; the issue date starts the first
    period, unless it rolls to the same day as the earliest regular date,
    which then does (QuantLib's Backward rule with the Following convention
    on a weekends-only calendar).
    """
    codes = uniform(day_count)
    if np.ndim(codes) == 0:
        return _periods(issue, maturity, frequency, int(codes), after, closing, roll_days)
    # The periods of one day count together, so that each day count works
    # on a slice of them, then back in the contracts' order.
    order = np.argsort(day_count, kind="stable")
    grouped = _periods(issue[order], maturity[order], frequency[order], day_count[order],
                       None if after is None else after[order], closing, roll_days)
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    count = grouped.count[back]
    entries = count + closing
    first = np.cumsum(entries) - entries
    at = np.repeat(grouped.first[back] - first, entries) + np.arange(int(entries.sum()))
    return Periods(count, first, grouped.end.take(at), grouped.fraction.take(at), grouped.opening[back], closing)


def _periods(issue: np.ndarray, maturity: np.ndarray, frequency: np.ndarray, day_count: int | np.ndarray,
             after: np.ndarray | None, closing: bool, roll_days: Roll) -> Periods:
    """periods(), for day counts that are one for all or in ascending order."""
    if not len(issue):
        empty = np.zeros(0, np.int64)
        return Periods(empty, empty, empty, np.zeros(0), empty, closing)
    step = 12 // frequency
    iy, im, _ = civil(issue)
    my, mm, m_day = civil(maturity)
    issue_month, maturity_month = iy * 12 + (im - 1), my * 12 + (mm - 1)
    # A year of months before the earliest issue, for the date a step before it.
    low = int(issue_month.min()) - 12
    size = int(maturity_month.max()) + 1 - low
    days = np.unique(m_day)
    stride = step * len(days)  # entries per period
    # 32-bit integers halve the memory the periods pass through, where they suffice.
    small = size * len(days) * 2 < 2**31 and int(np.abs(maturity).max()) < 2**30
    calendar = _Calendar(low, size, days, np.int32 if small else np.int64, roll_days, int(issue.min()))
    top = calendar.entry(maturity_month, m_day)  # the maturity; k steps back is k x stride entries before

    # The furthest whole number of steps back that stays in or after the
    # issue month; one fewer if that date falls before the issue day.
    k = (maturity_month - issue_month) // step
    k -= calendar.plain[top - k * stride] < issue
    opening = roll_days(issue)
    count = k + (calendar.rolled[top - k * stride] != opening)
    if after is not None:
        # The periods that end after `after`: the last step back that does
        # is the one into its month, or one or two fewer.
        ay, am, _ = civil(after)
        back = np.minimum((maturity_month - (ay * 12 + (am - 1))) // step + 1, count)
        for _ in range(2):
            back -= calendar.rolled[top - np.maximum(back, 0) * stride] <= after
        kept = np.clip(back + 1, 0, count)
        opening = np.where(kept == count, opening, calendar.rolled[top - kept * stride])
        count = kept

    entries = count + closing
    first = np.cumsum(entries) - entries
    total = int(entries[-1] + first[-1])
    # Each period's calendar entry, in the index type lookups take without a conversion.
    one_stride = uniform(stride)
    at = np.repeat(top - (count - 1 + first) * stride, entries).astype(np.intp, copy=False)
    at += np.arange(total, dtype=np.intp) * (one_stride if np.ndim(one_stride) == 0 else np.repeat(stride, entries))
    if closing:  # one step past the maturity: back to it
        at[first + count] -= stride
    end = calendar.rolled.take(at)
    live = entries > 0  # a contract the caller will refuse may have no period
    if isinstance(day_count, int):
        fraction = _FRACTIONS[day_count](_Span(calendar, at, end, first[live], opening[live]))
    else:
        fraction = np.empty(total)
        # Day counts ascend with the contracts: each one's periods are a slice.
        bounds = np.searchsorted(day_count, np.arange(len(_FRACTIONS) + 1))
        edges = np.append(first, total)[bounds]
        for code, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
            if b > a:
                these = np.flatnonzero(live[bounds[code]:bounds[code + 1]]) + bounds[code]
                span = _Span(calendar, at[a:b], end[a:b], first[these] - a, opening[these])
                fraction[a:b] = _FRACTIONS[code](span)
    if closing:
        fraction[first + count] = 0.0
    return Periods(count, first, end.astype(np.int64), fraction, opening, closing)


# --- one schedule, for users -------------------------------------------------------------------


def day_count_code(value: Any, what: str = "day_count") -> int:
    if isinstance(value, str):
        for code, name in enumerate(DAY_COUNTS):
            if value.upper() == name:
                return code
    raise ValueError(f"{what} must be one of {', '.join(map(repr, DAY_COUNTS))}, got {value!r}")


def frequency_of(value: Any, what: str = "frequency") -> int:
    # 2.0 is taken as 2, so that the frequencies of existing calls keep working.
    if not isinstance(value, bool) and isinstance(value, (int, float, np.integer, np.floating)):
        if value in FREQUENCIES:
            return int(value)
    raise ValueError(
        f"{what} must be one of {', '.join(map(str, FREQUENCIES))} payments a year on a generated schedule, "
        f"got {value!r}"
    )


def single_periods(issue_date: Any, maturity: Any, frequency: Any, day_count: Any,
                   after: int | None = None, *, start: str = "issue_date", roll_days: Roll = roll
                   ) -> tuple[Periods, int]:
    """One contract's periods, checked, and the maturity's time of day in
    ms: with ``after`` (ms), only those paid after it. ``start`` names the
    first date in messages; dates roll by ``roll_days``."""
    issue, end = to_millis(issue_date, start), to_millis(maturity, "maturity")
    for when, what in ((issue, start), (end, "maturity")):
        if not EARLIEST_MS <= when <= LATEST_MS:
            raise ValueError(f"{what} ({when} ms) must fall in the years 1 to 9999")
    if end <= issue:
        raise ValueError(f"maturity ({end} ms) must be after {start} ({issue} ms)")
    frequency, day_count = frequency_of(frequency), day_count_code(day_count)
    issue_day, end_day = np.array([issue // MS_PER_DAY]), np.array([end // MS_PER_DAY])
    time_of_day = end % MS_PER_DAY
    paid = int(roll_days(end_day)[0]) * MS_PER_DAY + time_of_day
    if paid - time_of_day == int(roll_days(issue_day)[0]) * MS_PER_DAY:
        raise ValueError(
            f"maturity ({end} ms) and {start} ({issue} ms) roll to the same business day: no coupon period"
        )
    if after is not None and paid <= after:
        raise ValueError(f"the bond pays nothing after {after} ms: its maturity is at {paid} ms")
    found = periods(issue_day, end_day, np.array([frequency]), np.array([day_count]),
                    None if after is None else np.array([(after - time_of_day) // MS_PER_DAY]), roll_days=roll_days)
    return found, time_of_day


def coupon_schedule(
    issue_date: Any, maturity: Any, frequency: int = DEFAULT_FREQUENCY, day_count: str = DEFAULT_DAY_COUNT, *,
    calendar: Calendar | None = None, convention: str = "following",
) -> list[tuple[int, int, float]]:
    """The coupon periods of a bond issued on ``issue_date`` and maturing at
    ``maturity``, as (start, end, year fraction): start and end in ms,
    rolled off weekends, at the maturity's time of day; the fraction under
    ``day_count``. The coupon of a period is paid at its end.

    ``frequency`` is the number of periods a year, one of 1, 2, 3, 4, 6 or
    12; ``day_count`` one of ``"30/360"`` (bond basis: a 31st counts as the
    30th, and so does the last day when the period starts on the 30th or
    31st), ``"ACT/360"``, ``"ACT/365F"`` or ``"ACT/ACT ISDA"`` (the days in
    each calendar year over its length), in any case of letters.

    The schedule is generated backward from the maturity in steps of 12 /
    frequency months, so an odd period is a short first one; then every
    date falling on a weekend moves to the following Monday, as QuantLib's
    ``Schedule`` does with the ``Backward`` rule and the ``Following``
    convention on ``WeekendsOnly()``. Given a business-day ``calendar``
    (``kestrum.calendars.calendar("TARGET")``, say), every date rolls on it
    instead, by ``convention`` (``"following"``, ``"modified_following"``,
    ``"preceding"``, ``"modified_preceding"`` or ``"unadjusted"``), as
    ``Schedule`` does with that calendar and convention for both the dates
    and the termination date.

    >>> from datetime import datetime, timezone
    >>> def day(ms):
    ...     return datetime.fromtimestamp(ms / 1000, timezone.utc).date()
    >>> for start, end, fraction in coupon_schedule(datetime(2025, 1, 2), datetime(2026, 3, 15), 2, "ACT/360"):
    ...     print(day(start), day(end), round(fraction, 6))
    2025-01-02 2025-03-17 0.205556
    2025-03-17 2025-09-15 0.505556
    2025-09-15 2026-03-16 0.505556
    """
    found, time_of_day = single_periods(issue_date, maturity, frequency, day_count,
                                        roll_days=roller(calendar, convention))
    return [
        (int(s) * MS_PER_DAY + time_of_day, int(e) * MS_PER_DAY + time_of_day, float(f))
        for s, e, f in zip(found.start(), found.end, found.fraction)
    ]

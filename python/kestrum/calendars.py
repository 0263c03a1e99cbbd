"""Business-day calendars, date rolling and coupon schedules.

A ``Calendar`` knows which days a market is open: weekends are closed, and
the holidays of the main markets come from the ``holidays`` package's
financial calendars (a maintained source of holiday rules, not ours), to
which a user can add or remove days. ``calendar(name)`` gives one by name
(``CALENDARS`` lists them), ``joint`` combines several.

A calendar rolls dates by a business-day convention (``CONVENTIONS``),
moves them by business days or by periods (with the end-of-month rule), and
counts the business days between two dates; ``schedule`` lays out the dates
of a coupon schedule, backward from the termination date or forward from
the effective date, with short or long stubs where the dates do not divide.

Dates are ``datetime.date`` (a ``datetime`` is read as its date); the
vectorised ``Calendar.adjust_days`` takes NumPy arrays of days since
1970-01-01, as the contract builders keep them.

>>> from datetime import date
>>> from kestrum import calendars
>>> nyse = calendars.calendar("NYSE")
>>> nyse.is_business_day(date(2025, 7, 4))
False
>>> nyse.adjust(date(2025, 7, 4)), nyse.advance(date(2025, 7, 3), 2)
(datetime.date(2025, 7, 7), datetime.date(2025, 7, 8))
"""

from __future__ import annotations

import re
import threading
from collections.abc import Callable, Iterable
from datetime import date, datetime, timedelta
from typing import Literal

import numpy as np

__all__ = [
    "CALENDARS",
    "CONVENTIONS",
    "Calendar",
    "calendar",
    "joint",
    "schedule",
    "Tenor",
]

Convention = Literal["following", "modified_following", "preceding", "modified_preceding", "unadjusted"]
CONVENTIONS: tuple[Convention, ...] = (
    "following", "modified_following", "preceding", "modified_preceding", "unadjusted")

_EPOCH = date(1970, 1, 1)
_EPOCH_ORDINAL = _EPOCH.toordinal()
# Tables are built for whole blocks of years, so that a calendar asked about
# a date next to its table's end does not rebuild it year by year.
_BLOCK_YEARS = 50
_FIRST_YEAR, _LAST_YEAR = 1, 9999  # datetime.date's range


def _holidays_source(code: str, good_friday: bool = False) -> Callable[[range], Iterable[date]]:
    def source(years: range) -> Iterable[date]:
        import holidays  # imported on first use: only calendars need it

        closed = list(holidays.financial_holidays(code, years=years).keys())
        if good_friday:
            from dateutil.easter import easter  # holidays' own dependency

            closed += [easter(year) - timedelta(days=2) for year in years]
        return closed

    return source


# name -> (the holidays package's market code, what the calendar is)
_MARKETS: dict[str, tuple[str | None, str]] = {
    "WEEKENDS": (None, "Saturdays and Sundays only"),
    "USGS": ("XSIF", "US government bonds: SIFMA's recommended full closes"),
    # SIFMA recommends only an early close on some Good Fridays (a payrolls
    # release), but the New York Fed publishes no SOFR on any Good Friday.
    "SOFR": ("XSIF", "the days SOFR is published: US government bonds, and no Good Friday"),
    "NYSE": ("XNYS", "New York Stock Exchange"),
    "FED": ("XFED", "Federal Reserve System (Fedwire)"),
    "TARGET": ("XECB", "the euro's TARGET2 settlement system"),
    "LONDON": ("XLON", "London Stock Exchange (England's bank holidays)"),
    "TOKYO": ("XJPX", "Japan Exchange Group (Tokyo)"),
}
CALENDARS: tuple[str, ...] = tuple(_MARKETS)


def _as_date(when: date, what: str) -> date:
    if isinstance(when, datetime):
        return when.date()
    if isinstance(when, date):
        return when
    raise TypeError(f"{what} must be a date or datetime, not {type(when).__name__}")


def _day(d: date) -> int:
    return d.toordinal() - _EPOCH_ORDINAL


def _date(day: int) -> date:
    return date.fromordinal(int(day) + _EPOCH_ORDINAL)


def _jan1(year: int) -> int:
    return date(year, 1, 1).toordinal() - _EPOCH_ORDINAL


def _year_end(year: int) -> int:
    return date(year, 12, 31).toordinal() - _EPOCH_ORDINAL


_LAST_DAY = _year_end(_LAST_YEAR)


class _Table:
    """Which days of the years ``first`` to ``last`` are business days, and
    what rolling and counting need of that, as arrays by day from ``start``:
    ``open`` the business days, ``next``/``prev`` the nearest business day
    on or after / on or before (-1 where the table has none), ``count`` the
    business days before each day."""

    def __init__(self, first: int, last: int, is_open: np.ndarray):
        self.first, self.last = first, last
        self.start = _jan1(first)
        self.open = is_open
        n = len(is_open)
        index = np.arange(n, dtype=np.int64)
        marks = np.where(is_open, index, n)
        self.next = np.minimum.accumulate(marks[::-1])[::-1]
        self.next[self.next == n] = -1
        marks = np.where(is_open, index, -1)
        self.prev = np.maximum.accumulate(marks)
        self.count = np.concatenate(([0], np.cumsum(is_open, dtype=np.int64)))


class Calendar:
    """A business-day calendar: the days a market is open.

    Made by ``calendar(name)``, ``joint(...)`` or ``add_holidays`` /
    ``remove_holidays`` on another calendar; immutable, and safe to share
    between threads.
    """

    def __init__(self, name: str, open_days: Callable[[int, int], np.ndarray],
                 years: tuple[int, int] = (_FIRST_YEAR, _LAST_YEAR)):
        # open_days(first_year, last_year) -> bool per day from 1 January of first_year
        self.name = name
        #: The first and last year whose holidays the calendar knows: a date
        #: outside them is refused rather than taken as a plain weekday.
        self.years = years
        self._open_days = open_days
        self._table: _Table | None = None
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"Calendar({self.name!r})"

    # --- the table ------------------------------------------------------------------------

    def _covering(self, low: int, high: int) -> _Table:
        """The table, grown to cover the days ``low`` to ``high`` and a
        month beyond each (rolling may step over a month of holidays), in
        whole blocks of years."""
        known_first, known_last = self.years
        if low < _jan1(known_first) or high > _year_end(known_last):
            outside = _date(low) if low < _jan1(known_first) else _date(high)
            raise ValueError(f"the {self.name} calendar knows its holidays from {known_first} to {known_last} "
                             f"only; {outside} is outside them")
        lo_year = _date(max(low - 31, _jan1(known_first))).year
        hi_year = _date(min(high + 31, _year_end(known_last))).year
        first = max(known_first, lo_year - lo_year % _BLOCK_YEARS)
        last = min(known_last, hi_year - hi_year % _BLOCK_YEARS + _BLOCK_YEARS - 1)
        table = self._table
        if table is not None and table.first <= first and last <= table.last:
            return table
        with self._lock:
            table = self._table
            if table is not None:
                if table.first <= first and last <= table.last:
                    return table
                first, last = min(first, table.first), max(last, table.last)
            table = _Table(first, last, self._open_days(first, last))
            self._table = table
            return table

    def open_days(self, first_year: int, last_year: int) -> np.ndarray:
        """Whether each day from 1 January of ``first_year`` to 31 December
        of ``last_year`` is a business day, as a bool array."""
        table = self._covering(_jan1(first_year), _year_end(last_year))
        begin = _jan1(first_year) - table.start
        return table.open[begin:_year_end(last_year) - table.start + 1].copy()

    # --- single dates ---------------------------------------------------------------------

    def is_business_day(self, when: date) -> bool:
        """Whether the market is open on the date."""
        day = _day(_as_date(when, "date"))
        table = self._covering(day, day)
        return bool(table.open[day - table.start])

    def is_holiday(self, when: date) -> bool:
        """Whether the market is closed on the date (a weekend or a holiday)."""
        return not self.is_business_day(when)

    def holidays(self, start: date, end: date, *, weekends: bool = False) -> list[date]:
        """The closed days from ``start`` to ``end`` inclusive; weekends only
        with ``weekends=True``."""
        lo, hi = _day(_as_date(start, "start")), _day(_as_date(end, "end"))
        if hi < lo:
            return []
        table = self._covering(lo, hi)
        days = np.arange(lo, hi + 1)
        closed = ~table.open[days - table.start]
        if not weekends:
            closed &= _is_weekday(days)
        return [_date(d) for d in days[closed]]

    def adjust(self, when: date, convention: Convention = "following") -> date:
        """The date rolled to a business day by the convention: following
        (the next), preceding (the one before), modified following (the
        next, unless it is in the next month: then the one before), modified
        preceding (mirrored), unadjusted (the date itself)."""
        d = _as_date(when, "date")
        return _date(int(self.adjust_days(np.array([_day(d)], np.int64), convention)[0]))

    def adjust_days(self, days: np.ndarray, convention: Convention = "following") -> np.ndarray:
        """``adjust`` for an array of days since 1970-01-01 (int64)."""
        _check_convention(convention)
        days = np.asarray(days, np.int64)
        if convention == "unadjusted" or days.size == 0:
            return days.copy()
        table = self._covering(int(days.min()), int(days.max()))
        at = days - table.start
        following, preceding = table.next[at], table.prev[at]  # -1: none in the years the calendar knows
        if convention == "following":
            chosen = following
        elif convention == "preceding":
            chosen = preceding
        else:
            month = _month_index(days)
            if convention == "modified_following":
                back = (following < 0) | (_month_index(following + table.start) != month)
                chosen = np.where(back, preceding, following)
            else:
                on = (preceding < 0) | (_month_index(preceding + table.start) != month)
                chosen = np.where(on, following, preceding)
        if (chosen < 0).any():
            raise ValueError(f"the {self.name} calendar knows its holidays from {self.years[0]} to {self.years[1]} "
                             f"only; rolling {_date(int(days[chosen < 0][0]))} leaves them")
        rolled: np.ndarray = chosen + table.start
        return rolled

    def end_of_month(self, when: date) -> date:
        """The last business day of the date's month."""
        d = _as_date(when, "date")
        last = _last_day(d.year, d.month)
        return self.adjust(date(d.year, d.month, last), "preceding")

    def is_end_of_month(self, when: date) -> bool:
        """Whether no business day follows the date in its month."""
        d = _as_date(when, "date")
        return self.adjust(d + timedelta(days=1)).month != d.month

    def advance(self, when: date, n: int, unit: str = "D", convention: Convention = "following",
                end_of_month: bool = False) -> date:
        """The date moved by ``n`` units: ``"D"`` moves by business days
        (``n`` of them after the date, or before it when negative; ``n`` 0
        adjusts), ``"W"``, ``"M"`` and ``"Y"`` by calendar periods and then
        adjust. By months or years, a day past the end of a shorter month
        is that month's last day, and with ``end_of_month`` a date on its
        month's last business day goes to the last business day of the
        target month."""
        d = _as_date(when, "date")
        n = int(n)
        if unit == "D":
            if n == 0:
                return self.adjust(d, convention)
            day = _day(d)
            known = _jan1(self.years[0]), _year_end(self.years[1])
            span = 60 + 2 * abs(n)  # a business day is found within two calendar days, holidays allowing
            while True:
                low = day if n > 0 else max(day - span, known[0])
                high = day if n < 0 else min(day + span, known[1])
                table = self._covering(low, high)
                at = day - table.start
                # count[j] numbers the business day j among all the table's.
                target = int(table.count[at + 1]) + n - 1 if n > 0 else int(table.count[at]) + n
                if 0 <= target < int(table.count[-1]):
                    return _date(table.start + int(np.searchsorted(table.count, target, side="right")) - 1)
                if (high == known[1]) if n > 0 else (low == known[0]):
                    raise ValueError(f"the {self.name} calendar knows its holidays from {self.years[0]} to "
                                     f"{self.years[1]} only; {d} moved by {n} business days leaves them")
                span *= 4
        if unit == "W":
            return self.adjust(d + timedelta(weeks=n), convention)
        if unit in ("M", "Y"):
            moved = _add_months(d, n * (12 if unit == "Y" else 1))
            if end_of_month and self.is_end_of_month(d):
                return self.end_of_month(moved)
            return self.adjust(moved, convention)
        raise ValueError(f"unit must be 'D', 'W', 'M' or 'Y', not {unit!r}")

    def business_days_between(self, start: date, end: date) -> int:
        """The business days from ``start`` (counted) to ``end`` (not
        counted); negative when ``end`` is before ``start``."""
        a, b = _day(_as_date(start, "start")), _day(_as_date(end, "end"))
        table = self._covering(min(a, b), max(a, b))
        return int(table.count[b - table.start] - table.count[a - table.start])

    # --- new calendars from this one ------------------------------------------------------

    def add_holidays(self, days: Iterable[date], name: str | None = None) -> Calendar:
        """This calendar with the given days closed too."""
        return _amended(self, days, closed=True, name=name)

    def remove_holidays(self, days: Iterable[date], name: str | None = None) -> Calendar:
        """This calendar with the given days open (even on a weekend)."""
        return _amended(self, days, closed=False, name=name)


def _check_convention(convention: str) -> None:
    if convention not in CONVENTIONS:
        raise ValueError(f"convention must be one of {', '.join(CONVENTIONS)}; got {convention!r}")


def _month_index(days: np.ndarray) -> np.ndarray:
    months: np.ndarray = days.astype("datetime64[D]").astype("datetime64[M]").astype(np.int64)
    return months


def _last_day(year: int, month: int) -> int:
    following = date(year + month // 12, month % 12 + 1, 1)
    return (following - timedelta(days=1)).day


def _add_months(d: date, months: int) -> date:
    index = d.year * 12 + d.month - 1 + months
    year, month = divmod(index, 12)
    month += 1
    if not _FIRST_YEAR <= year <= _LAST_YEAR:
        raise ValueError(f"{d} moved by {months} months leaves the calendar's range")
    return date(year, month, min(d.day, _last_day(year, month)))


def _is_weekday(days: np.ndarray) -> np.ndarray:
    weekday: np.ndarray = (days + 3) % 7 < 5  # 1970-01-01 was a Thursday, weekday 3
    return weekday


def _weekdays(first: int, last: int) -> np.ndarray:
    return _is_weekday(np.arange(_jan1(first), _year_end(last) + 1))


def _market(name: str) -> Calendar:
    code = _MARKETS[name][0]
    if code is None:
        return Calendar(name, _weekdays)
    import holidays

    # The package's rules hold for these years; outside them it knows no holiday at all.
    rules = type(holidays.financial_holidays(code))
    years = (int(rules.start_year), int(rules.end_year))
    source = _holidays_source(code, good_friday=name == "SOFR")

    def open_days(first: int, last: int) -> np.ndarray:
        is_open = _weekdays(first, last)
        start = _jan1(first)
        closed = np.array([_day(d) - start for d in source(range(first, last + 1))], np.int64)
        closed = closed[(closed >= 0) & (closed < len(is_open))]
        is_open[closed] = False
        return is_open

    return Calendar(name, open_days, years)


_BY_NAME: dict[str, Calendar] = {}
_BY_NAME_LOCK = threading.Lock()


def calendar(name: str) -> Calendar:
    """The calendar of a market by name (``CALENDARS``; case does not
    matter), one object per name so that its holiday table is built once.

    >>> calendar("target").is_business_day(date(2025, 5, 1))
    False
    """
    if not isinstance(name, str):
        raise TypeError(f"a calendar name must be a str, not {type(name).__name__}")
    key = name.upper()
    if key not in _MARKETS:
        raise ValueError(f"no calendar {name!r}; the calendars are {', '.join(CALENDARS)}")
    with _BY_NAME_LOCK:
        found = _BY_NAME.get(key)
        if found is None:
            found = _BY_NAME[key] = _market(key)
    return found


def _amended(base: Calendar, days: Iterable[date], *, closed: bool, name: str | None) -> Calendar:
    if isinstance(days, (date, str)):
        raise TypeError("days must be an iterable of dates")
    marked = sorted({_day(_as_date(d, "a holiday")) for d in days})

    def open_days(first: int, last: int) -> np.ndarray:
        is_open = base.open_days(first, last)
        start = _jan1(first)
        at = np.array(marked, np.int64) - start
        at = at[(at >= 0) & (at < len(is_open))]
        is_open[at] = not closed
        return is_open

    sign = "+" if closed else "-"
    return Calendar(name or f"{base.name}{sign}{len(marked)}", open_days, base.years)


def joint(*calendars: Calendar, rule: Literal["holidays", "business_days"] = "holidays") -> Calendar:
    """Several calendars as one: with ``rule="holidays"`` a day is closed
    when any of them is closed (a payment that needs every market open),
    with ``"business_days"`` only when all are.

    >>> both = joint(calendar("TARGET"), calendar("LONDON"))
    >>> both.is_business_day(date(2025, 5, 5)), both.name   # an English bank holiday
    (False, 'TARGET+LONDON')
    """
    if not calendars:
        raise ValueError("joint needs at least one calendar")
    for c in calendars:
        if not isinstance(c, Calendar):
            raise TypeError(f"joint takes Calendar objects, not {type(c).__name__}")
    if rule not in ("holidays", "business_days"):
        raise ValueError(f"rule must be 'holidays' or 'business_days', not {rule!r}")
    members = tuple(calendars)

    def open_days(first: int, last: int) -> np.ndarray:
        result = members[0].open_days(first, last)
        for c in members[1:]:
            if rule == "holidays":
                result &= c.open_days(first, last)
            else:
                result |= c.open_days(first, last)
        return result

    separator = "+" if rule == "holidays" else "|"
    years = (max(c.years[0] for c in members), min(c.years[1] for c in members))
    if years[0] > years[1]:
        raise ValueError(f"the calendars {', '.join(c.name for c in members)} know no year in common")
    return Calendar(separator.join(c.name for c in members), open_days, years)


# --- schedules ----------------------------------------------------------------------------

_TENOR = re.compile(r"^\s*(\d+)\s*([DWMY])\s*$", re.IGNORECASE)


class Tenor:
    """A period such as ``"3M"``: a count of days, weeks, months or years."""

    __slots__ = ("n", "unit")

    def __init__(self, text: str):
        match = _TENOR.match(text) if isinstance(text, str) else None
        if match is None or int(match.group(1)) == 0:
            raise ValueError(f"a tenor is a positive count and D, W, M or Y, such as '6M'; got {text!r}")
        self.n, self.unit = int(match.group(1)), match.group(2).upper()

    def __repr__(self) -> str:
        return f"Tenor('{self.n}{self.unit}')"

    def step(self, d: date, k: int) -> date:
        """``d`` moved by ``k`` tenors in calendar days, a day past the end
        of a shorter month cut to its last day."""
        if self.unit == "D":
            return d + timedelta(days=k * self.n)
        if self.unit == "W":
            return d + timedelta(weeks=k * self.n)
        return _add_months(d, k * self.n * (12 if self.unit == "Y" else 1))


def _is_month_end(d: date) -> bool:
    return d.day == _last_day(d.year, d.month)


def schedule(effective: date, termination: date, tenor: str, calendar: Calendar,
             convention: Convention = "modified_following", *,
             termination_convention: Convention | None = None,
             rule: Literal["backward", "forward"] = "backward", end_of_month: bool = False,
             first_date: date | None = None, next_to_last_date: date | None = None) -> list[date]:
    """The dates of a schedule from ``effective`` to ``termination`` in
    steps of ``tenor`` (``"3M"``, ``"1Y"``, ...), rolled on ``calendar``.

    Backward (the market's usual rule) steps back from the termination
    date, so an odd period is a stub at the front; forward steps on from
    the effective date, the stub at the back. ``first_date`` or
    ``next_to_last_date`` fix the end of a front stub or the start of a
    back stub. Every date but the last rolls by ``convention``, the last
    by ``termination_convention`` (``convention`` unless given). With
    ``end_of_month`` and a tenor of months or years, a schedule anchored
    on its month's last business day keeps every date on the last business
    day of its month.

    >>> [str(d) for d in schedule(date(2025, 1, 15), date(2026, 3, 15), "6M", calendar("TARGET"))]
    ['2025-01-15', '2025-03-17', '2025-09-15', '2026-03-16']
    """
    start, end = _as_date(effective, "effective"), _as_date(termination, "termination")
    if not isinstance(calendar, Calendar):
        raise TypeError(f"calendar must be a Calendar, not {type(calendar).__name__}")
    step = Tenor(tenor)
    _check_convention(convention)
    final_convention = convention if termination_convention is None else termination_convention
    _check_convention(final_convention)
    if rule not in ("backward", "forward"):
        raise ValueError(f"rule must be 'backward' or 'forward', not {rule!r}")
    if end <= start:
        raise ValueError(f"termination {end} must come after effective {start}")
    first = None if first_date is None else _as_date(first_date, "first_date")
    next_to_last = None if next_to_last_date is None else _as_date(next_to_last_date, "next_to_last_date")
    if first is not None and not start < first <= end:
        raise ValueError(f"first_date {first} must be after effective {start} and not after termination {end}")
    if next_to_last is not None and not start <= next_to_last < end:
        raise ValueError(f"next_to_last_date {next_to_last} must be before termination {end} and not before "
                         f"effective {start}")
    eom = end_of_month and step.unit in ("M", "Y")

    def same(a: date, b: date, conv: Convention = convention) -> bool:
        return calendar.adjust(a, conv) == calendar.adjust(b, conv)

    def stepped(seed: date, k: int) -> date:
        moved = step.step(seed, k)
        # On calendar days, a seed on its month's last day keeps the month end.
        if eom and _is_month_end(seed):
            moved = date(moved.year, moved.month, _last_day(moved.year, moved.month))
        return moved

    if rule == "backward":
        seed = end if next_to_last is None else next_to_last
        dates = _walk(end, next_to_last, start if first is None else first, first, -1, stepped, same)
        if not same(dates[-1], start):
            dates.append(start)
        dates.reverse()
    else:
        seed = start if first is None else first
        dates = _walk(start, first, end if next_to_last is None else next_to_last, next_to_last, 1, stepped, same)
        if not same(dates[-1], end, final_convention):
            dates.append(end)
    return _rolled(dates, calendar, convention, final_convention, eom, seed, rule)


def _walk(anchor: date, inner: date | None, exit_date: date, stub: date | None, direction: int,
          stepped: Callable[[date, int], date], same: Callable[[date, date], bool]) -> list[date]:
    """From ``anchor`` (and the stub date ``inner`` beside it, which then
    seeds the steps) whole tenors in ``direction`` while they stay on this
    side of ``exit_date``; the stub date ``stub`` closes the walk. A date
    that rolls to the one before it is left out."""
    dates = [anchor] if inner is None else [anchor, inner]
    seed = dates[-1]
    k = 1
    while True:
        moved = stepped(seed, direction * k)
        if (moved < exit_date) if direction < 0 else (moved > exit_date):
            if stub is not None and not same(dates[-1], stub):
                dates.append(stub)
            return dates
        if not same(dates[-1], moved):
            dates.append(moved)
        k += 1


def _rolled(dates: list[date], calendar: Calendar, convention: Convention, final_convention: Convention,
            eom: bool, seed: date, rule: str) -> list[date]:
    """The generated dates rolled to business days, and a last or first
    period that rolling closed up taken out."""
    if eom and calendar.is_end_of_month(seed):
        # The dates between the ends keep to the month's end; the ends roll as usual.
        inner = [calendar.adjust(date(d.year, d.month, _last_day(d.year, d.month)), convention)
                 for d in dates[1:-1]]
        dates = [calendar.adjust(dates[0], convention), *inner, calendar.adjust(dates[-1], final_convention)]
    else:
        dates = [calendar.adjust(dates[0], convention),
                 *(calendar.adjust(d, convention) for d in dates[1:-1]),
                 calendar.adjust(dates[-1], final_convention)]
    if len(dates) >= 2 and dates[-2] >= dates[-1]:
        dates[-2:] = [dates[-1]]
    if len(dates) >= 2 and dates[1] <= dates[0]:
        dates[:2] = [dates[0]]
    return dates

"""Curves from market quotes: the zero curves a dataset needs, bootstrapped
from deposits, FRAs, futures, par swaps and OIS.

An instrument is made by ``deposit``, ``fra``, ``future``, ``swap`` or
``ois`` from its quote and its conventions (calendar, business-day
convention, settlement lag, day counts, frequencies), each with a market
default; ``bootstrap`` lays out every instrument's dates from the pricing
date and solves for one node per instrument, at its last date, so that
every instrument is worth 0 at its quote. The curve it returns reads as
the engine reads every curve: I(t) = z t linear in t between nodes and a
straight line from the origin to the first node, i.e. log-linear discount
factors.

A curve that discounts itself (``discount=None``) is a single curve, or
the overnight curve of a two-curve set: it goes into the dataset as the
base asset's curve (``ASSETS[base]``), and under its own name into
``indices=`` when contracts refer to it as an index. A curve built with
``discount=`` another is an index's projection curve, its swaps valued on
that discount curve: it goes into ``indices=``.

>>> from datetime import datetime
>>> import kestrum
>>> from kestrum import curves
>>> today = datetime(2025, 3, 14)
>>> usd = curves.bootstrap([curves.deposit("6M", 0.043), curves.swap("2Y", 0.041), curves.swap("5Y", 0.039)],
...                        today, name="USD-3M")
>>> usd.rates.round(6).tolist()
[0.043125, 0.04057, 0.038521]
>>> data = kestrum.dataset("USD", {"USD": usd.entry}, today, indices={"USD-3M": usd.entry})
>>> abs(kestrum.fixed_price(usd.timetable("5Y", base="USD"), None, data, {})) < 1e-12
True
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._checks import finite_float
from kestrum._time import to_millis
from kestrum.calendars import CONVENTIONS, Calendar, Convention, Tenor, calendar as _calendar_named
from kestrum.contracts import _schedules

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["INSTRUMENTS", "Curve", "Instrument", "bootstrap", "deposit", "fra", "future", "ois", "swap"]

INSTRUMENTS = ("deposit", "fra", "future", "swap", "ois")
MS_PER_DAY = 86_400_000
MS_PER_YEAR = 3.1536e10  # the engine's year: 365 days
_EPOCH_ORDINAL = date(1970, 1, 1).toordinal()
# Newton stops once a step moves the node's log discount by no more than
# this (relative to 1 or the value): the instruments' values are then at
# rounding.
_TOLERANCE = 1e-15
_MAX_STEPS = 50


# --- instruments ---------------------------------------------------------------------------


class Instrument:
    """One quoted instrument of a curve: made by ``deposit``, ``fra``,
    ``future``, ``swap`` or ``ois``, which document its terms.

    ``kind`` is one of ``INSTRUMENTS``, ``quote`` the number as quoted (a
    rate as a fraction, a future's price), ``rate`` the rate the curve
    reproduces (for a future, 1 - price / 100 less its convexity
    adjustment) and ``label`` its name in risk tables (``"3M"``, ``"3x6"``,
    ``"JUN25"``, ``"10Y"``).
    """

    __slots__ = ("kind", "quote", "rate", "label", "tenor", "start", "calendar", "convention", "end_of_month",
                 "settlement_days", "day_count", "frequency", "fixed_frequency", "fixed_day_count",
                 "fixed_convention", "convexity", "months")

    def __init__(self, kind: str, quote: float, rate: float, label: str, *, tenor: str | None = None,
                 start: Any = None, calendar: Calendar, convention: Convention, end_of_month: bool,
                 settlement_days: int, day_count: str, frequency: int = 0, fixed_frequency: int = 0,
                 fixed_day_count: str = "", fixed_convention: Convention = "following", convexity: float = 0.0,
                 months: tuple[int, int] = (0, 0)):
        self.kind, self.quote, self.rate, self.label = kind, quote, rate, label
        self.tenor, self.start, self.months = tenor, start, months
        self.calendar, self.convention, self.end_of_month = calendar, convention, end_of_month
        self.settlement_days, self.day_count, self.frequency = settlement_days, day_count, frequency
        self.fixed_frequency, self.fixed_day_count = fixed_frequency, fixed_day_count
        self.fixed_convention, self.convexity = fixed_convention, convexity

    def __repr__(self) -> str:
        return f"Instrument({self.kind!r}, {self.label!r}, quote={self.quote!r})"

    def with_quote(self, quote: float) -> Instrument:
        """The same instrument quoted at ``quote``."""
        quote = finite_float(quote, "quote")
        out = Instrument.__new__(Instrument)
        for name in Instrument.__slots__:
            setattr(out, name, getattr(self, name))
        out.quote = quote
        out.rate = _future_rate(quote, self.convexity) if self.kind == "future" else quote
        return out


def _calendar_of(value: Any) -> Calendar:
    if value is None:
        return _calendar_named("WEEKENDS")
    if isinstance(value, str):
        return _calendar_named(value)
    if not isinstance(value, Calendar):
        raise TypeError(f"calendar must be a kestrum.calendars.Calendar or a calendar's name, "
                        f"not {type(value).__name__}")
    return value


def _convention_of(value: Any, what: str = "convention") -> Convention:
    for known in CONVENTIONS:
        if value == known:
            return known
    raise ValueError(f"{what} must be one of {', '.join(CONVENTIONS)}; got {value!r}")


def _lag_of(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"settlement_days must be a whole number of business days, 0 or more; got {value!r}")
    return int(value)


def _tenor_of(value: Any, what: str = "tenor") -> str:
    try:
        found = Tenor(value)
    except ValueError:
        raise ValueError(f"{what} must be a period such as '3M', '1Y' or '2W'; got {value!r}") from None
    return f"{found.n}{found.unit}"


def _rate_of(value: Any, what: str = "rate") -> float:
    return finite_float(value, what)


def _common(calendar: Any, convention: Any, settlement_days: Any, day_count: Any) -> dict[str, Any]:
    return dict(calendar=_calendar_of(calendar), convention=_convention_of(convention),
                settlement_days=_lag_of(settlement_days),
                day_count=_schedules.DAY_COUNTS[_schedules.day_count_code(day_count)])


def deposit(tenor: str, rate: float, *, settlement_days: int = 2, day_count: str = "ACT/360",
            calendar: Calendar | str | None = None, convention: str = "modified_following",
            end_of_month: bool = False, label: str | None = None) -> Instrument:
    """A deposit (or an index fixing) for ``tenor`` at ``rate``.

    It starts ``settlement_days`` business days after the pricing date
    (rolled first to a business day) and ends ``tenor`` later, rolled by
    ``convention`` (``end_of_month``: a start on its month's last business
    day ends on the last business day of a month); interest accrues under
    ``day_count``. A tenor in days (``"1D"``) counts business days: an
    overnight deposit is ``deposit("1D", r, settlement_days=0)``. The curve
    reproduces it as the forward rate over its period:
    P(start) / P(end) = 1 + rate x accrual. ``calendar`` is a
    ``kestrum.calendars.Calendar`` or a calendar's name (weekends only when
    None).

    >>> deposit("3M", 0.0425).label
    '3M'
    """
    tenor = _tenor_of(tenor)
    rate = _rate_of(rate)
    return Instrument("deposit", rate, rate, label or tenor, tenor=tenor, end_of_month=bool(end_of_month),
                      **_common(calendar, convention, settlement_days, day_count))


def fra(months_to_start: int, months_to_end: int, rate: float, *, settlement_days: int = 2,
        day_count: str = "ACT/360", calendar: Calendar | str | None = None,
        convention: str = "modified_following", end_of_month: bool = False, label: str | None = None) -> Instrument:
    """A forward rate agreement ``months_to_start`` x ``months_to_end`` at
    ``rate``: the index's rate for the period starting ``months_to_start``
    months after spot (``settlement_days`` business days after the pricing
    date) and lasting ``months_to_end - months_to_start`` months from that
    start, each date rolled by ``convention``; accrual under ``day_count``.

    >>> fra(3, 6, 0.041).label
    '3x6'
    """
    for what, value in (("months_to_start", months_to_start), ("months_to_end", months_to_end)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
            raise ValueError(f"{what} must be a whole number of months, 0 or more; got {value!r}")
    if not months_to_end > months_to_start:
        raise ValueError(f"months_to_end ({months_to_end}) must be after months_to_start ({months_to_start})")
    rate = _rate_of(rate)
    return Instrument("fra", rate, rate, label or f"{months_to_start}x{months_to_end}",
                      months=(int(months_to_start), int(months_to_end)), end_of_month=bool(end_of_month),
                      **_common(calendar, convention, settlement_days, day_count))


def _future_rate(price: float, convexity: float) -> float:
    return (100.0 - price) / 100.0 - convexity


def future(start: date | datetime, price: float, *, months: int = 3, convexity: float = 0.0,
           day_count: str = "ACT/360", calendar: Calendar | str | None = None,
           convention: str = "modified_following", end_of_month: bool = False,
           label: str | None = None) -> Instrument:
    """An interest-rate future on the index's rate for ``months`` months
    from ``start`` (its IMM date, say), quoted at ``price``: the curve
    reproduces the forward rate 1 - ``price`` / 100 - ``convexity`` over
    the period (the convexity adjustment as a rate, none unless given),
    its end rolled by ``convention``, accrued under ``day_count``. The
    label is the start's month and year (``"JUN25"``) unless given.

    >>> future(date(2025, 6, 18), 95.9).rate
    0.040999999999999946
    """
    first = start.date() if isinstance(start, datetime) else start
    if not isinstance(first, date):
        raise TypeError(f"start must be a date or datetime, not {type(start).__name__}")
    if isinstance(months, bool) or not isinstance(months, (int, np.integer)) or months <= 0:
        raise ValueError(f"months must be a whole number of months above 0; got {months!r}")
    price = finite_float(price, "price")
    convexity = finite_float(convexity, "convexity")
    return Instrument("future", price, _future_rate(price, convexity), label or first.strftime("%b%y").upper(),
                      start=first, months=(0, int(months)), convexity=convexity, end_of_month=bool(end_of_month),
                      **_common(calendar, convention, 0, day_count))


def swap(tenor: str, rate: float, *, fixed_frequency: int = 2, fixed_day_count: str = "30/360",
         float_frequency: int = 4, float_day_count: str = "ACT/360", settlement_days: int = 2,
         calendar: Calendar | str | None = None, convention: str = "modified_following",
         fixed_convention: str | None = None, label: str | None = None) -> Instrument:
    """A par fixed-for-floating swap for ``tenor`` at ``rate``: it starts
    ``settlement_days`` business days after the pricing date and ends
    ``tenor`` later; each leg's dates run back from that end in steps of
    12 / frequency months, rolled on ``calendar`` by ``convention``
    (``fixed_convention`` for the fixed leg, the same unless given). The
    fixed leg pays ``rate`` x the period's fraction under
    ``fixed_day_count``, ``fixed_frequency`` times a year; the floating leg
    pays the index's rate over each of its periods (``float_frequency`` a
    year, ``float_day_count`` the index's day count, the rate as the
    projection curve forwards it over the period), at the period's end.
    The defaults are a US dollar swap against a 3-month rate: fixed
    semi-annual 30/360, floating quarterly ACT/360, T+2, modified
    following.

    >>> swap("10Y", 0.037, fixed_frequency=1).label
    '10Y'
    """
    tenor = _tenor_of(tenor)
    rate = _rate_of(rate)
    return Instrument("swap", rate, rate, label or tenor, tenor=tenor, end_of_month=False,
                      frequency=_schedules.frequency_of(float_frequency, "float_frequency"),
                      fixed_frequency=_schedules.frequency_of(fixed_frequency, "fixed_frequency"),
                      fixed_day_count=_schedules.DAY_COUNTS[_schedules.day_count_code(fixed_day_count,
                                                                                      "fixed_day_count")],
                      fixed_convention=_convention_of(convention if fixed_convention is None else fixed_convention,
                                                      "fixed_convention"),
                      **_common(calendar, convention, settlement_days,
                                _schedules.DAY_COUNTS[_schedules.day_count_code(float_day_count,
                                                                                "float_day_count")]))


def ois(tenor: str, rate: float, *, frequency: int = 1, day_count: str = "ACT/360", settlement_days: int = 2,
        calendar: Calendar | str | None = None, convention: str = "modified_following",
        label: str | None = None) -> Instrument:
    """An overnight indexed swap for ``tenor`` at ``rate``: it starts
    ``settlement_days`` business days after the pricing date and ends
    ``tenor`` later; both legs have the dates that run back from the end
    in steps of 12 / ``frequency`` months (one period for a tenor up to
    that), rolled on ``calendar`` by ``convention``. The fixed leg pays
    ``rate`` x the period's fraction under ``day_count``, the overnight
    leg the overnight rate compounded over the period, paid at its end,
    which the curve forwards as P(start) / P(end) - 1. The defaults are
    SOFR's and €STR's: annual, ACT/360, T+2, modified following.

    >>> ois("18M", 0.04).label
    '18M'
    """
    tenor = _tenor_of(tenor)
    rate = _rate_of(rate)
    every = _schedules.frequency_of(frequency)
    common = _common(calendar, convention, settlement_days, day_count)
    return Instrument("ois", rate, rate, label or tenor, tenor=tenor, end_of_month=False, frequency=every,
                      fixed_frequency=every, fixed_day_count=common["day_count"],
                      fixed_convention=common["convention"], **common)


# --- dates ----------------------------------------------------------------------------------


def _day(d: date) -> int:
    return d.toordinal() - _EPOCH_ORDINAL


def _date(day: int) -> date:
    return date.fromordinal(int(day) + _EPOCH_ORDINAL)


class _Legs:
    """An instrument's dates, as days since 1970: the floating periods
    (``float_start`` to ``float_end``) and the fixed payments
    (``fixed_pay``, accruing ``fixed_fraction``). A deposit, FRA or future
    is one period of each: its value at its rate is that of a one-period
    swap, zero exactly when the curve forwards the rate."""

    __slots__ = ("float_start", "float_end", "fixed_pay", "fixed_fraction", "first", "last")

    def __init__(self, float_start: np.ndarray, float_end: np.ndarray, fixed_pay: np.ndarray,
                 fixed_fraction: np.ndarray, first: int, last: int):
        self.float_start, self.float_end = float_start, float_end
        self.fixed_pay, self.fixed_fraction = fixed_pay, fixed_fraction
        self.first, self.last = first, last  # the earliest and the latest date


def _spot(instrument: Instrument, today: date, known: dict[tuple[int, int], date]) -> date:
    """The spot date: the pricing date rolled to a business day, then the
    settlement lag in business days (one look-up per calendar and lag)."""
    cal, lag = instrument.calendar, instrument.settlement_days
    key = (id(cal), lag)
    found = known.get(key)
    if found is None:
        rolled = cal.adjust(today)
        found = known[key] = cal.advance(rolled, lag, "D") if lag else rolled
    return found


def _months_on(instruments: list[Instrument], days: np.ndarray, months: np.ndarray) -> np.ndarray:
    """``days`` moved by ``months`` calendar months (a day past the end of a
    shorter month cut to its last day) and rolled on each instrument's
    calendar by its convention, as ``Calendar.advance`` moves by months;
    a rolled batch per calendar and convention."""
    year, month, day = _schedules.civil(days)
    index = year * 12 + (month - 1) + months
    year, month = index // 12, index % 12 + 1
    last = _schedules.days_from_civil(year + (month == 12), month % 12 + 1, np.ones_like(month)) - 1
    moved = np.minimum(_schedules.days_from_civil(year, month, np.ones_like(month)) + day - 1, last)
    out: np.ndarray = np.empty_like(moved)
    groups: dict[tuple[int, str], list[int]] = {}
    for n, inst in enumerate(instruments):
        groups.setdefault((id(inst.calendar), inst.convention), []).append(n)
    for members in groups.values():
        first = instruments[members[0]]
        out[members] = first.calendar.adjust_days(moved[members], first.convention)
    for n, inst in enumerate(instruments):
        # The end-of-month rule: from a month's last business day to the last of the target month's.
        if inst.end_of_month and inst.calendar.is_end_of_month(_date(days[n])):
            out[n] = _day(inst.calendar.end_of_month(_date(moved[n])))
    return out


def _split(both: _schedules.Periods, m: int) -> tuple[_schedules.Periods, _schedules.Periods]:
    """The periods of the first ``m`` contracts and of the rest."""
    cut = int(both.first[m])
    first = _schedules.Periods(both.count[:m], both.first[:m], both.end[:cut], both.fraction[:cut],
                               both.opening[:m], both.closing)
    second = _schedules.Periods(both.count[m:], both.first[m:] - cut, both.end[cut:], both.fraction[cut:],
                                both.opening[m:], both.closing)
    return first, second


def _resolve(instruments: Sequence[Instrument], today: date) -> list[_Legs]:
    """Every instrument's dates from the pricing date ``today``, array by
    array: the deposits', FRAs' and futures' periods together, the swaps'
    and OIS' schedules a call per calendar and convention."""
    from kestrum.bonds import year_fractions

    legs: list[_Legs | None] = [None] * len(instruments)
    spots: dict[tuple[int, int], date] = {}
    swaps: dict[tuple[int, str, str], list[int]] = {}
    single: list[int] = []
    for i, inst in enumerate(instruments):
        if inst.kind in ("swap", "ois"):
            swaps.setdefault((id(inst.calendar), inst.convention, inst.fixed_convention), []).append(i)
        else:
            single.append(i)
    if single:
        chosen = [instruments[i] for i in single]
        start = np.array([_day(_spot(inst, today, spots)) if inst.kind != "future" else _day(inst.start)
                          for inst in chosen], np.int64)
        ahead = np.array([inst.months[0] if inst.kind == "fra" else 0 for inst in chosen])
        start = _months_on(chosen, start, ahead)  # a future's start is rolled, a spot date stays
        tenors = [Tenor(inst.tenor) if inst.kind == "deposit" and inst.tenor else None for inst in chosen]
        months = np.array([inst.months[1] - inst.months[0] if tenor is None else
                           tenor.n * (12 if tenor.unit == "Y" else 1) if tenor.unit in "MY" else 0
                           for inst, tenor in zip(chosen, tenors)])
        end = _months_on(chosen, start, months)
        for n, (inst, tenor) in enumerate(zip(chosen, tenors)):
            if tenor is not None and tenor.unit in "DW":  # business days, or weeks then rolled
                end[n] = _day(inst.calendar.advance(_date(start[n]), tenor.n, tenor.unit, inst.convention))
        fraction = np.empty(len(chosen))
        for count in {inst.day_count for inst in chosen}:
            these = [n for n, inst in enumerate(chosen) if inst.day_count == count]
            fraction[these] = year_fractions(start[these], end[these], count)
        for n, i in enumerate(single):
            s, e = start[n:n + 1], end[n:n + 1]
            legs[i] = _Legs(s, e, e, fraction[n:n + 1], int(s[0]), int(e[0]))
    for (_, convention, fixed_convention), members in swaps.items():
        cal = instruments[members[0]].calendar
        starts, ends = [], []
        for i in members:
            inst = instruments[i]
            assert inst.tenor is not None
            begin = _spot(inst, today, spots)
            starts.append(_day(begin))
            ends.append(_day(Tenor(inst.tenor).step(begin, 1)))
        issue, maturity = np.array(starts, np.int64), np.array(ends, np.int64)
        float_every = np.array([instruments[i].frequency for i in members])
        fixed_every = np.array([instruments[i].fixed_frequency for i in members])
        codes = np.array([_schedules.day_count_code(instruments[i].fixed_day_count) for i in members])
        m = len(members)
        if convention == fixed_convention:  # both legs in one call: one table of the calendar's dates
            both = _schedules.periods(np.tile(issue, 2), np.tile(maturity, 2), np.concatenate([float_every, fixed_every]),
                                      np.concatenate([np.zeros(m, np.int64), codes]),
                                      roll_days=_schedules.roller(cal, convention))
            floating, fixed = _split(both, m)
        else:
            floating = _schedules.periods(issue, maturity, float_every, np.zeros(m, np.int64),
                                          roll_days=_schedules.roller(cal, convention))
            fixed = _schedules.periods(issue, maturity, fixed_every, codes,
                                       roll_days=_schedules.roller(cal, fixed_convention))
        float_starts = floating.start()
        float_first, float_count = floating.first.tolist(), floating.count.tolist()
        fixed_first, fixed_count = fixed.first.tolist(), fixed.count.tolist()
        for n, i in enumerate(members):
            fa, fb = float_first[n], float_first[n] + float_count[n]
            xa, xb = fixed_first[n], fixed_first[n] + fixed_count[n]
            if fb == fa or xb == xa:
                raise ValueError(f"instrument {instruments[i].label!r}: its start and end roll to the same day")
            legs[i] = _Legs(float_starts[fa:fb], floating.end[fa:fb], fixed.end[xa:xb], fixed.fraction[xa:xb],
                            min(int(float_starts[fa]), int(fixed.end[xa])),
                            max(int(floating.end[fb - 1]), int(fixed.end[xb - 1])))
    return [leg for leg in legs if leg is not None]


# --- the curve ------------------------------------------------------------------------------


def _hat(nodes: np.ndarray, t: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """I(t) = w0 I[j0] + w1 I[j1] on a curve with node times ``nodes``:
    the line from the origin to the first node, linear between nodes.
    Times must lie within [0, last node]."""
    j1 = np.searchsorted(nodes, t, side="left")
    before = j1 == 0
    j0 = np.maximum(j1 - 1, 0)
    j1 = np.minimum(j1, len(nodes) - 1)
    left = np.where(before, 0.0, nodes[j0])
    span = nodes[j1] - left
    w1 = (t - left) / span
    w0 = np.where(before, 0.0, 1.0 - w1)
    return j0, w0, j1, w1


class Curve:
    """A zero curve bootstrapped from quotes (made by ``bootstrap``).

    ``name`` is the curve's name (the index it projects, or the base
    asset); ``instruments`` the instruments in node order, ``dates`` each
    node's date (its instrument's last date), ``times`` the node times in
    years from the pricing time (ACT/365F, as the engine's model time),
    ``rates`` the continuously compounded zero rates there, ``entry`` the
    ``kestrum.zero_curve`` entry for ``kestrum.dataset``, and ``discount``
    the curve its instruments were valued on (None when it discounts
    itself).
    """

    def __init__(self, name: str, pricing_ms: int, instruments: tuple[Instrument, ...], legs: list[_Legs],
                 days: np.ndarray, times: np.ndarray, logs: np.ndarray, discount: Curve | None,
                 own: np.ndarray, cross: np.ndarray | None, by_quote: np.ndarray):
        from kestrum.market import zero_curve

        self.name = name
        self.pricing_ms = pricing_ms
        self.instruments = instruments
        self.discount = discount
        self.times = times
        self.rates = logs / times
        self.dates = [_date(d) for d in days]
        self.entry = zero_curve(self.times.tolist(), self.rates.tolist())
        self._legs = legs
        self._logs = logs
        # d value / d zero rate of each instrument (rows) by node of this
        # curve (own) and of the discount curve (cross), and d value / d
        # its quote's rate (by_quote): what the par-rate Jacobian is made of.
        self._own, self._cross, self._by_quote = own, cross, by_quote

    def __repr__(self) -> str:
        return f"Curve({self.name!r}, {len(self.instruments)} instruments)"

    @property
    def quotes(self) -> np.ndarray:
        """The instruments' quotes, in node order."""
        return np.array([inst.quote for inst in self.instruments])

    def instrument(self, which: int | str) -> int:
        """The place of an instrument given by its place or label."""
        if isinstance(which, str):
            for i, inst in enumerate(self.instruments):
                if inst.label == which:
                    return i
            raise KeyError(f"curve {self.name!r} has no instrument {which!r}; its instruments are "
                           f"{', '.join(inst.label for inst in self.instruments)}")
        if isinstance(which, bool) or not isinstance(which, (int, np.integer)):
            raise TypeError(f"an instrument is given by its place or its label, not {type(which).__name__}")
        if not -len(self.instruments) <= which < len(self.instruments):
            raise IndexError(f"curve {self.name!r} has {len(self.instruments)} instruments; no place {which}")
        return int(which) % len(self.instruments)

    def jacobian(self) -> np.ndarray:
        """How the instruments' rates move with the curve: row i holds the
        derivatives of the rate that prices instrument i at 0 (a future's
        rate, not its price) by the zero rate of each node of this curve,
        lower triangular as the nodes are found in turn. A projection
        curve's instruments move with its discount curve too; par-rate risk
        (``kestrum.risk.sensitivities``) takes both into account."""
        out: np.ndarray = -self._own / self._by_quote[:, None]
        return out

    def log_discount(self, t: np.ndarray) -> np.ndarray:
        """I(t) = -ln P(t) at times ``t`` (years) within the curve."""
        t = np.asarray(t, np.float64)
        if np.any(t < 0.0) or np.any(t > self.times[-1]):
            raise ValueError(f"curve {self.name!r} covers 0 to {self.times[-1]!r} years")
        j0, w0, j1, w1 = _hat(self.times, t)
        out: np.ndarray = w0 * self._logs[j0] + w1 * self._logs[j1]
        return out

    def timetable(self, which: int | str, *, base: str, index: str | None = None,
                  notional: float = 1.0) -> pa.RecordBatch:
        """The timetable of one instrument (by place or label) for
        ``notional`` at its quote, receiving the index's rate and paying
        the quote: worth 0 on a dataset with this curve as the index's
        curve (and its discount curve, or for a curve that discounts
        itself the curve itself, as the base's).

        The index is ``index``, the curve's name unless given; it must not
        be ``base``: a single curve goes into the dataset twice, as the
        base's curve and as its index's. The rows are the rate builders'
        (``kestrum.contracts``) on the instrument's dates: a deposit, an FRA
        and a future (at its rate) are ``forward_rate_agreement`` over
        their period, a swap ``swap`` and an OIS ``overnight_index_swap``,
        each ``"payer"``.

        >>> from datetime import datetime
        >>> lib = bootstrap([fra(3, 6, 0.04)], datetime(2025, 3, 14), name="LIB3M")
        >>> [(r["quantity"], r["unit"]) for r in lib.timetable(0, base="USD").to_pylist()]
        [(1.0, 'USD'), (-1.0102222222222221, 'LIB3M')]
        """
        from kestrum.contracts import _rates

        i = self.instrument(which)
        inst, legs = self.instruments[i], self._legs[i]
        if not isinstance(base, str) or not base:
            raise TypeError(f"base must be a non-empty str, got {base!r}")
        unit = self.name if index is None else index
        if not isinstance(unit, str) or not unit:
            raise TypeError(f"index must be a non-empty str, got {index!r}")
        if unit == base:
            raise ValueError(f"the index and the base are both {unit!r}: the instruments read the curve as an "
                             f"index; put it into the dataset as the base's curve and, under another name, as an "
                             f"index's")
        time_of_day = self.pricing_ms % MS_PER_DAY

        def ms(day: int) -> int:
            return int(day) * MS_PER_DAY + time_of_day

        start = ms(legs.float_start[0])
        if inst.kind in ("deposit", "fra", "future"):
            return _rates.forward_rate_agreement("payer", base, unit, inst.rate, start, ms(legs.float_end[0]),
                                                 day_count=inst.day_count, notional=notional)
        assert inst.tenor is not None
        maturity = ms(_day(Tenor(inst.tenor).step(_date(legs.float_start[0]), 1)))
        build = _rates.swap if inst.kind == "swap" else _rates.overnight_index_swap
        return build("payer", base, unit, inst.rate, start, maturity, notional=notional,
                     fixed_frequency=inst.fixed_frequency, fixed_day_count=inst.fixed_day_count,
                     float_frequency=inst.frequency, float_day_count=inst.day_count, fixed_calendar=inst.calendar,
                     fixed_convention=inst.fixed_convention, float_calendar=inst.calendar,
                     float_convention=inst.convention)


# --- the bootstrap --------------------------------------------------------------------------


class _Terms:
    """Every instrument's value as a sum of terms c exp(-(W I + d)): W the
    weights of the curve's log discounts I at the nodes, d what the
    discount curve adds (0 on a single curve), c = c0 + rate x c1. The
    terms of a floating period are P(s) / P(e) x Pd(e) and -Pd(e), of a
    fixed payment -rate x fraction x Pd(p); an instrument's terms are the
    rows ``start[i]`` to ``start[i + 1]``."""

    def __init__(self, legs: list[_Legs], today: int, nodes: np.ndarray, discount: Curve | None):
        n = len(legs)
        floats = np.array([len(leg.float_start) for leg in legs])
        fixeds = np.array([len(leg.fixed_pay) for leg in legs])
        s = _years(np.concatenate([leg.float_start for leg in legs]), today)
        e = _years(np.concatenate([leg.float_end for leg in legs]), today)
        p = _years(np.concatenate([leg.fixed_pay for leg in legs]), today)
        fraction = np.concatenate([leg.fixed_fraction for leg in legs])
        owner = np.concatenate([np.repeat(np.arange(n), floats), np.repeat(np.arange(n), floats),
                                np.repeat(np.arange(n), fixeds)])
        # Each instrument's terms together: the place of every term.
        order = np.argsort(owner, kind="stable")
        place = np.empty(len(owner), np.int64)
        place[order] = np.arange(len(owner))
        m = len(s)
        floating, ends, fixed = place[:m], place[m:2 * m], place[2 * m:]
        rows = len(owner)
        self.owner = owner[order]
        self.start = np.concatenate(([0], np.cumsum(2 * floats + fixeds)))
        self.c0 = np.zeros(rows)
        self.c0[floating] = 1.0
        self.c0[ends] = -1.0
        self.c1 = np.zeros(rows)
        self.c1[fixed] = -fraction
        disc_row = np.concatenate([floating, ends, fixed])
        disc_t = np.concatenate([e, e, p])
        if discount is None:  # the curve discounts itself
            self.weights = _weights(rows, nodes, np.concatenate([floating, floating, disc_row]),
                                    np.concatenate([s, e, disc_t]),
                                    np.concatenate([np.ones(m), -np.ones(m), np.ones(len(disc_t))]))
            self.shift = np.zeros(rows)
            self.disc_weights: np.ndarray | None = None
        else:
            self.weights = _weights(rows, nodes, np.concatenate([floating, floating]), np.concatenate([s, e]),
                                    np.concatenate([np.ones(m), -np.ones(m)]))
            self.disc_weights = _weights(rows, discount.times, disc_row, disc_t, np.ones(len(disc_t)))
            self.shift = self.disc_weights @ discount._logs


def _years(days: np.ndarray, today: int) -> np.ndarray:
    """Days as the engine's model time: whole milliseconds from the pricing
    time over its 365-day year (the same rounding as the engine's)."""
    years: np.ndarray = (days - today) * MS_PER_DAY / MS_PER_YEAR
    return years


def _weights(rows: int, nodes: np.ndarray, row: np.ndarray, t: np.ndarray, sign: np.ndarray) -> np.ndarray:
    """The rows x nodes matrix of each term's weights on the node log
    discounts: factor f adds sign[f] I(t[f]) to term row[f]."""
    n = len(nodes)
    j0, w0, j1, w1 = _hat(nodes, t)
    at = np.concatenate([row * n + j0, row * n + j1])
    out: np.ndarray = np.bincount(at, np.concatenate([sign * w0, sign * w1]), minlength=rows * n).reshape(rows, n)
    return out


def bootstrap(instruments: Sequence[Instrument], pricing_ts: datetime | int, *, name: str,
              discount: Curve | None = None, time_unit: str | None = None) -> Curve:
    """The curve on which every instrument is worth 0 at its quote.

    One node per instrument, at its last date (a deposit's or FRA's end,
    a swap's last payment), in years ACT/365F from ``pricing_ts`` (a
    ``datetime``, naive meaning UTC, or an integer counting ``time_unit``
    since 1970); the nodes are found one after the other in time order,
    each by Newton's method on its instrument's value, the earlier nodes
    held. With ``discount`` (a curve from ``bootstrap``, for the same
    pricing time), the instruments' payments are discounted on it and the
    curve built is the index's projection curve; without, the curve
    discounts itself.

    Raises ValueError for instruments whose last dates coincide (each
    needs a node of its own), a date on or before the pricing date where
    a node would sit, payments beyond the discount curve's last node, and
    quotes no curve can reproduce.
    """
    if not isinstance(name, str) or not name:
        raise TypeError(f"name must be a non-empty str, got {name!r}")
    if isinstance(instruments, Instrument) or not isinstance(instruments, Sequence):
        raise TypeError("instruments must be a sequence of instruments (curves.deposit, fra, future, swap, ois)")
    if not instruments:
        raise ValueError("a curve needs at least one instrument")
    for n, inst in enumerate(instruments):
        if not isinstance(inst, Instrument):
            raise TypeError(f"instruments[{n}] must be an instrument (curves.deposit, fra, future, swap, ois), "
                            f"not {type(inst).__name__}")
    pricing_ms = to_millis(pricing_ts, "pricing_ts", time_unit)
    if discount is not None:
        if not isinstance(discount, Curve):
            raise TypeError(f"discount must be a Curve from bootstrap, not {type(discount).__name__}")
        if discount.pricing_ms != pricing_ms:
            raise ValueError(f"the discount curve {discount.name!r} is for another pricing time "
                             f"({discount.pricing_ms} ms, not {pricing_ms} ms)")
    today = pricing_ms // MS_PER_DAY
    legs = _resolve(instruments, _date(today))
    last = np.array([leg.last for leg in legs], np.int64)
    order = np.argsort(last, kind="stable")
    for a, b in zip(order, order[1:]):
        if last[a] == last[b]:
            raise ValueError(f"instruments {instruments[a].label!r} and {instruments[b].label!r} both end on "
                             f"{_date(last[a])}: each instrument needs a node of its own")
    for i in order:
        first = legs[i].first
        if first < today:
            raise ValueError(f"instrument {instruments[i].label!r} starts on {_date(first)}, before the pricing "
                             f"date {_date(today)}")
        if last[i] <= today:
            raise ValueError(f"instrument {instruments[i].label!r} ends on {_date(last[i])}, not after the pricing "
                             f"date {_date(today)}")
    instruments = tuple(instruments[i] for i in order)
    legs = [legs[i] for i in order]
    days = last[order]
    nodes = _years(days, today)
    if discount is not None and nodes[-1] > discount.times[-1]:
        raise ValueError(f"instrument {instruments[-1].label!r} pays until {nodes[-1]!r} years, beyond the "
                         f"discount curve {discount.name!r}, which ends at {discount.times[-1]!r} years")
    terms = _Terms(legs, today, nodes, discount)
    rates = np.array([inst.rate for inst in instruments])
    logs = _solve(terms, rates, nodes, instruments)
    own, cross, by_quote = _derivatives(terms, rates, logs, nodes, discount)
    return Curve(name, pricing_ms, instruments, legs, days, nodes, logs, discount, own, cross, by_quote)


def _solve(terms: _Terms, rates: np.ndarray, nodes: np.ndarray, instruments: tuple[Instrument, ...]) -> np.ndarray:
    """The node log discounts, one node at a time by Newton's method on
    its instrument's value, the earlier nodes held."""
    n = len(nodes)
    logs = np.zeros(n)
    W, start = terms.weights, terms.start
    coefficients = terms.c0 + rates[terms.owner] * terms.c1
    # A term moves with its instrument's node when it has a weight there.
    moving = W[np.arange(len(terms.owner)), terms.owner] != 0.0
    exp = math.exp
    for k in range(n):
        a, b = start[k], start[k + 1]
        c = coefficients[a:b]
        known = W[a:b, :k] @ logs[:k] + terms.shift[a:b]
        on = moving[a:b]
        held = np.exp(-known[~on])
        fixed_part, fixed_gross = float(np.dot(c[~on], held)), float(np.dot(np.abs(c[~on]), held))
        # The few terms on the node's own segment, as floats: Newton's steps
        # on them cost less than NumPy's calls would.
        cm, km, wm = c[on].tolist(), known[on].tolist(), W[a:b, k][on].tolist()
        moved = list(zip(cm, km, wm))
        # The previous node's zero rate held, or the instrument's rate, to start.
        x = float(logs[k - 1] / nodes[k - 1] * nodes[k]) if k else float(rates[k] * nodes[k])
        last = math.inf
        for _ in range(_MAX_STEPS):
            value, slope = fixed_part, 0.0
            for ci, ki, wi in moved:
                e = ci * exp(-(ki + wi * x))
                value += e
                slope -= e * wi
            if not (slope != 0.0 and math.isfinite(value) and math.isfinite(slope)):
                break
            step = value / slope
            x -= step
            # Done at the tolerance, or once the steps stop shrinking: rounding.
            if abs(step) <= _TOLERANCE * max(1.0, abs(x)) or (abs(step) >= last and abs(step) < 1e-12):
                break
            last = abs(step)
        value, gross = fixed_part, fixed_gross
        for ci, ki, wi in moved:
            e = ci * exp(-(ki + wi * x)) if math.isfinite(x) else math.nan
            value += e
            gross += abs(e)
        if not (math.isfinite(x) and abs(value) <= 1e-13 * gross):
            raise ValueError(f"instrument {instruments[k].label!r} (rate {float(rates[k])!r}): no discount factor on "
                             f"the curve reproduces its quote")
        logs[k] = x
    return logs


def _derivatives(terms: _Terms, rates: np.ndarray, logs: np.ndarray, nodes: np.ndarray,
                 discount: Curve | None) -> tuple[np.ndarray, np.ndarray | None, np.ndarray]:
    """d value / d zero rate by node of the curve and of the discount
    curve, and d value / d rate, of every instrument at the solution."""
    e = np.exp(-(terms.weights @ logs + terms.shift))
    c = terms.c0 + rates[terms.owner] * terms.c1
    starts = terms.start[:-1]
    # I_j = z_j t_j: a zero rate moves its node's log discount by t_j.
    own = -np.add.reduceat((c * e)[:, None] * terms.weights, starts, axis=0) * nodes
    cross = None
    if discount is not None:
        assert terms.disc_weights is not None
        cross = -np.add.reduceat((c * e)[:, None] * terms.disc_weights, starts, axis=0) * discount.times
    by_quote = np.add.reduceat(terms.c1 * e, starts)
    return own, cross, by_quote

"""Bonds: zero-coupon, fixed-coupon and callable, one at a time or a book at once."""

from __future__ import annotations

import bisect
from collections.abc import Callable, Sequence
from numbers import Real
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._checks import finite_float
from kestrum.contracts._args import Date, Row, batch, date_of, dates_of, name_of, optional_date, positive
from kestrum.contracts._schedules import (
    DAY_COUNTS,
    DEFAULT_DAY_COUNT,
    DEFAULT_FREQUENCY,
    EARLIEST_MS,
    FREQUENCIES,
    LATEST_MS,
    MS_PER_DAY,
    periods,
    repeat,
    Roll,
    roller,
    single_periods,
    year_fractions,
    day_count_code,
)
from kestrum.contracts._terms import Codes, Terms, events_table

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.calendars import Calendar

__all__ = [
    "callable_bond",
    "callable_bonds",
    "puttable_bond",
    "puttable_bonds",
    "fixed_coupon_bond",
    "fixed_coupon_bonds",
    "zero_coupon_bond",
    "zero_coupon_bonds",
]


# --- one bond ---------------------------------------------------------------------------


def zero_coupon_bond(base: str, maturity: Date, *, notional: float = 1.0) -> pa.RecordBatch:
    """``notional`` units of ``base`` paid at ``maturity`` (as given: no
    roll off weekends); one track, ``bond``.

    Suits every model: there is no choice. The fixed model and both grids
    discount on the base curve (Hull-White is fitted to it);
    ``mc_price`` discounts as its path state does.

    >>> from datetime import datetime
    >>> bond = zero_coupon_bond("USD", datetime(2030, 1, 2), notional=100.0)
    >>> [(r["op"], r["quantity"], r["unit"]) for r in bond.to_pylist()]
    [('+', 100.0, 'USD')]
    """
    base = name_of(base, "base")
    notional = positive(notional, "notional")
    return batch([(date_of(maturity, "maturity"), "bond", "+", notional, base)], ["bond"])


def _listed_or_generated(coupon_dates: Any, frequency: Any, maturity: Any, issue_date: Any, day_count: Any) -> bool:
    """True for a generated schedule, False for listed coupon dates; refuses a mixture."""
    generated = maturity is not None or issue_date is not None or day_count is not None
    if coupon_dates is not None and generated:
        raise TypeError("give coupon_dates (with frequency) or maturity and issue_date, not both: "
                        "the schedule is either listed or generated")
    if not generated:
        if coupon_dates is None:
            raise TypeError("give coupon_dates and frequency, or maturity and issue_date")
        if frequency is None:
            raise TypeError("frequency is missing: with coupon_dates every period accrues 1 / frequency of a year")
        return False
    if maturity is None:
        raise TypeError("maturity is missing: the schedule is generated back from it to issue_date")
    if issue_date is None:
        raise TypeError("issue_date is missing: the schedule is generated back from maturity to it")
    return True


def _coupon_payments(coupon: float, notional: float, coupon_dates: Any, frequency: Any, maturity: Any,
                     issue_date: Any, day_count: Any, after: int | None,
                     roll_days: Roll) -> tuple[list[int], list[float], bool]:
    """The payment time and amount of each coupon paid after ``after``, and
    whether the schedule was generated (its dates rolled by ``roll_days``)."""
    if not _listed_or_generated(coupon_dates, frequency, maturity, issue_date, day_count):
        dates = dates_of(coupon_dates, "coupon_dates")
        amount = notional * coupon / positive(frequency, "frequency")
        if after is not None:
            if dates[-1] <= after:
                raise ValueError(f"the bond pays nothing after {after} ms: its maturity is at {dates[-1]} ms")
            dates = [when for when in dates if when > after]
        return dates, [amount] * len(dates), False
    found, time_of_day = single_periods(
        issue_date, maturity, DEFAULT_FREQUENCY if frequency is None else frequency,
        DEFAULT_DAY_COUNT if day_count is None else day_count, after, roll_days=roll_days)
    return (found.end * MS_PER_DAY + time_of_day).tolist(), (found.fraction * (coupon * notional)).tolist(), True


def fixed_coupon_bond(
    base: str,
    coupon: float,
    coupon_dates: Sequence[Date] | None = None,
    frequency: float | None = None,
    *,
    notional: float = 1.0,
    maturity: Date | None = None,
    issue_date: Date | None = None,
    day_count: str | None = None,
    after: Date | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.RecordBatch:
    """A bullet bond paying the annual rate ``coupon`` on ``notional`` units
    of ``base``, and the notional with the last coupon, at the maturity. One
    track, ``bond``.

    The schedule comes one of two ways:

    - listed: ``coupon_dates`` (strictly increasing; the last is the
      maturity) and ``frequency``. Every coupon is notional x coupon /
      frequency, whatever the length of its period: a bond paying
      ``frequency`` times a year.
    - generated: ``maturity`` and ``issue_date``, with ``frequency``
      coupons a year (1, 2, 3, 4, 6 or 12; default 2) and ``day_count``
      (``"30/360"``, the default, ``"ACT/360"``, ``"ACT/365F"`` or
      ``"ACT/ACT ISDA"``). The periods run back from the maturity, so an
      odd one is a short first period from the issue date; dates on a
      weekend roll to the Monday after (or, given a ``calendar`` of
      ``kestrum.calendars``, roll on it by ``convention``), and each coupon
      is notional x coupon x the period's year fraction between the rolled
      dates (see ``coupon_schedule``). Payments fall at the maturity's time
      of day.

    ``after`` leaves out the payments at or before that time (say, the
    pricing time: the engine refuses rows before it), as a bond's past
    coupons are no longer part of its value. At least the maturity must be
    after it.

    Suits every model, like ``zero_coupon_bond``.

    >>> from datetime import datetime
    >>> bond = fixed_coupon_bond("USD", 0.05, maturity=datetime(2027, 3, 15), issue_date=datetime(2025, 1, 2),
    ...                          day_count="ACT/360", notional=100.0)
    >>> for row in bond.to_pylist():  # a short first period; 2025-03-15 and 2026-03-15 fall on weekends
    ...     print(row["time"].date(), round(row["quantity"], 4))
    2025-03-17 1.0278
    2025-09-15 2.5278
    2026-03-16 2.5278
    2026-09-15 2.5417
    2027-03-15 2.5139
    2027-03-15 100.0
    """
    base = name_of(base, "base")
    coupon = finite_float(coupon, "coupon")
    notional = positive(notional, "notional")
    times, amounts, _ = _coupon_payments(coupon, notional, coupon_dates, frequency, maturity, issue_date, day_count,
                                         optional_date(after, "after"), roller(calendar, convention))
    rows: list[Row] = [(when, "bond", "+", amount, base) for when, amount in zip(times, amounts)]
    rows.append((times[-1], "bond", "+", notional, base))
    return batch(rows, ["bond"])


PRICE_KINDS = ("dirty", "clean")


def _call_prices(call_price: Any, count: int, what: str = "call") -> list[float]:
    name = f"{what}_price"
    if isinstance(call_price, Real):
        return [positive(call_price, name)] * count
    prices = [positive(p, name) for p in call_price]
    if len(prices) != count:
        raise ValueError(f"{name} lists {len(prices)} prices for {count} {what} dates")
    return prices


class _Schedule:
    """A bond's whole schedule, for its call and put dates: each period's
    start and payment time, and the interest accrued within one."""

    def __init__(self, coupon: float, notional: float, coupon_dates: Any, frequency: Any, maturity: Any,
                 issue_date: Any, day_count: Any, roll_days: Roll):
        self.rolled = _listed_or_generated(coupon_dates, frequency, maturity, issue_date, day_count)
        self.roll_days = roll_days
        self.day_count: int | None = None
        if self.rolled:
            found, self.time_of_day = single_periods(
                issue_date, maturity, DEFAULT_FREQUENCY if frequency is None else frequency,
                DEFAULT_DAY_COUNT if day_count is None else day_count, roll_days=roll_days)
            self.starts: list[int | None] = (found.start() * MS_PER_DAY + self.time_of_day).tolist()
            self.ends: list[int] = (found.end * MS_PER_DAY + self.time_of_day).tolist()
            self.day_count = day_count_code(DEFAULT_DAY_COUNT if day_count is None else day_count)
            self.rate = coupon * notional
        else:
            self.ends = dates_of(coupon_dates, "coupon_dates")
            self.starts = [None, *self.ends[:-1]]
            self.time_of_day = self.ends[-1] % MS_PER_DAY
            self.rate = coupon * notional / positive(frequency, "frequency")

    def when(self, given: int) -> int:
        """A call or put date as the bond pays on it: rolled, at the payments' time of day, on a generated schedule."""
        if not self.rolled:
            return given
        return int(self.roll_days(np.array([given // MS_PER_DAY]))[0]) * MS_PER_DAY + self.time_of_day

    def accrued(self, when: int, what: str) -> float:
        """The interest accrued at ``when`` since its period began: none on a coupon date."""
        if when in self.ends:
            return 0.0
        k = bisect.bisect_right(self.ends, when)
        start = self.starts[k] if k < len(self.starts) else None
        if start is None or when < start:
            raise ValueError(f"{what} date {when} ms falls before the schedule's first period: a clean price there "
                             "needs the interest accrued since the issue date (give maturity= and issue_date=)")
        if self.day_count is None:
            # Listed dates: each period accrues 1 / frequency of a year, evenly over its time.
            return self.rate * (when - start) / (self.ends[k] - start)
        days = np.array([start // MS_PER_DAY]), np.array([when // MS_PER_DAY])
        return self.rate * float(year_fractions(days[0], days[1], self.day_count)[0])


def _option_times(dates: list[int], schedule: _Schedule, what: str, clean: bool) -> list[int]:
    """The payment-time of each call (or put) date: before the maturity;
    a coupon date unless its price is clean, when the builder adds the
    interest accrued since the period began."""
    out: list[int] = []
    maturity = schedule.ends[-1]
    for given in dates:
        paid = schedule.when(given)
        if paid >= maturity:
            raise ValueError(f"{what} date {given} ms is not before the maturity {maturity} ms")
        if not clean and paid not in schedule.ends:
            raise ValueError(f"{what} date {given} ms is not a coupon date (between coupon dates give "
                             f"prices='clean', to which the accrued interest is added)")
        if out and paid == out[-1]:
            raise ValueError(f"{what} dates {dates[len(out) - 1]} ms and {given} ms fall on the same day")
        out.append(paid)
    return out


def callable_bond(
    base: str,
    coupon: float,
    coupon_dates: Sequence[Date] | None = None,
    frequency: float | None = None,
    call_dates: Sequence[Date] | None = None,
    call_price: float | Sequence[float] = 1.0,
    *,
    notional: float = 1.0,
    maturity: Date | None = None,
    issue_date: Date | None = None,
    day_count: str | None = None,
    after: Date | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
    put_dates: Sequence[Date] | None = None,
    put_price: float | Sequence[float] = 1.0,
    prices: str = "dirty",
) -> pa.RecordBatch:
    """``fixed_coupon_bond`` that the issuer may redeem on any of
    ``call_dates`` for ``call_price`` x ``notional`` units of ``base``
    (1.0 is par), instead of every later payment; with ``put_dates``, one
    the holder may sell back on any of them for ``put_price`` x
    ``notional`` (``puttable_bond`` is one with put dates alone). A price
    is one number for all dates or one per date. The schedule is listed or
    generated as for ``fixed_coupon_bond`` (``maturity``, ``issue_date``,
    ``frequency``, ``day_count``, ``calendar``, ``convention``), and
    ``after`` leaves out the coupons and the call and put dates at or
    before it.

    ``prices="dirty"`` (the default): the price is what is paid, and call
    and put dates must be coupon dates before the maturity, whose coupon is
    paid whether or not the bond is called or put. ``prices="clean"``: the
    builder adds the interest accrued since the period began (none on a
    coupon date), as a clean price is quoted, and the dates may fall
    between coupon dates, where the redemption takes the place of the
    period's coupon; the interest accrues under the day count (on a listed
    schedule, 1 / frequency of a year evenly over the period). On a
    generated schedule a date on a weekend rolls, as the coupon dates do.
    A date may not be both a call and a put date.

    Tracks: ``bond`` (priced), one ``call j`` per call date and one ``put
    j`` per put date, holding the amount on its date. A date's rows, in
    order: the coupon (on a coupon date), the issuer's choice (``<``: the
    smaller of ``call j`` and what ``bond`` holds from the later dates) or
    the holder's (``>``, against ``put j``), then the amount. Rows apply
    latest first, so the coupon lands on top of the choice rather than
    being part of what the call or put replaces.

    Suits ``fd_hullwhite_price``, where the issuer and the holder compare
    the amounts with the bond's value at each node. ``fixed_price`` gives
    the choices on the deterministic values; ``mc_price`` makes them on
    each path knowing its future, unless the dataset's ``MC`` ``EXERCISE``
    is ``"regression"``: they are then decided from what is known at each
    date, on ``HullWhitePaths``.

    >>> from datetime import datetime
    >>> bond = callable_bond("USD", 0.05, call_dates=[datetime(2026, 3, 15)], call_price=1.01,
    ...                      maturity=datetime(2027, 3, 15), issue_date=datetime(2025, 3, 15))
    >>> [(r["time"].date().isoformat(), r["track"], r["op"], r["unit"]) for r in bond.to_pylist()][1:4]
    [('2026-03-16', 'bond', '+', 'USD'), ('2026-03-16', 'bond', '<', 'call 1'), ('2026-03-16', 'call 1', '+', 'USD')]
    >>> clean = callable_bond("USD", 0.05, call_dates=[datetime(2026, 6, 15)], maturity=datetime(2027, 3, 15),
    ...                       issue_date=datetime(2025, 3, 15), day_count="30/360", prices="clean")
    >>> [round(r["quantity"], 6) for r in clean.to_pylist() if r["track"] == "call 1"]  # 1 + 5 % x 89 / 360
    [1.012361]
    """
    base = name_of(base, "base")
    coupon = finite_float(coupon, "coupon")
    notional = positive(notional, "notional")
    if prices not in PRICE_KINDS:
        raise ValueError(f"prices must be {' or '.join(map(repr, PRICE_KINDS))}, got {prices!r}")
    if call_dates is None and put_dates is None:
        raise TypeError("call_dates is missing (put_dates, for a bond the holder may sell back)")
    roll_days = roller(calendar, convention)
    # The dates are checked against the whole schedule, the past included.
    schedule = _Schedule(coupon, notional, coupon_dates, frequency, maturity, issue_date, day_count, roll_days)
    choices: dict[int, tuple[str, float]] = {}
    for what, dates, price_of in (("call", call_dates, call_price), ("put", put_dates, put_price)):
        if dates is None:
            continue
        given = dates_of(dates, f"{what}_dates")
        amounts = _call_prices(price_of, len(given), what)
        for given_at, when, price in zip(given, _option_times(given, schedule, what, prices == "clean"), amounts):
            if when in choices:
                raise ValueError(f"{what} date {given_at} ms is a call date and a put date")
            accrued = schedule.accrued(when, what) if prices == "clean" else 0.0
            choices[when] = (what, price * notional + accrued)
    after_ms = optional_date(after, "after")
    times, amounts, _ = _coupon_payments(coupon, notional, coupon_dates, frequency, maturity, issue_date, day_count,
                                         after_ms, roll_days)
    live = sorted(when for when in choices if after_ms is None or when > after_ms)
    numbers: dict[str, int] = {"call": 0, "put": 0}
    tracks = ["bond"]
    rows: list[Row] = []
    coupons = dict(zip(times, amounts))
    for when in sorted(set(times) | set(live)):
        if when in coupons:
            rows.append((when, "bond", "+", coupons[when], base))
        if when in live:
            what, amount = choices[when]
            numbers[what] += 1
            track = f"{what} {numbers[what]}"
            tracks.append(track)
            rows.append((when, "bond", "<" if what == "call" else ">", 1.0, track))
            rows.append((when, track, "+", amount, base))
    rows.append((times[-1], "bond", "+", notional, base))
    return batch(rows, tracks)


def puttable_bond(
    base: str,
    coupon: float,
    coupon_dates: Sequence[Date] | None = None,
    frequency: float | None = None,
    put_dates: Sequence[Date] | None = None,
    put_price: float | Sequence[float] = 1.0,
    **terms: Any,
) -> pa.RecordBatch:
    """``fixed_coupon_bond`` that the holder may sell back to the issuer on
    any of ``put_dates`` for ``put_price`` x ``notional`` units of ``base``
    (1.0 is par), instead of every later payment: ``callable_bond`` with put
    dates and no call dates, whose keywords (``notional``, ``maturity``,
    ``issue_date``, ``day_count``, ``after``, ``calendar``, ``convention``,
    ``prices``) it takes. On a put date the holder takes the larger of the
    put amount and the bond's value (``>``).

    >>> from datetime import datetime
    >>> bond = puttable_bond("USD", 0.04, put_dates=[datetime(2027, 3, 15)], maturity=datetime(2030, 3, 15),
    ...                      issue_date=datetime(2025, 3, 15))
    >>> [(r["track"], r["op"]) for r in bond.to_pylist() if r["op"] != "+"]
    [('bond', '>')]
    """
    if put_dates is None:
        raise TypeError("put_dates is missing")
    if "call_dates" in terms or "call_price" in terms:
        raise TypeError("a puttable bond has no call dates: give both to callable_bond")
    return callable_bond(base, coupon, coupon_dates, frequency, put_dates=put_dates, put_price=put_price, **terms)


# --- books of bonds ------------------------------------------------------------------------


def _refuse(bad: np.ndarray, message: Callable[[int], str]) -> None:
    """Raise ValueError(message(i)) for the first contract i that ``bad`` marks."""
    if bad.any():
        raise ValueError(message(int(np.flatnonzero(bad)[0])))


class _Coupons:
    """The coupons of a book of bonds on generated schedules: per period
    (contract after contract) the payment time and amount; per contract the
    count of periods, the notional, the maturity's payment time and the
    base's code."""

    def __init__(self, terms: Terms, roll_days: Roll):
        self.n = terms.n
        self.base = terms.names("base")
        coupon = terms.floats("coupon")
        self.notional = terms.floats("notional", 1.0, positive=True)
        maturity = terms.dates("maturity")
        issue = terms.dates("issue_date")
        frequency = terms.floats("frequency", float(DEFAULT_FREQUENCY))
        _refuse(~np.isin(frequency, FREQUENCIES), lambda i: (
            f"frequency[{i}] must be one of {', '.join(map(str, FREQUENCIES))} payments a year, "
            f"got {float(frequency[i])!r}"))
        day_count = terms.choice("day_count", DAY_COUNTS, DEFAULT_DAY_COUNT, case_insensitive=True)
        after = terms.optional_dates("after")

        for when, what in ((issue, "issue_date"), (maturity, "maturity")):
            _refuse((when < EARLIEST_MS) | (when > LATEST_MS), lambda i: (
                f"{what}[{i}] ({when[i]} ms) must fall in the years 1 to 9999"))
        _refuse(maturity <= issue, lambda i: (
            f"maturity[{i}] ({maturity[i]} ms) must be after issue_date[{i}] ({issue[i]} ms)"))
        issue_day, maturity_day = issue // MS_PER_DAY, maturity // MS_PER_DAY
        time_of_day = maturity - maturity_day * MS_PER_DAY
        paid = roll_days(maturity_day)
        _refuse(paid == roll_days(issue_day), lambda i: (
            f"maturity[{i}] ({maturity[i]} ms) and issue_date[{i}] ({issue[i]} ms) roll to the same business "
            "day: no coupon period"))
        self.maturity = paid * MS_PER_DAY + time_of_day
        if after is not None:
            _refuse(self.maturity <= after, lambda i: (
                f"bond {i} pays nothing after after[{i}] ({after[i]} ms): its maturity is at "
                f"{self.maturity[i]} ms"))
        found = periods(issue_day, maturity_day, frequency.astype(np.int64),
                        np.full(terms.n, day_count) if isinstance(day_count, int) else day_count,
                        None if after is None else (after - time_of_day) // MS_PER_DAY, closing=True,
                        roll_days=roll_days)
        # A bond's rows: its coupons, then the notional at the maturity, in
        # the entry the schedule keeps after the periods.
        self.count, self.first, self.rows = found.count, found.first, found.count + 1
        self.principal = found.first + found.count
        self.time = found.end * MS_PER_DAY + repeat(time_of_day, self.rows)
        self.quantity = found.fraction * repeat(coupon * self.notional, self.rows)
        self.quantity[self.principal] = self.notional


def _bond_rows(coupons: _Coupons, terms: Terms, calls: np.ndarray | None = None,
               call_amount: np.ndarray | None = None) -> pa.Table:
    """The book's events: each bond's coupons, with a call date's choice and
    call amount after its coupon (``calls`` marks the call dates), then the
    notional."""
    n, rows_of = coupons.n, coupons.rows
    base_codes, bases = coupons.base
    unit: Codes = base_codes if isinstance(base_codes, int) else np.repeat(base_codes, rows_of)
    if calls is None or call_amount is None:
        return events_table(coupons.time, (0, ["bond"]), (0, ["+"]), coupons.quantity, (unit, bases),
                            np.repeat(np.arange(n), rows_of), terms)

    # A call date adds two rows after its coupon: the issuer's choice and the call amount.
    contract = np.repeat(np.arange(n), rows_of)
    called = np.flatnonzero(calls)
    call_contract = contract[called]
    calls_of = np.bincount(call_contract, minlength=n)
    added = 2 * (np.cumsum(calls) - calls)  # rows added before each entry
    at = np.arange(len(calls)) + added
    choice_at = at[called] + 1
    call_at = choice_at + 1
    total = len(calls) + 2 * len(called)
    time, quantity = np.empty(total, np.int64), np.empty(total)
    time[at], quantity[at] = coupons.time, coupons.quantity
    time[choice_at] = time[call_at] = coupons.time[called]
    quantity[choice_at] = 1.0
    quantity[call_at] = call_amount[call_contract]
    # j numbers a bond's call dates from 1: the track "call j" and the choice's unit.
    j = np.arange(1, len(called) + 1) - np.repeat(np.cumsum(calls_of) - calls_of, calls_of)
    track, op = np.zeros(total, np.int64), np.zeros(total, np.int64)
    track[call_at] = j
    op[choice_at] = 1
    units = np.full(total, unit, np.int64) if isinstance(unit, int) else np.empty(total, np.int64)
    if not isinstance(unit, int):
        units[at] = unit
        units[call_at] = unit[called]
    units[choice_at] = len(bases) - 1 + j
    tracks = ["bond"] + [f"call {k}" for k in range(1, int(np.max(calls_of, initial=0)) + 1)]
    return events_table(time, (track, tracks), (op, ["+", "<"]), quantity, (units, bases + tracks[1:]),
                        np.repeat(np.arange(n), rows_of + 2 * calls_of), terms)


def fixed_coupon_bonds(
    terms: Any = None,
    *,
    base: Any = None,
    coupon: Any = None,
    maturity: Any = None,
    issue_date: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    notional: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.Table:
    """A book of ``fixed_coupon_bond`` on generated schedules, as one events
    table: each bond's rows are the rows ``fixed_coupon_bond(base, coupon,
    maturity=..., issue_date=..., frequency=..., day_count=...,
    notional=..., after=...)`` returns for its terms, priced the same to
    the last bit.

    Terms: ``base``, ``coupon``, ``maturity`` and ``issue_date`` are
    needed; ``frequency`` (default 2), ``day_count`` (default ``"30/360"``),
    ``notional`` (default 1.0) and ``after`` (default none) are optional.
    ``calendar`` and ``convention`` (one for the whole book) roll the
    dates as ``fixed_coupon_bond``'s do.

    ``terms``, if given, is a table with a row per bond and columns named
    as the keywords (see "Books" in ``kestrum.contracts``); a keyword gives
    one value for every bond or a sequence of one per bond. Returns one
    ``pyarrow.Table`` of events, keyed by ``ids`` in the column ``by``
    (0 to n - 1 unless given), ready for ``kestrum.book.price``.

    >>> from datetime import datetime
    >>> import numpy as np
    >>> book = fixed_coupon_bonds(base="USD", coupon=[0.03, 0.045], issue_date=datetime(2025, 1, 2),
    ...                           maturity=np.array(["2027-01-15", "2030-06-30"], "datetime64[D]"),
    ...                           day_count=["30/360", "ACT/ACT ISDA"], ids=["2y", "5y"])
    >>> book.group_by("contract").aggregate([("quantity", "count")]).to_pylist()
    [{'contract': '2y', 'quantity_count': 6}, {'contract': '5y', 'quantity_count': 12}]
    """
    given = dict(base=base, coupon=coupon, maturity=maturity, issue_date=issue_date, frequency=frequency,
                 day_count=day_count, notional=notional, after=after)
    found = Terms("fixed_coupon_bonds", terms, given, by, ids)
    return _bond_rows(_Coupons(found, roller(calendar, convention)), found)


def _from_first(found: Terms, coupons: _Coupons, roll_days: Roll, first_name: str) -> np.ndarray:
    """Which coupon rows are redemption dates of a book of callable or
    puttable bonds: every coupon date from the first one on or after the
    term ``first_name`` (rolled), up to, not including, the maturity."""
    first = found.dates(first_name)
    maturity = found.dates("maturity")
    _refuse(first >= maturity, lambda i: (
        f"{first_name}[{i}] ({first[i]} ms) must be before maturity[{i}] ({maturity[i]} ms)"))
    dates: np.ndarray = coupons.time // MS_PER_DAY >= np.repeat(roll_days(first // MS_PER_DAY), coupons.rows)
    # Not at the maturity: neither its coupon nor the notional after it.
    dates[coupons.principal - 1] = dates[coupons.principal] = False
    return dates


def callable_bonds(
    terms: Any = None,
    *,
    base: Any = None,
    coupon: Any = None,
    maturity: Any = None,
    issue_date: Any = None,
    first_call: Any = None,
    call_price: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    notional: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
    put_dates: Any = None,
    put_price: Any = None,
    prices: str = "dirty",
) -> pa.Table:
    """A book of ``callable_bond`` on generated schedules, each callable on
    every coupon date from ``first_call`` on (the first coupon date on or
    after it, once rolled) up to, not including, the maturity, at
    ``call_price`` x notional (default 1.0, par). Each bond's rows are
    those of ``callable_bond`` with those coupon dates as ``call_dates``,
    priced the same to the last bit. ``first_call`` must be before the
    maturity (a bond whose first call comes after its last coupon date
    before the maturity has no call date); ``after`` leaves out the coupons
    and call dates at or before it. The other terms (and ``calendar``,
    ``convention``) are those of ``fixed_coupon_bonds``.

    ``put_dates`` makes the bonds puttable too: one list of dates for every
    bond or a list per bond (``None`` for a bond without), at ``put_price``
    (default 1.0) x notional, with ``prices`` (``"dirty"`` or ``"clean"``,
    one for the book) as ``callable_bond`` takes them; a put date must not
    be one of the bond's call dates.

    ``terms``, if given, is a table with a row per bond and columns named
    as the keywords (see "Books" in ``kestrum.contracts``); a keyword gives
    one value for every bond or a sequence of one per bond. Returns one
    ``pyarrow.Table`` of events, keyed by ``ids`` in the column ``by``
    (0 to n - 1 unless given), ready for ``kestrum.book.price``.

    >>> from datetime import datetime
    >>> book = callable_bonds(base="USD", coupon=0.06, issue_date=datetime(2025, 1, 2),
    ...                       maturity=[datetime(2030, 1, 2), datetime(2035, 1, 2)],
    ...                       first_call=datetime(2028, 1, 2), call_price=[1.0, 1.02])
    >>> [(r["contract"], r["unit"]) for r in book.to_pylist() if r["op"] == "<"][:5]
    [(0, 'call 1'), (0, 'call 2'), (0, 'call 3'), (0, 'call 4'), (1, 'call 1')]
    """
    given = dict(base=base, coupon=coupon, maturity=maturity, issue_date=issue_date, first_call=first_call,
                 call_price=call_price, frequency=frequency, day_count=day_count, notional=notional, after=after)
    found = Terms("callable_bonds", terms, given, by, ids)
    roll_days = roller(calendar, convention)
    coupons = _Coupons(found, roll_days)
    calls = _from_first(found, coupons, roll_days, "first_call")
    call_price_of = found.floats("call_price", 1.0, positive=True)
    call_amount = call_price_of * coupons.notional
    if put_dates is None:
        if prices not in PRICE_KINDS:
            raise ValueError(f"prices must be {' or '.join(map(repr, PRICE_KINDS))}, got {prices!r}")
        return _bond_rows(coupons, found, calls, call_amount)
    # Each bond with its own put dates, as callable_bond writes it.
    contract = np.repeat(np.arange(found.n), coupons.rows)
    put_amount = _per_bond(put_price, found.n, "put_price")
    return _each_bond(found, coupons, roll_days, calendar, convention, lambda i, terms: callable_bond(
        call_dates=coupons.time[calls & (contract == i)].tolist(), call_price=float(call_price_of[i]),
        put_dates=_dates_of_bond(put_dates, i, found.n), put_price=put_amount[i], prices=prices, **terms))


def _per_bond(value: Any, n: int, what: str) -> list[float]:
    if value is None:
        return [1.0] * n
    if isinstance(value, Real):
        return [positive(value, what)] * n
    out = [positive(v, f"{what}[{i}]") for i, v in enumerate(value)]
    if len(out) != n:
        raise ValueError(f"{what} has {len(out)} prices for a book of {n}")
    return out


def _dates_of_bond(dates: Any, i: int, n: int) -> Any:
    """Bond i's dates: one list for every bond, or a list per bond (None for none)."""
    items = list(dates)
    if items and all(item is None or (isinstance(item, (list, tuple)) or hasattr(item, "tolist")) for item in items):
        if len(items) != n:
            raise ValueError(f"put_dates lists the dates of {len(items)} bonds for a book of {n}")
        own = items[i]
        return None if own is None else list(own.tolist() if hasattr(own, "tolist") else own)
    return items


def _each_bond(found: Terms, coupons: _Coupons, roll_days: Roll, calendar: Calendar | None, convention: str,
               build: Callable[[int, dict[str, Any]], pa.RecordBatch]) -> pa.Table:
    """The book as each bond's single builder writes it, from the terms
    the book read (``coupons``), keyed as the book's others are."""
    import pyarrow as pa

    base_codes, bases = coupons.base
    coupon = found.floats("coupon")
    frequency = found.floats("frequency", float(DEFAULT_FREQUENCY))
    day_count = found.choice("day_count", DAY_COUNTS, DEFAULT_DAY_COUNT, case_insensitive=True)
    maturity, issue = found.dates("maturity"), found.dates("issue_date")
    after = found.optional_dates("after")
    ids = found.id_array()
    tables = []
    for i in range(found.n):
        terms = dict(
            base=bases[base_codes if isinstance(base_codes, int) else int(base_codes[i])], coupon=float(coupon[i]),
            maturity=int(maturity[i]), issue_date=int(issue[i]), frequency=int(frequency[i]),
            day_count=DAY_COUNTS[day_count if isinstance(day_count, int) else int(day_count[i])],
            notional=float(coupons.notional[i]), after=None if after is None else int(after[i]),
            calendar=calendar, convention=convention)
        try:
            one = build(i, terms)
        except (TypeError, ValueError) as error:
            raise type(error)(f"bond {i}: {error}") from None
        key = pa.array(np.full(one.num_rows, i, np.int64))
        tables.append(pa.Table.from_batches([one]).append_column(found.by, key if ids is None else ids.take(key)))
    return pa.concat_tables(tables).unify_dictionaries().combine_chunks()


def puttable_bonds(
    terms: Any = None,
    *,
    base: Any = None,
    coupon: Any = None,
    maturity: Any = None,
    issue_date: Any = None,
    first_put: Any = None,
    put_price: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    notional: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.Table:
    """A book of ``puttable_bond`` on generated schedules, each puttable on
    every coupon date from ``first_put`` on, up to, not including, the
    maturity, at ``put_price`` x notional (default 1.0, par): each bond's
    rows are those of ``puttable_bond`` with those coupon dates as
    ``put_dates``. The terms are those of ``callable_bonds`` with
    ``first_put`` and ``put_price`` for ``first_call`` and ``call_price``.

    >>> from datetime import datetime
    >>> book = puttable_bonds(base="USD", coupon=0.03, issue_date=datetime(2025, 1, 2),
    ...                       maturity=datetime(2030, 1, 2), first_put=datetime(2029, 1, 2), ids=["a"])
    >>> [(r["contract"], r["track"], r["op"]) for r in book.to_pylist() if r["op"] != "+"]
    [('a', 'bond', '>'), ('a', 'bond', '>')]
    """
    given = dict(base=base, coupon=coupon, maturity=maturity, issue_date=issue_date, first_put=first_put,
                 put_price=put_price, frequency=frequency, day_count=day_count, notional=notional, after=after)
    found = Terms("puttable_bonds", terms, given, by, ids)
    roll_days = roller(calendar, convention)
    coupons = _Coupons(found, roll_days)
    puts = _from_first(found, coupons, roll_days, "first_put")
    price = found.floats("put_price", 1.0, positive=True)
    contract = np.repeat(np.arange(found.n), coupons.rows)
    return _each_bond(found, coupons, roll_days, calendar, convention, lambda i, terms: puttable_bond(
        put_dates=coupons.time[puts & (contract == i)].tolist(), put_price=float(price[i]), **terms))


def zero_coupon_bonds(
    terms: Any = None,
    *,
    base: Any = None,
    maturity: Any = None,
    notional: Any = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``zero_coupon_bond``: each bond's row is the one
    ``zero_coupon_bond(base, maturity, notional=...)`` returns. Terms:
    ``base`` and ``maturity``; ``notional`` defaults to 1.0.

    ``terms``, if given, is a table with a row per bond and columns named
    as the keywords (see "Books" in ``kestrum.contracts``); a keyword gives
    one value for every bond or a sequence of one per bond. Returns one
    ``pyarrow.Table`` of events, keyed by ``ids`` in the column ``by``
    (0 to n - 1 unless given), ready for ``kestrum.book.price``.

    >>> from datetime import datetime
    >>> book = zero_coupon_bonds(base="USD", maturity=[datetime(2026, 1, 2), datetime(2027, 1, 2)],
    ...                          notional=100.0)
    >>> book.column("contract").to_pylist(), book.column("quantity").to_pylist()
    ([0, 1], [100.0, 100.0])
    """
    found = Terms("zero_coupon_bonds", terms, dict(base=base, maturity=maturity, notional=notional), by, ids)
    base_codes, bases = found.names("base")
    time = found.dates("maturity")
    notional = found.floats("notional", 1.0, positive=True)
    return events_table(time, (0, ["bond"]), (0, ["+"]), notional, (base_codes, bases), np.arange(found.n), found)

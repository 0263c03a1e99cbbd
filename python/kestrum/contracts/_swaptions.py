"""Bermudan swaptions."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._checks import finite_float
from kestrum.contracts._args import Date, Row, batch, dates_of, kind_of, name_of, positive
from kestrum.contracts._schedules import DEFAULT_DAY_COUNT, DEFAULT_FREQUENCY, MS_PER_DAY, Roll, roller, single_periods


def _unrolled(days: np.ndarray) -> np.ndarray:
    return days

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.calendars import Calendar

# A fixed period: its start, its payment time and the coupon paid then.
Period = tuple[int, int, float]

__all__ = ["bermudan_swaption", "bermudan_swaptions"]

SWAPTION_KINDS = ("payer", "receiver")


def _listed_leg(exercises: list[int], fixed_dates: Any, frequency: Any,
                rate: float) -> tuple[list[Period], list[int], list[int]]:
    """The fixed leg's payments on listed dates, each rate / frequency, and
    each exercise date's swap start: the exercise date itself."""
    fixed = dates_of(fixed_dates, "fixed_dates")
    coupon = rate / positive(frequency, "frequency")
    end = fixed[-1]
    period_starts = set(fixed[:-1])
    for when in exercises:
        if when >= end:
            raise ValueError(f"exercise date {when} ms is not before the end of the swap {end} ms")
        if when > fixed[0] and when not in period_starts:
            raise ValueError(
                f"exercise date {when} ms falls inside a fixed period: it must be a fixed date or precede the first"
            )
    # Listed dates are payment dates only: a swap entered on a date pays every coupon after it.
    return [(paid, paid, coupon) for paid in fixed], exercises, exercises


def _generated_leg(exercises: list[int], start: Any, maturity: Any, frequency: Any, day_count: Any,
                   rate: float, roll_days: Roll, unadjusted: bool = False
                   ) -> tuple[list[Period], list[int], list[int]]:
    """The fixed leg's periods on a generated schedule as (start, payment,
    coupon), the exercise dates rolled as the schedule's dates are, and the
    start of the swap each enters: the exercise date, or the swap's own
    start if that comes later. ``unadjusted``: each coupon accrues between
    the schedule's dates before they roll, and is paid on the rolled end."""
    frequency = DEFAULT_FREQUENCY if frequency is None else frequency
    day_count = DEFAULT_DAY_COUNT if day_count is None else day_count
    found, time_of_day = single_periods(start, maturity, frequency, day_count, start="start", roll_days=roll_days)
    begins = (found.start() * MS_PER_DAY + time_of_day).tolist()
    ends = (found.end * MS_PER_DAY + time_of_day).tolist()
    fractions = found.fraction
    if unadjusted:
        accrued, _ = single_periods(start, maturity, frequency, day_count, start="start", roll_days=_unrolled)
        if len(accrued.fraction) != len(fractions):
            raise ValueError("the schedule's dates roll onto one another: its unadjusted periods are not its "
                             "rolled ones, one for one")
        fractions = accrued.fraction
    coupons = (fractions * rate).tolist()
    rolled = (roll_days(np.array(exercises, np.int64) // MS_PER_DAY) * MS_PER_DAY + time_of_day).tolist()
    period_starts = set(begins)
    for given, when in zip(exercises, rolled):
        if when >= ends[-1]:
            raise ValueError(f"exercise date {given} ms is not before the end of the swap {ends[-1]} ms")
        if when > begins[0] and when not in period_starts:
            raise ValueError(f"exercise date {given} ms falls inside a fixed period: it must be a fixed date "
                             "or precede the start")
    for a, b, given in zip(rolled, rolled[1:], exercises[1:]):
        if a == b:
            raise ValueError(f"exercise date {given} ms rolls to the same day as the one before it")
    return list(zip(begins, ends, coupons)), rolled, [max(when, begins[0]) for when in rolled]


def bermudan_swaption(
    kind: str,
    base: str,
    strike: float,
    exercise_dates: Sequence[Date],
    fixed_dates: Sequence[Date] | None = None,
    frequency: float | None = None,
    *,
    notional: float = 1.0,
    start: Date | None = None,
    maturity: Date | None = None,
    day_count: str | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
    notice: int = 0,
    accrual: str = "adjusted",
) -> pa.RecordBatch:
    """The right to enter, on one of ``exercise_dates``, the rest of a
    fixed-for-floating swap on ``notional`` units of ``base``. ``payer``
    pays fixed and receives floating; ``receiver`` the opposite.

    ``notice``: the holder decides that many business days (on
    ``calendar``, or Monday to Friday) before each exercise date, where the
    swap entered starts: the decision weighs the swap's value then. With
    ``accrual="unadjusted"`` (a generated leg) each fixed coupon accrues
    between the schedule's dates as they fall, weekends and holidays alike,
    and is paid on its end's business day (``"adjusted"``, the default,
    accrues between the rolled dates).

    The fixed leg comes one of two ways:

    - listed: ``fixed_dates`` (the last is the end of the swap) and
      ``frequency``: notional x ``strike`` / ``frequency`` on each fixed
      date after the exercise date. An exercise date must be a fixed date
      or come before the first one, and the swap entered starts on it.
    - generated: ``start`` and ``maturity``, with ``frequency`` periods a
      year (default 2) and ``day_count`` (default ``"30/360"``), as
      ``fixed_coupon_bond`` generates a schedule: notional x strike x the
      period's year fraction for each period starting on or after the
      swap's start. Exercise dates on a weekend roll to the Monday after
      (given a ``calendar``, every date rolls on it by ``convention``, as
      ``fixed_coupon_bond``'s do), and all dates fall at the maturity's
      time of day. An exercise date
      must be a date of the schedule or come before ``start``; the swap
      entered starts on the later of the exercise date and ``start``.

    The floating leg is in its notional-exchange form: from the swap's
    start to its end it is worth the notional received at the start less
    the notional paid at the end. That holds when the floating periods
    start there, hence the rule on exercise dates; they must also be
    before the end.

    Tracks: ``swaption`` (priced) and one ``swap j`` per exercise date
    holding the swap entered on that date (the payer's side, negated for a
    receiver): +notional at its start, minus each fixed coupon after it,
    -notional at the end. On date j the holder takes the larger of ``swap
    j`` and what ``swaption`` holds from later dates.

    Suits ``fd_hullwhite_price``: the grid values each swap at each node
    under stochastic rates. ``fixed_price`` (and ``fd_blackscholes_price``,
    whose rates are deterministic) give the best discounted swap value
    over the dates, floored at zero. ``mc_price`` chooses on each path
    knowing its future, which overprices even a single exercise date,
    unless the dataset's ``MC`` ``EXERCISE`` is ``"regression"``: on
    ``HullWhitePaths`` each date is then decided from the short rate then.

    >>> from datetime import datetime
    >>> batch = bermudan_swaption("payer", "USD", 0.04, [datetime(2026, 1, 2), datetime(2027, 1, 2)],
    ...                           start=datetime(2026, 1, 2), maturity=datetime(2031, 1, 2), frequency=1,
    ...                           day_count="ACT/360")
    >>> [round(r["quantity"], 6) for r in batch.to_pylist() if r["track"] == "swap 2"]
    [1.0, -0.040444, -0.040556, -0.040556, -0.040556, -1.0]
    """
    kind = kind_of(kind, SWAPTION_KINDS)
    base = name_of(base, "base")
    strike = finite_float(strike, "strike")
    notional = positive(notional, "notional")
    exercises = dates_of(exercise_dates, "exercise_dates")
    notice = _notice(notice)
    if accrual not in ACCRUALS:
        raise ValueError(f"accrual must be {' or '.join(map(repr, ACCRUALS))}, got {accrual!r}")
    if accrual == "unadjusted" and fixed_dates is not None:
        raise TypeError("accrual='unadjusted' is for a generated leg: listed fixed dates accrue 1 / frequency each")
    sign = 1.0 if kind == "payer" else -1.0
    rate = sign * notional * strike
    periods, exercises, swap_starts = fixed_leg(exercises, fixed_dates, frequency, start, maturity, day_count,
                                                calendar, convention, rate, unadjusted=accrual == "unadjusted")
    end = periods[-1][1]
    decisions = _noticed(exercises, notice, calendar)
    tracks = ["swaption"] + [f"swap {j}" for j in range(1, len(exercises) + 1)]
    rows: list[Row] = []
    for decided, when, begins, track in zip(decisions, exercises, swap_starts, tracks[1:]):
        rows.append((decided, "swaption", ">", 1.0, track))
        rows.append((begins, track, "+", sign * notional, base))
        rows += [(paid, track, "+", -coupon, base) for paid, coupon in entered(periods, when, begins)]
        rows.append((end, track, "+", -sign * notional, base))
    return batch(rows, tracks)


def _notice(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(f"notice must be a whole number of business days, 0 or more, got {value!r}")
    return int(value)


def _noticed(exercises: list[int], notice: int, calendar: Calendar | None) -> list[int]:
    """The decision times: ``notice`` business days before each exercise date, at its time of day."""
    if not notice:
        return exercises
    from datetime import date, timedelta

    from kestrum.calendars import calendar as named

    days = calendar if calendar is not None else named("WEEKENDS")
    epoch = date(1970, 1, 1)
    out = []
    for when in exercises:
        day, time_of_day = divmod(when, MS_PER_DAY)
        decided = days.advance(epoch + timedelta(days=day), -notice, "D")
        out.append((decided - epoch).days * MS_PER_DAY + time_of_day)
    for n, (a, b) in enumerate(zip(out, out[1:])):
        if b <= a:
            raise ValueError(f"the decisions {notice} business days before exercise dates {n} and {n + 1} fall on "
                             f"the same day or out of order")
    return out


ACCRUALS = ("adjusted", "unadjusted")


def fixed_leg(exercises: list[int], fixed_dates: Any, frequency: Any, start: Any, maturity: Any, day_count: Any,
              calendar: Calendar | None, convention: str, rate: float, *, unadjusted: bool = False
              ) -> tuple[list[Period], list[int], list[int]]:
    """The fixed leg as ``bermudan_swaption`` reads its arguments: the
    periods as (start, payment, coupon) with coupons of ``rate`` a year,
    the exercise dates (rolled, on a generated schedule) and the start of
    the swap each enters. ``kestrum.calibration``'s European swaptions
    take their legs from here, so that they are the contracts this
    builder writes."""
    generated = start is not None or maturity is not None or day_count is not None
    if fixed_dates is not None and generated:
        raise TypeError("give fixed_dates (with frequency) or start and maturity, not both: "
                        "the fixed leg is either listed or generated")
    if generated:
        if start is None or maturity is None:
            raise TypeError(f"{'start' if start is None else 'maturity'} is missing: the fixed leg is generated "
                            "back from maturity to start")
        return _generated_leg(exercises, start, maturity, frequency, day_count, rate, roller(calendar, convention),
                              unadjusted)
    if fixed_dates is None:
        raise TypeError("give fixed_dates and frequency, or start and maturity")
    if frequency is None:
        raise TypeError("frequency is missing: with fixed_dates every coupon is strike / frequency")
    return _listed_leg(exercises, fixed_dates, frequency, rate)


def entered(periods: list[Period], exercise: int, begins: int) -> list[tuple[int, float]]:
    """The (payment, coupon) of the swap entered on ``exercise`` and
    starting at ``begins``."""
    # Listed periods start where they are paid: a coupon after the exercise date is the swap's.
    return [(paid, coupon) for period_start, paid, coupon in periods if period_start >= begins and paid > exercise]


def bermudan_swaptions(
    terms: Any = None,
    *,
    kind: Any = None,
    base: Any = None,
    strike: Any = None,
    start: Any = None,
    maturity: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    notional: Any = None,
    notice: Any = None,
    accrual: Any = None,
    exercise_dates: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.Table:
    """A book of ``bermudan_swaption`` on generated fixed legs: each
    swaption's rows are those ``bermudan_swaption`` returns for its terms
    (``kind``, ``base``, ``strike``, ``start``, ``maturity``; ``frequency``
    default 2, ``day_count`` ``"30/360"``, ``notional`` 1.0, ``notice`` 0,
    ``accrual`` ``"adjusted"``). ``exercise_dates`` is one list of dates for
    every swaption or a list per swaption; ``calendar`` and ``convention``
    one for the book. ``terms``, ``ids`` and ``by`` as for every book (see
    "Books" in ``kestrum.contracts``).

    >>> from datetime import datetime
    >>> book = bermudan_swaptions(kind=["payer", "receiver"], base="USD", strike=0.03, start=datetime(2026, 6, 5),
    ...                           maturity=datetime(2031, 6, 5), frequency=1, notice=5,
    ...                           exercise_dates=[datetime(2026, 6, 5), datetime(2027, 6, 5)], ids=["p", "r"])
    >>> [(r["contract"], r["time"].date().isoformat()) for r in book.to_pylist() if r["op"] == ">"]
    [('p', '2026-05-29'), ('p', '2027-05-31'), ('r', '2026-05-29'), ('r', '2027-05-31')]
    """
    from kestrum.contracts._barriers import _book_table, _each, _monitoring_of, _PerContract
    from kestrum.contracts._terms import Terms

    if exercise_dates is None:
        raise TypeError("exercise_dates is missing: one list of dates for every swaption, or a list per swaption")
    given = dict(kind=kind, base=base, strike=strike, start=start, maturity=maturity, frequency=frequency,
                 day_count=day_count, notional=notional, notice=notice, accrual=accrual)
    found = Terms("bermudan_swaptions", terms, given, by, ids)
    each = _PerContract(found)
    each.choice("kind", SWAPTION_KINDS)
    each.names("base")
    each.floats("strike")
    each.dates("start")
    each.dates("maturity")
    each.floats("frequency", float(DEFAULT_FREQUENCY))
    each.names("day_count", DEFAULT_DAY_COUNT)
    each.floats("notional", 1.0, positive=True)
    each.floats("notice", 0.0)
    each.choice("accrual", ACCRUALS, "adjusted")
    dates = _monitoring_of(exercise_dates, found.n)

    def build(i: int) -> pa.RecordBatch:
        own = each.of(i)
        notice_days = own.pop("notice")
        if notice_days != int(notice_days):
            raise ValueError(f"notice must be a whole number of business days, 0 or more, got {notice_days!r}")
        return bermudan_swaption(exercise_dates=dates[i], frequency=int(own.pop("frequency")),
                                 notice=int(notice_days), calendar=calendar, convention=convention, **own)

    return _book_table(found, _each(found, build))

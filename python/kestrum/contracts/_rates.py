"""Rates: fixed-for-floating and overnight-indexed swaps, floating-rate
notes, forward-rate agreements, caps and floors, one at a time or a book at
once.

Every builder here writes its contracts through one book machinery: the
builder of one contract is the book builder with one contract, so a book's
rows are its single builders' by construction.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._checks import finite_float
from kestrum._time import shown, to_millis
from kestrum.contracts._args import Date
from kestrum.contracts._schedules import (
    DAY_COUNTS,
    EARLIEST_MS,
    FREQUENCIES,
    LATEST_MS,
    MS_PER_DAY,
    Roll,
    periods,
    roller,
    year_fractions,
)
from kestrum.contracts._terms import NO_END, Terms, _is_scalar, events_table, first_of

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.calendars import Calendar

__all__ = [
    "bond_maturities",
    "cap_floor",
    "caps_floors",
    "floating_rate_note",
    "floating_rate_notes",
    "forward_rate_agreement",
    "forward_rate_agreements",
    "overnight_index_swap",
    "overnight_index_swaps",
    "swap",
    "swaps",
]

SWAP_KINDS = ("payer", "receiver")
CAP_KINDS = ("cap", "floor")
_OPTIONLETS = {"cap": "caplet", "floor": "floorlet"}

# Each leg's frequency and day count unless given: (frequency, day count).
_SWAP_FIXED, _SWAP_FLOAT = (2, "30/360"), (4, "ACT/360")
_OIS_FIXED, _OIS_FLOAT = (1, "ACT/360"), (1, "ACT/360")
_FLOAT = (4, "ACT/360")  # floating-rate notes, caps and floors
_FRA_DAY_COUNT = "ACT/360"

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


# --- the book machinery ----------------------------------------------------------------------------


class _Book:
    """A builder at work: the terms, how an error names a contract, and the
    rows written so far, kept in the order written; ``table`` sorts them by
    contract and time, rows of one contract and time staying in that order
    (so a choice written before the rows it weighs stays before them)."""

    def __init__(self, noun: str, terms: Terms, single: bool):
        self.noun, self.terms, self.single, self.n = noun, terms, single, terms.n
        self._parts: list[tuple[np.ndarray, ...]] = []

    def contract(self, i: int) -> str:
        return f"the {self.noun}" if self.single else f"{self.noun} {i}"

    def refuse(self, bad: np.ndarray, message: Callable[[int], str]) -> None:
        """ValueError(message(i)) for the first entry i that ``bad`` marks."""
        if bad.any():
            raise ValueError(message(first_of(bad)))

    def add(self, contract: np.ndarray, time: np.ndarray, track: Any, op: int, quantity: Any, unit: Any,
            end: np.ndarray | None = None) -> None:
        """Rows, one per entry of ``contract``; the others broadcast."""
        rows = len(contract)

        def full(values: Any, dtype: Any) -> np.ndarray:
            return np.broadcast_to(np.asarray(values, dtype), (rows,))

        self._parts.append((contract, full(time, np.int64), full(track, np.int64), full(op, np.int64),
                            full(quantity, np.float64), full(unit, np.int64),
                            full(NO_END if end is None else end, np.int64)))

    def table(self, tracks: list[str], ops: list[str], units: list[str]) -> pa.Table:
        contract, time, track, op, quantity, unit, end = (np.concatenate(column) for column in zip(*self._parts))
        order = _by_contract_and_time(contract, time)
        return events_table(time[order], (track[order], tracks), (op[order], ops), quantity[order],
                            (unit[order], units), contract[order], self.terms, end[order])


def _by_contract_and_time(contract: np.ndarray, time: np.ndarray) -> np.ndarray:
    """The stable order by contract, then time. Each part a builder writes
    is in that order already: as one int64 key the parts are a few sorted
    runs, which a stable sort merges in a pass or two."""
    if not len(time):
        return np.zeros(0, np.int64)
    low, span = int(time.min()), int(time.max()) - int(time.min()) + 1
    if (int(contract.max()) + 1) * span >= 2**63:
        order: np.ndarray = np.lexsort((time, contract))
        return order
    key = contract * span + (time - low)
    return np.argsort(key, kind="stable")


def _single(table: pa.Table, by: str) -> pa.RecordBatch:
    """A book of one contract as that contract's timetable."""
    batches = table.drop_columns([by]).combine_chunks().to_batches()
    assert len(batches) == 1
    return batches[0]


def _one_each(builder: str, books: str, given: Mapping[str, Any]) -> None:
    """A single builder's terms are single values."""
    for name, value in given.items():
        if value is not None and not _is_scalar(value):
            raise TypeError(f"{name} must be one value, not {type(value).__name__}: {builder} builds one contract; "
                            f"{books} builds a book of many")


def _units(book: _Book) -> tuple[list[str], np.ndarray, np.ndarray]:
    """The unit dictionary's names (every base and index once) and each
    contract's base and index in it; refuses an index that is its base."""
    terms = book.terms
    base_codes, bases = terms.names("base")
    index_codes, indices = terms.names("index")
    units = list(dict.fromkeys(bases + indices))
    base = np.broadcast_to(np.array([units.index(b) for b in bases], np.int64)[base_codes], (book.n,))
    index = np.broadcast_to(np.array([units.index(i) for i in indices], np.int64)[index_codes], (book.n,))
    book.refuse(base == index, lambda i: (
        f"the index and the base of {book.contract(i)} are both {units[int(base[i])]!r}: a rate's index is a "
        "projection curve of the dataset's INDICES, the base its discount curve"))
    return units, base, index


def _sign(book: _Book, kinds: tuple[str, ...]) -> np.ndarray:
    """+1 for the first kind, -1 for the second, per contract."""
    first = np.broadcast_to(book.terms.choice("kind", kinds) == 0, (book.n,))
    return np.where(first, 1.0, -1.0)


def _dates(book: _Book, start_name: str, end_name: str) -> tuple[np.ndarray, np.ndarray]:
    """The two dates that bound each contract, in ms, checked."""
    terms = book.terms
    start, end = terms.dates(start_name), terms.dates(end_name)
    for when, name in ((start, start_name), (end, end_name)):
        book.refuse((when < EARLIEST_MS) | (when > LATEST_MS), lambda i: (
            f"{terms.where(name, i)} ({when[i]} ms) must fall in the years 1 to 9999"))
    book.refuse(end <= start, lambda i: (
        f"{terms.where(end_name, i)} ({shown(int(end[i]))}) must be after {terms.where(start_name, i)} "
        f"({shown(int(start[i]))})"))
    return start, end


class _Leg:
    """One leg's periods for every contract, contract after contract, each
    contract's in time order: its contract, rolled start and end (days, and
    ms at the maturity's time of day), accrual fraction and day count; per
    contract the count of periods and the place of the first."""

    def __init__(self, book: _Book, leg: str, start: np.ndarray, maturity: np.ndarray, frequency_name: str,
                 day_count_name: str, defaults: tuple[int, str], roll_days: Roll, after: np.ndarray | None,
                 start_name: str = "start"):
        terms = book.terms
        frequency = terms.floats(frequency_name, float(defaults[0]))
        book.refuse(~np.isin(frequency, FREQUENCIES), lambda i: (
            f"{terms.where(frequency_name, i)} must be one of {', '.join(map(str, FREQUENCIES))} payments a year, "
            f"got {float(frequency[i])!r}"))
        codes = terms.choice(day_count_name, DAY_COUNTS, defaults[1], case_insensitive=True)
        self.day_count = np.broadcast_to(np.asarray(codes, np.int64), (book.n,))
        start_day, maturity_day = start // MS_PER_DAY, maturity // MS_PER_DAY
        time_of_day = maturity - maturity_day * MS_PER_DAY
        paid = roll_days(maturity_day)
        book.refuse(paid == roll_days(start_day), lambda i: (
            f"{terms.where('maturity', i)} ({shown(int(maturity[i]))}) and {terms.where(start_name, i)} "
            f"({shown(int(start[i]))}) roll to the same business day: no {leg} period"))
        if after is not None:
            last = paid * MS_PER_DAY + time_of_day
            book.refuse(last <= after, lambda i: (
                f"{book.contract(i)} pays nothing after {terms.where('after', i)} ({shown(int(after[i]))}): its "
                f"maturity is at {shown(int(last[i]))}"))
        found = periods(start_day, maturity_day, frequency.astype(np.int64), np.array(self.day_count),
                        None if after is None else (after - time_of_day) // MS_PER_DAY, roll_days=roll_days)
        self.count, self.first = found.count, found.first
        self.contract = np.repeat(np.arange(book.n), found.count)
        self.start_day, self.end_day = found.start(), found.end
        of_day = time_of_day[self.contract]
        self.start = self.start_day * MS_PER_DAY + of_day
        self.end = self.end_day * MS_PER_DAY + of_day
        self.fraction = found.fraction
        self.is_first = np.zeros(len(self.contract), bool)
        self.is_first[self.first] = True


def _index_fractions(book: _Book, leg: _Leg, name: str) -> tuple[np.ndarray, np.ndarray]:
    """Per period: the accrual under the index's day count (the term
    ``name``, the leg's own unless given) and the leg's accrual over it, by
    which a coupon's index and base rows are scaled."""
    terms = book.terms
    if terms.values.get(name) is None:
        return leg.fraction, np.ones(len(leg.fraction))
    codes = np.broadcast_to(np.asarray(terms.choice(name, DAY_COUNTS, case_insensitive=True, optional=True),
                                       np.int64), (book.n,))
    # A contract without one accrues the rate on the leg's own day count.
    codes = np.where(codes < 0, leg.day_count, codes)
    own = codes[leg.contract]
    index = np.where(own == leg.day_count[leg.contract], leg.fraction,
                     year_fractions(leg.start_day, leg.end_day, own))
    book.refuse(index <= 0.0, lambda k: (
        f"{book.contract(int(leg.contract[k]))}'s period from {shown(int(leg.start[k]))} to "
        f"{shown(int(leg.end[k]))} counts no time under {terms.where(name, int(leg.contract[k]))}"))
    return index, leg.fraction / index


def _steps(book: _Book) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """The notional steps of every contract, flat and in order: (contract,
    date in ms, notional from that date); None when no contract has any."""
    value = book.terms.values.get("notional_steps")
    if value is None:
        return None
    if hasattr(value, "to_pylist"):  # a pyarrow column: list<struct<date, notional>>
        value = value.to_pylist()
    contracts: list[int] = []
    dates: list[int] = []
    amounts: list[float] = []
    for i, steps in enumerate(value):
        if steps is None:
            continue
        what = "notional_steps" if book.single else f"notional_steps[{i}]"
        if isinstance(steps, (str, bytes, Mapping)) or not isinstance(steps, Iterable):
            raise TypeError(f"{what} must be a sequence of (date, notional) pairs, not {type(steps).__name__}")
        last: int | None = None
        for k, step in enumerate(steps):
            if isinstance(step, Mapping):
                if "date" not in step or "notional" not in step:
                    raise TypeError(f"{what}[{k}] must have the keys 'date' and 'notional'")
                when, amount = step["date"], step["notional"]
            else:
                pair = tuple(step) if isinstance(step, Iterable) and not isinstance(step, (str, bytes)) else ()
                if len(pair) != 2:
                    raise TypeError(f"{what}[{k}] must be a (date, notional) pair, got {step!r}")
                when, amount = pair
            ms = to_millis(when, f"the date of {what}[{k}]")
            size = finite_float(amount, f"the notional of {what}[{k}]")
            if size <= 0.0:
                raise ValueError(f"the notional of {what}[{k}] must be positive, got {size!r}")
            if last is not None and ms <= last:
                raise ValueError(f"the dates of {what} must rise strictly: step {k} ({shown(ms)}) is not after "
                                 f"step {k - 1} ({shown(last)})")
            contracts.append(i)
            dates.append(ms)
            amounts.append(size)
            last = ms
    if not contracts:
        return None
    return np.array(contracts, np.int64), np.array(dates, np.int64), np.array(amounts)


def _notionals(book: _Book, leg: _Leg, notional: np.ndarray,
               steps: tuple[np.ndarray, np.ndarray, np.ndarray] | None) -> np.ndarray:
    """Each period's notional: the last step on or before its start, else
    the contract's notional."""
    out: np.ndarray = notional[leg.contract]
    if steps is None:
        return out
    contract, dates, amounts = steps
    # (contract, date) as one rising int64 key: the dates ranked among all of them.
    _, rank = np.unique(np.concatenate([dates, leg.start]), return_inverse=True)
    width = int(np.max(rank)) + 1
    step_key = contract * width + rank[:len(dates)]
    period_key = leg.contract * width + rank[len(dates):]
    at = np.searchsorted(step_key, period_key, side="right") - 1
    hit = at >= 0
    hit[hit] = contract[at[hit]] == leg.contract[hit]
    out = out.copy()
    out[hit] = amounts[at[hit]]
    return out


def _fixed_first(book: _Book, leg: _Leg, after: np.ndarray | None, name: str, what: str) -> np.ndarray:
    """Per contract, the term ``name`` (what is known of the first period:
    ``what``), NaN where not given; refuses a first period under way at
    ``after`` without it."""
    terms = book.terms
    value = terms.optional_floats(name)
    known = np.full(book.n, np.nan) if value is None else value
    if after is not None:
        begins, ends = leg.start[leg.first], leg.end[leg.first]
        book.refuse((begins < after) & np.isnan(known), lambda i: (
            f"{book.contract(i)}'s floating period from {shown(int(begins[i]))} to {shown(int(ends[i]))} is "
            f"under way at {terms.where('after', i)} ({shown(int(after[i]))}): give {what} as {name}"))
    return known


# --- swaps ------------------------------------------------------------------------------------------


def _swap_rows(book: _Book, overnight: bool, roll_fixed: Roll, roll_float: Roll) -> pa.Table:
    terms = book.terms
    sign = _sign(book, SWAP_KINDS)
    units, base, index = _units(book)
    rate = terms.floats("fixed_rate")
    spread = terms.floats("spread", 0.0)
    notional = terms.floats("notional", 1.0, positive=True)
    steps = _steps(book)
    start, maturity = _dates(book, "start", "maturity")
    after = terms.optional_dates("after")
    fixed = _Leg(book, "fixed", start, maturity, "fixed_frequency", "fixed_day_count",
                 _OIS_FIXED if overnight else _SWAP_FIXED, roll_fixed, after)
    floating = _Leg(book, "floating", start, maturity, "float_frequency", "float_day_count",
                    _OIS_FLOAT if overnight else _SWAP_FLOAT, roll_float, after)
    if overnight:
        ratio = np.ones(len(floating.fraction))
    else:
        ratio = _index_fractions(book, floating, "index_day_count")[1]

    c = floating.contract
    size = sign[c] * _notionals(book, floating, notional, steps)
    time = floating.start.copy()
    factor = np.ones(len(c))
    fixing = np.full(book.n, np.nan)
    if overnight:
        # The current period compounds from the fixings so far: its index row
        # values the rest, from `after` on, times what has compounded.
        accrued = _fixed_first(book, floating, after, "accrued_factor", "the factor compounded so far")
        given = ~np.isnan(accrued)
        book.refuse(given & ~(accrued > 0.0), lambda i: (
            f"{terms.where('accrued_factor', i)} must be positive, got {float(accrued[i])!r}"))
        begins = floating.start[floating.first]
        if after is None:
            book.refuse(given, lambda i: (
                f"{terms.where('accrued_factor', i)} is given without after: it is what has compounded up to "
                "after"))
        else:
            book.refuse(given & (begins >= after), lambda i: (
                f"{terms.where('accrued_factor', i)} is given, but {book.contract(i)}'s first floating period "
                f"starts at {shown(int(begins[i]))}, not before {terms.where('after', i)} "
                f"({shown(int(after[i]))}): it has compounded nothing"))
            current = floating.is_first & given[c]
            time[current] = after[c[current]]
            factor[current] = accrued[c[current]]
    else:
        fixing = _fixed_first(book, floating, after, "first_fixing", "its fixed rate")
    fixed_rate = floating.is_first & ~np.isnan(fixing)[c]
    # At a date the coupons paid come first, then the next period's fixing.
    payment = size * (spread[c] * floating.fraction - ratio)
    payment[fixed_rate] = (size * floating.fraction * (fixing[c] + spread[c]))[fixed_rate]
    book.add(c, floating.end, 0, 0, payment, base[c])
    k = fixed.contract
    book.add(k, fixed.end, 0, 0, -sign[k] * _notionals(book, fixed, notional, steps) * rate[k] * fixed.fraction,
             base[k])
    floats = ~fixed_rate
    book.add(c[floats], time[floats], 0, 0, (size * ratio * factor)[floats], index[c[floats]],
             floating.end[floats])
    return book.table(["swap"], ["+"], units)


_SWAP_TERMS = ("kind", "base", "index", "fixed_rate", "start", "maturity", "notional", "notional_steps", "spread",
               "fixed_frequency", "fixed_day_count", "float_frequency", "float_day_count")


def swap(
    kind: str,
    base: str,
    index: str,
    fixed_rate: float,
    start: Date,
    maturity: Date,
    *,
    notional: float = 1.0,
    notional_steps: Sequence[tuple[Date, float]] | None = None,
    spread: float = 0.0,
    fixed_frequency: int = _SWAP_FIXED[0],
    fixed_day_count: str = _SWAP_FIXED[1],
    float_frequency: int = _SWAP_FLOAT[0],
    float_day_count: str = _SWAP_FLOAT[1],
    index_day_count: str | None = None,
    first_fixing: float | None = None,
    after: Date | None = None,
    fixed_calendar: Calendar | None = None,
    fixed_convention: str = "following",
    float_calendar: Calendar | None = None,
    float_convention: str = "following",
) -> pa.RecordBatch:
    """A fixed-for-floating interest-rate swap from ``start`` to
    ``maturity`` on ``notional`` units of ``base``: ``payer`` pays
    ``fixed_rate`` and receives ``index`` plus ``spread``; ``receiver`` the
    opposite. One track, ``swap``.

    Each leg has its own schedule, generated as ``fixed_coupon_bond``'s is
    (``coupon_schedule``): back from the maturity, ``fixed_frequency`` or
    ``float_frequency`` periods a year (1, 2, 3, 4, 6 or 12), dates rolled
    by the leg's calendar and convention (weekends to the Monday after by
    default), each period accruing under the leg's day count
    (``"30/360"``, ``"ACT/360"``, ``"ACT/365F"`` or ``"ACT/ACT ISDA"``).
    Every payment is at its period's end, at the maturity's time of day.

    A fixed period pays notional x ``fixed_rate`` x its accrual. A floating
    period over [s, e] pays notional x its accrual x (L + ``spread``), L
    the index's rate over the period, fixed on the index's curve at s
    (rows of the index with end e; see "Rates" in ``kestrum.contracts``).
    The rate accrues under ``index_day_count`` (default the leg's own):
    with another day count the coupon is scaled by the leg's accrual over
    the index's.

    ``notional_steps``, (date, notional) pairs with rising dates, amortise
    (or accrete) the notional: a period accrues on the notional of the last
    step dated on or before its start (as rolled), else on ``notional``;
    both legs follow the same steps.

    ``after`` leaves out the periods paid at or before it (pass the pricing
    time); a floating period under way then, already fixed, needs its rate
    as ``first_fixing``, and is then a fixed amount. ``first_fixing`` sets
    the rate of the first floating period kept whenever it is given.

    Suits every model: the index's value is fixed by today's curves, and a
    swap holds no choice.

    >>> from datetime import datetime
    >>> payer = swap("payer", "USD", "USD-3M", 0.04, datetime(2025, 3, 17), datetime(2026, 3, 17))
    >>> for r in payer.to_pylist():
    ...     print(r["time"].date(), r["unit"], f"{r['quantity']:+.6f}", r["end"] and r["end"].date())
    2025-03-17 USD-3M +1.000000 2025-06-17
    2025-06-17 USD -1.000000 None
    2025-06-17 USD-3M +1.000000 2025-09-17
    2025-09-17 USD -1.000000 None
    2025-09-17 USD -0.020000 None
    2025-09-17 USD-3M +1.000000 2025-12-17
    2025-12-17 USD -1.000000 None
    2025-12-17 USD-3M +1.000000 2026-03-17
    2026-03-17 USD -1.000000 None
    2026-03-17 USD -0.020000 None
    """
    given = dict(kind=kind, base=base, index=index, fixed_rate=fixed_rate, start=start, maturity=maturity,
                 notional=notional, spread=spread, fixed_frequency=fixed_frequency, fixed_day_count=fixed_day_count,
                 float_frequency=float_frequency, float_day_count=float_day_count, index_day_count=index_day_count,
                 first_fixing=first_fixing, after=after)
    _one_each("swap", "swaps", given)
    terms = Terms("swap", None, {**given, "notional_steps": None if notional_steps is None else [notional_steps]},
                  "contract", None)
    return _single(_swap_rows(_Book("swap", terms, True), False, roller(fixed_calendar, fixed_convention),
                              roller(float_calendar, float_convention)), "contract")


def swaps(
    terms: Any = None,
    *,
    kind: Any = None,
    base: Any = None,
    index: Any = None,
    fixed_rate: Any = None,
    start: Any = None,
    maturity: Any = None,
    notional: Any = None,
    notional_steps: Any = None,
    spread: Any = None,
    fixed_frequency: Any = None,
    fixed_day_count: Any = None,
    float_frequency: Any = None,
    float_day_count: Any = None,
    index_day_count: Any = None,
    first_fixing: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    fixed_calendar: Calendar | None = None,
    fixed_convention: str = "following",
    float_calendar: Calendar | None = None,
    float_convention: str = "following",
) -> pa.Table:
    """A book of ``swap``, as one events table: each swap's rows are those
    ``swap`` returns for its terms, priced the same to the last bit.

    Terms: ``kind``, ``base``, ``index``, ``fixed_rate``, ``start`` and
    ``maturity`` are needed; ``notional`` (1.0), ``spread`` (0.0),
    ``fixed_frequency`` (2), ``fixed_day_count`` (``"30/360"``),
    ``float_frequency`` (4), ``float_day_count`` (``"ACT/360"``),
    ``index_day_count`` (the floating leg's), ``first_fixing`` (a number,
    or None or NaN where a swap has none) and ``after`` are optional.
    ``notional_steps`` gives each swap its own steps (a sequence of one
    sequence of (date, notional) pairs, or None, per swap; in a table, a
    list of structs with the fields ``date`` and ``notional``). The
    calendars and conventions are one for the whole book.

    ``terms``, if given, is a table with a row per swap and columns named
    as the keywords (see "Books" in ``kestrum.contracts``). Returns one
    ``pyarrow.Table`` of events with the ``end`` column, keyed by ``ids``
    in the column ``by`` (0 to n - 1 unless given), ready for
    ``kestrum.book.price``.

    >>> from datetime import datetime
    >>> book = swaps(kind=["payer", "receiver"], base="USD", index="USD-3M", fixed_rate=[0.04, 0.035],
    ...              start=datetime(2025, 3, 17), maturity=[datetime(2027, 3, 17), datetime(2030, 3, 18)])
    >>> book.group_by("contract").aggregate([("quantity", "count")]).to_pylist()
    [{'contract': 0, 'quantity_count': 20}, {'contract': 1, 'quantity_count': 53}]
    """
    given = dict(kind=kind, base=base, index=index, fixed_rate=fixed_rate, start=start, maturity=maturity,
                 notional=notional, notional_steps=notional_steps, spread=spread, fixed_frequency=fixed_frequency,
                 fixed_day_count=fixed_day_count, float_frequency=float_frequency, float_day_count=float_day_count,
                 index_day_count=index_day_count, first_fixing=first_fixing, after=after)
    found = Terms("swaps", terms, given, by, ids)
    return _swap_rows(_Book("swap", found, False), False, roller(fixed_calendar, fixed_convention),
                      roller(float_calendar, float_convention))


def overnight_index_swap(
    kind: str,
    base: str,
    index: str,
    fixed_rate: float,
    start: Date,
    maturity: Date,
    *,
    notional: float = 1.0,
    notional_steps: Sequence[tuple[Date, float]] | None = None,
    spread: float = 0.0,
    fixed_frequency: int = _OIS_FIXED[0],
    fixed_day_count: str = _OIS_FIXED[1],
    float_frequency: int = _OIS_FLOAT[0],
    float_day_count: str = _OIS_FLOAT[1],
    accrued_factor: float | None = None,
    after: Date | None = None,
    fixed_calendar: Calendar | None = None,
    fixed_convention: str = "following",
    float_calendar: Calendar | None = None,
    float_convention: str = "following",
) -> pa.RecordBatch:
    """An overnight-indexed swap: ``swap`` whose floating leg pays, for
    each period [s, e], the overnight ``index`` compounded in arrears over
    the period (no lookback, lockout or payment lag), plus ``spread``
    (added to the compounded rate, not compounded), accruing under
    ``float_day_count``, which is the index's own (``"ACT/360"`` for SOFR
    and €STR). The daily compounding telescopes: the product of (1 + r_i
    tau_i) is the index curve's P(s) / P(e), so a period is the same two
    rows as a term rate's. Both legs default to annual periods on
    ``"ACT/360"``; the other arguments are ``swap``'s.

    ``after`` leaves out the periods paid at or before it; a floating
    period under way at ``after`` needs ``accrued_factor``, the product of
    (1 + r_i tau_i) over the fixings from its start up to ``after``: its
    index row then stands at ``after``, times that factor, and values the
    compounding still to come.

    >>> from datetime import datetime
    >>> ois = overnight_index_swap("receiver", "USD", "SOFR", 0.0375, datetime(2025, 1, 6), datetime(2027, 1, 6),
    ...                            accrued_factor=1.0085, after=datetime(2025, 3, 14))
    >>> for r in ois.to_pylist():
    ...     print(r["time"].date(), r["unit"], f"{r['quantity']:+.6f}", r["end"] and r["end"].date())
    2025-03-14 SOFR -1.008500 2026-01-06
    2026-01-06 USD +1.000000 None
    2026-01-06 USD +0.038021 None
    2026-01-06 SOFR -1.000000 2027-01-06
    2027-01-06 USD +1.000000 None
    2027-01-06 USD +0.038021 None
    """
    given = dict(kind=kind, base=base, index=index, fixed_rate=fixed_rate, start=start, maturity=maturity,
                 notional=notional, spread=spread, fixed_frequency=fixed_frequency, fixed_day_count=fixed_day_count,
                 float_frequency=float_frequency, float_day_count=float_day_count, accrued_factor=accrued_factor,
                 after=after)
    _one_each("overnight_index_swap", "overnight_index_swaps", given)
    terms = Terms("overnight_index_swap", None,
                  {**given, "notional_steps": None if notional_steps is None else [notional_steps]}, "contract", None)
    return _single(_swap_rows(_Book("swap", terms, True), True, roller(fixed_calendar, fixed_convention),
                              roller(float_calendar, float_convention)), "contract")


def overnight_index_swaps(
    terms: Any = None,
    *,
    kind: Any = None,
    base: Any = None,
    index: Any = None,
    fixed_rate: Any = None,
    start: Any = None,
    maturity: Any = None,
    notional: Any = None,
    notional_steps: Any = None,
    spread: Any = None,
    fixed_frequency: Any = None,
    fixed_day_count: Any = None,
    float_frequency: Any = None,
    float_day_count: Any = None,
    accrued_factor: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    fixed_calendar: Calendar | None = None,
    fixed_convention: str = "following",
    float_calendar: Calendar | None = None,
    float_convention: str = "following",
) -> pa.Table:
    """A book of ``overnight_index_swap``, as one events table: each swap's
    rows are those ``overnight_index_swap`` returns for its terms, priced
    the same to the last bit. The terms are those of ``swaps``, with
    ``accrued_factor`` (a number, or None or NaN where a swap has none) for
    ``first_fixing`` and no ``index_day_count``; both legs default to
    annual periods on ``"ACT/360"``.

    >>> from datetime import datetime
    >>> book = overnight_index_swaps(kind="payer", base="USD", index="SOFR", fixed_rate=[0.04, 0.039],
    ...                              start=datetime(2025, 3, 17), maturity=[datetime(2026, 3, 17),
    ...                                                                     datetime(2030, 3, 18)], ids=["1y", "5y"])
    >>> book.column("contract").value_counts().to_pylist()
    [{'values': '1y', 'counts': 3}, {'values': '5y', 'counts': 18}]
    """
    given = dict(kind=kind, base=base, index=index, fixed_rate=fixed_rate, start=start, maturity=maturity,
                 notional=notional, notional_steps=notional_steps, spread=spread, fixed_frequency=fixed_frequency,
                 fixed_day_count=fixed_day_count, float_frequency=float_frequency, float_day_count=float_day_count,
                 accrued_factor=accrued_factor, after=after)
    found = Terms("overnight_index_swaps", terms, given, by, ids)
    return _swap_rows(_Book("swap", found, False), True, roller(fixed_calendar, fixed_convention),
                      roller(float_calendar, float_convention))


# --- floating-rate notes -------------------------------------------------------------------------------


def _note_rows(book: _Book, roll_days: Roll) -> pa.Table:
    terms = book.terms
    units, base, index = _units(book)
    spread = terms.floats("spread", 0.0)
    notional = terms.floats("notional", 1.0, positive=True)
    steps = _steps(book)
    issue, maturity = _dates(book, "issue_date", "maturity")
    after = terms.optional_dates("after")
    leg = _Leg(book, "coupon", issue, maturity, "frequency", "day_count", _FLOAT, roll_days, after, start_name="issue_date")
    ratio = _index_fractions(book, leg, "index_day_count")[1]
    fixing = _fixed_first(book, leg, after, "first_fixing", "its fixed rate")

    c = leg.contract
    size = _notionals(book, leg, notional, steps)
    fixed_rate = leg.is_first & ~np.isnan(fixing)[c]
    payment = size * (spread[c] * leg.fraction - ratio)
    payment[fixed_rate] = (size * leg.fraction * (fixing[c] + spread[c]))[fixed_rate]
    book.add(c, leg.end, 0, 0, payment, base[c])
    # The notional repaid: what each period's notional exceeds the next's,
    # and the last one's at the maturity.
    last = np.append(leg.first[1:], len(c)) - 1
    repaid = size - np.append(size[1:], 0.0)
    repaid[last] = size[last]
    paid = repaid != 0.0
    paid[last] = True
    book.add(c[paid], leg.end[paid], 0, 0, repaid[paid], base[c[paid]])
    floats = ~fixed_rate
    book.add(c[floats], leg.start[floats], 0, 0, (size * ratio)[floats], index[c[floats]], leg.end[floats])
    return book.table(["note"], ["+"], units)


def floating_rate_note(
    base: str,
    index: str,
    maturity: Date,
    issue_date: Date,
    *,
    spread: float = 0.0,
    frequency: int = _FLOAT[0],
    day_count: str = _FLOAT[1],
    index_day_count: str | None = None,
    notional: float = 1.0,
    notional_steps: Sequence[tuple[Date, float]] | None = None,
    first_fixing: float | None = None,
    after: Date | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.RecordBatch:
    """A floating-rate note on ``notional`` units of ``base``: each period
    [s, e] pays notional x its accrual x (L + ``spread``) at e, L the
    ``index``'s rate over the period, and the notional is repaid at the
    maturity. One track, ``note``.

    The schedule is generated as ``fixed_coupon_bond``'s (``frequency``,
    default 4; ``day_count``, default ``"ACT/360"``; ``calendar``,
    ``convention``), and ``index_day_count`` is as for ``swap``.
    ``notional_steps`` amortise the note as they do a swap, each period on
    the notional of the last step on or before its start; what a period's
    notional exceeds the next one's is repaid at its end, the last
    notional at the maturity.

    ``after`` leaves out the payments at or before it (pass the pricing
    time); a period under way then needs its rate as ``first_fixing``,
    which makes its coupon the fixed amount notional x accrual x
    (``first_fixing`` + ``spread``). ``first_fixing`` sets the first kept
    period's rate whenever it is given.

    Suits every model, like ``swap``.

    >>> from datetime import datetime
    >>> note = floating_rate_note("USD", "USD-3M", datetime(2026, 1, 2), datetime(2025, 1, 2), spread=0.005,
    ...                           first_fixing=0.043, after=datetime(2025, 3, 14), notional=100.0)
    >>> for r in note.to_pylist():
    ...     print(r["time"].date(), r["unit"], f"{r['quantity']:+.4f}", r["end"] and r["end"].date())
    2025-04-02 USD +1.2000 None
    2025-04-02 USD-3M +100.0000 2025-07-02
    2025-07-02 USD -99.8736 None
    2025-07-02 USD-3M +100.0000 2025-10-02
    2025-10-02 USD -99.8722 None
    2025-10-02 USD-3M +100.0000 2026-01-02
    2026-01-02 USD -99.8722 None
    2026-01-02 USD +100.0000 None
    """
    given = dict(base=base, index=index, maturity=maturity, issue_date=issue_date, spread=spread,
                 frequency=frequency, day_count=day_count, index_day_count=index_day_count, notional=notional,
                 first_fixing=first_fixing, after=after)
    _one_each("floating_rate_note", "floating_rate_notes", given)
    terms = Terms("floating_rate_note", None,
                  {**given, "notional_steps": None if notional_steps is None else [notional_steps]}, "contract", None)
    return _single(_note_rows(_Book("note", terms, True), roller(calendar, convention)), "contract")


def floating_rate_notes(
    terms: Any = None,
    *,
    base: Any = None,
    index: Any = None,
    maturity: Any = None,
    issue_date: Any = None,
    spread: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    index_day_count: Any = None,
    notional: Any = None,
    notional_steps: Any = None,
    first_fixing: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
) -> pa.Table:
    """A book of ``floating_rate_note``, as one events table: each note's
    rows are those ``floating_rate_note`` returns for its terms, priced the
    same to the last bit. Terms: ``base``, ``index``, ``maturity`` and
    ``issue_date`` are needed; ``spread``, ``frequency``, ``day_count``,
    ``index_day_count``, ``notional``, ``notional_steps`` (per note, as for
    ``swaps``), ``first_fixing`` (None or NaN where a note has none) and
    ``after`` are optional; ``calendar`` and ``convention`` are one for the
    book. See ``swaps`` for the forms the terms take.

    >>> from datetime import datetime
    >>> book = floating_rate_notes(base="USD", index="USD-3M", spread=[0.0, 0.01], issue_date=datetime(2025, 1, 2),
    ...                            maturity=datetime(2027, 1, 4), notional=100.0)
    >>> book.num_rows, book.schema.names
    (38, ['time', 'track', 'op', 'quantity', 'unit', 'end', 'contract'])
    """
    given = dict(base=base, index=index, maturity=maturity, issue_date=issue_date, spread=spread,
                 frequency=frequency, day_count=day_count, index_day_count=index_day_count, notional=notional,
                 notional_steps=notional_steps, first_fixing=first_fixing, after=after)
    found = Terms("floating_rate_notes", terms, given, by, ids)
    return _note_rows(_Book("note", found, False), roller(calendar, convention))


# --- forward-rate agreements ---------------------------------------------------------------------------


def _fra_rows(book: _Book) -> pa.Table:
    terms = book.terms
    sign = _sign(book, SWAP_KINDS)
    units, base, index = _units(book)
    strike = terms.floats("strike")
    notional = terms.floats("notional", 1.0, positive=True)
    start, end = _dates(book, "start", "end")
    day_count = terms.choice("day_count", DAY_COUNTS, _FRA_DAY_COUNT, case_insensitive=True)
    fraction = year_fractions(start // MS_PER_DAY, end // MS_PER_DAY, day_count)
    book.refuse(fraction <= 0.0, lambda i: (
        f"{book.contract(i)} from {shown(int(start[i]))} to {shown(int(end[i]))} counts no time under "
        f"{terms.where('day_count', i)}"))
    c = np.arange(book.n)
    book.add(c, start, 0, 0, sign * notional, base)
    # Settled at the start and discounted there at the index's rate: the
    # strike's growth back from the end over the index's.
    book.add(c, end, 0, 0, -sign * notional * (1.0 + fraction * strike), index, start)
    return book.table(["fra"], ["+"], units)


def forward_rate_agreement(
    kind: str,
    base: str,
    index: str,
    strike: float,
    start: Date,
    end: Date,
    *,
    day_count: str = _FRA_DAY_COUNT,
    notional: float = 1.0,
) -> pa.RecordBatch:
    """A forward-rate agreement on ``notional`` units of ``base`` over the
    period from ``start`` to ``end`` (as given: no roll): ``payer`` pays
    ``strike`` and receives the ``index``'s rate L over the period,
    ``receiver`` the opposite. It settles at ``start``, as the market does,
    with the difference discounted at L itself: notional x tau (L - K) /
    (1 + tau L), tau the period under ``day_count`` (default
    ``"ACT/360"``, the index's). One track, ``fra``.

    The rows: +notional of ``base`` at the start, and -notional x (1 + tau
    K) of the index at the end with end column ``start``, whose value is
    that amount discounted back to the start on the index's curve.

    Suits every model.

    >>> from datetime import datetime
    >>> fra = forward_rate_agreement("payer", "USD", "USD-3M", 0.04, datetime(2025, 6, 18), datetime(2025, 9, 18),
    ...                              notional=1e6)
    >>> for r in fra.to_pylist():
    ...     print(r["time"].date(), r["unit"], f"{r['quantity']:+.2f}", r["end"] and r["end"].date())
    2025-06-18 USD +1000000.00 None
    2025-09-18 USD-3M -1010222.22 2025-06-18
    """
    given = dict(kind=kind, base=base, index=index, strike=strike, start=start, end=end, day_count=day_count,
                 notional=notional)
    _one_each("forward_rate_agreement", "forward_rate_agreements", given)
    return _single(_fra_rows(_Book("FRA", Terms("forward_rate_agreement", None, given, "contract", None), True)),
                   "contract")


def forward_rate_agreements(
    terms: Any = None,
    *,
    kind: Any = None,
    base: Any = None,
    index: Any = None,
    strike: Any = None,
    start: Any = None,
    end: Any = None,
    day_count: Any = None,
    notional: Any = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``forward_rate_agreement``, as one events table: each
    FRA's rows are those ``forward_rate_agreement`` returns for its terms,
    priced the same to the last bit. Terms: ``kind``, ``base``, ``index``,
    ``strike``, ``start`` and ``end``; ``day_count`` and ``notional`` are
    optional. See ``swaps`` for the forms the terms take.

    >>> from datetime import datetime
    >>> book = forward_rate_agreements(kind="payer", base="USD", index="USD-3M", strike=[0.04, 0.041],
    ...                                start=[datetime(2025, 6, 18), datetime(2025, 9, 17)],
    ...                                end=[datetime(2025, 9, 18), datetime(2025, 12, 17)])
    >>> book.num_rows
    4
    """
    given = dict(kind=kind, base=base, index=index, strike=strike, start=start, end=end, day_count=day_count,
                 notional=notional)
    return _fra_rows(_Book("FRA", Terms("forward_rate_agreements", terms, given, by, ids), False))


# --- caps and floors -------------------------------------------------------------------------------------


def _bond_name(prefix: str, ms: int) -> str:
    when = _EPOCH + timedelta(milliseconds=ms)
    if ms % MS_PER_DAY == 0:
        return f"{prefix} {when:%Y-%m-%d}"
    if ms % 1000 == 0:
        return f"{prefix} {when:%Y-%m-%dT%H:%M:%S}"
    return f"{prefix} {when:%Y-%m-%dT%H:%M:%S.%f}"[:-3]


def _cap_rows(book: _Book, roll_days: Roll, strike_bonds: str | None) -> pa.Table:
    terms = book.terms
    if strike_bonds is not None and (not isinstance(strike_bonds, str) or not strike_bonds):
        raise TypeError(f"strike_bonds must be a non-empty str, the names' prefix, got {strike_bonds!r}")
    sign = _sign(book, CAP_KINDS)
    units, base, index = _units(book)
    strike = terms.floats("strike")
    notional = terms.floats("notional", 1.0, positive=True)
    steps = _steps(book)
    start, maturity = _dates(book, "start", "maturity")
    after = terms.optional_dates("after")
    leg = _Leg(book, "caplet", start, maturity, "frequency", "day_count", _FLOAT, roll_days, after)
    index_fraction, ratio = _index_fractions(book, leg, "index_day_count")
    fixing = _fixed_first(book, leg, after, "first_fixing", "its fixed rate")

    c = leg.contract
    amount = _notionals(book, leg, notional, steps)
    size = sign[c] * amount * ratio
    fixed_rate = leg.is_first & ~np.isnan(fixing)[c]
    options = ~fixed_rate
    # Caplet j of a contract is its j-th period with an option, from 1.
    counted = np.cumsum(options)
    j = counted - np.repeat(counted[leg.first] - options[leg.first], leg.count)
    is_cap = sign > 0.0
    kinds = [kind for kind, present in zip(CAP_KINDS, (is_cap.any(), (~is_cap).any())) if present]
    most = {kind: int(j[options & (is_cap[c] == (kind == "cap"))].max(initial=0)) for kind in kinds}
    # The priced tracks first, so that each contract's first track is its
    # own; then the caplets, then the floorlets.
    tracks = kinds + [f"{_OPTIONLETS[kind]} {k}" for kind in kinds for k in range(1, most[kind] + 1)]
    own = np.where(is_cap, 0, len(kinds) - 1)
    first_optionlet = np.where(is_cap, len(kinds), len(kinds) + most.get("cap", 0))
    optionlet = first_optionlet[c] + j - 1
    # A caplet track is also a unit: the cap adds it.
    unit_names = units + tracks[len(kinds):]

    at, o = c[options], optionlet[options]
    begins = leg.start[options]
    book.add(at, begins, own[at], 0, 1.0, len(units) + o - len(kinds))
    book.add(at, begins, o, 1, 0.0, base[at])
    book.add(at, begins, o, 0, size[options], index[at], leg.end[options])
    paid = -(size * (1.0 + index_fraction * strike[c]))[options]
    if strike_bonds is None:
        book.add(at, leg.end[options], o, 0, paid, base[at])
    else:
        # The strike leg as the path's price at s of a bond paying at e:
        # Monte Carlo chooses at s, and the base at e would be seen through
        # the path's own discount from s to e.
        ends, bond = np.unique(leg.end[options], return_inverse=True)
        book.add(at, begins, o, 0, paid, len(unit_names) + bond, leg.end[options])
        unit_names = unit_names + [_bond_name(strike_bonds, int(ms)) for ms in ends]
    if fixed_rate.any():
        k = c[fixed_rate]
        known = np.maximum(sign[k] * (fixing[k] - strike[k]), 0.0)
        book.add(k, leg.end[fixed_rate], own[k], 0, (amount * leg.fraction)[fixed_rate] * known, base[k])
    return book.table(tracks, ["+", ">"], unit_names)


def cap_floor(
    kind: str,
    base: str,
    index: str,
    strike: float,
    start: Date,
    maturity: Date,
    *,
    frequency: int = _FLOAT[0],
    day_count: str = _FLOAT[1],
    index_day_count: str | None = None,
    notional: float = 1.0,
    notional_steps: Sequence[tuple[Date, float]] | None = None,
    first_fixing: float | None = None,
    after: Date | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
    strike_bonds: str | None = None,
) -> pa.RecordBatch:
    """An interest-rate cap or floor on ``notional`` units of ``base``:
    for each period [s, e] of its schedule, a caplet paying notional x
    accrual x max(L - ``strike``, 0) at e (a floorlet max(strike - L, 0)),
    L the ``index``'s rate over the period, fixed at s.

    The schedule, ``notional_steps``, ``index_day_count``, ``after`` and
    ``first_fixing`` are as for ``floating_rate_note`` (frequency 4,
    ``"ACT/360"`` by default); a period whose rate is known pays its
    intrinsic amount.

    Each caplet is an option at s: its value there is max(N b - N (1 +
    tau K) P(s, e), 0), N b the index's growth to e on the notional (a row
    of the index with end e) and P(s, e) the discount to e. Tracks: ``cap``
    (or ``floor``, priced) and one ``caplet j`` (``floorlet j``) per
    option; at s, in order, the cap adds caplet j, caplet j takes the
    larger of itself and nothing, and the index's row; the strike leg is
    -N (1 + tau K) of the base at e.

    Suits ``fd_hullwhite_price``, which values each caplet at its fixing
    node by node, and ``fixed_price``, which gives the intrinsic value on
    today's curves. Under ``mc_price`` a caplet chooses on each path
    knowing that path's discount from s to e, which overprices it: for
    Monte Carlo give ``strike_bonds``, a name prefix, and the strike leg
    is written at s in zero-coupon bonds maturing at e, named ``prefix
    YYYY-MM-DD``, whose price each path gives; pass
    ``bond_maturities(batch, prefix)`` to ``kestrum.HullWhitePaths(...,
    bonds=...)``. Such a timetable prices on those paths only.

    >>> from datetime import datetime
    >>> cap = cap_floor("cap", "USD", "USD-3M", 0.04, datetime(2025, 3, 17), datetime(2025, 9, 17))
    >>> for r in cap.to_pylist():
    ...     print(r["time"].date(), r["track"], r["op"], f"{r['quantity']:+.6f}", r["unit"])
    2025-03-17 cap + +1.000000 caplet 1
    2025-03-17 caplet 1 > +0.000000 USD
    2025-03-17 caplet 1 + +1.000000 USD-3M
    2025-06-17 cap + +1.000000 caplet 2
    2025-06-17 caplet 2 > +0.000000 USD
    2025-06-17 caplet 2 + +1.000000 USD-3M
    2025-06-17 caplet 1 + -1.010222 USD
    2025-09-17 caplet 2 + -1.010222 USD
    """
    given = dict(kind=kind, base=base, index=index, strike=strike, start=start, maturity=maturity,
                 frequency=frequency, day_count=day_count, index_day_count=index_day_count, notional=notional,
                 first_fixing=first_fixing, after=after)
    _one_each("cap_floor", "caps_floors", given)
    terms = Terms("cap_floor", None, {**given, "notional_steps": None if notional_steps is None else [notional_steps]},
                  "contract", None)
    return _single(_cap_rows(_Book(kind if kind in CAP_KINDS else "cap", terms, True), roller(calendar, convention),
                             strike_bonds), "contract")


def caps_floors(
    terms: Any = None,
    *,
    kind: Any = None,
    base: Any = None,
    index: Any = None,
    strike: Any = None,
    start: Any = None,
    maturity: Any = None,
    frequency: Any = None,
    day_count: Any = None,
    index_day_count: Any = None,
    notional: Any = None,
    notional_steps: Any = None,
    first_fixing: Any = None,
    after: Any = None,
    ids: Any = None,
    by: str = "contract",
    calendar: Calendar | None = None,
    convention: str = "following",
    strike_bonds: str | None = None,
) -> pa.Table:
    """A book of ``cap_floor``, caps and floors mixed, as one events table:
    each contract's rows are those ``cap_floor`` returns for its terms,
    priced the same to the last bit. Terms: ``kind``, ``base``, ``index``,
    ``strike``, ``start`` and ``maturity``; ``frequency``, ``day_count``,
    ``index_day_count``, ``notional``, ``notional_steps``,
    ``first_fixing`` and ``after`` are optional; ``calendar``,
    ``convention`` and ``strike_bonds`` are one for the book (with
    ``strike_bonds``, ``bond_maturities(book, prefix)`` lists every bond
    of the book). See ``swaps`` for the forms the terms take.

    >>> from datetime import datetime
    >>> book = caps_floors(kind=["cap", "floor"], base="USD", index="USD-3M", strike=[0.045, 0.03],
    ...                    start=datetime(2025, 3, 17), maturity=datetime(2027, 3, 17))
    >>> book.column("track").chunk(0).dictionary.to_pylist()[:3]
    ['cap', 'floor', 'caplet 1']
    """
    given = dict(kind=kind, base=base, index=index, strike=strike, start=start, maturity=maturity,
                 frequency=frequency, day_count=day_count, index_day_count=index_day_count, notional=notional,
                 notional_steps=notional_steps, first_fixing=first_fixing, after=after)
    found = Terms("caps_floors", terms, given, by, ids)
    return _cap_rows(_Book("contract", found, False), roller(calendar, convention), strike_bonds)


def bond_maturities(events: Any, prefix: str) -> dict[str, datetime]:
    """The zero-coupon bonds that ``cap_floor`` or ``caps_floors`` with
    ``strike_bonds=prefix`` wrote strike legs in, as {name: maturity}
    (UTC), for ``kestrum.HullWhitePaths(..., bonds=...)``: the rows whose
    unit is the prefix and a date, with the maturity in their ``end``.

    >>> from datetime import datetime
    >>> cap = cap_floor("cap", "USD", "USD-3M", 0.04, datetime(2025, 3, 17), datetime(2025, 9, 17),
    ...                 strike_bonds="P")
    >>> bonds = bond_maturities(cap, "P")
    >>> sorted(bonds), bonds["P 2025-09-17"].isoformat()
    (['P 2025-06-17', 'P 2025-09-17'], '2025-09-17T00:00:00+00:00')
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    if not isinstance(prefix, str) or not prefix:
        raise TypeError(f"prefix must be a non-empty str, got {prefix!r}")
    if not isinstance(events, (pa.Table, pa.RecordBatch)):
        raise TypeError(f"events must be a pyarrow Table or RecordBatch, not {type(events).__name__}")
    names = events.schema.names
    if "unit" not in names or "end" not in names:
        return {}
    unit = events.column("unit")
    if pa.types.is_dictionary(unit.type):
        unit = unit.cast(unit.type.value_type)
    ends = events.column("end")
    keep = pc.and_(pc.fill_null(pc.starts_with(unit, prefix + " "), False), pc.is_valid(ends))
    found: dict[str, datetime] = {}
    for name, ms in zip(pc.filter(unit, keep).to_pylist(), pc.filter(ends, keep).cast(pa.int64()).to_pylist()):
        found.setdefault(name, _EPOCH + timedelta(milliseconds=ms))
    return dict(sorted(found.items()))

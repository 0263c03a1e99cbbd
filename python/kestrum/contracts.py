"""Timetables of common contracts, ready to price.

Each builder returns a ``pyarrow.RecordBatch`` made by
``kestrum.timetable`` whose track 0 holds the contract's value, so it can be
passed straight to a pricing function. The rows come back as mappings that
``kestrum.timetable`` accepts again with ``batch.to_pylist()``, e.g. to add
rows to a contract. ``american_exercise_dates`` is the one helper that is
not a builder: it lists the dates ``american_option`` exercises on.

Dates are ``datetime`` (naive means UTC) or int milliseconds since 1970;
amounts are paid in the ``base`` asset, the dataset's ``BASE``.

Which model suits which contract
--------------------------------
The forward models (``fixed_price``, ``mc_price``) walk forward in time and
make every choice on the values of its own scenario: the fixed model has a
single, deterministic scenario, so its price of a contract with choices is
the best (or, for the issuer, worst) of the discounted forward values, with
no time value. Monte Carlo makes each choice path by path, knowing that
path's future: that is exact for a choice whose values are all fixed at the
choice's own time (a European option), but a choice that compares with
later cash flows (Bermudan exercise, a call right, a swaption's swap) sees
the future and is biased: up for the holder's choices, down for the
issuer's.

The grid models (``fd_blackscholes_price``, ``fd_hullwhite_price``) roll
every track back node by node, so a choice compares with the conditional
value of what follows it: the models for early exercise. They read a
track-reference row as quantity x the track, while the forward models copy
the track and ignore the quantity; only ``american_option`` depends on the
difference.

A grid's price is its value at the last time its roll-back reaches: the
first of its regular times (the last event less a whole number of
``TIMESTEP``) after the pricing time, or the earliest event if that comes
first. There is no partial step back to the pricing time, so up to one
timestep of the contract's life is left unvalued: a bond on a grid is worth
its discount factor from that time, not from the pricing time.

>>> from datetime import datetime
>>> batch = european_option("put", "SPX", "USD", 100.0, datetime(2026, 1, 2))
>>> batch.column("track").dictionary.to_pylist()
['option', 'exercise']
>>> [(r["track"], r["op"], r["quantity"], r["unit"]) for r in batch.to_pylist()]
[('option', '>', 1.0, 'exercise'), ('exercise', '+', 100.0, 'USD'), ('exercise', '+', -1.0, 'SPX')]
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from datetime import datetime
from numbers import Real
from typing import Any, Union

from kestrum._checks import finite_float
from kestrum._time import to_millis
from kestrum.events import timetable

__all__ = [
    "american_exercise_dates",
    "american_option",
    "bermudan_option",
    "bermudan_swaption",
    "callable_bond",
    "european_option",
    "fixed_coupon_bond",
    "zero_coupon_bond",
]

Date = Union[datetime, int]
Row = tuple[int, str, str, float, str]

# Milliseconds in the engine's 365-day year.
_MS_PER_YEAR = 3.1536e10

_OPTION_KINDS = ("put", "call")
_SWAPTION_KINDS = ("payer", "receiver")


# --- argument checks ----------------------------------------------------------


def _kind(kind: Any, allowed: tuple[str, ...]) -> str:
    if kind not in allowed:
        raise ValueError(f"kind must be {' or '.join(map(repr, allowed))}, got {kind!r}")
    return kind


def _name(value: Any, what: str) -> str:
    if not isinstance(value, str) or not value:
        raise TypeError(f"{what} must be a non-empty str, got {value!r}")
    return value


def _positive(value: Any, what: str) -> float:
    out = finite_float(value, what)
    if out <= 0.0:
        raise ValueError(f"{what} must be positive, got {out!r}")
    return out


def _asset_and_base(asset: Any, base: Any) -> tuple[str, str]:
    asset, base = _name(asset, "asset"), _name(base, "base")
    if asset == base:
        raise ValueError(f"the asset and the base are both {asset!r}: the option would exchange the base for itself")
    return asset, base


def _date(value: Any, what: str) -> int:
    return to_millis(value, what)


def _dates(values: Any, what: str) -> list[int]:
    """Strictly increasing millisecond times, at least one."""
    if isinstance(values, (str, bytes, datetime)) or not isinstance(values, Iterable):
        raise TypeError(f"{what} must be a sequence of dates, not {type(values).__name__}")
    out = [to_millis(v, what) for v in values]
    if not out:
        raise ValueError(f"{what} must not be empty")
    for n, (a, b) in enumerate(zip(out, out[1:])):
        if b <= a:
            raise ValueError(
                f"{what} must be strictly increasing: entry {n + 1} ({b} ms) is not after entry {n} ({a} ms)"
            )
    return out


def _batch(rows: list[Row], tracks: Sequence[str]):
    # A stable sort: rows of one time keep the order they were listed in,
    # which is what puts each choice before the rows it competes with.
    return timetable(sorted(rows, key=lambda row: row[0]), tracks=list(tracks))


# --- options --------------------------------------------------------------------


def _payoff_rows(when: int, track: str, kind: str, asset: str, base: str, strike: float, notional: float) -> list[Row]:
    sign = 1.0 if kind == "put" else -1.0
    return [(when, track, "+", sign * strike * notional, base), (when, track, "+", -sign * notional, asset)]


def european_option(
    kind: str, asset: str, base: str, strike: float, expiry: Date, *, notional: float = 1.0
):
    """A European put or call on ``notional`` units of ``asset``, struck at
    ``strike`` units of ``base`` per unit, exercised at ``expiry``.

    Tracks: ``option`` (priced) and ``exercise``, which holds the exercise
    value K - S (put) or S - K (call), times the notional; at expiry the
    holder takes the larger of it and nothing.

    Suits every model: the choice depends only on values known at expiry.
    ``fixed_price`` gives the discounted intrinsic value on the forward,
    max(K - F, 0) D for a put; ``mc_price`` the option on the paths;
    ``fd_blackscholes_price`` the option when ``asset`` is the grid's
    ``ASSET``.
    """
    kind = _kind(kind, _OPTION_KINDS)
    asset, base = _asset_and_base(asset, base)
    strike = _positive(strike, "strike")
    notional = _positive(notional, "notional")
    when = _date(expiry, "expiry")
    rows = [(when, "option", ">", 1.0, "exercise")]
    rows += _payoff_rows(when, "exercise", kind, asset, base, strike, notional)
    return _batch(rows, ["option", "exercise"])


def bermudan_option(
    kind: str, asset: str, base: str, strike: float, exercise_dates: Sequence[Date], *, notional: float = 1.0
):
    """A put or call on ``notional`` units of ``asset`` that the holder may
    exercise once, on any of ``exercise_dates`` (strictly increasing; the
    last is the expiry), at ``strike`` units of ``base`` per unit.

    Tracks: ``option`` (priced) and one ``exercise j`` per date (j from 1),
    written only on its own date with the exercise value there. On date j
    the holder takes the larger of that value and whatever ``option`` holds
    from the later dates.

    Suits the grid models, which compare the exercise value with the
    continuation value at each node. ``fixed_price`` gives the best
    discounted intrinsic value over the dates. ``mc_price`` chooses on each
    path knowing its future, so its price is an upper bound (the
    perfect-foresight value), exact only with a single date.
    """
    kind = _kind(kind, _OPTION_KINDS)
    asset, base = _asset_and_base(asset, base)
    strike = _positive(strike, "strike")
    notional = _positive(notional, "notional")
    dates = _dates(exercise_dates, "exercise_dates")
    tracks = ["option"] + [f"exercise {j}" for j in range(1, len(dates) + 1)]
    rows: list[Row] = []
    for when, track in zip(dates, tracks[1:]):
        rows.append((when, "option", ">", 1.0, track))
        rows += _payoff_rows(when, track, kind, asset, base, strike, notional)
    return _batch(rows, tracks)


def american_exercise_dates(expiry: Date, pricing_time: Date, timestep: float) -> list[int]:
    """The times, in ms ascending, at which a grid with ``TIMESTEP`` =
    ``timestep`` years stops when its last event is at ``expiry``:
    expiry - k g for k = 0, 1, ... while strictly after ``pricing_time``,
    g being the timestep in whole milliseconds (truncated), as the grid
    counts it. The first is where the roll-back ends: the time the grid's
    price belongs to."""
    timestep = _positive(timestep, "timestep")
    step = int(timestep * _MS_PER_YEAR)
    if step < 1:
        raise ValueError(f"timestep must be at least one millisecond, got {timestep!r} years")
    end, start = _date(expiry, "expiry"), _date(pricing_time, "pricing_time")
    if end <= start:
        raise ValueError(f"expiry ({end} ms) must be after pricing_time ({start} ms)")
    # The largest k with end - k step > start.
    last = (end - start - 1) // step
    return [end - k * step for k in range(last, -1, -1)]


def american_option(
    kind: str,
    asset: str,
    base: str,
    strike: float,
    expiry: Date,
    pricing_time: Date,
    timestep: float,
    *,
    notional: float = 1.0,
):
    """An American put or call on ``notional`` units of ``asset``, struck at
    ``strike`` units of ``base`` per unit: exercisable at every time of a
    grid that prices from ``pricing_time`` with ``TIMESTEP`` = ``timestep``
    years, up to ``expiry``.

    The exercise dates are the grid's own times (see
    ``american_exercise_dates``): expiry - k g, g the timestep in
    milliseconds, while after the pricing time. So use the same pricing
    time and timestep as the dataset, and no other rows after ``expiry``
    (the grid steps back from the last event). Exercise on these dates
    alone is worth a little less than at any time; the shortfall shrinks in
    proportion to the timestep (about 0.001 on a one-year put struck at 100
    with 1,000 steps a year).

    Tracks: ``option`` (priced) and a single ``exercise`` track reused at
    every date, as a track per date would make the grid roll back
    thousands of tracks. Each date's rows, in order: the holder's choice of
    ``exercise``; the exercise value; then ``exercise`` plus -1 x itself,
    which, applied first, clears what the track carried back from the later
    dates (not on the expiry, where the track is still empty).

    Only for the grid models: the clearing row relies on a track reference
    meaning quantity x the track. The forward models copy the track instead,
    ignoring the quantity, so there the row doubles the track and the price
    is wrong.
    """
    kind = _kind(kind, _OPTION_KINDS)
    asset, base = _asset_and_base(asset, base)
    strike = _positive(strike, "strike")
    notional = _positive(notional, "notional")
    dates = american_exercise_dates(expiry, pricing_time, timestep)
    rows: list[Row] = []
    for when in dates:
        rows.append((when, "option", ">", 1.0, "exercise"))
        rows += _payoff_rows(when, "exercise", kind, asset, base, strike, notional)
        if when != dates[-1]:
            rows.append((when, "exercise", "+", -1.0, "exercise"))
    return _batch(rows, ["option", "exercise"])


# --- bonds ------------------------------------------------------------------------


def zero_coupon_bond(base: str, maturity: Date, *, notional: float = 1.0):
    """``notional`` units of ``base`` paid at ``maturity``; one track,
    ``bond``.

    Suits every model: there is no choice. The fixed model and both grids
    discount on the base curve (Hull-White is fitted to it);
    ``mc_price`` discounts as its path state does.
    """
    base = _name(base, "base")
    notional = _positive(notional, "notional")
    return _batch([(_date(maturity, "maturity"), "bond", "+", notional, base)], ["bond"])


def _coupon_rows(base: str, coupon: float, dates: list[int], frequency: float, notional: float) -> list[Row]:
    amount = notional * coupon / frequency
    rows: list[Row] = [(when, "bond", "+", amount, base) for when in dates]
    rows.append((dates[-1], "bond", "+", notional, base))
    return rows


def _coupon_terms(base: Any, coupon: Any, coupon_dates: Any, frequency: Any, notional: Any):
    return (
        _name(base, "base"),
        finite_float(coupon, "coupon"),
        _dates(coupon_dates, "coupon_dates"),
        _positive(frequency, "frequency"),
        _positive(notional, "notional"),
    )


def fixed_coupon_bond(
    base: str, coupon: float, coupon_dates: Sequence[Date], frequency: float, *, notional: float = 1.0
):
    """A bullet bond paying the annual rate ``coupon`` on ``notional`` units
    of ``base``: notional x coupon / ``frequency`` on each of
    ``coupon_dates`` (strictly increasing), and the notional with the last
    one, the maturity. One track, ``bond``.

    Every period accrues 1 / frequency of a year, whatever its length in
    days: the coupon of a bond paying ``frequency`` times a year.

    Suits every model, like ``zero_coupon_bond``.
    """
    base, coupon, dates, frequency, notional = _coupon_terms(base, coupon, coupon_dates, frequency, notional)
    return _batch(_coupon_rows(base, coupon, dates, frequency, notional), ["bond"])


def callable_bond(
    base: str,
    coupon: float,
    coupon_dates: Sequence[Date],
    frequency: float,
    call_dates: Sequence[Date],
    call_price: float | Sequence[float] = 1.0,
    *,
    notional: float = 1.0,
):
    """``fixed_coupon_bond`` that the issuer may redeem on any of
    ``call_dates`` for ``call_price`` x ``notional`` units of ``base``
    (1.0 is par), instead of every later payment. ``call_price`` is one
    number for all dates or one per date.

    Call dates must be coupon dates before the maturity: the coupon of a
    call date is paid whether or not the bond is called.

    Tracks: ``bond`` (priced) and one ``call j`` per call date, holding the
    call amount on its date. A call date's rows, in order: the coupon, the
    issuer's choice (``<``: the smaller of ``call j`` and what ``bond``
    holds from the later dates), then ``call j``'s amount. Rows apply
    latest first, so the coupon lands on top of the choice rather than being
    part of what the call replaces.

    Suits ``fd_hullwhite_price``, where the issuer compares the call amount
    with the bond's value at each node. ``fixed_price`` gives the smallest
    of the deterministic values; ``mc_price`` calls on each path knowing its
    future, so its price is a lower bound.
    """
    base, coupon, dates, frequency, notional = _coupon_terms(base, coupon, coupon_dates, frequency, notional)
    calls = _dates(call_dates, "call_dates")
    if isinstance(call_price, Real):
        prices = [_positive(call_price, "call_price")] * len(calls)
    else:
        prices = [_positive(p, "call_price") for p in call_price]
        if len(prices) != len(calls):
            raise ValueError(f"call_price lists {len(prices)} prices for {len(calls)} call dates")
    coupon_at = set(dates[:-1])
    for when in calls:
        if when >= dates[-1]:
            raise ValueError(f"call date {when} ms is not before the maturity {dates[-1]} ms")
        if when not in coupon_at:
            raise ValueError(f"call date {when} ms is not a coupon date")

    calls_at = {when: j for j, when in enumerate(calls, start=1)}
    rows: list[Row] = []
    for row in _coupon_rows(base, coupon, dates, frequency, notional):
        rows.append(row)
        j = calls_at.pop(row[0], None)
        if j is not None:
            rows.append((row[0], "bond", "<", 1.0, f"call {j}"))
            rows.append((row[0], f"call {j}", "+", prices[j - 1] * notional, base))
    return _batch(rows, ["bond"] + [f"call {j}" for j in range(1, len(calls) + 1)])


# --- swaptions ------------------------------------------------------------------


def bermudan_swaption(
    kind: str,
    base: str,
    strike: float,
    exercise_dates: Sequence[Date],
    fixed_dates: Sequence[Date],
    frequency: float,
    *,
    notional: float = 1.0,
):
    """The right to enter, on one of ``exercise_dates``, the rest of a
    fixed-for-floating swap on ``notional`` units of ``base`` ending at the
    last of ``fixed_dates``. ``payer`` pays fixed and receives floating;
    ``receiver`` the opposite. The fixed leg pays notional x ``strike`` /
    ``frequency`` on each fixed date after the exercise date.

    The floating leg is in its notional-exchange form: from an exercise
    date to the end it is worth the notional received at the exercise date
    less the notional paid at the end. That holds when the floating periods
    start on the exercise date, so an exercise date must be a fixed date or
    come before the first one (the swap's start), and be before the end.

    Tracks: ``swaption`` (priced) and one ``swap j`` per exercise date
    holding the swap entered on that date (the payer's side, negated for a
    receiver): +notional on the date, -notional x strike / frequency on
    each later fixed date, -notional at the end. On date j the holder takes
    the larger of ``swap j`` and what ``swaption`` holds from later dates.

    Suits ``fd_hullwhite_price``: the grid values each swap at each node
    under stochastic rates. ``fixed_price`` (and ``fd_blackscholes_price``,
    whose rates are deterministic) give the best discounted swap value
    over the dates, floored at zero. ``mc_price`` chooses on each path
    knowing its future, which overprices even a single exercise date.
    """
    kind = _kind(kind, _SWAPTION_KINDS)
    base = _name(base, "base")
    strike = finite_float(strike, "strike")
    frequency = _positive(frequency, "frequency")
    notional = _positive(notional, "notional")
    exercises = _dates(exercise_dates, "exercise_dates")
    fixed = _dates(fixed_dates, "fixed_dates")
    end = fixed[-1]
    period_starts = set(fixed[:-1])
    for when in exercises:
        if when >= end:
            raise ValueError(f"exercise date {when} ms is not before the end of the swap {end} ms")
        if when > fixed[0] and when not in period_starts:
            raise ValueError(
                f"exercise date {when} ms falls inside a fixed period: it must be a fixed date or precede the first"
            )

    sign = 1.0 if kind == "payer" else -1.0
    coupon = sign * notional * strike / frequency
    tracks = ["swaption"] + [f"swap {j}" for j in range(1, len(exercises) + 1)]
    rows: list[Row] = []
    for when, track in zip(exercises, tracks[1:]):
        rows.append((when, "swaption", ">", 1.0, track))
        rows.append((when, track, "+", sign * notional, base))
        rows += [(paid, track, "+", -coupon, base) for paid in fixed if paid > when]
        rows.append((end, track, "+", -sign * notional, base))
    return _batch(rows, tracks)

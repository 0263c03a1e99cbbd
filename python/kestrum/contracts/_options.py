"""Options on an asset: European, Bermudan and American, and books of
European options."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.contracts._args import (
    Date,
    Row,
    asset_and_base,
    batch,
    date_of,
    dates_of,
    kind_of,
    positive,
    same_asset_message,
)
from kestrum.contracts._terms import Terms, events_table

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["american_exercise_dates", "american_option", "bermudan_option", "european_option", "european_options"]

# Milliseconds in the engine's 365-day year.
_MS_PER_YEAR = 3.1536e10

OPTION_KINDS = ("put", "call")


def _payoff_rows(when: int, track: str, kind: str, asset: str, base: str, strike: float, notional: float) -> list[Row]:
    sign = 1.0 if kind == "put" else -1.0
    return [(when, track, "+", sign * strike * notional, base), (when, track, "+", -sign * notional, asset)]


def european_option(
    kind: str, asset: str, base: str, strike: float, expiry: Date, *, notional: float = 1.0
) -> pa.RecordBatch:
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

    >>> from datetime import datetime
    >>> batch = european_option("call", "SPX", "USD", 100.0, datetime(2026, 1, 2), notional=2.0)
    >>> [(r["track"], r["op"], r["quantity"], r["unit"]) for r in batch.to_pylist()]
    [('option', '>', 1.0, 'exercise'), ('exercise', '+', -200.0, 'USD'), ('exercise', '+', 2.0, 'SPX')]
    """
    kind = kind_of(kind, OPTION_KINDS)
    asset, base = asset_and_base(asset, base)
    strike = positive(strike, "strike")
    notional = positive(notional, "notional")
    when = date_of(expiry, "expiry")
    rows = [(when, "option", ">", 1.0, "exercise")]
    rows += _payoff_rows(when, "exercise", kind, asset, base, strike, notional)
    return batch(rows, ["option", "exercise"])


def european_options(
    terms: Any = None,
    *,
    kind: Any = None,
    asset: Any = None,
    base: Any = None,
    strike: Any = None,
    expiry: Any = None,
    notional: Any = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``european_option``, as one events table: each option's
    rows are those ``european_option(kind, asset, base, strike, expiry,
    notional=...)`` returns for its terms, priced the same to the last bit.
    Terms: ``kind``, ``asset``, ``base``, ``strike`` and ``expiry``;
    ``notional`` defaults to 1.0. An option whose asset is its base is
    refused.

    ``terms``, if given, is a table with a row per option and columns named
    as the keywords (see "Books" in ``kestrum.contracts``); a keyword gives
    one value for every option or a sequence of one per option. Returns one
    ``pyarrow.Table`` of events, keyed by ``ids`` in the column ``by``
    (0 to n - 1 unless given), ready for ``kestrum.book.price``.

    >>> from datetime import datetime
    >>> book = european_options(kind=["put", "call"], asset="SPX", base="USD", strike=[95.0, 110.0],
    ...                         expiry=datetime(2026, 1, 2), ids=["put 95", "call 110"])
    >>> book.column("contract").to_pylist()
    ['put 95', 'put 95', 'put 95', 'call 110', 'call 110', 'call 110']
    """
    given = dict(kind=kind, asset=asset, base=base, strike=strike, expiry=expiry, notional=notional)
    found = Terms("european_options", terms, given, by, ids)
    put = found.choice("kind", OPTION_KINDS) == 0
    asset_codes, assets = found.names("asset")
    base_codes, bases = found.names("base")
    strike = found.floats("strike", positive=True)
    notional = found.floats("notional", 1.0, positive=True)
    expiry = found.dates("expiry")

    # One unit dictionary: the exercise track first, then every base and
    # asset once, as a name may be one option's base and another's asset.
    units = ["exercise"] + list(dict.fromkeys(bases + assets))
    base_unit = np.array([units.index(b) for b in bases], np.int64)[base_codes]
    asset_unit = np.array([units.index(a) for a in assets], np.int64)[asset_codes]
    same = np.broadcast_to(base_unit == asset_unit, (found.n,))
    if same.any():
        i = int(np.flatnonzero(same)[0])
        raise ValueError(same_asset_message(units[int(np.broadcast_to(base_unit, (found.n,))[i])], f" of option {i}"))

    n = found.n
    sign = np.where(put, 1.0, -1.0)
    # Per option: the holder's choice, the strike leg, the asset leg.
    time = np.repeat(expiry, 3)
    track = np.tile(np.array([0, 1, 1], np.int64), n)
    op = np.tile(np.array([0, 1, 1], np.int64), n)
    quantity = np.empty(3 * n)
    quantity[0::3] = 1.0
    quantity[1::3] = sign * strike * notional
    quantity[2::3] = -sign * notional
    unit = np.zeros(3 * n, np.int64)
    unit[1::3], unit[2::3] = base_unit, asset_unit
    return events_table(time, (track, ["option", "exercise"]), (op, [">", "+"]), quantity, (unit, units),
                        np.repeat(np.arange(n), 3), found)


def bermudan_option(
    kind: str, asset: str, base: str, strike: float, exercise_dates: Sequence[Date], *, notional: float = 1.0
) -> pa.RecordBatch:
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
    perfect-foresight value), exact only with a single date; with the
    dataset's ``MC`` ``EXERCISE`` ``"regression"`` it decides each date
    from what is known then (Longstaff and Schwartz).

    >>> from datetime import datetime
    >>> batch = bermudan_option("put", "SPX", "USD", 100.0, [datetime(2025, 7, 2), datetime(2026, 1, 2)])
    >>> batch.column("track").dictionary.to_pylist()
    ['option', 'exercise 1', 'exercise 2']
    """
    kind = kind_of(kind, OPTION_KINDS)
    asset, base = asset_and_base(asset, base)
    strike = positive(strike, "strike")
    notional = positive(notional, "notional")
    dates = dates_of(exercise_dates, "exercise_dates")
    tracks = ["option"] + [f"exercise {j}" for j in range(1, len(dates) + 1)]
    rows: list[Row] = []
    for when, track in zip(dates, tracks[1:]):
        rows.append((when, "option", ">", 1.0, track))
        rows += _payoff_rows(when, track, kind, asset, base, strike, notional)
    return batch(rows, tracks)


def american_exercise_dates(expiry: Date, pricing_time: Date, timestep: float) -> list[int]:
    """The times, in ms ascending, at which a grid with ``TIMESTEP`` =
    ``timestep`` years stops when its last event is at ``expiry``: the
    pricing time itself, where the roll-back ends (so the holder may
    exercise today), then expiry - k g for k = 0, 1, ... while strictly
    after ``pricing_time``, g being the timestep in whole milliseconds
    (truncated), as the grid counts it.

    >>> from datetime import datetime
    >>> dates = american_exercise_dates(datetime(2026, 1, 2), datetime(2025, 1, 2), 0.25)
    >>> [d - dates[0] for d in dates]
    [0, 7884000000, 15768000000, 23652000000, 31536000000]
    """
    timestep = positive(timestep, "timestep")
    step = int(timestep * _MS_PER_YEAR)
    if step < 1:
        raise ValueError(f"timestep must be at least one millisecond, got {timestep!r} years")
    end, start = date_of(expiry, "expiry"), date_of(pricing_time, "pricing_time")
    if end <= start:
        raise ValueError(f"expiry ({end} ms) must be after pricing_time ({start} ms)")
    # The largest k with end - k step > start.
    last = (end - start - 1) // step
    return [start] + [end - k * step for k in range(last, -1, -1)]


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
) -> pa.RecordBatch:
    """An American put or call on ``notional`` units of ``asset``, struck at
    ``strike`` units of ``base`` per unit: exercisable at every time of a
    grid that prices from ``pricing_time`` with ``TIMESTEP`` = ``timestep``
    years, up to ``expiry``.

    The exercise dates are the grid's own times (see
    ``american_exercise_dates``): the pricing time, then expiry - k g, g the
    timestep in milliseconds, while after the pricing time. So use the same pricing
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

    >>> from datetime import datetime
    >>> batch = american_option("put", "SPX", "USD", 100.0, datetime(2026, 1, 2), datetime(2025, 1, 2), 0.25)
    >>> batch.num_rows  # five dates of four rows, less the clearing row at expiry
    19
    """
    kind = kind_of(kind, OPTION_KINDS)
    asset, base = asset_and_base(asset, base)
    strike = positive(strike, "strike")
    notional = positive(notional, "notional")
    dates = american_exercise_dates(expiry, pricing_time, timestep)
    rows: list[Row] = []
    for when in dates:
        rows.append((when, "option", ">", 1.0, "exercise"))
        rows += _payoff_rows(when, "exercise", kind, asset, base, strike, notional)
        if when != dates[-1]:
            rows.append((when, "exercise", "+", -1.0, "exercise"))
    return batch(rows, ["option", "exercise"])

"""Models fitted to quoted prices: the Black-Scholes volatility that
reprices a contract on the grid, for one contract or a whole book, and
the Hull-White model fitted to European swaptions quoted by their
volatilities (``calibrate_hull_white``, with the swaptions' closed form
``hull_white_swaption_price``; see their docstrings). Both fits keep
their quotes (``HullWhiteFit``, ``fit_implied_volatility``), so that
``kestrum.risk.sensitivities(..., fits=[fit])`` can move each quote and
fit again.

The volatility is solved on the grid the dataset describes (its ``FD``
section and ``BS`` asset), so that pricing the contract again on that grid
at the returned volatility gives the quoted price back: the grid's own
implied volatility, which differs from a closed form's by the grid's error.

>>> from datetime import datetime
>>> import kestrum
>>> data = kestrum.dataset(
...     "USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.03]),
...             "SPX": kestrum.forward_curve([0.0, 5.0], [100.0, 116.18])}, datetime(2025, 1, 2),
...     fd={"N_X": 400, "MAX_X": 2.0, "TIMESTEP": 1 / 365}, bs={"ASSET": "SPX", "VOL": 0.2})
>>> put = kestrum.contracts.american_option("put", "SPX", "USD", 100.0, datetime(2026, 1, 2),
...                                         pricing_time=datetime(2025, 1, 2), timestep=1 / 365)
>>> vol = implied_volatility(put, 7.5, data)
>>> round(vol, 6), round(kestrum.fd_blackscholes_price(put, None, with_vol(data, vol), {}), 10)
(0.219648, 7.5)
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from kestrum._hullwhite import (
    EuropeanSwaption,
    HullWhiteFit,
    calibrate_hull_white,
    european_swaption,
    hull_white_swaption_price,
    swap_rate_and_annuity,
    swaption_price_from_vol,
)

__all__ = [
    "MAX_VOL",
    "MIN_VOL",
    "EuropeanSwaption",
    "HullWhiteFit",
    "ImpliedVolatilityFit",
    "calibrate_hull_white",
    "european_swaption",
    "fit_implied_volatility",
    "hull_white_swaption_price",
    "implied_volatilities",
    "implied_volatility",
    "swap_rate_and_annuity",
    "swaption_price_from_vol",
    "with_vol",
]

# The range searched: QuantLib's defaults are 1e-7 to 4; below 1e-4 a
# grid's spacing, sized for the dataset's volatility, no longer resolves
# the spread of the asset, and nothing is learnt from the extra digits.
MIN_VOL = 1e-4
MAX_VOL = 4.0
# Steps before giving up on a contract; from the dataset's VOL most take
# six to ten, a value that bends back on itself (a grid's, by 1e-6) more.
_MOST_STEPS = 100


def with_vol(data: Mapping[str, Any], vol: float) -> dict[str, Any]:
    """The dataset with its ``BS`` ``VOL`` set to ``vol``, and a volatility
    by time (``VOL_TIMES``, ``VOLS``) it may hold left out: the contract's
    one volatility stands for all its pieces, as a book's ``vols=`` does."""
    section = data.get("BS")
    if not isinstance(section, Mapping):
        raise ValueError("the dataset has no BS section: an implied volatility is the Black-Scholes grid's")
    kept = {k: v for k, v in section.items() if k not in ("VOL_TIMES", "VOLS")}
    return {**data, "BS": {**kept, "VOL": float(vol)}}


def implied_volatility(events: Any, price: float, data: Mapping[str, Any], *, low: float = MIN_VOL,
                       high: float = MAX_VOL) -> float:
    """The ``BS`` ``VOL`` at which ``kestrum.fd_blackscholes_price`` prices
    ``events`` at ``price`` on the dataset's grid.

    Any contract the grid prices will do (European, American, Bermudan,
    barriers written in the contract language), as long as its value moves
    one way with the volatility between ``low`` and ``high``. A price that
    no volatility in that range reaches (below the contract's value at
    ``low``, as under intrinsic value, or above its value at ``high``)
    raises ValueError giving both values. ``high`` is lowered to what the
    grid resolves: a third of ``MAX_X`` per square-root year of the
    contract's span, beyond which the grid cuts off the distribution and
    its values fall back."""
    from kestrum import fd_blackscholes_price

    def priced(vols: np.ndarray) -> tuple[np.ndarray, list[str | None]]:
        if not math.isfinite(vols[0]):  # solved already
            return np.array([math.nan]), [None]
        return np.array([fd_blackscholes_price(events, None, with_vol(data, float(vols[0])), {})]), [None]

    from kestrum._grids import row_times
    from kestrum.events import conform

    times = row_times(conform(events))
    last = np.array([int(np.max(times)) if times is not None and len(times) else 0], np.int64)
    vols, errors = _solve(priced, np.array([_price(price)]), _start(data), low, _ceilings(data, last, high))
    if errors[0] is not None:
        raise ValueError(errors[0])
    return float(vols[0])


@dataclass(frozen=True, eq=False)
class ImpliedVolatilityFit:
    """What ``fit_implied_volatility`` found: ``vol``, the ``BS`` ``VOL`` at
    which the grid prices ``events`` at the quoted ``price``, with what it
    was solved from (``label`` names the quote in the risk tables), so that
    it can be solved again (``refit``, and
    ``kestrum.risk.sensitivities(..., fits=[fit])``, which bumps the
    price)."""

    vol: float
    events: Any = field(repr=False)
    price: float
    label: str = "option"
    low: float = MIN_VOL
    high: float = MAX_VOL

    def with_vol(self, data: Mapping[str, Any]) -> dict[str, Any]:
        """``data`` with its ``BS`` ``VOL`` set to this volatility."""
        return with_vol(data, self.vol)

    def refit(self, data: Mapping[str, Any], price: float | None = None) -> ImpliedVolatilityFit:
        """The implied volatility again, on ``data``'s grid, of ``price`` (the
        fit's own when None)."""
        return fit_implied_volatility(self.events, self.price if price is None else price, data, label=self.label,
                                      low=self.low, high=self.high)


def fit_implied_volatility(events: Any, price: float, data: Mapping[str, Any], *, label: str = "option",
                           low: float = MIN_VOL, high: float = MAX_VOL) -> ImpliedVolatilityFit:
    """``implied_volatility`` kept with its quote: the volatility, and the
    contract, price and range it was solved from, under the name ``label``.

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset(
    ...     "USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.03]),
    ...             "SPX": kestrum.forward_curve([0.0, 5.0], [100.0, 116.18])}, datetime(2025, 1, 2),
    ...     fd={"N_X": 400, "MAX_X": 2.0, "TIMESTEP": 1 / 365}, bs={"ASSET": "SPX", "VOL": 0.2})
    >>> put = kestrum.contracts.european_option("put", "SPX", "USD", 100.0, datetime(2026, 1, 2))
    >>> fit = fit_implied_volatility(put, 7.5, data, label="put 100 1Y")
    >>> round(fit.vol, 6), round(fit.refit(fit.with_vol(data), 7.6).vol, 6)
    (0.22694, 0.229523)
    """
    if not isinstance(label, str) or not label:
        raise TypeError(f"label must be a non-empty string, got {label!r}")
    vol = implied_volatility(events, price, data, low=low, high=high)
    return ImpliedVolatilityFit(vol, events, _price(price), label, float(low), float(high))


def implied_volatilities(events: Any, prices: Any, data: Mapping[str, Any], *, by: str = "contract",
                         threads: int | None = None, low: float = MIN_VOL, high: float = MAX_VOL) -> Any:
    """The implied volatility of every contract of a book, solved together:
    each step prices the book once on every core (``kestrum.book.price``
    with each contract's own volatility, ``vols=``).

    ``prices`` holds one price per contract, in the order of the contracts'
    first appearance (the order of ``kestrum.book.price``'s rows). Returns a
    pyarrow Table with, per contract, ``contract``, ``vol`` (null where it
    failed) and ``error`` (why: the price out of reach, or the contract's
    own pricing error)."""
    import pyarrow as pa

    from kestrum.book.pricing import _check_threads, _Numbered, _priced

    rows = _Numbered(events, by)  # numbered once for every step
    n = len(rows.keys)
    target = np.asarray(prices, np.float64).reshape(-1)
    if len(target) != n:
        raise ValueError(f"prices has {len(target)} values for {n} contracts")
    count = _check_threads(threads)
    keys: list[Any] = []

    def priced(vols: np.ndarray) -> tuple[np.ndarray, list[str | None]]:
        table = _priced(rows, dict(data), "blackscholes", {}, count, False, None, vols)
        if not keys:
            keys.append(table.column("contract"))
        return table.column("price").to_numpy(zero_copy_only=False), table.column("error").to_pylist()

    from kestrum._grids import row_times
    from kestrum.book.pricing import _row_ids

    times = row_times(rows.batch)
    last = np.zeros(n, np.int64)
    if times is not None:
        ids = _row_ids(rows.starts, rows.run_ids, rows.batch.num_rows)
        keyed = ids >= 0
        np.maximum.at(last, ids[keyed], times[keyed])
    bad = ~(np.isfinite(target) & (target >= 0.0))
    vols, errors = _solve(priced, np.where(bad, 0.0, target), _start(data), low, _ceilings(data, last, high))
    for i in np.flatnonzero(bad):
        vols[i], errors[i] = np.nan, f"the price {target[i]!r} is not a finite price of 0 or more"
    return pa.table({"contract": keys[0], "vol": pa.array(vols, mask=~np.isfinite(vols)),
                     "error": pa.array(errors, pa.string())})


def _price(price: Any) -> float:
    value = float(price)
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"price must be finite and not below 0, got {price!r}")
    return value


def _ceilings(data: Mapping[str, Any], last: np.ndarray, high: float) -> np.ndarray:
    """Each contract's highest volatility to search: ``high``, or less where
    the grid is too narrow for more. A grid of half-width ``MAX_X`` in the
    log price cuts off a distribution wider than about a third of it (the
    proposals of ``grid_settings`` are five deviations wide), and there the
    grid's value falls back as the volatility rises: a call would find a
    second, meaningless volatility for a price below its lowest."""
    try:
        width = float(data["FD"]["MAX_X"])
        pricing = int(data["PRICING_TS"])
    except (KeyError, TypeError, ValueError):
        return np.full(len(last), high)  # the pricing reports what is wrong
    years = np.maximum((last - pricing) / 3.1536e10, 0.0)
    with np.errstate(divide="ignore"):
        return np.minimum(high, np.where(years > 0.0, width / (3.0 * np.sqrt(years)), high))


def _start(data: Mapping[str, Any]) -> float:
    """The first guess: the dataset's own VOL, when it is a usable one."""
    try:
        vol = float(data["BS"]["VOL"])
    except (KeyError, TypeError, ValueError):
        return 0.2
    return vol if math.isfinite(vol) and 0.01 <= vol <= 2.0 else 0.2


def _solve(priced: Callable[[np.ndarray], tuple[np.ndarray, list[str | None]]], target: np.ndarray, start: float,
           low: float, high: np.ndarray) -> tuple[np.ndarray, list[str | None]]:
    """Each contract's volatility in [low, high] at which ``priced`` gives
    its target, every step pricing the contracts still open at once (a
    closed one is given the volatility NaN, which the engine refuses before
    any work). The steps run on the logarithm of the price, in which an
    option far out of the money is nearly linear in the volatility.

    From the start and a second guess, secant steps until two volatilities
    bracket the target: a step that leaves the range goes to the range's
    end it points to (or, that one priced already, the other end), and
    where the value is flat (an American option worth its exercise) the
    volatility doubles or halves towards the target. Then false position
    within the bracket with the Illinois rule (an end kept twice has its
    distance halved), which closes it from both sides, until it is 1e-12
    wide. A target beyond both ends' values is out of reach."""
    n = len(target)
    high = np.broadcast_to(np.asarray(high, np.float64), (n,))
    if not (0.0 <= low and np.all(low < high) and np.all(np.isfinite(high))):
        raise ValueError(f"need 0 <= low < high, got low={low!r}, high={high.min()!r}")
    errors: list[str | None] = [None] * n
    logs = target > 0.0
    goal = np.where(logs, np.log(np.where(logs, target, 1.0)), target)

    def distance(prices: np.ndarray) -> np.ndarray:
        # A value of 0 or below (rounding, at the lowest volatilities) lies
        # below every positive target.
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(logs, np.where(prices > 0.0, np.log(prices), -np.inf), prices) - goal

    done = np.zeros(n, bool)
    result = np.full(n, np.nan)
    # The bracket's ends, the volatility pricing below the target and the
    # one pricing above, with their distances; NaN until found.
    below, f_below = np.full(n, np.nan), np.full(n, np.nan)
    above, f_above = np.full(n, np.nan), np.full(n, np.nan)
    side = np.zeros(n, np.int8)  # the end the last step moved: -1 below, +1 above
    streak = np.zeros(n, np.int64)  # how many steps running moved it (negative: below)
    tried_low, tried_high = np.zeros(n, bool), np.zeros(n, bool)

    def step(x: np.ndarray) -> np.ndarray:
        prices, found = priced(np.where(done, np.nan, x))
        for i in np.flatnonzero(~done):
            if found[i] is not None:
                errors[i], done[i] = found[i], True
        f = distance(prices)
        live = ~done
        tried_low[live & (x == low)] = True
        tried_high[live & (x == high)] = True
        hit = live & (f == 0.0)
        result[hit], done[hit] = x[hit], True
        bracketed = ~np.isnan(below) & ~np.isnan(above)
        up, down = ~done & (f < 0.0), ~done & (f > 0.0)
        # Illinois: the end not moved twice running has its distance halved.
        f_above[up & bracketed & (side == -1)] *= 0.5
        f_below[down & bracketed & (side == 1)] *= 0.5
        below[up], f_below[up] = x[up], f[up]
        above[down], f_above[down] = x[down], f[down]
        streak[up] = np.where(side[up] == -1, streak[up] - 1, -1)
        streak[down] = np.where(side[down] == 1, streak[down] + 1, 1)
        side[up], side[down] = -1, 1
        return f

    x0 = np.minimum(np.full(n, max(start, low)), high)
    x1 = np.minimum(x0 * 1.25, high)
    x1 = np.where(x1 == x0, x0 * 0.8, x1)
    f0 = step(x0)
    f1 = step(x1)
    for _ in range(_MOST_STEPS):
        if done.all():
            break
        bracketed = ~np.isnan(below) & ~np.isnan(above)
        # Settled: the bracket narrower than 1e-12; the nearer end is taken.
        settled = ~done & bracketed & (np.abs(above - below) <= 1e-12)
        result[settled] = np.where(np.abs(f_below) <= np.abs(f_above), below, above)[settled]
        done |= settled
        with np.errstate(divide="ignore", invalid="ignore"):
            inside = (below * f_above - above * f_below) / (f_above - f_below)
            secant = x1 - np.where(f1 != f0, f1 * (x1 - x0) / (f1 - f0), 0.0)
        lo, hi = np.minimum(below, above), np.maximum(below, above)
        # The middle, geometric across orders of magnitude: a step that
        # falls outside, or the third running to move the same end (a
        # value curved so that false position creeps).
        with np.errstate(divide="ignore", invalid="ignore"):
            middle = np.where((lo > 0.0) & (hi > 4.0 * lo), np.sqrt(lo * hi), 0.5 * (lo + hi))
        creeping = np.abs(streak) >= 3
        inside = np.where(np.isfinite(inside) & (inside > lo) & (inside < hi) & ~creeping, inside, middle)
        # Before a bracket: the secant, kept in the range (see above).
        flat = ~(np.abs(secant - x1) > 0.0)
        secant = np.where(flat, np.where(f1 < 0.0, 2.0 * x1, 0.5 * x1), secant)
        leaves = ~np.isfinite(secant) | (secant <= low) | (secant >= high)
        end = np.where(np.isfinite(secant) & (secant >= high), high, low)
        end = np.where(np.where(end == high, tried_high, tried_low), np.where(end == high, low, high), end)
        secant = np.where(leaves, end, secant)
        stuck = ~done & ~bracketed & leaves & tried_low & tried_high
        done |= stuck
        if done.all():
            break
        x2 = np.where(bracketed, inside, secant)
        x0, f0 = x1, f1
        x1 = np.where(done, x1, x2)
        f1 = step(x1)
    unfound = np.flatnonzero(np.isnan(result) & np.array([e is None for e in errors]))
    if unfound.size:
        _out_of_reach(priced, target, unfound, low, high, errors)
    return result, errors


def _out_of_reach(priced: Callable[[np.ndarray], tuple[np.ndarray, list[str | None]]], target: np.ndarray,
                  which: np.ndarray, low: float, high: np.ndarray, errors: list[str | None]) -> None:
    """Why the contracts ``which`` found no volatility: their values at the
    range's ends, which the price lies outside of (or a value that does not
    move one way)."""
    n = len(target)
    at_low, _ = priced(np.full(n, low))
    at_high, _ = priced(high)
    for i in which:
        a, b, p, top = float(at_low[i]), float(at_high[i]), float(target[i]), float(high[i])
        if min(a, b) <= p <= max(a, b):
            errors[i] = (f"no volatility found for the price {p!r} although it lies between the contract's values "
                         f"at volatilities {low!r} ({a!r}) and {top!r} ({b!r}): its value does not move one way "
                         "with the volatility there")
        else:
            errors[i] = (f"the price {p!r} is out of reach: the contract is worth {a!r} at volatility {low!r} and "
                         f"{b!r} at {top!r}, and no volatility between gives a price "
                         f"{'below' if p < min(a, b) else 'above'} {min(a, b) if p < min(a, b) else max(a, b)!r}"
                         + (f" ({top!r} is the most the grid's MAX_X resolves over the contract's span: a third "
                            "of it per square-root year)" if top < MAX_VOL else ""))

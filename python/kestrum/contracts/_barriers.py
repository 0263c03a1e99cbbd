"""Digital, barrier and touch options on the Black-Scholes grid, one at a
time or a book at once.

A jump in a payoff (a digital's strike) and a knock-out (a barrier) are
written with the ops the grids have: an indicator track is a steep ramp in
the asset's price clamped to [0, 1] with ``>`` and ``<``; a value V times an
indicator b that is 0 or 1 at every node is V clamped to [-C b, C b] for a
C larger than any value the grid holds. Where the jump falls between the
nodes that bracket it, the node's value is the payoff averaged over its
cell (the node takes the share of its cell above a strike, inside a
barrier), which keeps the grid's second order in the spacing: without a
grid to read the nodes from, the builders put the jump's mean on the level
itself, right when the level is on a node (``kestrum.grid_settings`` with
``levels=``); given the dataset (``grid=``) they write each node's share
wherever the level falls.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from kestrum._checks import finite_float
from kestrum.contracts._args import Date, Row, asset_and_base, date_of, dates_of, kind_of, positive
from kestrum.contracts._options import american_exercise_dates
from kestrum.contracts._terms import Terms

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["barrier_option", "barrier_options", "digital_option", "digital_options", "touch_option", "touch_options"]

OPTION_KINDS = ("call", "put")
PAYS = ("cash", "asset", "gap")
KNOCKS = ("out", "in")
PAID = ("hit", "expiry")
TOUCHES = ("one-touch", "no-touch")

# V b for an indicator b of 0 or 1 is V clamped to [-_BIG b, _BIG b]: larger
# than any value a grid holds, and finite times 0 and 1.
_BIG = 1e300
# A level's half-width without a grid, relative to the level: the ramp
# passes its mean on the level and reaches 0 and 1 this close to it, far
# inside any spacing a grid has.
_HAIR = 1e-9
# The part of a spacing a continuous barrier's node may be off before a
# warning: grid_settings places a second barrier within about 1 / N_X.
_OFF_NODE = 0.05


class _Grid:
    """What the builders read from a Black-Scholes dataset: the nodes' log
    prices (as the engine places them), the pricing time, the step and the
    volatility."""

    def __init__(self, grid: Any, asset: str):
        from kestrum.market import forward_value

        if not isinstance(grid, Mapping):
            raise TypeError(f"grid must be the dataset the contract is priced with, not {type(grid).__name__}")
        try:
            fd, bs = grid["FD"], grid["BS"]
            self.n_x, self.max_x = int(fd["N_X"]), float(fd["MAX_X"])
            self.timestep = float(fd["TIMESTEP"])
            self.pricing = int(grid["PRICING_TS"])
            self.vol = float(bs["VOL"])
            grid_asset = bs["ASSET"]
        except (KeyError, TypeError) as missing:
            raise ValueError(f"grid must be a Black-Scholes dataset (kestrum.dataset with fd= N_X, MAX_X, TIMESTEP "
                             f"and bs= ASSET, VOL): {missing!s} is missing") from None
        if grid_asset != asset:
            raise ValueError(f"the grid's asset is {grid_asset!r}, the contract's {asset!r}: the grid's nodes are "
                             f"its asset's prices")
        if self.n_x < 1 or not (math.isfinite(self.max_x) and self.max_x > 0.0):
            raise ValueError(f"grid has N_X {self.n_x} and MAX_X {self.max_x!r}: no nodes to write levels for")
        self.dx = self.max_x / self.n_x
        self.log_spot = math.log(float(forward_value(grid, asset, 0.0)))
        # The engine's nodes: MAX_X down to -MAX_X in 2 N_X steps, shifted by the log spot.
        self.step_x = (-self.max_x - self.max_x) / (2 * self.n_x)

    def node(self, i: int) -> float:
        """Node i's log price, node 0 at the top."""
        return (self.max_x + i * self.step_x) + self.log_spot

    def nearest(self, log_level: float) -> int:
        return min(max(round((self.max_x + self.log_spot - log_level) / self.dx), 1), 2 * self.n_x - 1)

    def shift(self) -> float:
        """The continuous barrier's node offset (see kestrum.market.barrier_node_offset)."""
        from kestrum.market import barrier_node_offset

        return barrier_node_offset({"N_X": self.n_x, "MAX_X": self.max_x, "TIMESTEP": self.timestep}, self.vol)


class _Level:
    """A jump at ``level`` as the rows write it: an indicator that is 1 on
    one side (``above``) and 0 on the other, and the share of the node
    between (``share``, of the side that is 1), with the ramp's two prices
    around that node. ``inner`` and ``outer`` are the indicators that are 1
    on the same side, the first without the node between, the second with
    it: the indicator is (1 - share) inner + share outer, each 0 or 1 at
    every node."""

    def __init__(self, level: float, above: bool, grid: _Grid | None):
        self.above = above
        if grid is None:
            self.share = 0.5
            # inner: strictly beyond the level; outer: with the level's node.
            self.inner = (level * (1.0 + _HAIR), level * (1.0 + 2.0 * _HAIR)) if above else \
                (level * (1.0 - 2.0 * _HAIR), level * (1.0 - _HAIR))
            self.outer = (level * (1.0 - 2.0 * _HAIR), level * (1.0 - _HAIR)) if above else \
                (level * (1.0 + _HAIR), level * (1.0 + 2.0 * _HAIR))
            return
        log_level = math.log(level)
        j = grid.nearest(log_level)
        x = grid.node(j)
        half = 0.5 * grid.dx
        # The cell [x - dx/2, x + dx/2]: its share above the level.
        upper_share = min(max((x + half - log_level) / grid.dx, 0.0), 1.0)
        self.share = upper_share if above else 1.0 - upper_share
        # Ramps between the node and its neighbours' midpoints, far from every node.
        below_mid = (math.exp(x - grid.dx * 0.75), math.exp(x - grid.dx * 0.25))
        above_mid = (math.exp(x + grid.dx * 0.25), math.exp(x + grid.dx * 0.75))
        self.inner = above_mid if above else below_mid
        self.outer = below_mid if above else above_mid

    def write(self, rows: _Rows, when: int, track: str, outer: bool) -> None:
        """The 0-or-1 indicator of the level's side: without (inner) or with (outer) the node between."""
        rows.ramp(when, track, self.outer if outer else self.inner, rising=self.above)


class _Full:
    """A barrier checked at every step: an indicator 1 inside, 0 from the
    first knocked-out node on, its ramp between that node and the one
    before it."""

    def __init__(self, prices: tuple[float, float], rising: bool):
        self.prices, self.rising = prices, rising
        self.share = 0.0

    def write(self, rows: _Rows, when: int, track: str, outer: bool) -> None:
        rows.ramp(when, track, self.prices, self.rising)


class _Rows:
    """Rows in the order the grid applies them: the latest time first and,
    at one time, the first applied first; ``batch()`` lists them as the
    timetable takes them. A track is cleared (plus -1 times itself) before
    it is written again at an earlier time; where no later row wrote it,
    there is nothing to clear. ``repeat`` writes the rows of one time again
    at many earlier times, as arrays: a barrier checked at every grid step
    writes the same rows tens of thousands of times."""

    def __init__(self, base: str, asset: str):
        self.base, self.asset = base, asset
        # Blocks in application order: (times, latest first; the rows each time takes).
        self.blocks: list[tuple[list[int], list[tuple[str, str, float, str]]]] = []
        self.written: set[str] = set()

    def add(self, when: int, track: str, op: str, quantity: float, unit: str) -> None:
        if self.blocks and self.blocks[-1][0] == [when]:
            self.blocks[-1][1].append((track, op, quantity, unit))
        else:
            self.blocks.append(([when], [(track, op, quantity, unit)]))
        self.written.add(track)

    def fresh(self, when: int, track: str) -> None:
        if track in self.written:
            self.add(when, track, "+", -1.0, track)

    def ramp(self, when: int, track: str, prices: tuple[float, float], rising: bool) -> None:
        """track = 0 below prices[0] and 1 above prices[1] (rising), or the
        reverse, linear in the asset's price between."""
        lo, hi = prices
        slope = 1.0 / (hi - lo)
        self.fresh(when, track)
        if rising:
            self.add(when, track, "+", slope, self.asset)
            self.add(when, track, "+", -slope * lo, self.base)
        else:
            self.add(when, track, "+", -slope, self.asset)
            self.add(when, track, "+", slope * hi, self.base)
        self.add(when, track, ">", 0.0, self.base)
        self.add(when, track, "<", 1.0, self.base)

    def times_indicator(self, when: int, value: str, indicator: str) -> None:
        """value <- value x indicator, for an indicator of 0 or 1 at every node."""
        self.add(when, value, ">", -_BIG, indicator)
        self.add(when, value, "<", _BIG, indicator)

    def repeat(self, times: list[int]) -> None:
        """The last time's rows again at ``times`` (latest first, all before it)."""
        self.blocks.append((times, list(self.blocks[-1][1])))

    def rows(self) -> list[Row]:
        return [(when, *row) for times, block in self.blocks for when in times for row in block][::-1]

    def batch(self, first: Sequence[str]) -> pa.RecordBatch:
        """The rows as a timetable, tracks listed from ``first`` on."""
        import numpy as np
        import pyarrow as pa

        names: dict[str, dict[str, int]] = {"track": {name: k for k, name in enumerate(first)}, "op": {}, "unit": {}}
        times: list[Any] = []
        tracks: list[Any] = []
        ops: list[Any] = []
        units: list[Any] = []
        quantities: list[Any] = []
        for block_times, block in self.blocks:
            n = len(block_times)
            times.append(np.repeat(np.asarray(block_times, np.int64), len(block)))
            for parts, name, field in ((tracks, "track", 0), (ops, "op", 1), (units, "unit", 3)):
                index = names[name]
                parts.append(np.tile(np.array([index.setdefault(str(row[field]), len(index)) for row in block],
                                              np.int64), n))
            quantities.append(np.tile(np.array([float(row[2]) for row in block], np.float64), n))

        def listed(parts: list[Any]) -> Any:
            # Application order, reversed: times ascending, each time's rows as the timetable lists them.
            return np.concatenate(parts)[::-1].copy()

        def dictionary(parts: list[Any], name: str) -> pa.DictionaryArray:
            return pa.DictionaryArray.from_arrays(pa.array(listed(parts), pa.int64()),
                                                  pa.array(list(names[name]), pa.string()))

        return pa.RecordBatch.from_arrays(
            [pa.array(listed(times), pa.timestamp("ms", tz="UTC")), dictionary(tracks, "track"),
             dictionary(ops, "op"), pa.array(listed(quantities), pa.float64()), dictionary(units, "unit")],
            names=["time", "track", "op", "quantity", "unit"])


def _payoff(rows: _Rows, when: int, track: str, kind: str, pays: str, strike: float, amount: float,
            payment_strike: float | None, notional: float, grid: _Grid | None,
            helpers: tuple[str, str] = ("exercise", "digital")) -> None:
    """Writes the payoff at expiry onto ``track`` (empty before): a vanilla
    part (a kink, second order wherever it falls) and a multiple of the
    indicator of the paying side of the strike, on the helper tracks given."""
    exercise, digital = helpers
    call = kind == "call"
    if pays == "vanilla":
        vanilla, jump = 1.0, 0.0
    elif pays == "cash":
        vanilla, jump = 0.0, amount
    elif pays == "asset":  # S 1{S > K} = (S - K)+ + K 1{S > K};  S 1{S < K} = K 1{S < K} - (K - S)+
        vanilla, jump = (1.0 if call else -1.0), strike
    else:  # (S - P) 1{S > K} = (S - K)+ + (K - P) 1{S > K}; (P - S) 1{S < K} = (K - S)+ + (P - K) 1{S < K}
        assert payment_strike is not None
        vanilla, jump = 1.0, (strike - payment_strike) if call else (payment_strike - strike)
    sign = 1.0 if call else -1.0
    if vanilla:
        # +max(0, phi (S - K)), or -max(0, phi (S - K)) = min(0, -phi (S - K)).
        rows.fresh(when, exercise)
        rows.add(when, exercise, "+", vanilla * sign * notional, rows.asset)
        rows.add(when, exercise, "+", -vanilla * sign * notional * strike, rows.base)
        rows.add(when, track, ">" if vanilla > 0 else "<", 1.0, exercise)
    else:
        rows.add(when, track, "+", 0.0, rows.base)
    if jump:
        level = _Level(strike, call, grid)
        parts = [(level.share == 1.0, 1.0)] if level.share in (0.0, 1.0) else \
            [(False, 1.0 - level.share), (True, level.share)]
        for outer, weight in parts:
            level.write(rows, when, digital, outer)
            rows.add(when, track, "+", weight * jump * notional, digital)


def _choice(value: Any, allowed: tuple[str, ...], what: str) -> str:
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{what} must be {' or '.join(map(repr, allowed))}, got {value!r}")
    return value


def _payment_strike(pays: str, payment_strike: Any) -> float | None:
    if pays == "gap":
        if payment_strike is None:
            raise TypeError("payment_strike is missing: a gap option pays S less it (a call) or it less S (a put)")
        return positive(payment_strike, "payment_strike")
    if payment_strike is not None:
        raise TypeError(f"payment_strike is for pays='gap' only, not pays={pays!r}")
    return None


def _grid_of(grid: Any, asset: str) -> _Grid | None:
    return None if grid is None else _Grid(grid, asset)


def digital_option(
    kind: str,
    asset: str,
    base: str,
    strike: float,
    expiry: Date,
    *,
    pays: str = "cash",
    amount: float = 1.0,
    payment_strike: float | None = None,
    notional: float = 1.0,
    grid: Mapping[str, Any] | None = None,
) -> pa.RecordBatch:
    """A European digital on ``notional`` units of ``asset``: a ``call``
    pays when the asset ends above ``strike``, a ``put`` when it ends below.
    What it pays per unit (``pays``):

    - ``"cash"``: ``amount`` units of ``base``;
    - ``"asset"``: one unit of ``asset``;
    - ``"gap"``: S - ``payment_strike`` (call) or ``payment_strike`` - S
      (put), the strike deciding only whether it pays.

    Written as a vanilla part and a multiple of an indicator of the paying
    side of the strike: S 1{S > K} is (S - K)+ plus K 1{S > K}, a gap call
    (S - K)+ plus (K - P) 1{S > K}. The indicator's node at the strike holds
    the share of its cell on the paying side, so that the grid's price
    converges at second order in the spacing: without ``grid`` the strike's
    node holds a half, which is that share when the strike is on a node
    (``kestrum.grid_settings(..., spot=, levels=[strike])`` puts one there);
    given ``grid`` (the dataset the contract is priced with) the share is
    written for wherever the strike falls.

    Tracks: ``option`` (priced), ``exercise`` (the vanilla part's S - K or
    K - S) and ``digital`` (the indicator). For ``fd_blackscholes_price``
    on ``asset``: the indicator is made of node values, which the forward
    models do not have.

    >>> from datetime import datetime
    >>> batch = digital_option("call", "SPX", "USD", 100.0, datetime(2026, 1, 2), amount=10.0)
    >>> batch.column("track").dictionary.to_pylist()
    ['option', 'exercise', 'digital']
    """
    kind = kind_of(kind, OPTION_KINDS)
    asset, base = asset_and_base(asset, base)
    strike = positive(strike, "strike")
    pays = _choice(pays, PAYS, "pays")
    amount = finite_float(amount, "amount")
    notional = positive(notional, "notional")
    gap = _payment_strike(pays, payment_strike)
    when = date_of(expiry, "expiry")
    rows = _Rows(base, asset)
    _payoff(rows, when, "option", kind, pays, strike, amount, gap, notional, _grid_of(grid, asset))
    return rows.batch(["option", "exercise", "digital"])


# --- barriers ---------------------------------------------------------------------------


class _Barriers:
    """The knock-out rows of one contract: at each monitoring time the
    value V is kept where the asset is inside the barriers and replaced by
    the rebate outside, V <- a V + (1 - a) R, a being inside's share at
    each node."""

    def __init__(self, up: float | None, down: float | None, grid: _Grid | None, continuous: bool):
        self.levels: list[_Level | _Full] = []
        for level, is_up in ((up, True), (down, False)):
            if level is None:
                continue
            if not continuous:
                self.levels.append(_Level(level, not is_up, grid))
                continue
            assert grid is not None
            shift = grid.shift()
            # The first knocked-out node lies `shift` inside the barrier.
            node = math.log(level) - shift if is_up else math.log(level) + shift
            offset = (node - grid.log_spot) / grid.dx
            off = abs(offset - round(offset))
            # A node that far off moves the barrier by that part of a spacing.
            if off > _OFF_NODE:
                warnings.warn(
                    f"the continuously monitored barrier {level!r} needs a node at {math.exp(node):.6g} "
                    f"({shift:.3g} inside it in log price) and the grid has none there ({off:.3f} of a spacing "
                    f"off): the barrier acts that part of a spacing away; kestrum.grid_settings(..., spot=, "
                    f"barriers=[...]) places the node", stacklevel=4)
            x = grid.node(grid.nearest(node))
            before = (math.exp(x - 0.75 * grid.dx), math.exp(x - 0.25 * grid.dx)) if is_up else \
                (math.exp(x + 0.25 * grid.dx), math.exp(x + 0.75 * grid.dx))
            self.levels.append(_Full(before, rising=not is_up))

    def knock(self, rows: _Rows, when: int, value: str, rebate: float) -> None:
        """value <- a value + (1 - a) rebate at ``when``."""
        # a = c0 + sum c_k b_k, each b_k 0 or 1 at every node (inside all
        # barriers but one, a barrier's indicator is 1).
        terms: list[tuple[float, _Level | _Full, bool]] = []
        for level in self.levels:
            if level.share in (0.0, 1.0):
                terms.append((1.0, level, level.share == 1.0))
            else:
                terms += [(1.0 - level.share, level, False), (level.share, level, True)]
        constant = 1.0 - len(self.levels)
        tracks = ["inside"] + [f"inside {k}" for k in range(2, len(terms) + 1)]
        if all(weight == 1.0 for weight, _, _ in terms):
            # Every node in or out: a is the smallest indicator.
            for k, (_, level, outer) in enumerate(terms):
                level.write(rows, when, tracks[k], outer)
                if k:
                    rows.add(when, "inside", "<", 1.0, tracks[k])
            rows.times_indicator(when, value, "inside")
            if rebate:
                rows.add(when, value, "+", -rebate, "inside")
                rows.add(when, value, "+", rebate, rows.base)
            return
        # value a = c0 value + sum c_k (value b_k), the products gathered on `kept`.
        rows.fresh(when, "kept")
        rows.add(when, "kept", "+", 0.0, rows.base)
        for k, (weight, level, outer) in enumerate(terms):
            level.write(rows, when, tracks[k], outer)
            rows.fresh(when, "copy")
            rows.add(when, "copy", "+", 1.0, value)
            rows.times_indicator(when, "copy", tracks[k])
            rows.add(when, "kept", "+", weight, "copy")
        rows.add(when, value, "+", constant - 1.0, value)
        rows.add(when, value, "+", 1.0, "kept")
        if rebate:
            for k, (weight, _, _) in enumerate(terms):
                rows.add(when, value, "+", -rebate * weight, tracks[k])
            rows.add(when, value, "+", rebate * (1.0 - constant), rows.base)


def _monitoring_times(monitoring: Any, expiry: int, grid: _Grid | None) -> tuple[list[int], bool]:
    """The monitoring times, ascending, and whether monitoring is continuous."""
    if isinstance(monitoring, str):
        if monitoring != "continuous":
            raise ValueError(f"monitoring must be 'continuous' or a sequence of dates, got {monitoring!r}")
        if grid is None:
            raise TypeError("grid is missing: a continuously monitored barrier is checked at every step of the "
                            "grid it is priced on, and placed by its spacing and step; give the dataset as grid=")
        return american_exercise_dates(expiry, grid.pricing, grid.timestep), True
    times = dates_of(monitoring, "monitoring")
    if times[-1] > expiry:
        raise ValueError(f"monitoring date {times[-1]} ms is after the expiry {expiry} ms")
    return times, False


def _barrier_levels(up: Any, down: Any) -> tuple[float | None, float | None]:
    upper = None if up is None else positive(up, "up")
    lower = None if down is None else positive(down, "down")
    if upper is None and lower is None:
        raise TypeError("give up= or down= (or both): the barrier levels")
    if upper is not None and lower is not None and not lower < upper:
        raise ValueError(f"down ({lower!r}) must be below up ({upper!r})")
    return upper, lower


def _knocked(rows: _Rows, times: list[int], barriers: _Barriers, expiry: int, knock: str, rebate: float,
             paid: str, write_payoff: Any) -> list[str]:
    """The rows of a contract knocked out (or in) at ``times``: the payoff
    at expiry written by ``write_payoff(track)``, the rebate paid at the hit
    or at expiry. Returns the tracks after ``option``.

    Knocked out, the rebate at the hit: V <- a V + (1 - a) R at each time.
    At expiry: the payoff less R, knocked out with nothing, plus R at
    expiry on a track of its own. Knocked in: the vanilla contract plus the
    rebate less the payoff knocked out (in-out parity), the two added at
    the first monitoring time, after which nothing is checked."""
    extra = []
    if knock == "in":
        write_payoff("vanilla")
        rows.add(expiry, "option", "+", rebate, rows.base)
        rows.add(expiry, "option", "+", -1.0, "vanilla")
        extra.append("vanilla")
    else:
        write_payoff("option")
        if paid == "expiry" and rebate:
            rows.add(expiry, "option", "+", -rebate, rows.base)
            rows.add(expiry, "rebate", "+", rebate, rows.base)
            extra.append("rebate")
    at_hit = rebate if knock == "out" and paid == "hit" else 0.0
    # From the second latest time on every time's rows are the same: every track is there to clear.
    latest = times[::-1]
    for when in latest[:2]:
        barriers.knock(rows, when, "option", at_hit)
    if len(latest) > 2:
        rows.repeat(latest[2:])
    if extra:
        rows.add(times[0], "option", "+", 1.0, extra[0])
    return extra


def _check_paid(knock: str, rebate: float, paid: str) -> None:
    if knock == "in" and paid == "hit" and rebate:
        raise ValueError("a knock-in's rebate is paid at expiry, when it was never knocked in: "
                         "give rebate_paid='expiry'")


def barrier_option(
    kind: str,
    asset: str,
    base: str,
    strike: float,
    expiry: Date,
    *,
    up: float | None = None,
    down: float | None = None,
    knock: str = "out",
    rebate: float = 0.0,
    rebate_paid: str | None = None,
    monitoring: str | Sequence[Date] = "continuous",
    grid: Mapping[str, Any] | None = None,
    pays: str = "vanilla",
    amount: float = 1.0,
    payment_strike: float | None = None,
    notional: float = 1.0,
) -> pa.RecordBatch:
    """A put or call on ``notional`` units of ``asset``, struck at
    ``strike``, that a barrier knocks out (``knock="out"``) or in
    (``"in"``): ``up`` (the asset at or above it), ``down`` (at or below
    it), or both, a double barrier (either one).

    - ``monitoring``: ``"continuous"`` (at every instant), or the dates the
      barriers are checked on (strictly increasing, none after ``expiry``).
    - ``rebate`` per unit of notional, in ``base``: a knock-out's paid at
      the hit (``rebate_paid="hit"``, the default) or at expiry
      (``"expiry"``); a knock-in's at expiry, if it was never knocked in.
    - ``pays``: ``"vanilla"`` (the default), or a digital's payoff,
      ``"cash"`` (``amount``), ``"asset"`` or ``"gap"``
      (``payment_strike``), as ``digital_option`` pays.

    A knock-out replaces the value by the rebate outside the barriers at
    each monitoring time; a knock-in is the vanilla contract plus a
    knock-out of the rebate less the payoff (in-out parity), added at the
    first monitoring time. On the given dates a barrier's node holds the
    share of its cell inside it, the value's mean across the jump: a half
    without ``grid``, right when the barrier is on a node
    (``kestrum.grid_settings(..., spot=, levels=[barrier])``), or given the
    dataset (``grid=``), the share wherever the barrier falls.

    Continuous monitoring needs ``grid``: the barrier is checked at every
    step of that grid (the pricing time and expiry less whole
    ``TIMESTEP``), which alone acts as a barrier beyond the knocked-out
    node; the node set is the one ``kestrum.market.barrier_node_offset``
    gives inside the barrier, which ``kestrum.grid_settings(..., spot=,
    barriers=[...])`` places on a node (a warning says where the grid has
    none), so that the price converges to the continuous barrier's at
    second order in the spacing.

    Tracks: ``option`` (priced); ``vanilla`` (a knock-in's vanilla part) or
    ``rebate`` (a rebate paid at expiry); and helpers. For
    ``fd_blackscholes_price`` on ``asset`` only.

    >>> from datetime import datetime
    >>> dates = [datetime(2025, 4, 2), datetime(2025, 7, 2), datetime(2025, 10, 2), datetime(2026, 1, 2)]
    >>> batch = barrier_option("call", "SPX", "USD", 100.0, datetime(2026, 1, 2), up=130.0, knock="in",
    ...                        monitoring=dates)
    >>> batch.column("track").dictionary.to_pylist()
    ['option', 'vanilla', 'inside', 'kept', 'copy', 'inside 2']
    """
    kind = kind_of(kind, OPTION_KINDS)
    asset, base = asset_and_base(asset, base)
    strike = positive(strike, "strike")
    upper, lower = _barrier_levels(up, down)
    knock = _choice(knock, KNOCKS, "knock")
    rebate = finite_float(rebate, "rebate") * positive(notional, "notional")
    paid = _choice(rebate_paid if rebate_paid is not None else ("expiry" if knock == "in" else "hit"), PAID,
                   "rebate_paid")
    _check_paid(knock, rebate, paid)
    pays = _choice(pays, ("vanilla", *PAYS), "pays")
    amount = finite_float(amount, "amount")
    notional = positive(notional, "notional")
    gap = _payment_strike(pays, payment_strike)
    when = date_of(expiry, "expiry")
    found = _grid_of(grid, asset)
    times, continuous = _monitoring_times(monitoring, when, found)
    barriers = _Barriers(upper, lower, found, continuous)
    rows = _Rows(base, asset)
    # The payoff's helpers are the monitoring's, cleared at the next time it checks.
    extra = _knocked(rows, times, barriers, when, knock, rebate, paid,
                     lambda track: _payoff(rows, when, track, kind, pays, strike, amount, gap, notional, found,
                                           ("inside", "inside 2")))
    return rows.batch(["option", *extra])


def touch_option(
    kind: str,
    asset: str,
    base: str,
    expiry: Date,
    *,
    up: float | None = None,
    down: float | None = None,
    amount: float = 1.0,
    paid: str = "hit",
    monitoring: str | Sequence[Date] = "continuous",
    grid: Mapping[str, Any] | None = None,
) -> pa.RecordBatch:
    """A one-touch or a no-touch on ``asset``: ``"one-touch"`` pays
    ``amount`` of ``base`` once the asset touches a barrier (``up``: at or
    above it; ``down``: at or below it; both: either), at the hit
    (``paid="hit"``) or at expiry (``"expiry"``); ``"no-touch"`` pays it at
    expiry if the asset touched neither. The American digital: a one-touch
    at a level above the spot pays when the asset first reaches it.

    ``monitoring`` and ``grid`` as for ``barrier_option``: a one-touch is a
    knock-out of nothing with the amount as its rebate, a no-touch a
    knock-out of the amount paid at expiry.

    Tracks: ``option`` (priced), ``rebate`` (a one-touch paid at expiry)
    and helpers. For ``fd_blackscholes_price`` on ``asset`` only.

    >>> from datetime import datetime
    >>> batch = touch_option("one-touch", "SPX", "USD", datetime(2026, 1, 2), up=120.0,
    ...                      monitoring=[datetime(2025, 7, 2), datetime(2026, 1, 2)])
    >>> batch.column("track").dictionary.to_pylist()
    ['option', 'kept', 'inside', 'copy', 'inside 2']
    """
    kind = _choice(kind, TOUCHES, "kind")
    asset, base = asset_and_base(asset, base)
    upper, lower = _barrier_levels(up, down)
    amount = finite_float(amount, "amount")
    paid = _choice(paid, PAID, "paid")
    when = date_of(expiry, "expiry")
    found = _grid_of(grid, asset)
    times, continuous = _monitoring_times(monitoring, when, found)
    barriers = _Barriers(upper, lower, found, continuous)
    rows = _Rows(base, asset)
    if kind == "one-touch":
        extra = _knocked(rows, times, barriers, when, "out", amount, paid,
                         lambda track: rows.add(when, track, "+", 0.0, base))
    else:
        extra = _knocked(rows, times, barriers, when, "out", 0.0, "hit",
                         lambda track: rows.add(when, track, "+", amount, base))
    return rows.batch(["option", *extra])


# --- books ------------------------------------------------------------------------------


class _PerContract:
    """The terms of a book, read once, handing each contract's own values
    to the single builder."""

    def __init__(self, found: Terms):
        self.found = found
        self.values: dict[str, Any] = {}

    def choice(self, name: str, allowed: tuple[str, ...], default: str | None = None) -> None:
        codes = self.found.choice(name, allowed, default)
        self.values[name] = (codes, list(allowed))

    def optional_choice(self, name: str, allowed: tuple[str, ...]) -> None:
        if self.found.values.get(name) is None:
            self.values[name] = None
            return
        codes = self.found.choice(name, allowed, optional=True)
        self.values[name] = (codes, list(allowed))

    def names(self, name: str, default: str | None = None) -> None:
        codes, texts = self.found.names(name, default)
        self.values[name] = (codes, texts)

    def floats(self, name: str, default: float | None = None, *, positive: bool = False) -> None:
        self.values[name] = self.found.floats(name, default, positive=positive)

    def optional_floats(self, name: str) -> None:
        self.values[name] = self.found.optional_floats(name)

    def dates(self, name: str) -> None:
        self.values[name] = self.found.dates(name)

    def of(self, i: int) -> dict[str, Any]:
        out: dict[str, Any] = {}
        for name, value in self.values.items():
            if value is None:
                out[name] = None
            elif isinstance(value, tuple):
                codes, texts = value
                code = codes if isinstance(codes, int) else int(codes[i])
                out[name] = None if code < 0 else texts[code]
            else:
                item = value[i]
                out[name] = None if isinstance(item, float) and math.isnan(item) else item.item()
        return out


def _monitoring_of(monitoring: Any, n: int) -> list[Any]:
    """One monitoring per contract: ``"continuous"``, one list of dates for
    every contract, or a list of dates per contract."""
    if isinstance(monitoring, str):
        return [monitoring] * n
    items = list(monitoring)
    if items and all(isinstance(item, (list, tuple)) or hasattr(item, "tolist") for item in items):
        if len(items) != n:
            raise ValueError(f"monitoring lists the dates of {len(items)} contracts for a book of {n}")
        return [list(item.tolist() if hasattr(item, "tolist") else item) for item in items]
    return [items] * n


def _book_table(found: Terms, batches: list[pa.RecordBatch]) -> pa.Table:
    """The contracts' timetables as one events table keyed in ``found.by``."""
    import numpy as np
    import pyarrow as pa

    ids = found.id_array()
    tables = []
    for i, one in enumerate(batches):
        key = pa.array(np.full(one.num_rows, i, np.int64)) if ids is None else ids.take(
            pa.array(np.full(one.num_rows, i, np.int64)))
        tables.append(pa.Table.from_batches([one]).append_column(found.by, key))
    return pa.concat_tables(tables).unify_dictionaries().combine_chunks()


def _each(found: Terms, build: Any) -> list[pa.RecordBatch]:
    out = []
    for i in range(found.n):
        try:
            out.append(build(i))
        except (TypeError, ValueError) as error:
            raise type(error)(f"contract {i}: {error}") from None
    return out


def digital_options(
    terms: Any = None,
    *,
    kind: Any = None,
    asset: Any = None,
    base: Any = None,
    strike: Any = None,
    expiry: Any = None,
    pays: Any = None,
    amount: Any = None,
    payment_strike: Any = None,
    notional: Any = None,
    grid: Mapping[str, Any] | None = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``digital_option``: each contract's rows are those
    ``digital_option`` returns for its terms (``kind``, ``asset``,
    ``base``, ``strike``, ``expiry``; ``pays`` default ``"cash"``,
    ``amount`` 1.0, ``payment_strike`` for gaps, None or NaN elsewhere,
    ``notional`` 1.0), with the same ``grid`` for all. ``terms``, ``ids``
    and ``by`` as for every book (see "Books" in ``kestrum.contracts``).

    >>> from datetime import datetime
    >>> book = digital_options(kind=["call", "put"], asset="SPX", base="USD", strike=[100.0, 95.0],
    ...                        expiry=datetime(2026, 1, 2), pays=["cash", "asset"], ids=["cash", "asset"])
    >>> sorted(set(book.column("contract").to_pylist()))
    ['asset', 'cash']
    """
    given = dict(kind=kind, asset=asset, base=base, strike=strike, expiry=expiry, pays=pays, amount=amount,
                 payment_strike=payment_strike, notional=notional)
    found = Terms("digital_options", terms, given, by, ids)
    each = _PerContract(found)
    each.choice("kind", OPTION_KINDS)
    each.names("asset")
    each.names("base")
    each.floats("strike", positive=True)
    each.dates("expiry")
    each.choice("pays", PAYS, "cash")
    each.floats("amount", 1.0)
    each.optional_floats("payment_strike")
    each.floats("notional", 1.0, positive=True)
    return _book_table(found, _each(found, lambda i: digital_option(grid=grid, **each.of(i))))


def barrier_options(
    terms: Any = None,
    *,
    kind: Any = None,
    asset: Any = None,
    base: Any = None,
    strike: Any = None,
    expiry: Any = None,
    up: Any = None,
    down: Any = None,
    knock: Any = None,
    rebate: Any = None,
    rebate_paid: Any = None,
    pays: Any = None,
    amount: Any = None,
    payment_strike: Any = None,
    notional: Any = None,
    monitoring: Any = "continuous",
    grid: Mapping[str, Any] | None = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``barrier_option``: each contract's rows are those
    ``barrier_option`` returns for its terms (``kind``, ``asset``,
    ``base``, ``strike``, ``expiry``; ``up`` and ``down``, None or NaN
    where a contract has no such barrier; ``knock`` default ``"out"``,
    ``rebate`` 0.0, ``rebate_paid`` as ``barrier_option`` takes it by
    default, ``pays`` ``"vanilla"``, ``amount``, ``payment_strike``,
    ``notional``). ``monitoring`` is ``"continuous"``, one list of dates for
    every contract, or a list of dates per contract; ``grid`` is the
    dataset for all (continuous monitoring needs it). ``terms``, ``ids``
    and ``by`` as for every book (see "Books" in ``kestrum.contracts``).

    >>> from datetime import datetime
    >>> dates = [datetime(2025, 7, 2), datetime(2026, 1, 2)]
    >>> book = barrier_options(kind="call", asset="SPX", base="USD", strike=100.0, expiry=datetime(2026, 1, 2),
    ...                        up=[120.0, 130.0], monitoring=dates, ids=["120", "130"])
    >>> book.column("track").chunk(0).dictionary.to_pylist()[0]
    'option'
    """
    given = dict(kind=kind, asset=asset, base=base, strike=strike, expiry=expiry, up=up, down=down, knock=knock,
                 rebate=rebate, rebate_paid=rebate_paid, pays=pays, amount=amount, payment_strike=payment_strike,
                 notional=notional)
    found = Terms("barrier_options", terms, given, by, ids)
    each = _PerContract(found)
    each.choice("kind", OPTION_KINDS)
    each.names("asset")
    each.names("base")
    each.floats("strike", positive=True)
    each.dates("expiry")
    each.optional_floats("up")
    each.optional_floats("down")
    each.choice("knock", KNOCKS, "out")
    each.floats("rebate", 0.0)
    each.optional_choice("rebate_paid", PAID)
    each.choice("pays", ("vanilla", *PAYS), "vanilla")
    each.floats("amount", 1.0)
    each.optional_floats("payment_strike")
    each.floats("notional", 1.0, positive=True)
    watched = _monitoring_of(monitoring, found.n)
    return _book_table(found, _each(found, lambda i: barrier_option(monitoring=watched[i], grid=grid,
                                                                   **each.of(i))))


def touch_options(
    terms: Any = None,
    *,
    kind: Any = None,
    asset: Any = None,
    base: Any = None,
    expiry: Any = None,
    up: Any = None,
    down: Any = None,
    amount: Any = None,
    paid: Any = None,
    monitoring: Any = "continuous",
    grid: Mapping[str, Any] | None = None,
    ids: Any = None,
    by: str = "contract",
) -> pa.Table:
    """A book of ``touch_option``: each contract's rows are those
    ``touch_option`` returns for its terms (``kind``, ``asset``, ``base``,
    ``expiry``, ``up`` and ``down`` as for ``barrier_options``, ``amount``
    default 1.0, ``paid`` ``"hit"``); ``monitoring`` and ``grid`` as for
    ``barrier_options``. ``terms``, ``ids`` and ``by`` as for every book
    (see "Books" in ``kestrum.contracts``).

    >>> from datetime import datetime
    >>> book = touch_options(kind=["one-touch", "no-touch"], asset="SPX", base="USD",
    ...                      expiry=datetime(2026, 1, 2), up=120.0, monitoring=[datetime(2026, 1, 2)])
    >>> book.num_rows > 0
    True
    """
    given = dict(kind=kind, asset=asset, base=base, expiry=expiry, up=up, down=down, amount=amount, paid=paid)
    found = Terms("touch_options", terms, given, by, ids)
    each = _PerContract(found)
    each.choice("kind", TOUCHES)
    each.names("asset")
    each.names("base")
    each.dates("expiry")
    each.optional_floats("up")
    each.optional_floats("down")
    each.floats("amount", 1.0)
    each.choice("paid", PAID, "hit")
    watched = _monitoring_of(monitoring, found.n)
    return _book_table(found, _each(found, lambda i: touch_option(monitoring=watched[i], grid=grid, **each.of(i))))

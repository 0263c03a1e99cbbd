"""``grid_greeks``: delta and gamma read from a grid's final values, and
theta from a second pricing a day later on the same nodes."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["GridGreeks", "grid_greeks"]


@dataclass(frozen=True)
class GridGreeks:
    """What a grid pricing tells beyond the price.

    Attributes:
        price: the price, as the grid's pricing function returns it.
        delta: dV/dS under Black-Scholes (S the model asset's value at the
            pricing time); dV/dr under Hull-White (r the short rate, 1.0
            being 100%).
        gamma: the second derivative in the same variable.
        theta: V one day later less V (see ``grid_greeks``).
        state: the grid's nodes in that variable, top first: the asset's
            value at each node under Black-Scholes, the short rate's
            deviation from its fitted path under Hull-White.
        values: the contract's value at each node (track 0), the price at
            the centre.
    """

    price: float
    delta: float
    gamma: float
    theta: float
    state: NDArray[np.float64]
    values: NDArray[np.float64]


class _Collector:
    def __init__(self) -> None:
        self.stats: dict[str, Any] = {}

    def set_stat(self, name: str, value: Any) -> None:
        self.stats[name] = value


def _timetable(events: Any) -> Any:
    """A single contract's record batch from a RecordBatch, a Table or an
    exporting object."""
    import pyarrow as pa

    if isinstance(events, pa.Table):
        batches = events.combine_chunks().to_batches()
        return batches[0] if batches else pa.RecordBatch.from_pylist([], schema=events.schema)
    return events


def _vector(pricing: Any, events: Any, data: dict[str, Any], expressions: dict[str, Any]) -> tuple[float, Any]:
    """The price and the final values of track 0 at every node."""
    data = dict(data)
    fd = dict(data.get("FD") or {})
    flags = fd.get("FLAGS", 0)
    fd["FLAGS"] = flags | 1 if isinstance(flags, int) and not isinstance(flags, bool) else flags
    data["FD"] = fd
    collector = _Collector()
    price = pricing(events, collector, data, expressions)
    return float(price), np.asarray(collector.stats["PV_VEC"], dtype=np.float64)


def _theta(pricing: Any, batch: Any, data: dict[str, Any], expressions: dict[str, Any], model: str,
           price: float) -> float:
    """V one day later less V, as ``sensitivities`` takes it: the rows before
    the new pricing time left out, every curve held in calendar time. On
    the Black-Scholes grid the day later is priced on today's nodes and read
    at the one-day forward (see ``bumps.next_day_on_nodes``)."""
    from kestrum.risk import bumps, later

    on_nodes = bumps.next_day_on_nodes(data) if model == "blackscholes" else None
    if on_nodes is None:
        placed, reads = [(0, bumps.next_day(data))], [1.0]
    else:
        placed, reads = on_nodes
    j0, centred = placed[len(placed) // 2]
    # The grids run no snappers: there are no fixings to keep.
    rows, day, _ = later.rows_a_day_later(batch, int(centred["PRICING_TS"]), data, centred, {})
    if rows.num_rows == 0:  # every row is past: worth nothing
        return -price
    _, values = _vector(pricing, rows, day, expressions)
    centre = (values.size - 1) // 2
    # Node c - k of the grid centred j0 nodes from today's spot lies j0 + k
    # nodes from it (node 0 is the top).
    nodes = [centre - (j - j0) for j, _ in placed]
    if min(nodes) < 0 or max(nodes) >= values.size:  # a grid of fewer nodes than the read spans
        values = np.array([_vector(pricing, rows, ds, expressions)[1][centre] for _, ds in placed])
        nodes = list(range(len(placed)))
    return float(sum(w * values[k] for w, k in zip(reads, nodes))) - price


def grid_greeks(events: Any, dataset: dict[str, Any], *, model: str,
                expressions: dict[str, Any] | None = None, theta: bool = True) -> GridGreeks:
    """Price one contract on a grid and read its greeks from the final grid.

    The grid's last values hold the contract across the state variable x
    (log spot under Black-Scholes, the short rate's deviation under
    Hull-White) at the pricing time (``kestrum.dataset`` sets ``FD``
    ``TO_PRICING_TS``). With c the centre node, dx the spacing and V_x,
    V_xx the central differences over nodes c - 1, c, c + 1:

    - Black-Scholes: delta = V_x / S, gamma = (V_xx - V_x) / S^2;
    - Hull-White: delta = V_x, gamma = V_xx (per unit of short rate).

    Theta is V one day later less V, as ``sensitivities`` takes it (the
    rows before the new pricing time left out, every curve held in
    calendar time), from a second pricing: on the Black-Scholes grid a day
    later on today's nodes, read at the one-day forward by the parabola
    through the three nodes around it; on the Hull-White grid a day later,
    the model fitted to the curves then. The grid's own equation at the
    centre node would give a theta without the second pricing, but not
    where the contract is exercised at the centre, nor the change of the
    Hull-White model's fit a day later. ``theta=False`` leaves it out
    (NaN), for delta and gamma at the cost of one pricing.

    A contract with a row before the pricing time raises the error the
    fixed model raises for it: the grids would value it as of that earlier
    time.

    Arguments:
        events: one contract's timetable (a record batch as the pricing
            functions take it, or a pyarrow Table).
        dataset: the dataset, with its ``FD`` section and ``BS`` or ``HW``.
        model: ``"blackscholes"`` or ``"hullwhite"``.
        expressions: as for the pricing functions.
        theta: whether to price the day later for theta.

    Returns:
        A ``GridGreeks``. Raises what the pricing function raises (either
        pricing: today's or the day later's), and ValueError for another
        model.
    """
    import _kestrum

    from kestrum._grids import row_times
    from kestrum.book.pricing import _record_batch

    if model not in ("blackscholes", "hullwhite"):
        raise ValueError(f"grid greeks need a grid model, 'blackscholes' or 'hullwhite', got {model!r}")
    data = dict(dataset)
    expressions = expressions or {}
    events = _timetable(events)
    pricing = _kestrum.fd_blackscholes_price if model == "blackscholes" else _kestrum.fd_hullwhite_price
    price, values = _vector(pricing, events, data, expressions)
    batch = _record_batch(events)
    times = row_times(batch)
    if times is not None and (times < int(data["PRICING_TS"])).any():
        _kestrum.fixed_price(batch, None, data, expressions)  # raises, naming the row
    fd = data["FD"]
    n_x = int(fd["N_X"])
    dx = float(fd["MAX_X"]) / n_x
    c = n_x
    # Node 0 is the top of the grid: the node above the centre is c - 1.
    v_x = (values[c - 1] - values[c + 1]) / (2.0 * dx)
    v_xx = (values[c - 1] - 2.0 * values[c] + values[c + 1]) / (dx * dx)
    x: NDArray[np.float64] = float(fd["MAX_X"]) - np.arange(values.size, dtype=np.float64) * dx
    if model == "blackscholes":
        from kestrum.market import forward_value

        spot = float(forward_value(data, data["BS"]["ASSET"], 0.0))
        state = spot * np.exp(x)
        delta = v_x / spot
        gamma = (v_xx - v_x) / (spot * spot)
    else:
        state = x
        delta, gamma = v_x, v_xx
    day = _theta(pricing, batch, data, expressions, model, price) if theta else math.nan
    return GridGreeks(price, float(delta), float(gamma), day, state, values)

"""``grid_greeks``: delta, gamma and theta read from a grid's final values,
at the cost of one pricing."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.market import _curve_of

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["GridGreeks", "grid_greeks"]

_DAYS_PER_YEAR = 365.0


@dataclass(frozen=True)
class GridGreeks:
    """What one grid pricing tells beyond the price.

    Attributes:
        price: the price, as the grid's pricing function returns it.
        delta: dV/dS under Black-Scholes (S the model asset's value at the
            pricing time); dV/dr under Hull-White (r the short rate, 1.0
            being 100%).
        gamma: the second derivative in the same variable.
        theta: the change of V per day.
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


def grid_greeks(events: Any, dataset: dict[str, Any], *, model: str,
                expressions: dict[str, Any] | None = None) -> GridGreeks:
    """Price one contract on a grid and read its greeks from the final grid.

    The grid's last values hold the contract across the state variable x
    (log spot under Black-Scholes, the short rate's deviation under
    Hull-White) at the pricing time (``kestrum.dataset`` sets ``FD``
    ``TO_PRICING_TS``). With c the centre node, dx the spacing and V_x,
    V_xx the central differences over nodes c - 1, c, c + 1:

    - Black-Scholes: delta = V_x / S, gamma = (V_xx - V_x) / S^2, and
      theta = (r V - sigma^2 / 2 (V_xx - V_x)) / 365 per day, with r the
      base curve's instantaneous rate at the pricing time. That is the
      grid's own equation at the centre node with the asset's drift taken
      out: the forward held while a day passes, as ``sensitivities`` holds
      every curve in calendar time.
    - Hull-White: delta = V_x, gamma = V_xx (per unit of short rate), and
      theta = (phi V - sigma^2 / 2 V_xx) / 365 per day, the grid's
      equation at the centre (where the drift term a x V_x vanishes), phi
      the short rate there, i.e. the curve's instantaneous rate at the
      pricing time: the short rate's deviation held while a day passes.
      It leaves out what re-fitting the model to the curve a day later
      changes in its drift, which the bumped theta of ``sensitivities``
      takes in: sigma^2 / 2 V_xx a year for a zero-coupon bond.

    The equation holds where the contract is not exercised at the centre
    node: at a node where an early exercise is taken, theta reads the
    equation's value, not 0.

    Arguments:
        events: one contract's timetable (a record batch as the pricing
            functions take it, or a pyarrow Table).
        dataset: the dataset, with its ``FD`` section and ``BS`` or ``HW``.
        model: ``"blackscholes"`` or ``"hullwhite"``.
        expressions: as for the pricing functions.

    Returns:
        A ``GridGreeks``. Raises what the pricing function raises, and
        ValueError for another model.
    """
    import _kestrum

    if model not in ("blackscholes", "hullwhite"):
        raise ValueError(f"grid greeks need a grid model, 'blackscholes' or 'hullwhite', got {model!r}")
    data = dict(dataset)
    fd = dict(data.get("FD") or {})
    flags = fd.get("FLAGS", 0)
    fd["FLAGS"] = flags | 1 if isinstance(flags, int) and not isinstance(flags, bool) else flags
    data["FD"] = fd
    collector = _Collector()
    pricing = _kestrum.fd_blackscholes_price if model == "blackscholes" else _kestrum.fd_hullwhite_price
    price = pricing(_timetable(events), collector, data, expressions or {})
    values = np.asarray(collector.stats["PV_VEC"], dtype=np.float64)
    n_x = int(fd["N_X"])
    dx = float(fd["MAX_X"]) / n_x
    c = n_x
    # Node 0 is the top of the grid: the node above the centre is c - 1.
    v_x = (values[c - 1] - values[c + 1]) / (2.0 * dx)
    v_xx = (values[c - 1] - 2.0 * values[c] + values[c + 1]) / (dx * dx)
    x: NDArray[np.float64] = float(fd["MAX_X"]) - np.arange(values.size, dtype=np.float64) * dx
    rate = _curve_of(data, data["BASE"]).slope(0.0)
    if model == "blackscholes":
        from kestrum.market import forward_value

        bs = data["BS"]
        sigma = float(bs["VOL"])
        spot = float(forward_value(data, bs["ASSET"], 0.0))
        state = spot * np.exp(x)
        delta = v_x / spot
        gamma = (v_xx - v_x) / (spot * spot)
        theta = rate * values[c] - 0.5 * sigma * sigma * (v_xx - v_x)
    else:
        sigma = float(data["HW"]["VOL"])
        state = x
        delta, gamma = v_x, v_xx
        theta = rate * values[c] - 0.5 * sigma * sigma * v_xx
    return GridGreeks(float(price), float(delta), float(gamma), float(theta) / _DAYS_PER_YEAR, state, values)

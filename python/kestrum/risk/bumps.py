"""Bumped copies of a dataset: every scenario of ``sensitivities`` is a
dataset of its own, priced like any other.

A copy shares nothing mutable with the original: the top level, the
``ASSETS`` table and every section are new dictionaries, and a bumped curve
is a new array. Curves that a bump leaves alone are shared as they are.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from kestrum.market import _LogCurve

__all__ = [
    "DAY_MS",
    "RATE_BUMP",
    "SPOT_BUMP",
    "SPOT_BUMP_MONTECARLO",
    "VOL_BUMP",
    "next_day",
    "next_day_on_nodes",
    "scale_asset",
    "shift_rates",
    "shift_vol",
]

# Relative change of an asset's level for delta and gamma. On the grids and
# the fixed model prices are smooth in the level to far below rounding at
# this size, and (h S)^2 stays large enough that gamma keeps ten digits; Monte
# Carlo needs a wider step, as its gamma's noise falls as 1 / h.
SPOT_BUMP = 1e-3
SPOT_BUMP_MONTECARLO = 1e-2
# One basis point on zero rates, for dv01 and the key rates.
RATE_BUMP = 1e-4
# Absolute change of a volatility given as a fraction: 0.01 of a vol point.
VOL_BUMP = 1e-4
# One day, the step of theta.
DAY_MS = 86_400_000
_MS_PER_YEAR = 3.1536e10


def _copy(data: Mapping[str, Any]) -> dict[str, Any]:
    out = {key: dict(value) if isinstance(value, dict) else value for key, value in data.items()}
    out["ASSETS"] = dict(data["ASSETS"])
    return out


def indices(data: Mapping[str, Any]) -> dict[str, Any]:
    """The dataset's INDICES (name -> entry), empty when it has none."""
    section = data.get("INDICES")
    return dict(section) if isinstance(section, Mapping) else {}


def _entry(data: Mapping[str, Any], name: str, section: str = "ASSETS") -> tuple[str, np.ndarray]:
    entry = data[section].get(name) if section == "ASSETS" else indices(data).get(name)
    if entry is None:
        raise ValueError(f"{'asset' if section == 'ASSETS' else 'index'} {name!r} is not in the dataset's {section}")
    if not isinstance(entry, tuple) or len(entry) < 2:
        raise ValueError(f"asset {name!r} must be a (type, array) tuple")
    kind, array = entry[0], np.array(entry[1], dtype=np.float64)
    if array.ndim != 2 or array.shape[0] < 2 or array.shape[1] < 1:
        raise ValueError(f"asset {name!r} needs an array of at least 2 rows and 1 column, got shape {array.shape}")
    return kind, array


def scale_asset(data: Mapping[str, Any], name: str, factor: float) -> dict[str, Any]:
    """The dataset with every forward of asset ``name`` times ``factor``:
    its value at the pricing time and at every later time move together."""
    kind, array = _entry(data, name)
    if kind != "FORWARDS":
        raise ValueError(f"asset {name!r} has a {kind} curve; only a FORWARDS curve has a level to scale")
    array[1] *= factor
    out = _copy(data)
    out["ASSETS"][name] = (kind, array)
    return out


def _rate_shift(times: list[float], node: int | None, bump: float) -> Callable[[float], float]:
    """The change of the base curve's I(t) = r(t) t when the rate of one node
    (every node when ``node`` is None) rises by ``bump``: linear in I between
    nodes, as the engine reads the curve; beyond the ends the end node's rate
    is held, so the change there is bump * t for that node and 0 for others."""
    if node is None:
        return lambda t: bump * t
    last = len(times) - 1

    def shift(t: float) -> float:
        if t <= times[0]:
            return bump * t if node == 0 else 0.0
        if t >= times[last]:
            return bump * t if node == last else 0.0
        j = min(int(np.searchsorted(times, t, side="right")) - 1, last - 1)
        if node == j:
            return bump * times[j] * (times[j + 1] - t) / (times[j + 1] - times[j])
        if node == j + 1:
            return bump * times[j + 1] * (t - times[j]) / (times[j + 1] - times[j])
        return 0.0

    return shift


def _carried(name: str, entry: tuple[str, np.ndarray], base_times: list[float],
             shift: Callable[[float], float]) -> tuple[str, np.ndarray]:
    """A forward curve carried along with the base rates: ln F(t) moves by
    the base curve's change of I(t), the spot and the asset's own carry held.
    The base curve's node times join the forward's nodes first (values on
    its own log-linear curve, so the unbumped curve is unchanged), which
    makes the carried curve exact between nodes."""
    curve = _LogCurve(name, entry)
    first, last = curve.times[0], curve.times[-1]
    # Before a first node after 0 the curve is a ramp from the origin, which
    # nodes between 0 and that node leave as it is.
    inner = [t for t in base_times if (0.0 < t < first) or first < t < last]
    times = sorted(set(curve.times) | set(inner))
    logs = [curve.eval(t) + shift(t) for t in times]
    array = np.array([times, [math.exp(v) for v in logs]])
    return "FORWARDS", array


def shift_rates(data: Mapping[str, Any], node: int | None, bump: float, index: str | None = None) -> dict[str, Any]:
    """The dataset with the base curve's zero rate at ``node`` (every rate
    when None) raised by ``bump``, and every other FORWARDS curve carried
    with it (see ``_carried``); when ``node`` is None every index's curve
    moves too, so that the whole market's rates rise together.

    With ``index``, only that index's zero rate at ``node`` moves."""
    if index is not None:
        kind, array = _entry(data, index, "INDICES")
        array[1, node] += bump
        out = _copy(data)
        out["INDICES"] = {**indices(data), index: (kind, array)}
        return out
    base = data["BASE"]
    kind, array = _entry(data, base)
    if kind != "ZERO_RATES":
        raise ValueError(f"the base asset {base!r} has a {kind} curve; rates move only on a ZERO_RATES curve")
    times = [float(t) for t in array[0]]
    if node is None:
        array[1] += bump
    else:
        array[1, node] += bump
    out = _copy(data)
    out["ASSETS"][base] = (kind, array)
    shift = _rate_shift(times, node, bump)
    for name, entry in data["ASSETS"].items():
        if name != base and isinstance(entry, tuple) and len(entry) >= 2 and entry[0] == "FORWARDS":
            out["ASSETS"][name] = _carried(name, entry, times, shift)
    if node is None and indices(data):
        moved = {}
        for name in indices(data):
            kind, array = _entry(data, name, "INDICES")
            array[1] += bump
            moved[name] = (kind, array)
        out["INDICES"] = moved
    return out


def shift_vol(data: Mapping[str, Any], section: str, bump: float) -> dict[str, Any]:
    """The dataset with ``data[section]["VOL"]`` raised by ``bump``, and
    each of its ``VOLS`` too when it has a volatility by time."""
    out = _copy(data)
    settings = out.get(section)
    if not isinstance(settings, dict) or "VOL" not in settings:
        raise ValueError(f"the dataset has no {section} / VOL to bump")
    settings["VOL"] = float(settings["VOL"]) + bump
    # A volatility by time stands for VOL where the section has one: every
    # piece moves with it.
    if "VOLS" in settings:
        settings["VOLS"] = [float(v) + bump for v in settings["VOLS"]]
    return out


def next_day(data: Mapping[str, Any]) -> dict[str, Any]:
    """The dataset one day later: ``PRICING_TS`` plus a day, and every curve
    held in calendar time, each node keeping its date and value (its time
    from the pricing time one day shorter)."""
    out = _copy(data)
    out["PRICING_TS"] = int(data["PRICING_TS"]) + DAY_MS
    for name in data["ASSETS"]:
        kind, array = _entry(data, name)
        array[0] -= DAY_MS / _MS_PER_YEAR
        out["ASSETS"][name] = (kind, array)
    if indices(data):
        out["INDICES"] = {}
        for name in indices(data):
            kind, array = _entry(data, name, "INDICES")
            array[0] -= DAY_MS / _MS_PER_YEAR
            out["INDICES"][name] = (kind, array)
    return out


def _lagrange(at: float, nodes: list[int]) -> list[float]:
    """The weights of the values at ``nodes`` that give the interpolating
    polynomial's value at ``at``."""
    weights = []
    for a in nodes:
        w = 1.0
        for b in nodes:
            if b != a:
                w *= (at - b) / (a - b)
        weights.append(w)
    return weights


def next_day_on_nodes(data: Mapping[str, Any]) -> tuple[list[tuple[int, dict[str, Any]]], list[float]] | None:
    """The day-later datasets for theta on the Black-Scholes grid, placed on
    today's nodes.

    A day later the spot is the one-day forward F1, and a grid centred
    there has its nodes a part of a node away from today's: the payoff's
    kinks sit elsewhere between nodes, and the difference of the two
    prices reads that shift (an error of the first order in the spacing)
    rather than the day. Instead the model asset's curve is scaled so that
    the grid's centre lies j whole nodes from today's spot S0, for the three
    j around u = ln(F1 / S0) / dx: every such grid has today's nodes, and
    the parabola through the three centres' prices gives the value at F1.

    Returns ([(j, dataset)], weights), or None when the dataset has no
    ``BS`` asset with a ``FORWARDS`` curve on an ``FD`` grid, where the
    plain day later (``next_day``) serves.
    """
    from kestrum.market import forward_value

    bs, fd = data.get("BS"), data.get("FD")
    if not isinstance(bs, Mapping) or not isinstance(fd, Mapping):
        return None
    name = bs.get("ASSET")
    if not isinstance(name, str) or name == data.get("BASE"):
        return None
    entry = data["ASSETS"].get(name)
    if not isinstance(entry, tuple) or len(entry) < 2 or entry[0] != "FORWARDS":
        return None
    try:
        dx = float(fd["MAX_X"]) / int(fd["N_X"])
        later = next_day(data)
        spot, forward = float(forward_value(data, name, 0.0)), float(forward_value(later, name, 0.0))
        u = math.log(forward / spot) / dx
    except (KeyError, TypeError, ValueError, ZeroDivisionError, OverflowError):
        return None  # the pricing reports what is wrong
    if not (math.isfinite(u) and dx > 0.0):
        return None
    centre = round(u)
    nodes = [centre - 1, centre, centre + 1]
    placed = [(j, scale_asset(later, name, spot * math.exp(j * dx) / forward)) for j in nodes]
    return placed, _lagrange(u, nodes)

"""Par-rate risk: a book's sensitivity to each quote its curves were built
from, through the curves' Jacobian.

A curve built by ``kestrum.curves.bootstrap`` carries, for each of its
instruments, the derivatives of the instrument's value by the zero rate of
each node (of its own curve and of its discount curve) and by its quote's
rate. Every instrument is worth 0 on the curve, so by the implicit function
theorem the nodes move with the quotes as dz/dq = -(dV/dz)^-1 dV/dq, one
solve for the whole set of curves. A contract's par-rate sensitivities are
then its derivatives by the node zero rates (the key-rate bumps) times
dz/dq: no curve is built again.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.risk import bumps

if TYPE_CHECKING:
    from kestrum.curves import Curve

__all__ = ["curve_set", "nodes_by_quote", "places"]


def curve_set(curves: Any) -> list[Curve]:
    """The curves given (one or a sequence) and the curves they were
    discounted on, each once, every discount curve before the curves
    built on it. Raises TypeError for anything but curves and ValueError
    for two curves of one name."""
    from kestrum.curves import Curve

    given = [curves] if isinstance(curves, Curve) else curves
    if isinstance(given, (str, bytes, Mapping)) or not isinstance(given, Sequence):
        raise TypeError(f"curves must be a curve from kestrum.curves.bootstrap or a sequence of them, "
                        f"not {type(curves).__name__}")
    if not given:
        raise ValueError("curves is empty: par_rate needs the curves the quotes built")
    ordered: list[Curve] = []

    def visit(curve: Curve) -> None:
        if any(curve is known for known in ordered):
            return
        if curve.discount is not None:
            visit(curve.discount)
        ordered.append(curve)

    for n, curve in enumerate(given):
        if not isinstance(curve, Curve):
            raise TypeError(f"curves[{n}] must be a curve from kestrum.curves.bootstrap, not {type(curve).__name__}")
        visit(curve)
    names = [curve.name for curve in ordered]
    for name in names:
        if names.count(name) > 1:
            raise ValueError(f"two curves are named {name!r}: par-rate rows name each quote by its curve's name")
    return ordered


def _same(entry: Any, curve: Curve) -> bool:
    if not isinstance(entry, tuple) or len(entry) < 2 or entry[0] != "ZERO_RATES":
        return False
    array = np.asarray(entry[1], dtype=np.float64)
    return array.shape == curve.entry[1].shape and bool(np.array_equal(array, curve.entry[1]))


def places(data: Mapping[str, Any], curves: Sequence[Curve], given: Sequence[Curve]) -> list[list[str | None]]:
    """Where each curve is in the dataset: None for the base asset's
    curve, an index's name for its projection curve; a curve may be in
    several places (an overnight curve that discounts and is an index).
    A curve is found by its nodes. Raises ValueError for a curve of
    ``given`` that is nowhere (a curve it was discounted on may be: it
    moves the book through the curves built on it only), and for a place
    that two curves would share."""
    found: list[list[str | None]] = []
    base = data["BASE"]
    assets = data["ASSETS"]
    indices = bumps.indices(data)
    for curve in curves:
        at: list[str | None] = []
        if _same(assets.get(base), curve):
            at.append(None)
        at += [name for name, entry in indices.items() if _same(entry, curve)]
        if not at and any(curve is g for g in given):
            raise ValueError(f"curve {curve.name!r} is not in the dataset: neither the base {base!r}'s curve nor "
                             f"an index's has its nodes")
        found.append(at)
    taken: dict[str | None, str] = {}
    for curve, at in zip(curves, found):
        for place in at:
            if place in taken:
                raise ValueError(f"curves {taken[place]!r} and {curve.name!r} have the same nodes: the dataset's "
                                 f"{'base curve' if place is None else repr(place)} cannot be told apart")
            taken[place] = curve.name
    return found


def nodes_by_quote(curves: Sequence[Curve]) -> np.ndarray:
    """dz/dq for the whole set, ordered as ``curve_set`` orders it: row
    (curve, node), column (curve, instrument); each curve's instruments are
    in its node order, so the blocks are square. A future's quote is its
    rate here (1 - price / 100 less the adjustment)."""
    offsets = np.cumsum([0] + [len(curve.times) for curve in curves])
    size = int(offsets[-1])
    slope = np.zeros((size, size))  # d value / d zero rate
    by_quote = np.zeros(size)
    for c, curve in enumerate(curves):
        rows = slice(offsets[c], offsets[c + 1])
        slope[rows, rows] = curve._own
        by_quote[rows] = curve._by_quote
        if curve.discount is not None:
            d = next(i for i, other in enumerate(curves) if other is curve.discount)
            assert curve._cross is not None
            slope[rows, offsets[d]:offsets[d + 1]] = curve._cross
    moved: np.ndarray = -np.linalg.solve(slope, np.diag(by_quote))
    return moved

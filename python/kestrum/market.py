"""Building the ``dataset`` dictionary that the pricing functions read.

Curves are ``(type, array)`` tuples whose array is 2-D float64: row 0 holds
the node times in years from the pricing time, row 1 the node values.

>>> from datetime import datetime
>>> ds = dataset(
...     "USD",
...     {"USD": zero_curve([1.0, 5.0], [0.03, 0.035]),
...      "SPX": forward_curve([1.0, 5.0], [5000.0, 5600.0])},
...     datetime(2024, 1, 2),
...     fixed={"FLAGS": 1},
... )
>>> ds["PRICING_TS"]
1704153600000
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from datetime import datetime

import numpy as np

from kestrum._time import to_millis

__all__ = ["dataset", "forward_curve", "to_millis", "zero_curve"]


def _curve(kind: str, times: Sequence[float], values: Sequence[float]) -> tuple[str, np.ndarray]:
    t = np.asarray(times, dtype=np.float64)
    v = np.asarray(values, dtype=np.float64)
    if t.ndim != 1 or v.ndim != 1:
        raise ValueError("times and values must be one-dimensional")
    if t.size != v.size:
        raise ValueError(f"times and values differ in length: {t.size} and {v.size}")
    if t.size == 0:
        raise ValueError("a curve needs at least one node")
    return kind, np.stack([t, v])


def zero_curve(times: Sequence[float], rates: Sequence[float]) -> tuple[str, np.ndarray]:
    """A curve of continuously compounded zero rates, for the base asset.

    >>> zero_curve([1, 2], [0.05, 0.05])[0]
    'ZERO_RATES'
    """
    return _curve("ZERO_RATES", times, rates)


def forward_curve(times: Sequence[float], forwards: Sequence[float]) -> tuple[str, np.ndarray]:
    """A curve of forward prices, for any asset other than the base.

    >>> forward_curve([0.5, 1.0], [100.0, 110.0])[1].tolist()
    [[0.5, 1.0], [100.0, 110.0]]
    """
    return _curve("FORWARDS", times, forwards)


def dataset(
    base: str,
    assets: Mapping[str, tuple[str, np.ndarray]],
    pricing_ts: datetime | int,
    *,
    fixed: Mapping | None = None,
    mc: Mapping | None = None,
    fd: Mapping | None = None,
    hw: Mapping | None = None,
    bs: Mapping | None = None,
) -> dict:
    """The dataset dict: ``BASE``, ``ASSETS``, ``PRICING_TS`` and the given sections.

    Sections are copied as they are, e.g. ``mc={"PATHS": 1000, "SEED": 1}``
    or ``fd={"N_X": 50, "MAX_X": 3.0, "TIMESTEP": 0.01}``.

    >>> sorted(dataset("USD", {}, 0, mc={"PATHS": 10, "SEED": 1}))
    ['ASSETS', 'BASE', 'MC', 'PRICING_TS']
    """
    if not isinstance(base, str):
        raise TypeError(f"base must be a str, not {type(base).__name__}")
    out: dict = {"BASE": base, "ASSETS": dict(assets), "PRICING_TS": to_millis(pricing_ts, "pricing time")}
    for key, section in (("FIXED", fixed), ("MC", mc), ("FD", fd), ("HW", hw), ("BS", bs)):
        if section is not None:
            out[key] = dict(section)
    return out

"""Building the ``dataset`` dictionary that the pricing functions read.

Curves are ``(type, array)`` tuples whose array is 2-D float64: row 0 holds
the node times in years from the pricing time, row 1 the node values.

>>> from datetime import datetime
>>> ds = dataset(
...     "USD",
...     {"USD": zero_curve([1.0, 5.0], [0.03, 0.035]),
...      "SPX": forward_curve([0.0, 5.0], [5000.0, 5600.0])},
...     datetime(2024, 1, 2),
...     fixed={"FLAGS": 1},
... )
>>> ds["PRICING_TS"]
1704153600000
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Mapping, Sequence
from datetime import datetime
from typing import Any

import numpy as np

from kestrum._time import to_millis, unit_scale

__all__ = ["dataset", "discount_factor", "forward_curve", "forward_value", "grid_settings", "to_millis", "zero_curve"]


# (curve type, what its errors call it, what they call a node's value)
_ZERO = ("ZERO_RATES", "zero curve", "rate")
_FORWARD = ("FORWARDS", "forward curve", "forward")


def _curve(kind: tuple[str, str, str], times: Sequence[float], values: Sequence[float]) -> tuple[str, np.ndarray]:
    """The (type, 2-D array) entry; refuses what the engine would read as
    a different curve or as NaN: times not rising strictly, and any time or
    value that is not finite."""
    curve_type, label, value_name = kind
    t = np.asarray(times, dtype=np.float64)
    v = np.asarray(values, dtype=np.float64)
    if t.ndim != 1 or v.ndim != 1:
        raise ValueError(f"{label}: times and {value_name}s must be one-dimensional")
    if t.size != v.size:
        raise ValueError(f"{label}: times and {value_name}s differ in length: {t.size} and {v.size}")
    if t.size == 0:
        raise ValueError(f"{label}: a curve needs at least one node")
    for i in range(t.size):
        if not math.isfinite(t[i]):
            raise ValueError(f"{label}: node {i} has time {float(t[i])!r}; node times must be finite")
        if not math.isfinite(v[i]):
            raise ValueError(f"{label}: node {i} (time {float(t[i])!r}) has {value_name} {float(v[i])!r}, "
                             f"which is not finite")
        if curve_type == "FORWARDS" and not v[i] > 0.0:
            # The engine works in the log of the forward: NaN or -inf from here on.
            raise ValueError(f"{label}: node {i} (time {float(t[i])!r}) has forward {float(v[i])!r}; "
                             f"forwards must be above 0")
        if i and not t[i] > t[i - 1]:
            relation = "repeats" if t[i] == t[i - 1] else "comes before"
            raise ValueError(f"{label}: node {i} (time {float(t[i])!r}) {relation} node {i - 1} "
                             f"(time {float(t[i - 1])!r}); node times must rise strictly")
    return curve_type, np.stack([t, v])


def zero_curve(times: Sequence[float], rates: Sequence[float]) -> tuple[str, np.ndarray]:
    """A curve of continuously compounded zero rates, for the base asset.

    ``times`` are the nodes in years from the pricing time, rising strictly
    (the first need not be 0); ``rates`` the rate at each node. Returns the
    ``("ZERO_RATES", array)`` entry for ``dataset``'s assets, the array 2-D
    float64 with the times in row 0 and the rates in row 1. Raises
    ValueError, naming the zero curve and the node, for times that do not
    rise strictly or are not finite, rates that are not finite, and
    sequences that are empty, of different lengths or not one-dimensional.

    >>> zero_curve([1, 2], [0.05, 0.05])[0]
    'ZERO_RATES'
    """
    return _curve(_ZERO, times, rates)


def forward_curve(times: Sequence[float], forwards: Sequence[float], *,
                  ramp_from_one: bool = False) -> tuple[str, np.ndarray]:
    """A curve of forward prices, for any asset other than the base.

    ``times`` are the nodes in years from the pricing time, rising strictly
    and starting at 0 (or before), the node at 0 being today's spot;
    ``forwards`` the forward price at each node, above 0. Returns the
    ``("FORWARDS", array)`` entry for ``dataset``'s assets, the array 2-D
    float64 with the times in row 0 and the forwards in row 1.

    Before a first node after 0 the engine ramps the forward from 1 at time
    0 up to that node: a Black-Scholes grid then centres on a spot of 1, and
    an asset near 5,000 is valued near 1 for some time. Such a curve is
    refused unless ``ramp_from_one=True`` says that ramp is meant.

    Raises ValueError, naming the forward curve and the node, for times that
    do not rise strictly or are not finite, a first time after 0 (see
    above), forwards that are not finite or not above 0, and sequences that
    are empty, of different lengths or not one-dimensional.

    >>> forward_curve([0.0, 1.0], [100.0, 110.0])[1].tolist()
    [[0.0, 1.0], [100.0, 110.0]]
    """
    entry = _curve(_FORWARD, times, forwards)
    first = float(entry[1][0, 0])
    if first > 0.0 and not ramp_from_one:
        raise ValueError(f"forward curve: its first node is at {first!r} years, after the pricing time; before it "
                         f"the engine ramps the forward from 1 at time 0: give a node at 0 (today's spot), or "
                         f"pass ramp_from_one=True if that ramp is meant")
    return entry


# What the FD section holds unless the caller's says otherwise.
_FD_DEFAULTS = {"TO_PRICING_TS": True, "DAMPING_STEPS": 2}
# What the HW section holds unless the caller's says otherwise.
_HW_DEFAULTS = {"FIT_CURVE": True}


def dataset(
    base: str,
    assets: Mapping[str, tuple[str, np.ndarray]],
    pricing_ts: datetime | int,
    *,
    time_unit: str | None = None,
    fixed: Mapping[str, Any] | None = None,
    mc: Mapping[str, Any] | None = None,
    fd: Mapping[str, Any] | None = None,
    hw: Mapping[str, Any] | None = None,
    bs: Mapping[str, Any] | None = None,
    indices: Mapping[str, tuple[str, np.ndarray]] | None = None,
) -> dict[str, Any]:
    """The dataset dict: ``BASE``, ``ASSETS``, ``PRICING_TS`` and the given sections.

    ``pricing_ts`` is a ``datetime`` (naive means UTC), or an integer
    counting ``time_unit`` (``"s"``, ``"ms"``, ``"us"`` or ``"ns"``) since
    1970 UTC; an integer without ``time_unit`` is refused (TypeError), since
    epoch seconds read as milliseconds would price in January 1970.

    ``assets`` maps each asset's name to its curve: the base asset (``base``)
    takes a ``zero_curve``, which the engine discounts with, and every other
    asset a ``forward_curve``, whose values the engine reads as prices. A
    curve of the other kind would be read as the wrong quantity without a
    word (a payment a year out undiscounted), so it is refused (ValueError,
    naming the asset and the kind it needs).

    ``indices`` maps each interest-rate index (``"SOFR"``, ``"EURIBOR6M"``)
    to its projection curve, a ``zero_curve``; it becomes the ``INDICES``
    section. A row whose unit names an index is valued from its time t to
    its ``end`` (the timetable's ``end`` column) as the index's growth over
    the base curve's, [P_I(t) / P_I(end)] / [P_d(t) / P_d(end)], so that
    ``+N`` of the index at t with end e and ``-N`` of the base at e are a
    floating coupon fixed on the index's curve and discounted on the base
    curve (the Rates page of the documentation). A name is an asset or an
    index, not both (ValueError).

    Sections are copied as they are, e.g. ``mc={"PATHS": 1000, "SEED": 1}``
    or ``fd={"N_X": 50, "MAX_X": 3.0, "TIMESTEP": 0.01}``, with two
    additions to the ``FD`` section, each unless it says otherwise:

    - ``"TO_PRICING_TS": True``, so that a grid's price is its value at the
      pricing time (the roll-back ends with a partial step there). Give
      ``"TO_PRICING_TS": False`` for the grid's own ending, at the first of
      its regular times (the last event less whole ``TIMESTEP``) after the
      pricing time.
    - ``"DAMPING_STEPS": 2``: the first 2 steps after an event time are
      taken as two fully implicit half steps each, which damps the error
      that a payoff's kink or jump sets off in Crank-Nicolson steps (a
      one-week digital at the money prices 0.91 instead of 0.50 without
      them). Two is the usual choice and the measured best: one leaves
      steps that swing, more cost accuracy. Give ``"DAMPING_STEPS": 0`` for
      Crank-Nicolson throughout.

    And one to the ``HW`` section: ``"FIT_CURVE": True``, so that the
    Hull-White grid fits its drift on the grid itself and its zero-coupon
    bonds are the curve's discount factors at every grid time (the Datasets
    page of the documentation); give ``"FIT_CURVE": False`` for the drift
    fitted analytically, which reprices the curve to first order in the
    step.

    >>> fd = dataset("USD", {}, datetime(2025, 1, 2), fd={"N_X": 50, "MAX_X": 3.0, "TIMESTEP": 0.01})["FD"]
    >>> fd["TO_PRICING_TS"], fd["DAMPING_STEPS"]
    (True, 2)

    >>> sorted(dataset("USD", {}, datetime(2025, 1, 2), mc={"PATHS": 10, "SEED": 1}))
    ['ASSETS', 'BASE', 'MC', 'PRICING_TS']
    """
    if not isinstance(base, str):
        raise TypeError(f"base must be a str, not {type(base).__name__}")
    if time_unit is not None:
        unit_scale(time_unit)
    assets = dict(assets)
    for name, entry in assets.items():
        _check_kind(name, entry, base)
    out: dict[str, Any] = {"BASE": base, "ASSETS": assets,
                           "PRICING_TS": to_millis(pricing_ts, "pricing_ts", time_unit)}
    if indices is not None:
        indices = dict(indices)
        for name, entry in indices.items():
            if name == base or name in assets:
                raise ValueError(f"{name!r} is both an asset{' (the base)' if name == base else ''} and an index; "
                                 f"a name may be one or the other")
            kind = entry[0] if isinstance(entry, tuple) and entry else None
            if kind == _FORWARD[0]:
                raise ValueError(f"index {name!r} needs a zero curve (kestrum.zero_curve, the zero rates of its "
                                 f"projection curve), not a forward curve")
        out["INDICES"] = indices
    for key, section in (("FIXED", fixed), ("MC", mc), ("FD", fd), ("HW", hw), ("BS", bs)):
        if section is not None:
            defaults = _FD_DEFAULTS if key == "FD" else _HW_DEFAULTS if key == "HW" else {}
            out[key] = {**defaults, **section}
    return out


def _check_kind(name: Any, entry: Any, base: str) -> None:
    """Refuses a curve of the kind the asset does not take. Entries that are
    not (type, array) tuples with a known type are left to the engine,
    which names what is wrong with them."""
    kind = entry[0] if isinstance(entry, tuple) and entry else None
    if name == base and kind == _FORWARD[0]:
        raise ValueError(
            f"asset {name!r} is the base, which the engine discounts with: it needs a zero curve "
            f"(kestrum.zero_curve, continuously compounded zero rates), not a forward curve; every other asset "
            f"takes a forward curve")
    if name != base and kind == _ZERO[0]:
        raise ValueError(
            f"asset {name!r} is not the base {base!r}: it needs a forward curve (kestrum.forward_curve, its "
            f"forward prices, today's spot at time 0), not a zero curve, whose rates the engine would read as "
            f"log prices; only the base takes a zero curve")


# --- grid settings ------------------------------------------------------------

# Largest N_X grid_settings proposes: 40,001 nodes, about a second per
# 10,000 steps; a grid that needs more has no sound choice worth running.
_MOST_NODES = 20_000
# How many times the pricing's nodes a grid for bumped sensitivities takes:
# the least that kept the choices' steps in a price (see grid_settings) out
# of dv01, vega and the key-rate ladder of Bermudan swaptions, at a few 1e-5
# (benchmarks/risk_grid_sizes.py).
_RISK_REFINEMENT = 8

# The error the Black-Scholes proposals are sized for: a European option's,
# as a fraction of the larger of its two legs' present values.
_GRID_ERROR = 1e-5


# Milliseconds in the engine's 365-day year: a TIMESTEP is truncated to whole ones.
_MS_PER_YEAR = 3.1536e10
# A grid for continuously monitored barriers: nodes a deviation over this
# many apart, and steps of this many times dx^2 / vol^2. The corner where the
# payoff jumps at the barrier at expiry (an up-and-out call's B - K, a
# touch's amount) leaves an error of a few times (dx / d)^2 of that jump;
# these keep the error of benchmarks/barriers.py's cases within 1e-4.
_BARRIER_NODES_PER_DEVIATION = 160
_BARRIER_STEP_RATIO = 1.0


def lattice_shift(ratio: float) -> float:
    """How far beyond the first knocked-out node a barrier checked at every
    grid step acts, in node spacings, for steps of ``ratio`` = vol^2 dt / dx^2.

    A Crank-Nicolson step solves for the knocked-out nodes too, which then
    feed the nodes inside before the next check sets them again: in the
    steady state near the barrier (a value that rises linearly away from it)
    the values inside are those of a barrier a fraction s of a spacing
    beyond the node, s = a / (1 + a (1 - rho)) with a = ratio / 4 and rho
    the root below 1 of a rho^2 - (1 + 2 a) rho + a = 0. A fully implicit
    half step (a damped step) has the same a, and the same s. The drift and
    the discounting change s by a fraction of the order of the spacing.

    >>> round(lattice_shift(8.0), 12)
    1.0
    """
    a = ratio / 4.0
    if a <= 0.0:
        return 0.0
    # The smaller root, without the cancellation of (1 + 2a - sqrt(1 + 4a)) / 2a.
    rho = 2.0 * a / (1.0 + 2.0 * a + math.sqrt(1.0 + 4.0 * a))
    return a / (1.0 + a * (1.0 - rho))


def barrier_node_offset(fd: Mapping[str, Any], vol: float) -> float:
    """The distance, in log price, from a continuously monitored barrier to
    the node the grid of ``fd`` (N_X, MAX_X, TIMESTEP) must have there so
    that checking the barrier at every step values the barrier itself: the
    lattice shift (see ``lattice_shift``) in spacings, times the spacing.
    The node lies that far from the barrier towards the spot."""
    dx = float(fd["MAX_X"]) / float(fd["N_X"])
    step = int(float(fd["TIMESTEP"]) * _MS_PER_YEAR) / _MS_PER_YEAR
    return lattice_shift(vol * vol * step / (dx * dx)) * dx


def _levels_of(values: Any, what: str) -> list[float]:
    if isinstance(values, (int, float)):
        values = [values]
    out = []
    for n, value in enumerate(values):
        level = float(value)
        if not (math.isfinite(level) and level > 0.0):
            raise ValueError(f"{what}[{n}] is {value!r}; a level must be a finite price above 0")
        out.append(level)
    return out


def _nearest_offset(distance: float, dx: float) -> float:
    """How far ``distance`` is from the nearest whole number of spacings, in spacings."""
    fraction = distance / dx
    return abs(fraction - round(fraction))


def _aligned(spacing: float, width: float, spot: float, levels: list[float], barriers: list[float],
             shift: float) -> tuple[float, int]:
    """The spacing at most ``spacing`` that puts the first barrier's node
    (or else the first level) exactly on a node, choosing among up to twice
    the nodes the one that puts the others nearest theirs; and N_X. A
    barrier's node lies ``shift`` spacings inside it."""
    targets = [(abs(math.log(level / spot)), shift) for level in barriers]
    # A level a hair from the spot is on the spot's node already.
    targets += [(abs(math.log(level / spot)), 0.0) for level in levels if abs(math.log(level / spot)) > 1e-12]
    if not targets:
        return spacing, math.ceil(width / spacing * (1.0 - 1e-12))
    (distance, inside), others = targets[0], targets[1:]
    # The fewest spacings to the first node that keep dx within `spacing`: dx (n + inside) = distance.
    first = max(1, math.ceil(distance / spacing - inside - 1e-9))
    best: tuple[float, float] | None = None
    for n in range(first, 2 * first):
        dx = distance / (n + inside)
        score = max((_nearest_offset(d - s * dx, dx) for d, s in others), default=0.0)
        if best is None or score < best[0] - 1e-12:
            best = (score, dx)
        if score < 1e-9:
            break
    assert best is not None
    dx = best[1]
    return dx, math.ceil(width / dx * (1.0 - 1e-12))


def grid_settings(years: float, vol: float, drift: float = 0.0, *,
                  mean_reversion: float | None = None, risk: bool = False, spot: float | None = None,
                  levels: Sequence[float] = (), barriers: Sequence[float] = (), refine: int = 1) -> dict[str, float]:
    """``N_X``, ``MAX_X`` and ``TIMESTEP`` for a grid over ``years`` years.

    For the Black-Scholes grid (``mean_reversion`` None): ``vol`` is the
    ``BS`` ``VOL`` and ``drift`` the asset's forward growth rate per year
    (the rate less the dividend yield, as its forward curve grows). For the
    Hull-White grid: ``vol`` and ``mean_reversion`` are the ``HW`` ``VOL``
    and ``MEANREV``, and ``drift`` is not used.

    On the Black-Scholes grid the proposal prices a European call or put
    expiring at ``years`` within 1e-5 of the larger of its legs' present
    values, the asset's (the spot, less what a dividend yield takes) and
    the strike's; ``benchmarks/grid_settings.py`` and the tests measure
    that over a day to thirty years, volatilities of 1 % to 100 % and
    drifts of -5 % to 8 %, and the Models page of the documentation
    explains the rules. With d the standard deviation of the grid's
    variable at ``years`` (``vol`` times the square root of ``years`` on
    the Black-Scholes grid) and m = ``drift`` - ``vol``**2/2:

    - ``MAX_X`` = 5 d plus (abs(``drift``) + ``vol``**2/2) ``years``, the
      farther of the drifts of the log price under the pricing measure (m)
      and under the asset's own, which values a call's asset leg (m +
      ``vol``**2): narrower grids cut off the distribution;
    - the node spacing dx for the error: the central differences miss
      about dx**2 (0.06/d + 0.06 abs(m) ``years``/d**2 + ``years``
      (abs(``drift``)/6 + ``vol``**2/24)) of that present value (the
      payoff's kink spread over d; the drift's difference across the
      kink's curvature; both differences on the asset's own value), and dx
      keeps that to 3/4 of 1e-5, a margin for what the estimate leaves out;
      never more than d/40, nor than ``vol``**2/abs(m): wider spacings lose
      the monotonicity of the central differences and give negative option
      prices;
    - ``TIMESTEP`` 1/365 of a year, or ``years``/100 if shorter.

    On the Hull-White grid: ``MAX_X`` = 5 d and a spacing of d/40.

    ``risk=True`` proposes the grid for bumped sensitivities
    (``kestrum.risk``): the same width and steps, and eight times the
    nodes. A choice is made node by node, so a price moves in small steps
    as a bump carries an exercise boundary across nodes, and a difference
    over a bump shorter than the spacing reads those steps (the Risk page
    of the documentation has the figures at both sizes). ``N_X`` stays at
    most 20,000.

    Where the spacing that keeps the grid monotone would need an ``N_X``
    above 20,000 (a volatility near 0 against a drift over many years), or
    ``vol`` is 0, no sound grid exists: the proposal caps ``N_X`` there and
    warns (``UserWarning``); price such a contract with ``fixed_price`` or
    ``mc_price``. Where the error bound alone needs more (a volatility near
    100 % over decades), ``N_X`` is capped too, with a warning that gives
    the error to expect. Raises ValueError for ``years`` not above 0 and
    for a ``vol`` or ``mean_reversion`` that is negative or not finite.

    **Nodes on given levels** (Black-Scholes grid; ``spot`` is today's
    price of the grid's asset, the centre node): a payoff jumps at a
    digital's strike and at a discretely monitored barrier, and the grid
    values such a jump at second order in the spacing when a node sits on
    it and takes the jump's mean (the payoff averaged over that node's
    cell), as the builders of ``kestrum.contracts`` write it. ``levels``
    (strikes, discretely monitored barriers) are put on nodes: the spacing
    is the largest within the proposal's that puts the first level on a
    node, and among up to twice the nodes the one that puts the others
    nearest theirs (levels whose logs against the spot are commensurate
    all land on nodes; others within a fraction of a spacing).
    ``barriers`` are continuously monitored barriers: the contract checks
    them at every grid step, and the node set there is the one
    ``barrier_node_offset`` gives, inside the barrier by ``lattice_shift``
    of the steps' vol^2 dt / dx^2 spacings, so that checking at every step
    values a barrier monitored at every instant at second order in the
    spacing; the spacing is then d/160 at most (finer still for d above
    0.18, by (d/0.18)^0.375) and the steps dx^2 / vol^2 (at least 25,600
    of them), which holds the error where the payoff jumps at the barrier
    at expiry within 1e-4 for a spot of 100 (``benchmarks/barriers.py``).
    ``MAX_X`` is then ``N_X`` spacings exactly. A barrier comes before the
    levels in being placed exactly.

    ``refine`` k divides the spacing and the step by k (the nodes placed
    again), for measuring how a price converges; with ``barriers`` the
    step by k^2, which keeps vol^2 dt / dx^2 and the node inside the
    barrier where the steps put it.

    >>> grid_settings(1.0, 0.2, 0.03)
    {'N_X': 218, 'MAX_X': 1.05, 'TIMESTEP': 0.0027397260273972603}
    >>> grid = dataset("USD", {}, datetime(2025, 1, 2), fd=grid_settings(1.0, 0.2, 0.03))
    """
    import warnings

    for name, value in (("years", years), ("vol", vol), ("drift", drift)):
        if not math.isfinite(value):
            raise ValueError(f"{name} is {value!r}; it must be finite")
    if not (isinstance(refine, int) and refine >= 1):
        raise ValueError(f"refine is {refine!r}; it must be a whole number from 1, the times the spacing and the "
                         f"step are divided")
    if not years > 0.0:
        raise ValueError(f"years is {years!r}; a grid needs a horizon after the pricing time")
    if vol < 0.0:
        raise ValueError(f"vol is {vol!r}; it must not be negative")
    if mean_reversion is not None and not (math.isfinite(mean_reversion) and mean_reversion >= 0.0):
        raise ValueError(f"mean_reversion is {mean_reversion!r}; it must be finite and not negative")
    monotone = math.inf
    if mean_reversion is None:
        deviation = vol * math.sqrt(years)
        slope = abs(drift - vol * vol / 2)
        width = 5.0 * deviation + (abs(drift) + vol * vol / 2) * years
        spacing = deviation / 40.0
        if deviation > 0.0:
            # The kink terms' constants are measured on options struck around
            # the forward (benchmarks/grid_settings.py); the asset's own term
            # is the differences' truncation on e^x.
            per_dx2 = (0.06 / deviation + 0.06 * slope * years / deviation**2
                       + years * (abs(drift) / 6 + vol * vol / 24))
            spacing = min(spacing, math.sqrt(0.75 * _GRID_ERROR / per_dx2))
        # |m| dx / vol^2 at most 1, so that the steps' off-diagonals keep their sign.
        if slope > 0.0:
            monotone = vol * vol / slope
    else:
        a2t = 2.0 * mean_reversion * years
        deviation = vol * math.sqrt(-math.expm1(-a2t) / a2t * years) if a2t > 0.0 else vol * math.sqrt(years)
        width = 5.0 * deviation
        # Mean reversion at the edge, a MAX_X dx / vol^2 at most 1, is far
        # looser than d / 40 while the grid is 5 d wide.
        spacing = deviation / 40.0
    timestep = min(1.0 / 365.0, years / 100.0)
    level_list, barrier_list = _levels_of(levels, "levels"), _levels_of(barriers, "barriers")
    if level_list or barrier_list:
        if mean_reversion is not None:
            raise ValueError("levels and barriers place Black-Scholes nodes; the Hull-White grid takes neither")
        if spot is None or not (math.isfinite(spot) and spot > 0.0):
            raise ValueError(f"spot is {spot!r}; nodes on levels need today's price of the grid's asset, "
                             f"the centre node, as a finite number above 0")
    if not width > 0.0 or not spacing > 0.0:
        warnings.warn(f"no sound grid without volatility (vol is {vol!r}): the grid cannot diffuse, and its central "
                      f"differences give option prices off by the payoff's kink; price the contract with fixed_price",
                      stacklevel=2)
        return {"N_X": _MOST_NODES, "MAX_X": _rounded(max(width, 0.1)), "TIMESTEP": timestep}
    width = _rounded(width)
    n_monotone = math.ceil(width / monotone * (1.0 - 1e-12))
    n_x = max(math.ceil(width / spacing * (1.0 - 1e-12)), n_monotone)
    if n_monotone > _MOST_NODES:
        warnings.warn(
            f"no sound grid for vol {vol!r} over {years!r} years against a drift of {drift!r}: a monotone grid "
            f"{width!r} wide needs N_X {n_monotone:,}; capped at {_MOST_NODES:,}, its spacing lets the central "
            f"differences swing (option prices may come out negative); price the contract with mc_price or "
            f"fixed_price", stacklevel=2)
    elif n_x > _MOST_NODES:
        warnings.warn(
            f"vol {vol!r} over {years!r} years: N_X {n_x:,} would keep the error within 1e-5 of the spot with a "
            f"margin; capped at {_MOST_NODES:,}, expect up to about "
            f"{0.75 * _GRID_ERROR * (n_x / _MOST_NODES) ** 2:.1g}", stacklevel=2)
    n_x = min(n_x, _MOST_NODES)
    if risk:
        n_x = min(_RISK_REFINEMENT * n_x, _MOST_NODES)
    if refine != 1:
        n_x, timestep = min(refine * n_x, _MOST_NODES), timestep / refine
    if not (level_list or barrier_list):
        return {"N_X": n_x, "MAX_X": width, "TIMESTEP": timestep}
    assert spot is not None
    spacing = width / n_x
    if barrier_list:
        # The corner's error grows with the deviation itself: finer past d = 0.18.
        per_deviation = _BARRIER_NODES_PER_DEVIATION * max(1.0, (deviation / 0.18) ** 0.375)
        spacing = min(spacing, deviation / per_deviation / (_RISK_REFINEMENT if risk else 1) / refine)
    # Steps of a set vol^2 dt / dx^2, whatever dx the nodes take, so that
    # the barriers' nodes lie a set part of a spacing inside them; the
    # grid for risk keeps the pricing grid's steps.
    ratio = _BARRIER_STEP_RATIO * (_RISK_REFINEMENT ** 2 if risk else 1)
    dx, n_x = _aligned(spacing, width, spot, level_list, barrier_list, lattice_shift(ratio))
    if barrier_list:
        # Whole milliseconds, as the grid counts them, and a quarter of one
        # over so that the grid's truncation keeps them whole.
        ms = max(1, int(ratio * dx * dx / (vol * vol) * _MS_PER_YEAR))
        timestep = (ms + 0.25) / _MS_PER_YEAR
    if n_x > _MOST_NODES:
        warnings.warn(f"the nodes on the levels need N_X {n_x:,} for a grid {width!r} wide; capped at "
                      f"{_MOST_NODES:,}, the grid spans {_MOST_NODES * dx:.4g} each side", stacklevel=2)
        n_x = _MOST_NODES
    return {"N_X": n_x, "MAX_X": n_x * dx, "TIMESTEP": timestep}


def _rounded(width: float) -> float:
    """The width up to 3 significant digits, for settings that read well."""
    digits = 2 - math.floor(math.log10(width))
    scale = 10.0**digits
    return math.ceil(width * scale) / scale


# --- curve lookups ------------------------------------------------------------
#
# These mirror the engine's own evaluation step for step (same node
# transform, same bracketing, same operation order), so that a path state
# built on them agrees with the engine's deterministic lookups to rounding.


class _LogCurve:
    """One asset's curve as I(t) in log space.

    I is a straight line from the origin up to the first node when that node
    lies after 0, linear between nodes (both ends included, the last interval
    serving the last node) and undefined elsewhere.
    """

    __slots__ = ("name", "times", "logs")

    def __init__(self, name: str, entry: object) -> None:
        if not isinstance(entry, tuple) or len(entry) < 2:
            raise ValueError(f"dataset['ASSETS'][{name!r}] must be a (type, array) tuple")
        kind, data = entry[0], np.asarray(entry[1], dtype=np.float64)
        if data.ndim != 2 or data.shape[0] < 2 or data.shape[1] < 1:
            raise ValueError(
                f"asset {name!r} needs an array of at least 2 rows (times, values) and 1 column, got shape {data.shape}"
            )
        times = [float(t) for t in data[0]]
        values = [float(v) for v in data[1]]
        # Node by node with math's functions: the same libm calls as the
        # engine's, so node values match it bit for bit. math.log refuses the
        # zero and negative forwards that the engine's log takes to -inf and
        # NaN, so those are spelled out.
        if kind == "FORWARDS":
            logs = [math.log(v) if v > 0.0 else (-math.inf if v == 0.0 else math.nan) for v in values]
        elif kind == "ZERO_RATES":
            logs = [v * t for t, v in zip(times, values)]
        else:
            raise ValueError(f"asset {name!r} has unknown curve type {kind!r}")
        if len(times) > 1 and not all(b > a for a, b in zip(times, times[1:])):
            raise ValueError(f"asset {name!r}: node times must rise strictly")
        self.name = name
        self.times = times
        self.logs = logs

    def _out_of_range(self, t: float) -> ValueError:
        first, last = self.times[0], self.times[-1]
        if first > 0.0:
            covers = f"(-inf, {last!r}]"
        elif len(self.times) > 1:
            covers = f"[{first!r}, {last!r}]"
        else:
            covers = "no time"
        return ValueError(f"asset {self.name!r}: time {t!r} is outside its curve, which covers {covers}")

    def _segment(self, t: float) -> int:
        """Index j of the interval [t_j, t_j+1] that serves t, -1 for the line
        from the origin; raises when t is out of range."""
        times = self.times
        if times[0] > 0.0 and t <= times[0]:
            return -1
        if len(times) > 1 and times[0] <= t <= times[-1]:
            return min(bisect.bisect_right(times, t) - 1, len(times) - 2)
        raise self._out_of_range(t)

    def eval(self, t: float) -> float:
        """I(t) for one time."""
        j = self._segment(t)
        if j < 0:
            return self.logs[0] * t / self.times[0]
        ts, vs = self.times, self.logs
        return vs[j] + (t - ts[j]) * (vs[j + 1] - vs[j]) / (ts[j + 1] - ts[j])

    def eval_many(self, t: np.ndarray) -> np.ndarray:
        """I(t) elementwise for an array of times."""
        ts, vs = np.array(self.times), np.array(self.logs)
        first = ts[0]
        line = (t <= first) if first > 0.0 else np.zeros(t.shape, dtype=bool)
        inside = ~line & (t >= first) & (t <= ts[-1]) if ts.size > 1 else np.zeros(t.shape, dtype=bool)
        bad = ~(line | inside)
        if bad.any():
            raise self._out_of_range(float(t[bad][0]))
        out = np.empty(t.shape)
        out[line] = vs[0] * t[line] / first
        if inside.any():
            ti = t[inside]
            j = np.minimum(np.searchsorted(ts, ti, side="right") - 1, ts.size - 2)
            out[inside] = vs[j] + (ti - ts[j]) * (vs[j + 1] - vs[j]) / (ts[j + 1] - ts[j])
        return out

    def slope(self, t: float) -> float:
        """dI/dt just after t (before it at the last node): the instantaneous
        forward rate on a zero-rate curve."""
        ts, vs = self.times, self.logs
        if len(ts) > 1 and ts[0] <= t <= ts[-1]:
            j = min(bisect.bisect_right(ts, t) - 1, len(ts) - 2)
            return (vs[j + 1] - vs[j]) / (ts[j + 1] - ts[j])
        self._segment(t)  # raises when t is out of range
        return vs[0] / ts[0]


def _curve_of(data: Mapping[str, Any], name: str) -> _LogCurve:
    assets = data["ASSETS"]
    if name not in assets:
        raise KeyError(f"asset {name!r} is not in dataset['ASSETS']")
    return _LogCurve(name, assets[name])


def _apply(curve: _LogCurve, t: float | np.ndarray, sign: float) -> float | np.ndarray:
    """exp(sign * I(t)): a float for a scalar time, an array for an array."""
    if np.ndim(t) == 0:
        return math.exp(sign * curve.eval(float(t)))
    return np.exp(sign * curve.eval_many(np.asarray(t, dtype=np.float64)))


def forward_value(data: Mapping[str, Any], name: str, t: float | np.ndarray) -> float | np.ndarray:
    """The forward price of asset ``name`` for time ``t`` (years from the
    pricing time), as the engine sees it: 1.0 for the base asset, otherwise
    exp(I(t)) on the asset's curve.

    ``t`` may be a number (the result is a float) or an array (the result is
    a float64 array of its shape). A time the curve does not cover raises
    ValueError naming the asset and the time; an unknown asset raises KeyError.

    >>> ds = dataset("USD", {"X": forward_curve([0.0, 1.0], [100.0, 110.0])}, datetime(2025, 1, 2))
    >>> round(forward_value(ds, "X", 0.75), 6)  # geometric between the nodes
    107.40995
    >>> forward_value(ds, "USD", [1.0, 2.0]).tolist()
    [1.0, 1.0]
    """
    if name == data["BASE"]:
        return 1.0 if np.ndim(t) == 0 else np.ones(np.shape(t))
    return _apply(_curve_of(data, name), t, 1.0)


def discount_factor(data: Mapping[str, Any], t: float | np.ndarray) -> float | np.ndarray:
    """The discount factor from time ``t`` (years from the pricing time) back
    to the pricing time: exp(-I(t)) on the base asset's curve.

    ``t`` may be a number (the result is a float) or an array (the result is
    a float64 array of its shape). A time the curve does not cover raises
    ValueError; a base asset missing from ``ASSETS`` raises KeyError.

    >>> ds = dataset("USD", {"USD": zero_curve([1.0, 2.0], [0.05, 0.05])}, datetime(2025, 1, 2))
    >>> discount_factor(ds, 0.5) == math.exp(-0.025)
    True
    """
    return _apply(_curve_of(data, data["BASE"]), t, -1.0)

"""Ready-made path states for ``mc_price``.

``mc_price`` never draws random numbers: it asks a state object to move its
paths forward (``advance``), reads asset values from it (``get_value``) and
hands back statistics when it is done (``set_stat``). The classes here are
such states, built from the same dataset the engine reads, so that their
deterministic parts agree with the engine's own curve lookups:

``LognormalPaths``
    correlated lognormal assets around their forward curves, discounted on
    the base curve;
``HullWhitePaths``
    a one-factor Hull-White short rate fitted to the base curve, with a
    constant or piecewise-constant volatility (given, or read from the
    dataset's ``HW`` section), stochastic discounting and zero-coupon bonds.

Both run in C++ (their bases are in the extension): ``mc_price`` recognises
them and moves their paths without calling into Python at each step.
``ReferenceLognormalPaths`` and ``ReferenceHullWhitePaths`` state the same
laws in plain NumPy, for reading and for tests; they draw their normals
differently, so their paths are not the same as the C++ states'.

Random numbers come from a NumPy bit generator (``seed`` is anything
``numpy.random.default_rng`` takes: an int, a ``SeedSequence``, a
``BitGenerator`` or a ``Generator``, whose stream is then shared). The C++
states read its 64-bit words through NumPy's C interface and make normals by
Box-Muller: at each ``advance`` the paths are taken in blocks of 2,048 (path
pairs when antithetic), in path order, and within a block one row of normals
per independent draw (the assets in order; for Hull-White the factor, then
its integral), each row from the next 2 ceil(b/2) words for b normals. The
same seed and the same sequence of times give the same paths, to the bit.

Times are years of 365 days from the pricing time, as the engine counts
them. Both states start at time 0 and only move forward; ``mc_price``
refuses a state that has already moved (a second valuation on it would start
with the discounting of the first left out): make one state per valuation.

>>> import kestrum
>>> ds = kestrum.dataset(
...     "USD",
...     {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.035]),
...      "SPX": kestrum.forward_curve([0.0, 5.0], [5000.0, 5600.0])},
...     datetime(2025, 1, 2),
...     mc={"PATHS": 4, "SEED": 7},
... )
>>> state = LognormalPaths(ds, {"SPX": 0.2})
>>> state.advance(1.0) == kestrum.market.discount_factor(ds, 1.0)  # over the step from 0
True
>>> state.get_value("SPX").shape, state.get_value("USD")
((4,), None)
"""

from __future__ import annotations

import bisect
import math
import operator
from collections.abc import Mapping
from datetime import datetime
from types import MappingProxyType
from typing import Any

import numpy as np

import _kestrum
from kestrum._checks import finite_float
from kestrum._time import to_millis
from kestrum.market import _curve_of, _LogCurve

__all__ = ["HullWhitePaths", "LognormalPaths", "ReferenceHullWhitePaths", "ReferenceLognormalPaths"]

# Milliseconds in the engine's 365-day year.
_MS_PER_YEAR = 3.1536e10


# --- shared machinery ---------------------------------------------------------


class _PathState:
    """Path count, random stream, clock and statistics common to the states."""

    def __init__(self, data: Mapping[str, Any], paths: int | None, seed: Any, antithetic: bool) -> None:
        paths, seed = _count_and_seed(data, paths, seed, antithetic)
        self.paths: int = paths
        self.antithetic: bool = bool(antithetic)
        self.stats: dict[str, Any] = {}
        self._rng = np.random.default_rng(seed)
        self._time = 0.0

    @property
    def time(self) -> float:
        """The current time in years from the pricing time (0.0 at the start)."""
        return self._time

    def set_stat(self, name: str, value: Any) -> None:
        """Keeps a statistic the engine sends (``PV_VEC``, ``CHOICES``,
        ``CASHFLOW``, ...) in ``stats[name]``, replacing an earlier one of the
        same name. Returns None."""
        self.stats[name] = value

    def _next_time(self, x: float) -> float:
        """``x`` as a float, checked to be a time the state can move to."""
        x = float(x)
        if math.isnan(x):
            raise ValueError("cannot advance to time NaN")
        if x < self._time:
            raise ValueError(f"cannot step back in time: the paths are at {self._time!r} years, asked for {x!r}")
        return x

    def _normals(self, rows: int) -> np.ndarray:
        """Independent N(0, 1) draws of shape (rows, paths); with antithetic
        sampling path 2i+1 gets the negated draws of path 2i."""
        if not self.antithetic:
            return self._rng.standard_normal((rows, self.paths))
        half = self._rng.standard_normal((rows, self.paths // 2))
        out = np.empty((rows, self.paths))
        out[:, 0::2] = half
        out[:, 1::2] = -half
        return out


def _count_and_seed(data: Mapping[str, Any], paths: int | None, seed: Any, antithetic: bool) -> tuple[int, Any]:
    """The path count and seed, each defaulting to the dataset's MC section."""
    mc = data.get("MC") or {}
    if paths is None:
        paths = mc.get("PATHS")
        if paths is None:
            raise ValueError("no path count: pass paths= or give the dataset an MC section with PATHS")
    if isinstance(paths, bool):
        raise TypeError("paths must be an int, not bool")
    paths = operator.index(paths)
    if paths < 1:
        raise ValueError(f"paths must be positive, got {paths}")
    if antithetic and paths % 2:
        raise ValueError(f"antithetic paths come in pairs: the path count must be even, got {paths}")
    if seed is None:
        seed = mc.get("SEED")
        if seed is None:
            raise ValueError("no seed: pass seed= or give the dataset an MC section with SEED")
    return paths, seed


def _psd_cholesky(cov: np.ndarray) -> np.ndarray:
    """A lower-triangular L with L @ L.T == cov for a positive semi-definite
    cov. Unlike numpy's, it accepts singular matrices (perfectly correlated or
    zero-volatility assets): a pivot that is zero to rounding leaves its
    column empty, as that direction carries no variance of its own."""
    n = cov.shape[0]
    low = np.zeros_like(cov)
    for j in range(n):
        pivot = cov[j, j] - low[j, :j] @ low[j, :j]
        if not pivot > 1e-12 * cov[j, j]:
            continue
        low[j, j] = math.sqrt(pivot)
        low[j + 1 :, j] = (cov[j + 1 :, j] - low[j + 1 :, :j] @ low[j, :j]) / low[j, j]
    return low


# --- lognormal assets -----------------------------------------------------------


def _vol_term_structure(name: str, spec: Any) -> tuple[np.ndarray, np.ndarray]:
    """(knot times, vols): vols[k] holds on (times[k-1], times[k]], vols[0]
    from time 0 and the last vol beyond the last knot. A constant vol has no
    knots."""
    if not isinstance(spec, (tuple, list)) and np.ndim(spec) == 0:
        vol = finite_float(spec, f"volatility of {name!r}")
        if vol < 0.0:
            raise ValueError(f"volatility of {name!r} must not be negative, got {vol!r}")
        return np.empty(0), np.array([vol])
    try:
        times, vols = spec
    except (TypeError, ValueError):
        raise ValueError(f"volatility of {name!r} must be a number or a (times, vols) pair") from None
    times = np.asarray(times, dtype=np.float64)
    vols = np.asarray(vols, dtype=np.float64)
    if times.ndim != 1 or vols.ndim != 1 or times.size != vols.size or times.size == 0:
        raise ValueError(
            f"volatility of {name!r}: times and vols must be one-dimensional and equally long, "
            f"got shapes {times.shape} and {vols.shape}"
        )
    if not (np.all(np.isfinite(times)) and times[0] > 0.0 and np.all(np.diff(times) > 0.0)):
        raise ValueError(f"volatility of {name!r}: times must be finite, positive and strictly increasing")
    if not (np.all(np.isfinite(vols)) and np.all(vols >= 0.0)):
        raise ValueError(f"volatility of {name!r}: vols must be finite and not negative")
    # The last knot changes nothing: the last vol holds beyond it anyway.
    return times[:-1].copy(), vols.copy()


def _correlation(matrix: Any, n: int) -> np.ndarray:
    if matrix is None:
        return np.eye(n)
    rho = np.array(matrix, dtype=np.float64)
    if rho.shape != (n, n):
        raise ValueError(f"correlation must be a {n}x{n} matrix (one row per simulated asset), got shape {rho.shape}")
    if not np.all(np.isfinite(rho)):
        raise ValueError("correlation must be finite")
    if not np.allclose(rho, rho.T, rtol=0.0, atol=1e-12):
        raise ValueError("correlation must be symmetric")
    if not np.allclose(np.diag(rho), 1.0, rtol=0.0, atol=1e-12):
        raise ValueError("correlation must have ones on its diagonal")
    if np.any(np.abs(rho) > 1.0 + 1e-12):
        raise ValueError("correlations must lie between -1 and 1")
    smallest = float(np.linalg.eigvalsh(rho)[0])
    if smallest < -1e-10:
        raise ValueError(f"correlation must be positive semi-definite; its smallest eigenvalue is {smallest:.3g}")
    rho = 0.5 * (rho + rho.T)
    np.fill_diagonal(rho, 1.0)
    return rho


class _LognormalSpec:
    """The checked arguments of a lognormal state."""

    def __init__(self, data: Mapping[str, Any], vols: Mapping[str, Any], correlation: Any) -> None:
        if not vols:
            raise ValueError("vols must name at least one asset to simulate")
        base = data["BASE"]
        names = list(vols)
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"asset names must be str, not {type(name).__name__}")
            if name == base:
                raise ValueError(f"{name!r} is the base asset: its discounting follows the base curve and is not simulated")
        self.assets: tuple[str, ...] = tuple(names)
        self.curves: list[_LogCurve] = [_curve_of(data, name) for name in names]
        self.base = _curve_of(data, base)
        self.vols = [_vol_term_structure(name, vols[name]) for name in names]
        self.rho = _correlation(correlation, len(names))


def _curve_args(curve: _LogCurve) -> tuple[str, list[float], list[float]]:
    return (curve.name, curve.times, curve.logs)


class LognormalPaths(_kestrum.NativeLognormalPaths):
    """Correlated lognormal assets, each centred on its forward curve.

    Each simulated asset k follows S_k(x) = F_k(x) exp(W_k(x) - V_k(x)/2),
    where F_k is the dataset forward, W_k a Brownian integral of the asset's
    volatility and V_k(x) = integral of sigma_k(u)^2 from 0 to x; the
    increments of W_j and W_k over a step have covariance
    rho_jk * integral of sigma_j(u) sigma_k(u). Discounting follows the base
    curve deterministically, so E[D(x) S_k(x)] = D(x) F_k(x).

    The paths are moved in C++; ``ReferenceLognormalPaths`` is the same law
    in NumPy. Methods: ``advance(x)`` moves every path to time ``x`` (years
    from the pricing time, not before ``time``) and returns the discount
    factor over the step as a float (1.0 when ``x`` is the current time);
    ``get_value(name)`` gives the asset's values at the current time as a
    float64 array of shape (paths,), None for a name it does not simulate;
    ``set_stat(name, value)`` keeps a statistic in ``stats``. A failed
    advance raises ValueError and leaves the state as it was.

    Arguments:
        data: a dataset dict (``kestrum.dataset``) holding the base curve
            and a forward curve for every simulated asset.
        vols: asset name -> volatility, either a number (constant) or a
            ``(times, vols)`` pair of equal length: vols[k] holds on
            (times[k-1], times[k]] in years from the pricing time, vols[0]
            from 0, and the last vol beyond the last time. The keys, in
            order, are the simulated assets; the base asset cannot be one.
        correlation: a symmetric positive semi-definite matrix with a unit
            diagonal, rows in the order of ``vols``; default the identity.
        paths, seed: default ``data["MC"]["PATHS"]`` and ``["SEED"]``; the
            seed is anything ``numpy.random.default_rng`` takes. The same
            seed and the same sequence of times give the same paths;
            mc_price expects as many paths as its dataset's PATHS.
        antithetic: when true, path 2i+1 uses the negated draws of path 2i;
            the path count must then be even.
    """

    assets: tuple[str, ...]

    def __init__(
        self,
        data: Mapping[str, Any],
        vols: Mapping[str, Any],
        *,
        correlation: Any = None,
        paths: int | None = None,
        seed: Any = None,
        antithetic: bool = False,
    ) -> None:
        paths, seed = _count_and_seed(data, paths, seed, antithetic)
        spec = _LognormalSpec(data, vols, correlation)
        self.assets = spec.assets
        self._setup(
            paths,
            bool(antithetic),
            np.random.default_rng(seed),
            _curve_args(spec.base),
            [(_curve_args(curve), knots.tolist(), term.tolist()) for curve, (knots, term) in zip(spec.curves, spec.vols)],
            spec.rho.ravel().tolist(),
        )


class ReferenceLognormalPaths(_PathState):
    """Correlated lognormal assets, each centred on its forward curve: the
    law of ``LognormalPaths`` in NumPy, with the same arguments.

    Each simulated asset k follows S_k(x) = F_k(x) exp(W_k(x) - V_k(x)/2),
    where F_k is the dataset forward, W_k a Brownian integral of the asset's
    volatility and V_k(x) = integral of sigma_k(u)^2 from 0 to x; the
    increments of W_j and W_k over a step have covariance
    rho_jk * integral of sigma_j(u) sigma_k(u). Discounting follows the base
    curve deterministically, so E[D(x) S_k(x)] = D(x) F_k(x).

    Arguments:
        data: a dataset dict (``kestrum.dataset``) holding the base curve
            and a forward curve for every simulated asset.
        vols: asset name -> volatility, either a number (constant) or a
            ``(times, vols)`` pair of equal length: vols[k] holds on
            (times[k-1], times[k]] in years from the pricing time, vols[0]
            from 0, and the last vol beyond the last time. The keys, in
            order, are the simulated assets; the base asset cannot be one.
        correlation: a symmetric positive semi-definite matrix with a unit
            diagonal, rows in the order of ``vols``; default the identity.
        paths, seed: default ``data["MC"]["PATHS"]`` and ``["SEED"]``. The
            same seed and the same sequence of times give the same paths;
            mc_price expects as many paths as its dataset's PATHS.
        antithetic: when true, path 2i+1 uses the negated draws of path 2i;
            the path count must then be even.
    """

    def __init__(
        self,
        data: Mapping[str, Any],
        vols: Mapping[str, Any],
        *,
        correlation: Any = None,
        paths: int | None = None,
        seed: Any = None,
        antithetic: bool = False,
    ) -> None:
        super().__init__(data, paths, seed, antithetic)
        spec = _LognormalSpec(data, vols, correlation)
        self._arguments = (data, dict(vols), correlation)
        self.assets: tuple[str, ...] = spec.assets
        self._index = {name: k for k, name in enumerate(spec.assets)}
        self._curves: list[_LogCurve] = spec.curves
        self._base = spec.base
        self._vols = spec.vols
        self._knots = np.unique(np.concatenate([knots for knots, _ in self._vols]))
        self._rho = spec.rho
        # W - V/2 per asset and path: the paths' only random state.
        self._log_ratio = np.zeros((len(self.assets), self.paths))
        self._base_log = self._base.eval(0.0)
        self._values = self._at(np.array([curve.eval(0.0) for curve in self._curves]))

    def _at(self, log_forwards: np.ndarray) -> np.ndarray:
        # A fresh array per time: values handed out earlier keep describing
        # their own time.
        forwards = np.array([math.exp(v) for v in log_forwards])
        values = forwards[:, None] * np.exp(self._log_ratio)
        values.flags.writeable = False
        return values

    def _step_covariance(self, start: float, end: float) -> np.ndarray:
        """rho_jk * integral of sigma_j sigma_k over (start, end]."""
        inner = self._knots[(self._knots > start) & (self._knots < end)]
        edges = np.concatenate([[start], inner, [end]])
        # Every vol is constant on each (edges[i], edges[i+1]]; read it at
        # the right end, which belongs to the interval.
        sigma = np.empty((edges.size - 1, len(self._vols)))
        for k, (knots, vols) in enumerate(self._vols):
            sigma[:, k] = vols[np.searchsorted(knots, edges[1:], side="left")]
        weighted = sigma * np.diff(edges)[:, None]
        return self._rho * (weighted.T @ sigma)

    def advance(self, x: float) -> float:
        """Moves every path to time ``x`` (years from the pricing time, not
        before the current time) and returns the discount factor over the
        step, D(x)/D(current time) on the base curve, as a float (the same on
        every path). Returns 1.0 and moves nothing when ``x`` is the current
        time. A time outside a curve raises ValueError and leaves the state
        as it was."""
        x = self._next_time(x)
        if x == self._time:
            return 1.0
        base_log = self._base.eval(x)
        log_forwards = np.array([curve.eval(x) for curve in self._curves])
        cov = self._step_covariance(self._time, x)
        draws = _psd_cholesky(cov) @ self._normals(len(self.assets))
        self._log_ratio += draws - 0.5 * np.diag(cov)[:, None]
        self._values = self._at(log_forwards)
        step = math.exp(self._base_log - base_log)
        self._base_log = base_log
        self._time = x
        return step

    @property
    def exercise_variables(self) -> tuple[str, ...]:
        """What describes a path at a time, for ``mc_price``'s regression
        exercise (``MC`` ``EXERCISE`` ``"regression"``): the simulated
        assets."""
        return self.assets

    def training_state(self, paths: int, seed: Any) -> ReferenceLognormalPaths:
        """A fresh state of the same law at the pricing time, with ``paths``
        paths from ``seed``: the training paths of ``mc_price``'s regression
        exercise, which asks for them."""
        data, vols, correlation = self._arguments
        return ReferenceLognormalPaths(data, vols, correlation=correlation, paths=paths, seed=seed,
                                       antithetic=self.antithetic and paths % 2 == 0)

    def get_value(self, name: str) -> np.ndarray | None:
        """The values of asset ``name`` at the current time: a read-only
        float64 array of shape (paths,) in the asset's price units, or None
        for an asset this state does not simulate (the engine then uses the
        asset's forward)."""
        k = self._index.get(name)
        return None if k is None else self._values[k]


# --- Hull-White short rate ------------------------------------------------------
#
# Closed forms in terms of y = a * dt so that a -> 0 (Ho-Lee) is a regular
# point rather than a division by zero: with small y the textbook forms lose
# every digit to cancellation, so those ranges use series.


def _e1(y: float) -> float:
    """(1 - exp(-y)) / y, 1 at y = 0."""
    if y < 1e-5:
        return 1.0 - y / 2.0 + y * y / 6.0
    return -math.expm1(-y) / y


# (-1)^k (2 - 2^(k-1)) / k! for k = 3..22: the series of
# (y - 2(1 - e^-y) + (1 - e^-2y)/2) / y^3, which starts 1/3 - y/4 + 7y^2/60.
_K_SERIES = [(-1) ** k * (2.0 - 2.0 ** (k - 1)) / math.factorial(k) for k in range(3, 23)]


def _k(y: float) -> float:
    """(y - 2(1 - e^-y) + (1 - e^-2y)/2) / y^3, 1/3 at y = 0.

    sigma^2 dt^3 _k(a dt) is the variance of the integral of the OU factor
    over a step of length dt started from a known value."""
    if y < 0.5:
        # Terms shrink like (2y)^k / k!: by k = 22 they are far below rounding.
        out = 0.0
        for c in reversed(_K_SERIES):
            out = out * y + c
        return out
    return (y + 2.0 * math.expm1(-y) - 0.5 * math.expm1(-2.0 * y)) / (y * y * y)


def _maturity(name: str, when: Any, pricing_ts: int) -> float:
    """A bond maturity in years: floats are years from the pricing time,
    datetimes and numpy datetime64 values are instants. A bare int could be
    either (years, or milliseconds since 1970) and is refused."""
    what = f"maturity of bond {name!r}"
    if isinstance(when, (float, np.floating)):
        years = float(when)
    elif isinstance(when, np.datetime64):
        if np.isnat(when):
            raise ValueError(f"{what} is NaT")
        years = (int(when.astype("datetime64[ms]").astype(np.int64)) - pricing_ts) / _MS_PER_YEAR
    elif isinstance(when, datetime):
        years = (to_millis(when, what) - pricing_ts) / _MS_PER_YEAR
    elif isinstance(when, (int, np.integer)):
        raise TypeError(
            f"{what} is the bare int {when!r}, whose unit is unsaid: give years from the pricing time as a float "
            f"({float(when)!r}) or an instant as a datetime or numpy.datetime64"
        )
    else:
        raise TypeError(
            f"{what} must be a float (years from the pricing time), a datetime or a numpy.datetime64, "
            f"not {type(when).__name__}"
        )
    if not math.isfinite(years):
        raise ValueError(f"maturity of bond {name!r} must be finite, got {years!r}")
    if years < 0.0:
        raise ValueError(
            f"bond {name!r} matures {-years!r} years before the pricing time "
            "(a float maturity is in years from the pricing time)"
        )
    return years


def _vol_pieces(times: Any, vols: Any, times_name: str, vols_name: str) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """A piecewise-constant Hull-White volatility, checked: times finite,
    above 0 and rising strictly, and one vol more than times (one before the
    first time, one from each time on), each finite and not negative."""
    def numbers(value: Any, name: str) -> tuple[float, ...]:
        try:
            if isinstance(value, (str, bytes, Mapping)):
                raise TypeError
            items = list(value)
        except TypeError:
            raise TypeError(f"{name} must be a sequence of numbers, not {type(value).__name__}") from None
        return tuple(finite_float(item, name) for item in items)

    knots, sigmas = numbers(times, times_name), numbers(vols, vols_name)
    if len(sigmas) != len(knots) + 1:
        raise ValueError(f"{vols_name} needs one value more than {times_name} (a volatility before the first time and "
                         f"one from each time on): got {len(sigmas)} for {len(knots)} times")
    if any(not t > before for before, t in zip((0.0, *knots), knots)):
        raise ValueError(f"{times_name} must be above 0 and rise strictly, got {list(knots)!r}")
    if any(v < 0.0 for v in sigmas):
        raise ValueError(f"{vols_name} must not be negative, got {list(sigmas)!r}")
    return knots, sigmas


def _hw_vol(vol: Any, data: Mapping[str, Any]) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """(times, vols) of the volatility: ``vol`` a number or a (times, vols)
    pair, or, when None, the dataset's HW section (VOL_TIMES and VOLS when
    it has them, else VOL). A constant is one piece, with no times."""
    if vol is None:
        hw = _hw_section(data, "vol")
        if "VOL_TIMES" in hw or "VOLS" in hw:
            if "VOL_TIMES" not in hw or "VOLS" not in hw:
                given, missing = ("VOLS", "VOL_TIMES") if "VOLS" in hw else ("VOL_TIMES", "VOLS")
                raise ValueError(f"the dataset's HW section has {given} without {missing}: a piecewise volatility "
                                 "needs both")
            return _vol_pieces(hw["VOL_TIMES"], hw["VOLS"], "HW VOL_TIMES", "HW VOLS")
        if "VOL" not in hw:
            raise ValueError("the dataset's HW section has no VOL (nor VOL_TIMES and VOLS): give vol=")
        vol, name = hw["VOL"], "HW VOL"
    else:
        name = "vol"
    if isinstance(vol, (tuple, list)) or np.ndim(vol) != 0:
        try:
            times, vols = vol
        except (TypeError, ValueError):
            raise ValueError(f"vol must be a number or a (times, vols) pair, got {vol!r}") from None
        return _vol_pieces(times, vols, "vol times", "vols")
    sigma = finite_float(vol, name)
    if sigma < 0.0:
        raise ValueError(f"{name} must not be negative, got {sigma!r}")
    return (), (sigma,)


def _hw_section(data: Mapping[str, Any], argument: str) -> Mapping[str, Any]:
    hw = data.get("HW")
    if not isinstance(hw, Mapping):
        raise ValueError(f"no {argument}: pass {argument}= or give the dataset an HW section")
    return hw


class _HullWhiteSpec:
    """The checked arguments of a Hull-White state."""

    def __init__(
        self, data: Mapping[str, Any], mean_reversion: float | None, vol: Any, short_rate: str,
        bonds: Mapping[str, Any] | None
    ) -> None:
        if mean_reversion is None:
            hw = _hw_section(data, "mean_reversion")
            if "MEANREV" not in hw:
                raise ValueError("the dataset's HW section has no MEANREV: give mean_reversion=")
            a = finite_float(hw["MEANREV"], "HW MEANREV")
            if a < 0.0:
                raise ValueError(f"HW MEANREV must not be negative, got {a!r}")
        else:
            a = finite_float(mean_reversion, "mean_reversion")
            if a < 0.0:
                raise ValueError(f"mean_reversion must not be negative, got {a!r}")
        self.vol_times, self.vols = _hw_vol(vol, data)
        if not isinstance(short_rate, str):
            raise TypeError(f"short_rate must be a str, not {type(short_rate).__name__}")
        self.mean_reversion = a
        self.short_rate = short_rate
        self.curve = _curve_of(data, data["BASE"])
        self.curve.eval(0.0)  # the curve must cover the pricing time
        maturities: dict[str, float] = {}
        self.bond_logs: dict[str, float] = {}
        for name, when in (bonds or {}).items():
            if not isinstance(name, str):
                raise TypeError(f"bond names must be str, not {type(name).__name__}")
            if name == short_rate:
                raise ValueError(f"bond name {name!r} is also the short rate's name")
            years = _maturity(name, when, data["PRICING_TS"])
            try:
                # Checked now rather than midway through a pricing.
                self.bond_logs[name] = self.curve.eval(years)
            except ValueError as exc:
                raise ValueError(f"bond {name!r} matures beyond the base curve: {exc}") from None
            maturities[name] = years
        # Read-only: the curve values above were taken at these maturities.
        self.bonds: Mapping[str, float] = MappingProxyType(maturities)


class HullWhitePaths(_kestrum.NativeHullWhitePaths):
    """A one-factor Hull-White short rate fitted exactly to the base curve.

    r(t) = x(t) + alpha(t) with dx = -a x dt + sigma(t) dW, x(0) = 0, and
    alpha(t) = f(0, t) + the integral over [0, t] of
    sigma(s)^2 exp(-a (t - s)) u(t - s) ds, where f is the instantaneous
    forward rate of the base curve and u(v) = (1 - exp(-a v)) / a: for a
    constant sigma, f(0, t) + sigma^2 u(t)^2 / 2; piece by piece,
    sigma_i^2 (u(t - s_i)^2 - u(t - e_i)^2) / 2 summed over the pieces
    [s_i, e_i] before t (the Hull-White grid's drift). Hence
    E[exp(-integral of r from 0 to T)] = P(0, T), the curve's discount
    factor, for every T. Each step draws the factor and its integral
    jointly from their exact Gaussian law (their variances and covariance
    integrated over the pieces the step crosses), so step size introduces
    no bias; a = 0 is the Ho-Lee model.

    The paths are moved in C++; ``ReferenceHullWhitePaths`` is the same law
    in NumPy. ``advance(x)`` moves every path to time ``x`` (years from the
    pricing time, not before ``time``) and returns each path's discount
    factor over the step, exp(-integral of r), as a float64 array of shape
    (paths,) (1.0 when ``x`` is the current time; a time beyond the base
    curve raises ValueError and changes nothing). ``get_value(name)`` gives,
    per path at the current time, r(t) for the short-rate name, the price
    P(t, T) of a bond paying 1 at its maturity T (ValueError once T has
    passed), and None for any other name. ``set_stat(name, value)`` keeps a
    statistic in ``stats``.

    Arguments:
        data: a dataset dict (``kestrum.dataset``) holding the base curve,
            and an ``HW`` section when ``mean_reversion`` or ``vol`` is
            left out.
        mean_reversion: a >= 0, per year; default the HW section's
            ``MEANREV``.
        vol: sigma >= 0, absolute (rate units per square-root year): a
            number, or a piecewise-constant ``(times, vols)`` pair as the
            Hull-White grid reads ``HW`` ``VOL_TIMES`` and ``VOLS``: times
            t_1 < ... < t_k, above 0, in years from the pricing time, and
            k + 1 vols, vols[0] before t_1, vols[i] on [t_i, t_(i+1)), the
            last from t_k on. Default the HW section's ``VOL_TIMES`` and
            ``VOLS`` when it has them, else its ``VOL``: a calibrated model
            (``kestrum.calibration``'s ``HullWhiteFit.with_hw(data)``)
            drives the grid and these paths alike. The ``vol`` attribute
            is sigma, or the first piece's; ``vol_times`` and ``vols`` give
            the pieces (a constant is one piece, with no times).
        paths, seed: default ``data["MC"]["PATHS"]`` and ``["SEED"]``; the
            seed is anything ``numpy.random.default_rng`` takes. The same
            seed and the same sequence of times give the same paths;
            mc_price expects as many paths as its dataset's PATHS.
        antithetic: when true, path 2i+1 uses the negated draws of path 2i,
            so its factor mirrors path 2i's; the path count must be even.
        short_rate: the name under which ``get_value`` gives r(t).
        bonds: name -> maturity of zero-coupon bonds paying 1 that
            ``get_value`` prices: a float is years from the pricing time, a
            ``datetime`` or ``numpy.datetime64`` an instant. A bare int is
            refused, its unit being unsaid.

    A volatility that falls after the first year, read from the dataset;
    the discounted bond averages to the curve's discount factor,
    exp(-0.03 x 5) = 0.8607:

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset(
    ...     "USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.03])}, datetime(2025, 1, 2),
    ...     mc={"PATHS": 20_000, "SEED": 5},
    ...     hw={"MEANREV": 0.05, "VOL": 0.012, "VOL_TIMES": [1.0], "VOLS": [0.012, 0.008]})
    >>> state = HullWhitePaths(data, bonds={"P5": 5.0}, antithetic=True)
    >>> state.mean_reversion, state.vol_times, state.vols
    (0.05, (1.0,), (0.012, 0.008))
    >>> discount = state.advance(0.5) * state.advance(2.0)
    >>> round(float((discount * state.get_value("P5")).mean()), 4)
    0.8607
    """

    mean_reversion: float
    vol: float
    vol_times: tuple[float, ...]
    vols: tuple[float, ...]
    short_rate: str
    bonds: Mapping[str, float]

    def __init__(
        self,
        data: Mapping[str, Any],
        mean_reversion: float | None = None,
        vol: float | tuple[Any, Any] | None = None,
        *,
        paths: int | None = None,
        seed: Any = None,
        antithetic: bool = False,
        short_rate: str = "r",
        bonds: Mapping[str, Any] | None = None,
    ) -> None:
        paths, seed = _count_and_seed(data, paths, seed, antithetic)
        spec = _HullWhiteSpec(data, mean_reversion, vol, short_rate, bonds)
        self.mean_reversion = spec.mean_reversion
        self.vol = spec.vols[0]
        self.vol_times = spec.vol_times
        self.vols = spec.vols
        self.short_rate = spec.short_rate
        self.bonds = spec.bonds
        self._setup(
            paths,
            bool(antithetic),
            np.random.default_rng(seed),
            _curve_args(spec.curve),
            spec.mean_reversion,
            (list(spec.vol_times), list(spec.vols)),
            spec.short_rate,
            list(spec.bonds.items()),
        )


class ReferenceHullWhitePaths(_PathState):
    """A one-factor Hull-White short rate fitted exactly to the base curve:
    the law of ``HullWhitePaths`` in NumPy, with the same arguments.

    r(t) = x(t) + alpha(t) with dx = -a x dt + sigma(t) dW, x(0) = 0, and
    alpha(t) = f(0, t) + the integral over [0, t] of
    sigma(s)^2 exp(-a (t - s)) u(t - s) ds, where f is the instantaneous
    forward rate of the base curve and u(v) = (1 - exp(-a v)) / a: for a
    constant sigma, f(0, t) + sigma^2 u(t)^2 / 2; piece by piece,
    sigma_i^2 (u(t - s_i)^2 - u(t - e_i)^2) / 2 summed over the pieces
    [s_i, e_i] before t (the Hull-White grid's drift). Hence
    E[exp(-integral of r from 0 to T)] = P(0, T), the curve's discount
    factor, for every T. Each step draws the factor and its integral
    jointly from their exact Gaussian law (their variances and covariance
    integrated over the pieces the step crosses), so step size introduces
    no bias; a = 0 is the Ho-Lee model.

    Arguments:
        data: a dataset dict (``kestrum.dataset``) holding the base curve,
            and an ``HW`` section when ``mean_reversion`` or ``vol`` is
            left out.
        mean_reversion: a >= 0, per year; default the HW section's
            ``MEANREV``.
        vol: sigma >= 0, absolute (rate units per square-root year): a
            number, or a piecewise-constant ``(times, vols)`` pair as the
            Hull-White grid reads ``HW`` ``VOL_TIMES`` and ``VOLS``: times
            t_1 < ... < t_k, above 0, in years from the pricing time, and
            k + 1 vols, vols[0] before t_1, vols[i] on [t_i, t_(i+1)), the
            last from t_k on. Default the HW section's ``VOL_TIMES`` and
            ``VOLS`` when it has them, else its ``VOL``: a calibrated model
            (``kestrum.calibration``'s ``HullWhiteFit.with_hw(data)``)
            drives the grid and these paths alike. The ``vol`` attribute
            is sigma, or the first piece's; ``vol_times`` and ``vols`` give
            the pieces (a constant is one piece, with no times).
        paths, seed: default ``data["MC"]["PATHS"]`` and ``["SEED"]``. The
            same seed and the same sequence of times give the same paths;
            mc_price expects as many paths as its dataset's PATHS.
        antithetic: when true, path 2i+1 uses the negated draws of path 2i,
            so its factor mirrors path 2i's; the path count must be even.
        short_rate: the name under which ``get_value`` gives r(t).
        bonds: name -> maturity of zero-coupon bonds paying 1 that
            ``get_value`` prices: a float is years from the pricing time, a
            ``datetime`` or ``numpy.datetime64`` an instant.
    """

    def __init__(
        self,
        data: Mapping[str, Any],
        mean_reversion: float | None = None,
        vol: float | tuple[Any, Any] | None = None,
        *,
        paths: int | None = None,
        seed: Any = None,
        antithetic: bool = False,
        short_rate: str = "r",
        bonds: Mapping[str, Any] | None = None,
    ) -> None:
        super().__init__(data, paths, seed, antithetic)
        spec = _HullWhiteSpec(data, mean_reversion, vol, short_rate, bonds)
        self._arguments = (data, bonds)
        self.mean_reversion = spec.mean_reversion
        self.vol = spec.vols[0]
        self.vol_times = spec.vol_times
        self.vols = spec.vols
        self.short_rate = spec.short_rate
        self._curve = spec.curve
        self._log_now = self._curve.eval(0.0)  # I at the current time
        self._bond_logs = spec.bond_logs
        self.bonds: Mapping[str, float] = spec.bonds
        self._factor = np.zeros(self.paths)

    def _law(self, s: float, e: float) -> tuple[float, float, float]:
        """The law of the factor's move over [s, e] from a known x(s): the
        variance of x(e), its covariance with the integral of x over
        [s, e], and the variance of that integral. Piece by piece, each
        piece's own law (that of a constant sigma) carried to e: every term
        is positive, so nothing cancels however many pieces the span
        crosses; on a single piece the sums add to zeros and leave the
        constant's forms."""
        a, times = self.mean_reversion, self.vol_times
        var_x = cov = var_integral = 0.0
        for i, sigma in enumerate(self.vols):
            p = s if i == 0 else max(times[i - 1], s)
            q = e if i == len(times) else min(times[i], e)
            if not q > p:
                continue
            d = q - p
            y = a * d
            e1 = _e1(y)
            u = d * e1  # (1 - exp(-a d)) / a
            decay = math.exp(-y)
            half = sigma * d * e1
            var_integral = var_integral + 2.0 * cov * u + var_x * u * u + sigma**2 * d**3 * _k(y)
            cov = cov * decay + var_x * decay * u + 0.5 * half * half
            var_x = var_x * decay * decay + sigma**2 * (d * _e1(2.0 * y))
        return var_x, cov, var_integral

    def _variance(self, t: float) -> float:
        """Variance of the integral of x from 0 to t."""
        return self._law(0.0, t)[2]

    @property
    def exercise_variables(self) -> tuple[str, ...]:
        """What describes a path at a time, for ``mc_price``'s regression
        exercise: the short rate, which fixes every bond's price."""
        return (self.short_rate,)

    def training_state(self, paths: int, seed: Any) -> ReferenceHullWhitePaths:
        """A fresh state of the same law at the pricing time, with ``paths``
        paths from ``seed``: the training paths of ``mc_price``'s regression
        exercise."""
        data, bonds = self._arguments
        vol = (list(self.vol_times), list(self.vols)) if len(self.vol_times) else self.vol
        return ReferenceHullWhitePaths(data, self.mean_reversion, vol, paths=paths, seed=seed,
                                       antithetic=self.antithetic and paths % 2 == 0,
                                       short_rate=self.short_rate, bonds=bonds)

    def advance(self, x: float) -> np.ndarray | float:
        """Moves every path to time ``x`` (years from the pricing time, not
        before the current time) and returns each path's discount factor over
        the step, exp(-integral of r over the step): a float64 array of shape
        (paths,). Returns 1.0 and moves nothing when ``x`` is the current
        time. A time beyond the base curve raises ValueError and leaves the
        state as it was."""
        x = self._next_time(x)
        s = self._time
        if x == s:
            return 1.0
        log_x = self._curve.eval(x)
        a, dt = self.mean_reversion, x - s
        y = a * dt
        e1, e1_twice = _e1(y), _e1(2.0 * y)
        # The integral of alpha over the step, fixed by the fit to the curve.
        drift = (log_x - self._log_now) + 0.5 * (self._variance(x) - self._variance(s))
        piece = bisect.bisect_right(self.vol_times, s)
        if piece == len(self.vol_times) or x <= self.vol_times[piece]:
            # Cholesky factor of the covariance of (x(t), integral of x),
            # given x(s), on one piece: Var x = sigma^2 dt e1(2y), Cov =
            # sigma^2 dt^2 e1(y)^2 / 2, Var integral = sigma^2 dt^3 k(y).
            # Written without dividing by sigma so that sigma = 0 needs no
            # special case.
            sigma = self.vols[piece]
            root = math.sqrt(dt)
            sd_factor = sigma * root * math.sqrt(e1_twice)
            shared = sigma * dt * root * e1 * e1 / (2.0 * math.sqrt(e1_twice))
            own = sigma * dt * root * math.sqrt(max(_k(y) - e1**4 / (4.0 * e1_twice), 0.0))
        else:
            # Across pieces: the same factor of the covariance they add up to.
            var_x, cov, var_integral = self._law(s, x)
            sd_factor = math.sqrt(var_x)
            shared = cov / sd_factor if sd_factor > 0.0 else 0.0
            own = math.sqrt(max(var_integral - shared * shared, 0.0))
        z = self._normals(2)
        integral = self._factor * (dt * e1) + shared * z[0] + own * z[1]
        self._factor = self._factor * math.exp(-y) + sd_factor * z[0]
        self._log_now = log_x
        self._time = x
        discounts: np.ndarray = np.exp(-(drift + integral))
        return discounts

    def _alpha(self, t: float) -> float:
        return self._curve.slope(t) + self._law(0.0, t)[1]

    def _bond(self, name: str) -> np.ndarray:
        maturity, t = self.bonds[name], self._time
        if t > maturity:
            raise ValueError(f"bond {name!r} matured at {maturity!r} years; the paths are at {t!r}")
        tau = maturity - t
        b = tau * _e1(self.mean_reversion * tau)
        log_ratio = self._log_now - self._bond_logs[name]  # ln(P(0,T) / P(0,t))
        # ln P(t, T) = ln(P(0,T) / P(0,t)) - b x(t) + (V(t,T) - V(0,T) + V(0,t)) / 2, V(s,e) the variance of the
        # integral of x over [s, e] from a known x(s).
        convexity = 0.5 * (self._law(t, maturity)[2] - self._variance(maturity) + self._variance(t))
        return np.exp(log_ratio + convexity - b * self._factor)

    def get_value(self, name: str) -> np.ndarray | None:
        """At the current time, per path (float64 arrays of shape (paths,)):
        for the short-rate name, r(t) as a continuously compounded rate per
        year; for a bond name, the price P(t, T) of the zero-coupon bond
        paying 1 at its maturity T (ValueError once T has passed); None for
        any other name (the engine then uses the dataset's forward)."""
        if name == self.short_rate:
            return self._factor + self._alpha(self._time)
        if name in self.bonds:
            return self._bond(name)
        return None


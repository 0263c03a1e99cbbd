"""Hull-White fitted to European swaptions: their closed form by
Jamshidian's decomposition, their prices from quoted volatilities, and the
calibration of the model's mean reversion and volatility to those prices.

The model is the one ``fd_hullwhite_price`` and ``HullWhitePaths`` price
with: r(t) = x(t) + alpha(t), dx = -a x dt + sigma(t) dW, fitted exactly to
the dataset's base curve, with times in years of 365 days from the pricing
time. sigma(t) is the ``HW`` section's ``VOL``, or piecewise constant:
``VOLS[0]`` up to ``VOL_TIMES[0]``, ``VOLS[i]`` from ``VOL_TIMES[i-1]`` to
``VOL_TIMES[i]``, the last of ``VOLS`` from the last time on.

Under the measure whose numeraire is the bond maturing at the expiry T,
x(T) shifted by its drift is Gaussian with variance
V(T) = integral over [0, T] of sigma(u)^2 exp(-2a(T - u)) du, exact piece by
piece, and a bond maturing at S is worth there
P(T, S) = P(0, S) / P(0, T) exp(-B y - B^2 V / 2), with B = (1 - exp(-a(S -
T))) / a and y that Gaussian. The swap entered at T is worth a sum of such
bonds that moves one way with y (the fixed amounts are not negative), so
it changes sign at one y*; a swaption is then a sum of options on the
bonds struck at their values at y* (Jamshidian's decomposition), each a
normal integral.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._checks import finite_float
from kestrum.market import _curve_of

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.calendars import Calendar

__all__ = [
    "EuropeanSwaption",
    "HullWhiteFit",
    "calibrate_hull_white",
    "european_swaption",
    "hull_white_swaption_price",
    "swap_rate_and_annuity",
    "swaption_price_from_vol",
]

# Milliseconds in the engine's 365-day year.
_MS_PER_YEAR = 3.1536e10
_SQRT2 = math.sqrt(2.0)
_SQRT2PI = math.sqrt(2.0 * math.pi)
VOLATILITY_TYPES = ("normal", "lognormal")
ERRORS = ("relative", "price")


def _cdf(x: float) -> float:
    return 0.5 * math.erfc(-x / _SQRT2)


def _pdf(x: float) -> float:
    return math.exp(-0.5 * x * x) / _SQRT2PI


# NumPy has no erfc; math's, element by element, is exact to rounding far
# into the tails, where 1 - erf would lose every digit.
_erfc = np.frompyfunc(math.erfc, 1, 1)


def _ncdf(x: np.ndarray) -> np.ndarray:
    out: np.ndarray = 0.5 * np.asarray(_erfc(-x / _SQRT2), np.float64)
    return out


def _npdf(x: np.ndarray) -> np.ndarray:
    out: np.ndarray = np.exp(-0.5 * x * x) / _SQRT2PI
    return out


def _e1(y: np.ndarray) -> np.ndarray:
    """(1 - exp(-y)) / y elementwise, 1 at y = 0: a series where the
    quotient would lose its digits."""
    small = np.abs(y) < 1e-5
    safe = np.where(small, 1.0, y)
    out: np.ndarray = np.where(small, 1.0 - y / 2.0 + y * y / 6.0, -np.expm1(-safe) / safe)
    return out


def _e1_slope(y: np.ndarray) -> np.ndarray:
    """The derivative of ``_e1``, (exp(-y) - e1(y)) / y, -1/2 at y = 0."""
    small = np.abs(y) < 1e-2
    safe = np.where(small, 1.0, y)
    series = -0.5 + y * (1.0 / 3.0 + y * (-1.0 / 8.0 + y * (1.0 / 30.0 - y / 144.0)))
    out: np.ndarray = np.where(small, series, (np.exp(-safe) - _e1(safe)) / safe)
    return out


# --- the contract --------------------------------------------------------------------------


@dataclass(frozen=True)
class EuropeanSwaption:
    """A European swaption as ``european_swaption`` reads its terms: the
    right, at ``expiry``, to enter a swap that exchanges the notional at
    ``start`` and back at the last payment (the floating leg) against
    ``strike`` x ``fractions[i]`` x notional paid at ``payments[i]``.
    Dates are ms since 1970; ``payer`` pays the fixed leg."""

    kind: str
    strike: float
    expiry: int
    start: int
    payments: tuple[int, ...]
    fractions: tuple[float, ...]
    notional: float
    _terms: Mapping[str, Any] = field(repr=False, compare=False)

    def timetable(self, base: str) -> pa.RecordBatch:
        """This swaption as ``kestrum.contracts.bermudan_swaption`` writes
        it with its one exercise date, paid in ``base``: the contract the
        grid prices."""
        from kestrum.contracts import bermudan_swaption

        return bermudan_swaption(self.kind, base, self.strike, [self.expiry], notional=self.notional,
                                 **self._terms)


def european_swaption(
    kind: str,
    strike: float,
    expiry: Any,
    fixed_dates: Sequence[Any] | None = None,
    frequency: float | None = None,
    *,
    notional: float = 1.0,
    start: Any = None,
    maturity: Any = None,
    day_count: str | None = None,
    calendar: Calendar | None = None,
    convention: str = "following",
) -> EuropeanSwaption:
    """The right to enter, at ``expiry``, a fixed-for-floating swap:
    ``kestrum.contracts.bermudan_swaption`` with the one exercise date
    ``expiry`` and the same terms (its fixed leg listed by ``fixed_dates``
    and ``frequency``, or generated from ``start`` to ``maturity`` with
    ``frequency``, ``day_count``, ``calendar`` and ``convention``), and the
    same errors. ``payer`` pays fixed; ``strike`` must not be negative, so
    that the swap's value moves one way with the rates (Jamshidian's
    decomposition needs it).

    >>> from datetime import datetime
    >>> option = european_swaption("payer", 0.03, datetime(2026, 1, 2), start=datetime(2026, 1, 2),
    ...                            maturity=datetime(2029, 1, 2), frequency=1, day_count="ACT/365F")
    >>> option.fractions
    (1.0054794520547945, 0.9972602739726028, 1.0)
    """
    from kestrum.contracts._args import dates_of, kind_of, positive
    from kestrum.contracts._swaptions import SWAPTION_KINDS, entered, fixed_leg

    kind = kind_of(kind, SWAPTION_KINDS)
    strike = finite_float(strike, "strike")
    if strike < 0.0:
        raise ValueError(f"strike must not be negative, got {strike!r}: with negative fixed coupons the swap's "
                         "value need not move one way with the rates, which Jamshidian's decomposition needs")
    notional = positive(notional, "notional")
    exercises = dates_of([expiry], "expiry")
    periods, rolled, starts = fixed_leg(exercises, fixed_dates, frequency, start, maturity, day_count, calendar,
                                        convention, 1.0)
    leg = entered(periods, rolled[0], starts[0])
    terms: dict[str, Any] = (
        {"fixed_dates": tuple(fixed_dates), "frequency": frequency} if fixed_dates is not None else
        {"frequency": frequency, "start": start, "maturity": maturity, "day_count": day_count,
         "calendar": calendar, "convention": convention})
    return EuropeanSwaption(kind, strike, rolled[0], starts[0], tuple(p for p, _ in leg),
                            tuple(f for _, f in leg), notional, terms)


class _Legs:
    """A swaption on one curve: its times in years from the pricing time,
    counted from its expiry, and the discount factors it needs."""

    __slots__ = ("amounts", "annuity", "bonds", "expiry", "forward", "intrinsic", "kind", "notional", "start_bond",
                 "start_tau", "strike", "swap", "taus", "upper")

    def __init__(self, swaption: EuropeanSwaption, data: Mapping[str, Any], where: str) -> None:
        if not isinstance(swaption, EuropeanSwaption):
            raise TypeError(f"{where} must be a EuropeanSwaption (kestrum.calibration.european_swaption), "
                            f"not {type(swaption).__name__}")
        curve = _curve_of(data, data["BASE"])
        pricing = int(data["PRICING_TS"])
        expiry = (swaption.expiry - pricing) / _MS_PER_YEAR
        if expiry < 0.0:
            raise ValueError(f"{where} expires {-expiry!r} years before the pricing time")
        times = np.array([(when - pricing) / _MS_PER_YEAR for when in (swaption.start, *swaption.payments)])

        def discount(t: float) -> float:
            try:
                return math.exp(-curve.eval(t))
            except ValueError as exc:
                raise ValueError(f"{where}: {exc}") from None

        factors = np.array([discount(float(t)) for t in times])
        self.kind = swaption.kind
        self.strike = swaption.strike
        self.notional = swaption.notional
        self.expiry = expiry
        self.start_tau = float(times[0]) - expiry
        self.start_bond = float(factors[0])
        amounts = swaption.strike * np.array(swaption.fractions)
        amounts[-1] += 1.0
        # Amounts of 0 (a strike of 0) add nothing; the last is at least 1.
        kept = amounts > 0.0
        self.amounts = amounts[kept]
        self.taus = (times[1:] - expiry)[kept]
        self.bonds = factors[1:][kept]
        self.annuity = float(np.dot(swaption.fractions, factors[1:]))
        self.forward = (self.start_bond - float(factors[-1])) / self.annuity
        # The payer's swap at today's curve; the bounds of any price.
        self.swap = self.start_bond - float(np.dot(self.amounts, self.bonds))
        payer = self.kind == "payer"
        self.intrinsic = max(self.swap if payer else -self.swap, 0.0)
        self.upper = self.start_bond if payer else float(np.dot(self.amounts, self.bonds))


class _Book:
    """Swaptions priced together: their legs side by side, each row of
    the fixed side padded to the longest with amounts that count for
    nothing."""

    def __init__(self, legs: Sequence[_Legs]) -> None:
        n, m = len(legs), max(len(leg.amounts) for leg in legs)
        self.legs = list(legs)
        self.expiry = np.array([leg.expiry for leg in legs])
        self.start_tau = np.array([leg.start_tau for leg in legs])
        self.start_bond = np.array([leg.start_bond for leg in legs])
        self.sign = np.array([1.0 if leg.kind == "payer" else -1.0 for leg in legs])
        self.intrinsic = np.array([leg.intrinsic for leg in legs])
        self.upper = np.array([leg.upper for leg in legs])
        self.notional = np.array([leg.notional for leg in legs])
        self.annuity = np.array([leg.annuity for leg in legs])
        self.mask = np.zeros((n, m), bool)
        self.values = np.zeros((n, m))  # each amount's present value
        # A padded entry repeats the row's last time: its B stays finite.
        self.taus = np.empty((n, m))
        for i, leg in enumerate(legs):
            k = len(leg.amounts)
            self.mask[i, :k] = True
            self.values[i, :k] = leg.amounts * leg.bonds
            self.taus[i, :k] = leg.taus
            self.taus[i, k:] = leg.taus[-1]
        self._roots = np.zeros(n)  # the last roots: where the next search starts
        self._b: tuple[float, tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] | None = None
        with np.errstate(divide="ignore"):
            self.logs = np.where(self.mask, np.log(np.where(self.mask, self.values, 1.0) / self.start_bond[:, None]),
                                 -np.inf)

    def b(self, a: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """B(expiry, T) = (1 - exp(-a (T - expiry))) / a for the start and
        the payments, and their derivatives in a, tau^2 e1'(a tau); kept
        for the last a, which a fit with a fixed asks for every time."""
        if self._b is None or self._b[0] != a:
            self._b = (a, (self.start_tau * _e1(a * self.start_tau), self.taus * _e1(a * self.taus),
                           self.start_tau**2 * _e1_slope(a * self.start_tau), self.taus**2 * _e1_slope(a * self.taus)))
        return self._b[1]

    def prices(self, a: float, variance: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The prices per unit of notional at mean reversion ``a`` and
        variances V(expiry), their derivatives in sqrt(V), and those in a
        at fixed V (through the B's alone). The root y* moves with either,
        but the price is stationary in it, so neither derivative needs
        its move."""
        b_start, b, slope_start, slope = self.b(a)
        variance = np.maximum(variance, 0.0)
        # The fixed side over the start bond, each amount's log at y = 0:
        # the swap is worth 0 where sum exp(logs - d y) = 1.
        d = b - b_start[:, None]
        logs = self.logs - 0.5 * (b * b - (b_start * b_start)[:, None]) * variance[:, None]
        y = self._roots = _roots(logs, d, self._roots)
        s = np.sqrt(variance)
        live = s > 0.0
        z = np.where(live, y / np.where(live, s, 1.0), 0.0)
        sign = self.sign
        # payer: P_s N(-z - B_s s) - sum c P N(-z - B s); the receiver mirrors it.
        at_start = self.start_bond * _ncdf(sign * (-z - b_start * s))
        fixed = np.sum(self.values * _ncdf(sign[:, None] * (-z[:, None] - b * s[:, None])), axis=1)
        price = np.where(live, np.maximum(sign * (at_start - fixed), 0.0), self.intrinsic)
        density = self.values * _npdf(z[:, None] + b * s[:, None])
        at_start_density = self.start_bond * _npdf(z + b_start * s)
        vega = (density * b).sum(axis=1) - at_start_density * b_start
        # d price / dB is s times the bond's density, negated for the start.
        by_a = s * ((density * slope).sum(axis=1) - at_start_density * slope_start)
        return price, np.where(live, np.maximum(vega, 0.0), 0.0), np.where(live, by_a, 0.0)


def _roots(logs: np.ndarray, d: np.ndarray, start: np.ndarray) -> np.ndarray:
    """Per row, y with sum exp(logs - d y) = 1, for d > 0: Newton's steps
    from ``start`` on the log of the sum, which falls and is convex in y,
    so that after the first step they close in from one side."""
    y = start.copy()
    for _ in range(100):
        e = logs - d * y[:, None]
        top = e.max(axis=1)
        w = np.exp(e - top[:, None])
        total = w.sum(axis=1)
        step = (top + np.log(total)) / (-(w * d).sum(axis=1) / total)
        y -= step
        if np.all(np.abs(step) <= 1e-15 * (1.0 + np.abs(y))):
            break
    return y


# --- the model's variance --------------------------------------------------------------------


def _section(hw: Mapping[str, Any] | None, data: Mapping[str, Any]) -> tuple[float, np.ndarray, np.ndarray]:
    """(a, the times of the volatility's steps, the volatility on each
    piece) from an ``HW`` section, checked."""
    if hw is None:
        hw = data.get("HW")
        if not isinstance(hw, Mapping):
            raise ValueError("no HW section: give hw= or a dataset with one (MEANREV and VOL)")
    if not isinstance(hw, Mapping):
        raise TypeError(f"hw must be a mapping (an HW section), not {type(hw).__name__}")
    for key in ("MEANREV", "VOL"):
        if key not in hw:
            raise ValueError(f"the HW section has no {key}")
    a = finite_float(hw["MEANREV"], "HW MEANREV")
    vol = finite_float(hw["VOL"], "HW VOL")
    if a < 0.0:
        raise ValueError(f"HW MEANREV must not be negative, got {a!r}")
    if vol < 0.0:
        raise ValueError(f"HW VOL must not be negative, got {vol!r}")
    if "VOL_TIMES" not in hw and "VOLS" not in hw:
        return a, np.empty(0), np.array([vol])
    if "VOL_TIMES" not in hw or "VOLS" not in hw:
        raise ValueError(f"the HW section has {'VOLS' if 'VOLS' in hw else 'VOL_TIMES'} without "
                         f"{'VOL_TIMES' if 'VOLS' in hw else 'VOLS'}: a piecewise volatility needs both")
    times = np.array([finite_float(t, "HW VOL_TIMES") for t in hw["VOL_TIMES"]])
    vols = np.array([finite_float(v, "HW VOLS") for v in hw["VOLS"]])
    if len(vols) != len(times) + 1:
        raise ValueError(f"HW VOLS needs one more value than VOL_TIMES (a volatility from 0 and one from each "
                         f"time): got {len(vols)} and {len(times)}")
    if len(times) and not (times[0] > 0.0 and np.all(np.diff(times) > 0.0)):
        raise ValueError("HW VOL_TIMES must be above 0 and rise strictly")
    if np.any(vols < 0.0):
        raise ValueError("HW VOLS must not be negative")
    return a, times, vols


def _variance(t: float, a: float, times: np.ndarray, vols: np.ndarray) -> float:
    """V(t): each piece's sigma^2 times the integral of exp(-2a(t - u))
    over its part of [0, t]."""
    edges = np.concatenate(([0.0], times[times < t], [t]))
    lengths = np.diff(edges)
    decay = np.exp(-2.0 * a * (t - edges[1:]))
    return float(np.dot(vols[: len(lengths)] ** 2, lengths * _e1(2.0 * a * lengths) * decay))


def hull_white_swaption_price(swaption: EuropeanSwaption, data: Mapping[str, Any],
                              hw: Mapping[str, Any] | None = None) -> float:
    """The price of ``swaption`` under the one-factor Hull-White model
    fitted to the dataset's base curve, in closed form (Jamshidian's
    decomposition into options on zero-coupon bonds).

    ``hw`` is an ``HW`` section, ``data["HW"]`` if not given, read as
    ``fd_hullwhite_price`` reads it: ``MEANREV`` a >= 0 and ``VOL``
    sigma >= 0, or a piecewise-constant volatility in its place,
    ``VOL_TIMES`` (years from the pricing time, above 0, rising) and
    ``VOLS``, one more than the times: ``VOLS[0]`` up to the first time,
    ``VOLS[i]`` from ``VOL_TIMES[i-1]`` to ``VOL_TIMES[i]``, the last from
    the last time on.

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.03])},
    ...                        datetime(2025, 1, 2), hw={"MEANREV": 0.05, "VOL": 0.01})
    >>> option = european_swaption("payer", 0.03, datetime(2026, 1, 2), start=datetime(2026, 1, 2),
    ...                            maturity=datetime(2031, 1, 2), frequency=1, day_count="ACT/365F")
    >>> round(hull_white_swaption_price(option, data), 8)
    0.01682871
    """
    a, times, vols = _section(hw, data)
    legs = _Legs(swaption, data, "swaption")
    price = _Book([legs]).prices(a, np.array([_variance(legs.expiry, a, times, vols)]))[0]
    return legs.notional * float(price[0])


# --- quoted volatilities ----------------------------------------------------------------------


def swap_rate_and_annuity(swaption: EuropeanSwaption, data: Mapping[str, Any]) -> tuple[float, float]:
    """The forward rate of the swap ``swaption`` enters and its annuity
    (the present value of its fixed leg's year fractions, per unit of
    notional) on the dataset's base curve: the strike at which the swap is
    worth 0, (P(start) - P(end)) / annuity.

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.03])},
    ...                        datetime(2025, 1, 2))
    >>> option = european_swaption("payer", 0.03, datetime(2026, 1, 2), start=datetime(2026, 1, 2),
    ...                            maturity=datetime(2031, 1, 2), frequency=1, day_count="ACT/365F")
    >>> [round(x, 8) for x in swap_rate_and_annuity(option, data)]
    [0.03045481, 4.44080794]
    """
    legs = _Legs(swaption, data, "swaption")
    return legs.forward, legs.annuity


def _quote_price(legs: _Legs, vol: float, volatility_type: str, shift: float) -> float:
    """Bachelier's or Black's price per unit of notional."""
    forward = legs.forward
    sign = 1.0 if legs.kind == "payer" else -1.0
    k = legs.strike
    deviation = vol * math.sqrt(legs.expiry)
    if volatility_type == "normal":
        if deviation == 0.0:
            return legs.annuity * max(sign * (forward - k), 0.0)
        d = (forward - k) / deviation
        return legs.annuity * (sign * (forward - k) * _cdf(sign * d) + deviation * _pdf(d))
    f, k = forward + shift, k + shift
    if not (f > 0.0 and k > 0.0):
        raise ValueError(f"a lognormal volatility needs the forward rate and the strike above -shift: the forward "
                         f"is {forward!r}, the strike {legs.strike!r} and the shift {shift!r}")
    if deviation == 0.0:
        return legs.annuity * max(sign * (f - k), 0.0)
    d1 = math.log(f / k) / deviation + 0.5 * deviation
    d2 = d1 - deviation
    return legs.annuity * sign * (f * _cdf(sign * d1) - k * _cdf(sign * d2))


def _volatility_type(value: Any) -> str:
    if value not in VOLATILITY_TYPES:
        raise ValueError(f"volatility_type must be {' or '.join(map(repr, VOLATILITY_TYPES))}, got {value!r}")
    return str(value)


def swaption_price_from_vol(swaption: EuropeanSwaption, data: Mapping[str, Any], vol: float,
                            volatility_type: str = "normal", *, shift: float = 0.0) -> float:
    """The price a quoted volatility gives ``swaption``: the annuity times
    Bachelier's formula (``"normal"``, an absolute volatility of the swap
    rate) or Black's (``"lognormal"``, of the swap rate plus ``shift``),
    on the forward swap rate and the annuity of the dataset's base curve
    (``swap_rate_and_annuity``), over the years of 365 days from the
    pricing time to the expiry."""
    volatility_type = _volatility_type(volatility_type)
    vol = finite_float(vol, "vol")
    if vol < 0.0:
        raise ValueError(f"vol must not be negative, got {vol!r}")
    shift = finite_float(shift, "shift")
    legs = _Legs(swaption, data, "swaption")
    return legs.notional * _quote_price(legs, vol, volatility_type, shift)


# --- calibration ------------------------------------------------------------------------------

QUOTE_TYPES = ("normal", "lognormal", "price")


@dataclass(frozen=True, eq=False)
class HullWhiteFit:
    """What ``calibrate_hull_white`` found: the mean reversion, the
    volatility (``vol``; piecewise, ``vols[i]`` from ``vol_times[i-1]``, 0
    for i = 0, to ``vol_times[i]``, the last of ``vols`` beyond), and per
    quote, in the order given, the model's price (``model_prices``), the
    quote's price (``quote_prices``) and ``residuals``, the first less the
    second, each for the swaption's notional. ``iterations`` counts the
    least-squares steps (0 for a bootstrap). ``hw`` is the dataset's
    ``HW`` section for the model, ``with_hw(data)`` the dataset with it.

    The fit keeps what it was made from, so that it can be made again
    (``refit``, and ``kestrum.risk.sensitivities(..., fits=[fit])``, which
    bumps the quotes): the ``swaptions``, the ``quotes`` as given and the
    ``settings``, the keyword arguments of ``calibrate_hull_white``."""

    mean_reversion: float
    vol: float
    vol_times: tuple[float, ...]
    vols: tuple[float, ...]
    model_prices: np.ndarray
    quote_prices: np.ndarray
    iterations: int
    swaptions: tuple[EuropeanSwaption, ...] = field(default=(), repr=False)
    quotes: tuple[float, ...] = field(default=(), repr=False)
    settings: Mapping[str, Any] = field(default_factory=dict, repr=False)

    @property
    def residuals(self) -> np.ndarray:
        out: np.ndarray = self.model_prices - self.quote_prices
        return out

    @property
    def hw(self) -> dict[str, Any]:
        """``{"MEANREV": a, "VOL": sigma}``, and for a piecewise volatility
        ``"VOL_TIMES"`` and ``"VOLS"`` too (``VOL`` the first of ``VOLS``)."""
        section: dict[str, Any] = {"MEANREV": self.mean_reversion, "VOL": self.vol}
        if self.vol_times:
            section["VOL_TIMES"] = list(self.vol_times)
            section["VOLS"] = list(self.vols)
        return section

    def with_hw(self, data: Mapping[str, Any]) -> dict[str, Any]:
        """``data`` with its ``HW`` section's model replaced by this one
        (any other keys of the section kept)."""
        old = data.get("HW")
        kept = {k: v for k, v in old.items() if k not in ("MEANREV", "VOL", "VOL_TIMES", "VOLS")} \
            if isinstance(old, Mapping) else {}
        return {**data, "HW": {**kept, **self.hw}}

    def refit(self, data: Mapping[str, Any], quotes: Sequence[float] | np.ndarray | None = None) -> HullWhiteFit:
        """``calibrate_hull_white`` again on the same swaptions and settings,
        on ``data``'s base curve, to ``quotes`` (the fit's own when None).
        On the dataset it was made on, and at its own quotes, it gives this
        fit's numbers back exactly.

        >>> from datetime import datetime
        >>> import kestrum
        >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.03])},
        ...                        datetime(2025, 1, 2))
        >>> options = [european_swaption("payer", 0.03, datetime(2026 + n, 1, 2), start=datetime(2026 + n, 1, 2),
        ...                              maturity=datetime(2032, 1, 2), frequency=1) for n in (0, 2)]
        >>> fit = calibrate_hull_white(options, [0.0095, 0.0090], data, mean_reversion=0.05)
        >>> fit.refit(data).vol == fit.vol, round(fit.refit(data, [0.0096, 0.0091]).vol - fit.vol, 7)
        (True, 0.0001151)
        """
        if not self.swaptions:
            raise ValueError("this fit does not keep its swaptions and quotes: make it with calibrate_hull_white")
        return calibrate_hull_white(self.swaptions, self.quotes if quotes is None else quotes, data,
                                    **self.settings)


def _implied_variances(book: _Book, a: float, targets: np.ndarray, quotes: np.ndarray,
                       normal: np.ndarray | None = None) -> np.ndarray:
    """V(expiry) at which the model prices each swaption at its target
    price per unit of notional, each target checked to lie between the
    swaption's value without volatility (its intrinsic value) and its
    bound. Newton's steps on the log of the time value against the log of
    sqrt(V), which the out-of-the-money side makes nearly straight, each
    kept within a bracket."""
    for i, leg in enumerate(book.legs):
        where, target = f"swaptions[{i}] (quote {float(quotes[i])!r})", float(targets[i])
        if target < leg.intrinsic - 1e-15 * max(leg.upper, 1.0):
            raise ValueError(f"{where}: its price {target * leg.notional!r} is below the swaption's value without "
                             f"volatility, {leg.intrinsic * leg.notional!r}: no model reaches it")
        if not target < leg.upper:
            bound = "the bond paying the notional at the start" if leg.kind == "payer" else "its fixed leg"
            raise ValueError(f"{where}: its price {target * leg.notional!r} is not below "
                             f"{leg.upper * leg.notional!r}, the most any volatility gives the swaption ({bound}): "
                             "no model reaches it")
    value = targets - book.intrinsic
    done = value <= 1e-15 * targets
    goal = np.log(np.where(done, 1.0, value))
    # First guess: the swap moves by its sensitivity to y times sqrt(V),
    # which matches the normal volatility of the swap rate times the
    # annuity when there is one (``normal``), else the time value at the
    # money (that over sqrt(2 pi)).
    b_start, b, _, _ = book.b(a)
    slope = np.sum(book.values * b, axis=1) - book.start_bond * b_start
    spread = value * _SQRT2PI if normal is None else normal * np.sqrt(book.expiry) * book.annuity
    s = np.where(slope > 0.0, spread / np.where(slope > 0.0, slope, 1.0), 0.01)
    s = np.where(done, 0.0, s)
    low, high = np.zeros(len(s)), np.full(len(s), np.inf)
    for _ in range(200):
        if done.all():
            break
        price, vega, _ = book.prices(a, s * s)
        excess = price - book.intrinsic
        done |= np.abs(price - targets) <= 1e-15 * targets
        high = np.where(~done & (excess > value), s, high)
        low = np.where(~done & (excess <= value), s, low)
        newton = (excess > 0.0) & (vega > 0.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            # Newton on log(time value) against log s, at most a factor e^2 a step.
            step = np.clip((goal - np.log(np.where(newton, excess, 1.0))) * excess / (vega * s), -2.0, 2.0)
        guess = np.where(newton, s * np.exp(np.where(newton, step, 0.0)), 2.0 * s)
        outside = ~((low < guess) & (guess < high))
        middle = np.where(np.isinf(high), 2.0 * s, np.where(low > 0.0, np.sqrt(low * np.where(np.isinf(high), 1.0,
                                                                                             high)), 0.5 * high))
        guess = np.where(outside, middle, guess)
        # A Newton step of 1e-12 leaves an error of the order of its square.
        settled = newton & ~outside & (np.abs(guess - s) <= 1e-12 * s)
        s = np.where(done, s, guess)
        done |= settled
    out: np.ndarray = s * s
    return out


def _unit_variance(a: float, t: np.ndarray) -> np.ndarray:
    """V(t) of a volatility of 1."""
    out: np.ndarray = t * _e1(2.0 * a * t)
    return out


def _levenberg_marquardt(f: Any, start: np.ndarray, lower: np.ndarray) -> tuple[np.ndarray, int]:
    """The least squares of ``f(p)``'s residuals (``f`` returns them and
    their Jacobian) from ``start``, each parameter kept at or above
    ``lower``: Levenberg-Marquardt steps, the damping scaled by the
    diagonal of J'J and moved by how well the step's linear model
    predicted the fall in the sum of squares (Nielsen's rule: no tenfold
    swings, which zigzag along a curved valley such as that of the mean
    reversion against the volatility). Stops when a step moves no
    parameter by more than 1e-13 of itself, or the gradient has vanished
    to rounding."""
    p = start.astype(np.float64)
    r, jac = f(p)
    cost = float(r @ r)
    normal, gradient = jac.T @ jac, jac.T @ r
    damping = 1e-3 * float(np.max(np.diag(normal)))
    growth = 2.0
    steps = 0
    while steps < 1000:
        steps += 1
        if np.all(np.abs(gradient) <= 1e-15 * np.sqrt(np.diag(normal) * max(cost, 1e-300)) + 1e-300):
            break
        scale = np.maximum(np.diag(normal), 1e-300)
        try:
            step = np.linalg.solve(normal + damping * np.diag(scale / np.max(scale)), -gradient)
        except np.linalg.LinAlgError:
            step = np.full(len(p), np.nan)
        trial = np.maximum(p + step, lower)
        move = trial - p
        if not np.all(np.isfinite(trial)):
            damping, growth = damping * growth, growth * 2.0
            continue
        if np.all(np.abs(move) <= 1e-13 * np.abs(p)):
            break
        r_trial, jac_trial = f(trial)
        cost_trial = float(r_trial @ r_trial)
        # The fall the linear model predicts for the move taken.
        predicted = -(2.0 * float(move @ gradient) + float(move @ normal @ move))
        if np.isfinite(cost_trial) and cost_trial <= cost and predicted > 0.0:
            gain = (cost - cost_trial) / predicted
            p, r, jac, cost = trial, r_trial, jac_trial, cost_trial
            normal, gradient = jac.T @ jac, jac.T @ r
            damping *= max(1.0 / 3.0, 1.0 - (2.0 * gain - 1.0) ** 3)
            growth = 2.0
        else:
            damping, growth = damping * growth, growth * 2.0
            if damping > 1e300:
                break
    return p, steps


def calibrate_hull_white(
    swaptions: Sequence[EuropeanSwaption],
    quotes: Sequence[float] | np.ndarray,
    data: Mapping[str, Any],
    *,
    quote_type: str = "normal",
    shift: float = 0.0,
    mean_reversion: float = 0.03,
    fit_mean_reversion: bool = False,
    piecewise: bool = False,
    error: str = "relative",
    weights: Sequence[float] | np.ndarray | None = None,
) -> HullWhiteFit:
    """The Hull-White model on the dataset's base curve that prices
    European ``swaptions`` (``european_swaption``) at their ``quotes``.

    ``quotes`` holds one per swaption: volatilities of the swap rate,
    ``quote_type`` ``"normal"`` (Bachelier's, absolute) or
    ``"lognormal"`` (Black's, of the rate plus ``shift``), turned into
    prices on the curve's forward swap rate and annuity
    (``swaption_price_from_vol``); or, with ``"price"``, the prices
    themselves for the swaptions' notionals.

    A constant volatility (``piecewise`` false) is the least-squares fit
    of the prices, relative errors (model - quote) / quote by default or
    price errors (``error="price"``), each squared error times its
    ``weights`` entry (default 1), by Levenberg-Marquardt steps; the mean
    reversion stays at ``mean_reversion`` unless ``fit_mean_reversion``,
    when it is fitted too (from there, and not below 0).

    A piecewise volatility (``piecewise`` true) matches every quote: one
    piece per swaption, ending at its expiry (the last one going on
    beyond), solved expiry after expiry, each a root in one variable; the
    mean reversion stays fixed. The expiries must differ: a co-terminal
    set (swaptions into the same final date) is the usual choice.

    Quotes no model reaches raise ValueError naming the swaption: a price
    below the swaption's value without volatility, or not below its bound
    (for a payer, the bond paying the notional at the start; for a
    receiver, its fixed leg); and for a piecewise volatility, a quote
    that needs less variance by its expiry than the pieces before it
    leave, which only a negative sigma^2 would give.

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.03])},
    ...                        datetime(2025, 1, 2))
    >>> options = [european_swaption("payer", 0.03, datetime(2025 + n, 7, 2), start=datetime(2025 + n, 7, 2),
    ...                              maturity=datetime(2032, 7, 2), frequency=1, day_count="ACT/365F")
    ...            for n in (1, 2, 3)]
    >>> fit = calibrate_hull_white(options, [0.0095, 0.0092, 0.0090], data, mean_reversion=0.05, piecewise=True)
    >>> [round(v, 6) for v in fit.vols], [round(t, 4) for t in fit.vol_times]
    ([0.011031, 0.010247, 0.009992], [1.4959, 2.4959])
    >>> bool(abs(fit.residuals).max() < 1e-12)
    True
    """
    quote_type = _quote_type(quote_type)
    if error not in ERRORS:
        raise ValueError(f"error must be {' or '.join(map(repr, ERRORS))}, got {error!r}")
    shift = finite_float(shift, "shift")
    a0 = finite_float(mean_reversion, "mean_reversion")
    if a0 < 0.0:
        raise ValueError(f"mean_reversion must not be negative, got {a0!r}")
    if isinstance(swaptions, EuropeanSwaption) or not isinstance(swaptions, Sequence):
        raise TypeError("swaptions must be a sequence of EuropeanSwaption")
    n = len(swaptions)
    if n == 0:
        raise ValueError("swaptions is empty: there is nothing to fit")
    values = np.asarray(quotes, dtype=np.float64).reshape(-1)
    if len(values) != n:
        raise ValueError(f"quotes has {len(values)} values for {n} swaptions")
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=np.float64).reshape(-1)
    if len(w) != n:
        raise ValueError(f"weights has {len(w)} values for {n} swaptions")
    if not np.all(np.isfinite(w) & (w > 0.0)):
        raise ValueError("weights must be finite and above 0")
    if piecewise and fit_mean_reversion:
        raise ValueError("a piecewise volatility matches every quote whatever the mean reversion: fix it "
                         "(fit_mean_reversion=False)")
    if fit_mean_reversion and n < 2:
        raise ValueError("fitting the mean reversion and the volatility needs at least two quotes")

    legs = [_Legs(option, data, f"swaptions[{i}]") for i, option in enumerate(swaptions)]
    targets = np.empty(n)
    for i, (leg, value) in enumerate(zip(legs, values)):
        where = f"swaptions[{i}]"
        if not leg.expiry > 0.0:
            raise ValueError(f"{where} expires at the pricing time: its price says nothing of the volatility")
        if not (math.isfinite(value) and value >= 0.0):
            raise ValueError(f"quotes[{i}] must be finite and not negative, got {float(value)!r}")
        try:
            targets[i] = value / leg.notional if quote_type == "price" else _quote_price(leg, value, quote_type,
                                                                                          shift)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
    if error == "relative" and np.any(targets <= 0.0):
        i = int(np.flatnonzero(targets <= 0.0)[0])
        raise ValueError(f"swaptions[{i}] is quoted at a price of 0: a relative error needs a price above 0 "
                         "(error='price' takes it)")
    book = _Book(legs)
    # Every quote within reach: its variance at the first mean reversion.
    # The swap rate's normal volatility, roughly, for the first guesses.
    if quote_type == "normal":
        normal: np.ndarray | None = values
    elif quote_type == "lognormal":
        normal = values * np.sqrt(np.abs(np.array([(leg.forward + shift) * (leg.strike + shift) for leg in legs])))
    else:
        normal = None
    variances = _implied_variances(book, a0, targets, values, normal)

    if piecewise:
        a = a0
        times, vols = _bootstrap(legs, variances, a0, values)
        steps = 0
    else:
        scale = targets if error == "relative" else 1.0 / book.notional
        root_w = np.sqrt(w) / scale
        sigma0 = float(np.median(np.sqrt(variances / _unit_variance(a0, book.expiry)))) or 0.01

        def residuals(p: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            """The weighted errors and their derivatives in sigma (and a)."""
            a, sigma = (float(p[1]), float(p[0])) if fit_mean_reversion else (a0, float(p[0]))
            t = book.expiry
            unit = _unit_variance(a, t)
            prices, vegas, by_a = book.prices(a, sigma * sigma * unit)
            root = np.sqrt(unit)
            columns = [vegas * root * (1.0 if sigma >= 0.0 else -1.0)]
            if fit_mean_reversion:
                # a moves the B's and V = sigma^2 t e1(2 a t): d sqrt(V) / da = |sigma| t^2 e1'(2 a t) / sqrt(unit).
                columns.append(by_a + vegas * abs(sigma) * t * t * _e1_slope(2.0 * a * t) / root)
            return (prices - targets) * root_w, np.column_stack(columns) * root_w[:, None]

        start = np.array([sigma0, a0] if fit_mean_reversion else [sigma0])
        lower = np.array([-np.inf, 0.0] if fit_mean_reversion else [-np.inf])
        p, steps = _levenberg_marquardt(residuals, start, lower)
        a = float(p[1]) if fit_mean_reversion else a0
        times, vols = np.empty(0), np.array([abs(float(p[0]))])

    variance = np.array([_variance(t, a, times, vols) for t in book.expiry])
    settings = {"quote_type": quote_type, "shift": shift, "mean_reversion": a0,
                "fit_mean_reversion": bool(fit_mean_reversion), "piecewise": bool(piecewise), "error": error,
                "weights": None if weights is None else tuple(float(x) for x in w)}
    return HullWhiteFit(a, float(vols[0]), tuple(float(t) for t in times), tuple(float(v) for v in vols),
                        book.notional * book.prices(a, variance)[0], targets * book.notional, steps,
                        tuple(swaptions), tuple(float(q) for q in values), settings)


def _quote_type(value: Any) -> str:
    if value not in QUOTE_TYPES:
        raise ValueError(f"quote_type must be {', '.join(map(repr, QUOTE_TYPES))}, got {value!r}")
    return str(value)


def _bootstrap(legs: list[_Legs], variances: np.ndarray, a: float,
               quotes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The piecewise volatility that gives each swaption its variance by
    its expiry, the pieces ending at the expiries in time order."""
    order = sorted(range(len(legs)), key=lambda i: legs[i].expiry)
    for i, j in zip(order, order[1:]):
        if legs[i].expiry == legs[j].expiry:
            raise ValueError(f"swaptions[{i}] and swaptions[{j}] expire together: a piecewise volatility takes one "
                             "swaption per expiry")
    vols = np.empty(len(legs))
    before, carried = 0.0, 0.0
    for k, i in enumerate(order):
        t = legs[i].expiry
        length = t - before
        left = carried * math.exp(-2.0 * a * length)  # what the earlier pieces leave at t
        unit = length * float(_e1(np.array(2.0 * a * length)))
        need = variances[i] - left
        if need < -1e-12 * left:
            raise ValueError(
                f"swaptions[{i}] (quote {float(quotes[i])!r}, expiring at {t!r} years): its price needs a variance of "
                f"{variances[i]!r} by then, less than the {left!r} that the volatility fitted to the earlier expiries "
                f"leaves; only a negative sigma^2 from {before!r} years would give it")
        vols[k] = math.sqrt(max(need, 0.0) / unit)
        before, carried = t, variances[i] if need >= 0.0 else left
    return np.array([legs[i].expiry for i in order[:-1]]), vols

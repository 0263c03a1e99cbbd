"""Bond analytics: accrued interest, clean and dirty prices, yield to
maturity, Z-spread over a curve and the option-adjusted spread of a
callable bond.

``FixedRateBond`` holds a bullet bond's terms on a generated schedule, as
``kestrum.contracts.fixed_coupon_bond`` takes them, and ``CallableBond``
adds call dates. Prices are quoted as the market quotes them: per 100 of
notional, at a settlement date; the dirty price includes the interest
accrued since the last coupon date and the clean price does not.

- ``dirty_price`` / ``clean_price`` value the bond on a dataset's base
  curve with ``fixed_price`` (a callable bond on the Hull-White grid).
- ``yield_to_maturity`` and ``price_from_yield`` convert between a price
  and the one rate that discounts every payment after the settlement date,
  compounded as asked, period after period, each period's length counted
  by a day count.
- ``z_spread`` is the shift of the base curve's continuously compounded
  zero rates (over kestrum's 365-day years) that makes the bond's value
  equal its price; ``oas`` the same shift for a callable bond valued on the
  Hull-White grid, the model fitted to the shifted curve.

``yields``, ``accrued_interest`` and ``z_spreads`` do the same for a whole
book of bonds at once, from the terms ``kestrum.contracts.fixed_coupon_bonds``
takes.

>>> from datetime import datetime
>>> import kestrum
>>> from kestrum.bonds import FixedRateBond
>>> bond = FixedRateBond("USD", 0.05, issue_date=datetime(2024, 1, 15), maturity=datetime(2029, 1, 15))
>>> settle = datetime(2025, 3, 3)
>>> round(bond.accrued(settle), 6)   # 48 days of 30/360 at 5 %
0.666667
>>> y = bond.yield_to_maturity(101.25, settle)
>>> round(y, 8), round(bond.price_from_yield(y, settle), 10)
(0.04641517, 101.25)
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any, Literal

import numpy as np

from kestrum._time import to_millis
from kestrum.calendars import Calendar
from kestrum.contracts import _bonds, _schedules
from kestrum.contracts._schedules import DAY_COUNTS, MS_PER_DAY, civil, is_leap

__all__ = ["COMPOUNDINGS", "CallableBond", "FixedRateBond", "accrued_interest", "option_adjusted_spreads",
           "year_fractions", "yields", "z_spreads"]

Compounding = Literal["compounded", "continuous", "simple"]
COMPOUNDINGS: tuple[Compounding, ...] = ("compounded", "continuous", "simple")
MS_PER_YEAR = 3.1536e10  # the engine's year: 365 days


# --- day counts between any two dates ---------------------------------------------------------


def year_fractions(start: np.ndarray, end: np.ndarray, day_count: str) -> np.ndarray:
    """The year fractions from ``start`` to ``end`` (int64 days since
    1970-01-01, elementwise) under ``day_count``, one of
    ``kestrum.contracts.DAY_COUNTS``, counted as the schedules count them."""
    code = _schedules.day_count_code(day_count)
    start, end = np.asarray(start, np.int64), np.asarray(end, np.int64)
    if code == 1:
        fraction: np.ndarray = (end - start) / 360.0
        return fraction
    if code == 2:
        fraction = (end - start) / 365.0
        return fraction
    y1, m1, d1 = civil(start)
    y2, m2, d2 = civil(end)
    if code == 0:  # 30/360 bond basis
        d1 = np.minimum(d1, 30)
        d2 = np.where((d2 == 31) & (d1 == 30), 30, d2)
        fraction = (360 * (y2 - y1) + 30 * (m2 - m1) + (d2 - d1)) / 360.0
        return fraction
    # ACT/ACT ISDA: the days in each calendar year over that year's length.
    to_next, _ = _schedules._year_parts(start, y1)
    _, since = _schedules._year_parts(end, y2)
    fraction = np.where(y1 == y2, (end - start) / np.where(is_leap(y1), 366.0, 365.0),
                        to_next + (y2 - y1 - 1) + since)
    return fraction


def _discounts(y: float | np.ndarray, fractions: np.ndarray, compounding: Compounding,
               frequency: int | np.ndarray) -> np.ndarray:
    """Each period's discount factor at the yield ``y`` over its year fraction."""
    if compounding == "compounded":
        discounts: np.ndarray = (1.0 + y / frequency) ** (-frequency * fractions)
    elif compounding == "continuous":
        discounts = np.exp(-y * fractions)
    else:
        discounts = 1.0 / (1.0 + y * fractions)
    return discounts


def _forwarded(data: Mapping[str, Any], times_ms: np.ndarray, settlement_ms: int) -> tuple[np.ndarray, np.ndarray]:
    """The discount factors of payments at ``times_ms`` seen from
    settlement on the dataset's base curve, and the years from settlement
    to each: what a shift z of the zero rates multiplies by exp(-z years)."""
    from kestrum.market import discount_factor

    t = (times_ms - data["PRICING_TS"]) / MS_PER_YEAR
    t_settle = (settlement_ms - data["PRICING_TS"]) / MS_PER_YEAR
    return np.asarray(discount_factor(data, t)) / float(discount_factor(data, t_settle)), t - t_settle


def _solve(f: Callable[[float], float], target: float, low: float, high: float, what: str) -> float:
    """The x in [low, high] with f(x) = target, for f decreasing in x (see ``_solve_many``)."""
    found = _solve_many(lambda x: np.array([f(float(x[0]))]), np.array([target]), np.array([low]),
                        np.array([high]), what)
    return float(found[0])


# --- one bond -----------------------------------------------------------------------------


class FixedRateBond:
    """A bullet bond paying the annual rate ``coupon`` on ``notional`` of
    ``base`` on a schedule generated from ``issue_date`` to ``maturity``,
    exactly as ``kestrum.contracts.fixed_coupon_bond`` generates it
    (``frequency``, ``day_count``, ``calendar``, ``convention``).

    Prices, accrued interest and yields are per 100 of notional.
    """

    def __init__(self, base: str, coupon: float, *, maturity: Any, issue_date: Any, frequency: int = 2,
                 day_count: str = "30/360", notional: float = 1.0, calendar: Calendar | None = None,
                 convention: str = "following"):
        self.base, self.coupon, self.notional = base, float(coupon), float(notional)
        self.maturity, self.issue_date = maturity, issue_date
        self.frequency, self.day_count = int(_schedules.frequency_of(frequency)), day_count
        self.calendar, self.convention = calendar, convention
        found, self._time_of_day = _schedules.single_periods(
            issue_date, maturity, self.frequency, day_count, roll_days=_schedules.roller(calendar, convention))
        self._start = found.start()
        self._end = found.end
        self._fraction = found.fraction
        if not self.notional > 0.0 or not math.isfinite(self.notional):
            raise ValueError(f"notional must be above 0, got {notional!r}")

    # --- the contract ---------------------------------------------------------------------

    def _terms(self) -> dict[str, Any]:
        return dict(maturity=self.maturity, issue_date=self.issue_date, frequency=self.frequency,
                    day_count=self.day_count, notional=self.notional, calendar=self.calendar,
                    convention=self.convention)

    def timetable(self, after: Any = None) -> Any:
        """The bond's events (``fixed_coupon_bond``), the payments at or
        before ``after`` left out."""
        return _bonds.fixed_coupon_bond(self.base, self.coupon, after=after, **self._terms())

    def cashflows(self) -> list[tuple[int, float]]:
        """Every payment as (time in ms, amount): the coupons, then the notional."""
        times = (self._end * MS_PER_DAY + self._time_of_day).tolist()
        amounts = (self._fraction * self.coupon * self.notional).tolist()
        return [*zip(times, amounts), (times[-1], self.notional)]

    def _settlement_day(self, settlement: Any) -> int:
        day = to_millis(settlement, "settlement") // MS_PER_DAY
        if day >= int(self._end[-1]):
            raise ValueError(f"settlement {settlement} is not before the bond's last payment")
        return day

    # --- accrued interest and prices on a curve ------------------------------------------

    def accrued(self, settlement: Any) -> float:
        """The interest accrued from the start of the period holding
        ``settlement`` to it, per 100 of notional: none on a coupon date or
        before the bond starts."""
        day = self._settlement_day(settlement)
        live = np.flatnonzero((self._start <= day) & (day < self._end))
        if not len(live):
            return 0.0
        i = int(live[0])
        fraction = float(year_fractions(self._start[i:i + 1], np.array([day]), self.day_count)[0])
        return 100.0 * self.coupon * fraction

    def _value(self, data: Mapping[str, Any], settlement: Any, price: Callable[..., float]) -> float:
        """The bond's value at settlement per 100 of notional: the value at
        the pricing time of what it pays after settlement, forwarded."""
        when = data["PRICING_TS"] if settlement is None else to_millis(settlement, "settlement")
        if when < data["PRICING_TS"]:
            raise ValueError("settlement must not be before the dataset's pricing time")
        self._settlement_day(when)
        from kestrum.market import discount_factor

        value = price(self.timetable(after=when), None, data, {})
        return 100.0 * value / float(discount_factor(data, (when - data["PRICING_TS"]) / MS_PER_YEAR)) / self.notional

    def dirty_price(self, data: Mapping[str, Any], settlement: Any = None) -> float:
        """The value per 100 of notional at ``settlement`` (default: the
        dataset's pricing time) of every payment after it, on the dataset's
        base curve (``fixed_price``)."""
        from _kestrum import fixed_price

        return self._value(data, settlement, fixed_price)

    def clean_price(self, data: Mapping[str, Any], settlement: Any = None) -> float:
        """``dirty_price`` less the interest accrued at settlement."""
        when = data["PRICING_TS"] if settlement is None else settlement
        return self.dirty_price(data, settlement) - self.accrued(when)

    # --- yields ---------------------------------------------------------------------------

    def _after(self, day: int) -> tuple[np.ndarray, np.ndarray]:
        """The payment days after ``day`` and their amounts per 100 of
        notional, the notional last."""
        live = self._end > day
        days = np.append(self._end[live], self._end[-1])
        amounts = np.append(100.0 * self.coupon * self._fraction[live], 100.0)
        return days, amounts

    def price_from_yield(self, y: float, settlement: Any, *, day_count: str | None = None,
                         compounding: Compounding = "compounded", compounding_frequency: int | None = None,
                         clean: bool = True) -> float:
        """The price per 100 of notional at ``settlement`` that the yield
        ``y`` gives: every payment after settlement discounted period by
        period, from settlement to the first payment and from each payment
        to the next, each period's factor (1 + y / frequency) ^ -(frequency
        x its year fraction) (``"compounded"``), exp(-y x fraction)
        (``"continuous"``) or 1 / (1 + y x fraction) (``"simple"``), the
        fraction under ``day_count`` and ``frequency`` the
        ``compounding_frequency``; the defaults are the bond's day count and
        coupon frequency. Clean unless ``clean=False``."""
        return self._yield_pricer(settlement, day_count, compounding, compounding_frequency, clean)(y)

    def _yield_pricer(self, settlement: Any, day_count: str | None, compounding: Compounding,
                      compounding_frequency: int | None, clean: bool) -> Callable[[float], float]:
        """``price_from_yield`` as a function of the yield alone: the
        payments, their periods and the accrued interest found once."""
        day = self._settlement_day(settlement)
        days, amounts = self._after(day)
        counting = self.day_count if day_count is None else day_count
        fractions = year_fractions(np.concatenate(([day], days[:-1])), days, counting)
        comp, freq = _compounding(compounding,
                                  self.frequency if compounding_frequency is None else compounding_frequency)
        accrued = self.accrued(settlement) if clean else 0.0

        def price(y: float) -> float:
            dirty = float(np.dot(amounts, np.cumprod(_discounts(y, fractions, comp, freq))))
            return dirty - accrued if clean else dirty

        return price

    def yield_to_maturity(self, price: float, settlement: Any, *, day_count: str | None = None,
                          compounding: Compounding = "compounded", compounding_frequency: int | None = None,
                          clean: bool = True) -> float:
        """The yield at which ``price_from_yield`` gives ``price`` (clean
        unless ``clean=False``), with the same conventions."""
        price = _price(price)
        periods = self.frequency if compounding_frequency is None else compounding_frequency
        return _solve(self._yield_pricer(settlement, day_count, compounding, compounding_frequency, clean),
                      price, -0.99 * periods if compounding == "compounded" else -0.99, 10.0, "yield")

    # --- spreads over a curve -------------------------------------------------------------

    def z_spread(self, price: float, data: Mapping[str, Any], settlement: Any = None, *,
                 clean: bool = True) -> float:
        """The shift of every zero rate of the dataset's base curve
        (continuously compounded over 365-day years) at which the bond's
        ``dirty_price`` equals ``price`` (plus accrued interest when
        ``clean``). The shifted curve is the dataset with its base curve's
        rates moved (``shifted``), and the price is ``fixed_price``'s."""
        price = _price(price)
        when = data["PRICING_TS"] if settlement is None else settlement
        target = price + (self.accrued(when) if clean else 0.0)
        # Solved on the discount factors the engine reads, exp(-I(t) - z t):
        # ``shifted`` gives the engine the same curve, node for node.
        settle_ms = to_millis(when, "settlement")
        days, amounts = self._after(self._settlement_day(settle_ms))
        base, span = _forwarded(data, days * MS_PER_DAY + self._time_of_day, settle_ms)

        def dirty(z: float) -> float:
            return float(np.dot(amounts, base * np.exp(-z * span)))

        return _solve(dirty, target, -1.0, 1.0, "Z-spread")


class CallableBond(FixedRateBond):
    """``FixedRateBond`` that the issuer may redeem on ``call_dates`` (coupon
    dates before the maturity) for ``call_price`` x notional, as
    ``kestrum.contracts.callable_bond`` writes it; valued on the Hull-White
    grid of the dataset's ``FD`` and ``HW`` settings."""

    def __init__(self, base: str, coupon: float, *, call_dates: Any, call_price: Any = 1.0, **terms: Any):
        super().__init__(base, coupon, **terms)
        self.call_dates, self.call_price = call_dates, call_price
        self.timetable()  # the call dates checked now

    def timetable(self, after: Any = None) -> Any:
        return _bonds.callable_bond(self.base, self.coupon, call_dates=self.call_dates, call_price=self.call_price,
                                    after=after, **self._terms())

    def dirty_price(self, data: Mapping[str, Any], settlement: Any = None) -> float:
        """The value per 100 of notional at settlement on the Hull-White grid."""
        from _kestrum import fd_hullwhite_price

        return self._value(data, settlement, fd_hullwhite_price)

    def oas(self, price: float, data: Mapping[str, Any], settlement: Any = None, *, clean: bool = True) -> float:
        """The option-adjusted spread: the shift of every zero rate of the
        dataset's base curve at which the bond's value on the Hull-White
        grid (the model fitted to the shifted curve) equals ``price``."""
        price = _price(price)
        when = data["PRICING_TS"] if settlement is None else settlement
        target = price + (self.accrued(when) if clean else 0.0)
        return _solve(lambda s: self.dirty_price(shifted(data, s), settlement), target, -0.5, 0.5, "spread")


def shifted(data: Mapping[str, Any], spread: float) -> dict[str, Any]:
    """The dataset with every zero rate of its base curve moved by
    ``spread``: discount factors exp(-I(t) - spread x t) at every time."""
    assets = dict(data["ASSETS"])
    kind, array = assets[data["BASE"]]
    if kind != "ZERO_RATES":
        raise ValueError(f"the base asset's curve must be a zero curve to shift its rates, not {kind}")
    moved = np.array(array, dtype=np.float64, copy=True)
    moved[1] += spread
    assets[data["BASE"]] = (kind, moved)
    return {**data, "ASSETS": assets}


def _compounding(compounding: str, frequency: Any) -> tuple[Compounding, int]:
    if compounding not in COMPOUNDINGS:
        raise ValueError(f"compounding must be one of {', '.join(COMPOUNDINGS)}; got {compounding!r}")
    if isinstance(frequency, bool) or not isinstance(frequency, (int, np.integer)) or frequency < 1:
        raise ValueError(f"frequency must be a whole number of periods a year, got {frequency!r}")
    return compounding, int(frequency)


def _price(price: Any) -> float:
    value = float(price)
    if not math.isfinite(value) or value <= 0.0:
        raise ValueError(f"price must be above 0 and finite, got {price!r}")
    return value


# --- books -----------------------------------------------------------------------------------


class _Flows:
    """The payments after settlement of a book of bonds, flat: per bond the
    slice [first, first + count) of ``days`` and ``amounts`` (per 100 of
    notional, the notional last), and the period holding settlement."""

    def __init__(self, terms: Any, settlement: Any, keywords: dict[str, Any], calendar: Calendar | None,
                 convention: str, calls: bool = False):
        from kestrum.contracts._terms import Terms

        names: tuple[str, ...] = ("base", "coupon", "maturity", "issue_date", "frequency", "day_count", "notional")
        if calls:  # a callable bond's terms, whose calls change none of its payments
            names += ("first_call", "call_price")
        unknown = sorted(set(keywords) - set(names))
        if unknown:
            raise TypeError(f"unexpected keywords {', '.join(unknown)}; the terms are {', '.join(names)}")
        given = {**{name: keywords.get(name) for name in names}, "after": None}
        if given["base"] is None and "base" not in Terms._columns(terms):
            given["base"] = "-"  # the analytics need no base asset
        found = Terms("bonds", terms, given, "contract", None)
        roll_days = _schedules.roller(calendar, convention)
        coupons = _bonds._Coupons(found, roll_days)
        self.n = found.n
        settle_ms = np.broadcast_to(np.asarray(to_millis(settlement, "settlement") if not isinstance(
            settlement, np.ndarray) else settlement, np.int64), (self.n,))
        self.settle = settle_ms // MS_PER_DAY
        self.coupon = found.floats("coupon")
        self.frequency = found.floats("frequency", 2.0).astype(np.int64)
        day_count = found.choice("day_count", DAY_COUNTS, "30/360", case_insensitive=True)
        self.day_count = np.full(self.n, day_count) if isinstance(day_count, int) else np.asarray(day_count)
        days = coupons.time // MS_PER_DAY
        owner = np.repeat(np.arange(self.n), coupons.rows)
        if np.any(self.settle >= days[coupons.principal]):
            i = int(np.flatnonzero(self.settle >= days[coupons.principal])[0])
            raise ValueError(f"settlement of bond {i} is not before its last payment")
        self.notional: np.ndarray = np.asarray(coupons.notional, np.float64)
        quantity = coupons.quantity / np.repeat(coupons.notional, coupons.rows) * 100.0
        keep = days > self.settle[owner]
        self.days, self.amounts, self.owner = days[keep], quantity[keep], owner[keep]
        self.times = coupons.time[keep]
        self.count = np.bincount(self.owner, minlength=self.n)
        self.first = np.cumsum(self.count) - self.count
        # The period holding settlement: starts at or before it, ends after it.
        period_start = np.empty_like(days)
        period_start[1:] = days[:-1]
        is_first = coupons.first
        period_start[is_first] = roll_days(found.dates("issue_date") // MS_PER_DAY)
        coupon_rows = np.ones(len(days), bool)
        coupon_rows[coupons.principal] = False
        holding = coupon_rows & (period_start <= self.settle[owner]) & (self.settle[owner] < days)
        self.accrual_start = np.full(self.n, -1, np.int64)
        self.accrual_start[owner[holding]] = period_start[holding]

    def accrued(self) -> np.ndarray:
        out = np.zeros(self.n)
        has = self.accrual_start >= 0
        for code, name in enumerate(DAY_COUNTS):
            these = has & (self.day_count == code)
            if these.any():
                out[these] = 100.0 * self.coupon[these] * year_fractions(self.accrual_start[these],
                                                                       self.settle[these], name)
        return out

    def dirty_targets(self, prices: Any, clean: bool) -> np.ndarray:
        """The dirty price each bond must reach: its price, with the accrued
        interest added when the prices are clean."""
        target = np.broadcast_to(np.asarray(prices, np.float64), (self.n,)).copy()
        if not np.all(np.isfinite(target) & (target > 0.0)):
            raise ValueError("prices must be above 0 and finite")
        return target + self.accrued() if clean else target

    def fractions(self, day_count: str | None) -> np.ndarray:
        """Each payment's period from the one before (from settlement for the first)."""
        start = np.empty_like(self.days)
        start[1:] = self.days[:-1]
        start[self.first[self.count > 0]] = self.settle[self.count > 0]
        if day_count is not None:
            return year_fractions(start, self.days, day_count)
        out = np.empty(len(self.days))
        codes = self.day_count[self.owner]
        for code, name in enumerate(DAY_COUNTS):
            these = codes == code
            if these.any():
                out[these] = year_fractions(start[these], self.days[these], name)
        return out

    def dirty(self, y: np.ndarray, fractions: np.ndarray, compounding: Compounding,
              frequency: np.ndarray) -> np.ndarray:
        per = _discounts(y[self.owner], fractions, compounding, frequency[self.owner])
        # The running product of each bond's factors, as a sum of logs per bond.
        logs = np.log(per)
        total = np.cumsum(logs)
        offset = np.repeat(total[self.first] - logs[self.first], self.count)
        return np.bincount(self.owner, weights=self.amounts * np.exp(total - offset), minlength=self.n)


def _book_flows(terms: Any, settlement: Any, keywords: dict[str, Any]) -> _Flows:
    calendar = keywords.pop("calendar", None)
    convention = keywords.pop("convention", "following")
    return _Flows(terms, settlement, keywords, calendar, convention)


def accrued_interest(terms: Any = None, *, settlement: Any, **keywords: Any) -> np.ndarray:
    """The accrued interest per 100 of notional at ``settlement`` of each
    bond of a book, from the terms of ``kestrum.contracts.fixed_coupon_bonds``
    (a table or keywords; ``calendar`` and ``convention`` too)."""
    return _book_flows(terms, settlement, keywords).accrued()


def yields(terms: Any = None, *, prices: Any, settlement: Any, yield_day_count: str | None = None,
           compounding: Compounding = "compounded", compounding_frequency: int | None = None, clean: bool = True,
           **keywords: Any) -> np.ndarray:
    """The yield to maturity of each bond of a book at its price (clean
    unless ``clean=False``), as ``FixedRateBond.yield_to_maturity`` gives
    it (``yield_day_count`` is its ``day_count``), solved for all bonds at
    once. ``settlement`` is one date or one per bond (an int64 array of
    ms); the terms are those of ``kestrum.contracts.fixed_coupon_bonds``."""
    flows = _book_flows(terms, settlement, keywords)
    target = flows.dirty_targets(prices, clean)
    comp, _ = _compounding(compounding, 1)
    freq = flows.frequency if compounding_frequency is None else np.full(
        flows.n, _compounding(compounding, compounding_frequency)[1])
    fractions = flows.fractions(yield_day_count)
    low = np.full(flows.n, -0.99 * freq if comp == "compounded" else -0.99, np.float64)
    high = np.full(flows.n, 10.0)
    return _solve_many(lambda y: flows.dirty(y, fractions, comp, freq), target, low, high, "yield")


def z_spreads(terms: Any = None, *, prices: Any, data: Mapping[str, Any], settlement: Any = None,
              clean: bool = True, **keywords: Any) -> np.ndarray:
    """The Z-spread of each bond of a book at its price, as
    ``FixedRateBond.z_spread`` gives it, solved for all bonds at once."""
    when = data["PRICING_TS"] if settlement is None else settlement
    flows = _book_flows(terms, when, keywords)
    target = flows.dirty_targets(prices, clean)
    base, span = _forwarded(data, flows.times, to_millis(when, "settlement"))

    def dirty(z: np.ndarray) -> np.ndarray:
        return np.bincount(flows.owner, weights=flows.amounts * base * np.exp(-z[flows.owner] * span),
                           minlength=flows.n)

    return _solve_many(dirty, target, np.full(flows.n, -1.0), np.full(flows.n, 1.0), "Z-spread")


def option_adjusted_spreads(terms: Any = None, *, prices: Any, data: Mapping[str, Any], settlement: Any = None,
                            clean: bool = True, **keywords: Any) -> np.ndarray:
    """The option-adjusted spread of each callable bond of a book at its
    price, as ``CallableBond.oas`` gives it, solved for all bonds at once
    with one book pricing on the Hull-White grid per step.

    The terms are those of ``kestrum.contracts.callable_bonds`` (a table or
    keywords, ``calendar`` and ``convention`` too). A shift s of every zero
    rate of the base curve moves the fitted short rate by s, so each
    payment, and each call price, at time t is worth exp(-s (t - settlement))
    times what it is worth on the unshifted grid, at settlement and at every
    call: the book is priced on the dataset's own grid with its amounts so
    scaled, rather than on a grid fitted to each bond's shifted curve (the
    two agree to the grid's discounting of the spread, within 1e-6 in the
    spread)."""
    import pyarrow as pa

    from kestrum.book import price as price_book
    from kestrum.market import discount_factor

    when = to_millis(data["PRICING_TS"] if settlement is None else settlement, "settlement")
    if when < data["PRICING_TS"]:
        raise ValueError("settlement must not be before the dataset's pricing time")
    keywords = {"base": data["BASE"], **keywords}
    events = _bonds.callable_bonds(terms, after=when, **keywords)
    calendar, convention = keywords.pop("calendar", None), keywords.pop("convention", "following")
    flows = _Flows(terms, when, keywords, calendar, convention, calls=True)
    target = flows.dirty_targets(prices, clean)
    owner = events.column("contract").to_numpy()
    years = (events.column("time").cast(pa.int64()).to_numpy() - when) / MS_PER_YEAR
    amounts = events.column("unit").cast(pa.string()).to_numpy(zero_copy_only=False) == keywords["base"]
    quantity = events.column("quantity").to_numpy()
    at_settlement = float(discount_factor(data, (when - data["PRICING_TS"]) / MS_PER_YEAR))

    def dirty(s: np.ndarray) -> np.ndarray:
        scaled = np.where(amounts, quantity * np.exp(-s[owner] * years), quantity)
        book = events.set_column(events.schema.get_field_index("quantity"), "quantity", pa.array(scaled))
        priced = price_book(book, dict(data), model="hullwhite")
        errors = priced.column("error").to_pylist()
        failed = next((i for i, e in enumerate(errors) if e is not None), None)
        if failed is not None:
            raise ValueError(f"bond {failed} cannot be priced: {errors[failed]}")
        values: np.ndarray = 100.0 * priced.column("price").to_numpy() / at_settlement / flows.notional
        return values

    return _solve_many(dirty, target, np.full(flows.n, -0.5), np.full(flows.n, 0.5), "option-adjusted spread")


def _solve_many(f: Callable[[np.ndarray], np.ndarray], target: np.ndarray, low: np.ndarray, high: np.ndarray,
                what: str) -> np.ndarray:
    """The x in [low, high] with f(x) = target, elementwise, for f
    decreasing in each x: false position with the Illinois rule (an end
    kept twice has its value halved), so that the bracket closes from both
    sides, to the last representable digits."""
    f_low, f_high = f(low) - target, f(high) - target
    bad = ~((f_low >= 0.0) & (f_high <= 0.0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        which = "" if len(target) == 1 else f" of bond {i}"
        raise ValueError(f"no {what} between {low[i]} and {high[i]} gives the price{which}")
    x = 0.5 * (low + high)
    kept = np.zeros(len(x), np.int8)  # +1: low was kept last time, -1: high was
    done = (f_low == 0.0) | (f_high == 0.0)
    x = np.where(f_low == 0.0, low, np.where(f_high == 0.0, high, x))
    for _ in range(200):
        if done.all():
            break
        with np.errstate(divide="ignore", invalid="ignore"):
            guess = (low * f_high - high * f_low) / (f_high - f_low)
        guess = np.where((guess > low) & (guess < high), guess, 0.5 * (low + high))
        x = np.where(done, x, guess)
        fx = f(x) - target
        up = ~done & (fx > 0.0)  # the root lies above x
        down = ~done & (fx < 0.0)
        f_high = np.where(up & (kept == -1), 0.5 * f_high, f_high)
        f_low = np.where(down & (kept == 1), 0.5 * f_low, f_low)
        low, f_low = np.where(up, x, low), np.where(up, fx, f_low)
        high, f_high = np.where(down, x, high), np.where(down, fx, f_high)
        kept = np.where(up, -1, np.where(down, 1, kept)).astype(np.int8)
        done |= (fx == 0.0) | (high - low <= 2e-16 * np.maximum(1.0, np.abs(x)))
    return x

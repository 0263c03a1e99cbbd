"""Risk to the quotes a model was fitted to: each quote moved up and down,
the model fitted again to the moved quotes, and the book priced on the
model so found.

A Hull-White model calibrated to swaptions (``calibrate_hull_white``) is
fitted again with the same swaptions and settings on the dataset's base
curve; a Black-Scholes volatility implied from a quoted price
(``fit_implied_volatility``) is solved again on the dataset's grid. A fit
is found in the dataset by its parameters (the ``HW`` section's, the ``BS``
``VOL``), and fitted again at its own quotes it must give them back: the
bumps then move the book only through the quote.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias

import numpy as np

from kestrum._hullwhite import HullWhiteFit
from kestrum.calibration import ImpliedVolatilityFit
from kestrum.risk import bumps

__all__ = ["PRICE_BUMP", "Fit", "Quote", "bumped", "check", "fit_set", "quotes"]

Fit: TypeAlias = HullWhiteFit | ImpliedVolatilityFit

# A quoted price moves by this much of itself: small enough that the
# central difference is the derivative, large against the calibrations'
# tolerances (1e-12 and below of their parameters).
PRICE_BUMP = 1e-4
# Whether the refitted parameters are the dataset's: the Hull-White fit
# comes back to the bit on the curve it was made on; the implied
# volatility's search stops within 1e-12 of its root.
_SAME_HW = 1e-12
_SAME_VOL = 1e-9
_MODELS = {HullWhiteFit: ("hullwhite", "montecarlo"), ImpliedVolatilityFit: ("blackscholes", "montecarlo")}


@dataclass(frozen=True)
class Quote:
    """One quote of a fit and how it is bumped: up and down by ``bump``
    (written ``shown`` in the scenarios' labels), the figure ``scale`` x
    (V(up) - V(down))."""

    fit: Fit
    index: int  # among the fit's quotes
    factor: str
    years: float | None  # a swaption's expiry
    bump: float
    scale: float
    shown: str


def fit_set(fits: Any) -> list[Fit]:
    """The fits given (one or a sequence), each once. Raises TypeError for
    anything else and ValueError for none, or two fits of one model: the
    dataset holds one of each."""
    given = [fits] if isinstance(fits, (HullWhiteFit, ImpliedVolatilityFit)) else fits
    if isinstance(given, (str, bytes, Mapping)) or not isinstance(given, Sequence):
        raise TypeError(f"fits must be a fit (kestrum.calibration.calibrate_hull_white or fit_implied_volatility) "
                        f"or a sequence of them, not {type(fits).__name__}")
    if not given:
        raise ValueError("fits is empty: quote_vega needs the fitted models")
    out: list[Fit] = []
    for n, fit in enumerate(given):
        if not isinstance(fit, (HullWhiteFit, ImpliedVolatilityFit)):
            raise TypeError(f"fits[{n}] must be a HullWhiteFit (calibrate_hull_white) or an ImpliedVolatilityFit "
                            f"(fit_implied_volatility), not {type(fit).__name__}")
        if any(fit is known for known in out):
            continue
        if any(type(fit) is type(known) for known in out):
            raise ValueError(f"fits[{n}] is a second {type(fit).__name__}: the dataset holds one "
                             f"{'HW section' if isinstance(fit, HullWhiteFit) else 'BS VOL'}")
        if isinstance(fit, HullWhiteFit) and not fit.swaptions:
            raise ValueError(f"fits[{n}] does not keep its swaptions and quotes: make it with calibrate_hull_white")
        out.append(fit)
    return out


def _hw_parameters(section: Any) -> tuple[float, ...] | None:
    """The model an HW section describes, as one tuple (None when it has
    none): a, sigma, and the pieces of a piecewise volatility."""
    if not isinstance(section, Mapping) or "MEANREV" not in section or "VOL" not in section:
        return None
    try:
        values = [float(section["MEANREV"]), float(section["VOL"])]
        values += [float(t) for t in section.get("VOL_TIMES", ())] + [math.nan]
        values += [float(v) for v in section.get("VOLS", ())]
    except (TypeError, ValueError):
        return None
    return tuple(values)


def _close(a: tuple[float, ...], b: tuple[float, ...], tolerance: float) -> bool:
    x, y = np.array(a), np.array(b)
    return x.shape == y.shape and bool(np.all((np.isnan(x) & np.isnan(y))
                                              | (np.abs(x - y) <= tolerance * np.maximum(np.abs(y), 1e-300))))


def check(data: Mapping[str, Any], model: str, fits: Sequence[Fit]) -> None:
    """Raises ValueError for a fit that the model does not price with, that
    the dataset does not hold, or that does not come back when fitted
    again on the dataset at its own quotes (made on another curve, pricing
    time or grid)."""
    for n, fit in enumerate(fits):
        where = f"fits[{n}]"
        kind = "Hull-White" if isinstance(fit, HullWhiteFit) else "Black-Scholes implied volatility"
        if model not in _MODELS[type(fit)]:
            raise ValueError(f"{where} is a {kind} fit: its quotes move the book under model "
                             f"{' or '.join(map(repr, _MODELS[type(fit)]))}, not {model!r}")
        try:
            if isinstance(fit, HullWhiteFit):
                held = _hw_parameters(data.get("HW"))
                mine = _hw_parameters(fit.hw)
                assert mine is not None
                if held is None or not _close(held, mine, 0.0):
                    raise ValueError(f"the dataset does not hold it: its HW section is not the fit's model "
                                     f"{fit.hw!r} (fit.with_hw(dataset) puts it there)")
                again = _hw_parameters(fit.refit(data).hw)
                assert again is not None
                if not _close(again, held, _SAME_HW):
                    raise ValueError(f"fitted again on the dataset's base curve at its own quotes it gives "
                                     f"{fit.refit(data).hw!r}: it was made on another curve or pricing time")
            else:
                bs = data.get("BS")
                vol = bs.get("VOL") if isinstance(bs, Mapping) else None
                if not isinstance(vol, (int, float)) or float(vol) != fit.vol:
                    raise ValueError(f"the dataset does not hold it: its BS VOL is {vol!r}, not the fit's {fit.vol!r} "
                                     "(fit.with_vol(dataset) puts it there)")
                found = fit.refit(data).vol
                if abs(found - fit.vol) > _SAME_VOL:
                    raise ValueError(f"solved again on the dataset's grid its price gives the volatility {found!r}: "
                                     "it was solved on another grid, curve or pricing time")
        except ValueError as error:
            raise ValueError(f"{where} ({kind}): {error}") from None


def _labels(fit: HullWhiteFit, data: Mapping[str, Any]) -> tuple[list[str], list[float]]:
    """Each swaption's name, "swaption 1Yx9Y" (its expiry and its swap's
    length as tenors), and its expiry in years; swaptions that would share
    a name are told apart by their kind and strike, then by their place."""
    from kestrum.risk.repricing import _tenor

    pricing = int(data["PRICING_TS"])
    years = [(option.expiry - pricing) / bumps._MS_PER_YEAR for option in fit.swaptions]
    labels = [f"swaption {_tenor(t)}x{_tenor((option.payments[-1] - option.start) / bumps._MS_PER_YEAR)}"
              for t, option in zip(years, fit.swaptions)]
    finer: list[Callable[[int, str], str]] = [
        lambda i, label: f"{label} {fit.swaptions[i].kind} {fit.swaptions[i].strike:.6g}",
        lambda i, label: f"{label} swaptions[{i}]"]
    for name in finer:
        shared = {label for label in labels if labels.count(label) > 1}
        labels = [name(i, label) if label in shared else label for i, label in enumerate(labels)]
    return labels, years


def _bump(quote_type: str, value: float) -> tuple[float, float, str]:
    """(the bump, the figure's weight on V(up) - V(down), the bump as a
    label shows it): a volatility moves as the model's does for vega, the
    figure per basis point of a normal volatility and per point (0.01) of
    a lognormal one; a price moves by a part of itself, the figure per
    unit of price."""
    if quote_type == "normal":
        return bumps.VOL_BUMP, 1e-4 / (2.0 * bumps.VOL_BUMP), "1bp"
    if quote_type == "lognormal":
        return bumps.VOL_BUMP, 1e-2 / (2.0 * bumps.VOL_BUMP), repr(bumps.VOL_BUMP)
    bump = PRICE_BUMP * value if value > 0.0 else PRICE_BUMP
    return bump, 1.0 / (2.0 * bump), f"{bump:.6g}"


def quotes(data: Mapping[str, Any], fits: Sequence[Fit]) -> list[Quote]:
    """Every quote of the fits, in their order; factors unique over all."""
    out: list[Quote] = []
    for fit in fits:
        if isinstance(fit, HullWhiteFit):
            labels, years = _labels(fit, data)
            quote_type = str(fit.settings.get("quote_type", "normal"))
            for i, (label, t, value) in enumerate(zip(labels, years, fit.quotes)):
                out.append(Quote(fit, i, label, t, *_bump(quote_type, value)))
        else:
            out.append(Quote(fit, 0, fit.label, None, *_bump("price", fit.price)))
    factors = [q.factor for q in out]
    for factor in factors:
        if factors.count(factor) > 1:
            raise ValueError(f"two quotes are named {factor!r}: give the implied volatility another label")
    return out


def bumped(data: Mapping[str, Any], quote: Quote, move: float) -> dict[str, Any]:
    """The dataset with the quote's fit made again with that quote moved
    by ``move`` and everything else as it was."""
    fit = quote.fit
    if isinstance(fit, HullWhiteFit):
        moved = list(fit.quotes)
        moved[quote.index] += move
        return fit.refit(data, moved).with_hw(data)
    if move == 0.0:  # the search would find the volatility again only to its tolerance
        return dict(data)
    return fit.refit(data, fit.price + move).with_vol(data)

"""Hull-White calibrated to six co-terminal European swaptions quoted by
normal volatilities, against QuantLib's calibration of the same helpers,
in one run.

    python benchmarks/hw_calibration.py

The swaptions expire on 2 January of 2026, 2029, 2030, 2031, 2032 and
2034 into a swap ending on 2 January 2035 (annual ACT/365F fixed leg,
strikes off the money, each on its out-of-the-money side) on a curve of
eight nodes. Timed: kestrum.calibration.calibrate_hull_white (quotes to
prices, the fit, the model's prices), with the mean reversion fixed at
0.05, fitted from 0.05, and with a piecewise volatility matching every
quote; and QuantLib's HullWhite.calibrate on SwaptionHelpers of the same
quotes (relative price errors, JamshidianSwaptionEngine,
LevenbergMarquardt, end criteria at 1e-12), from (0.05, 0.01), which has
no piecewise Hull-White of its own. Printed: the times, their ratios and
how far the fitted parameters are apart.
"""

import math
from datetime import datetime, timezone

from _timing import best_of

import kestrum
from kestrum.calibration import calibrate_hull_white, european_swaption, swap_rate_and_annuity

PT = datetime(2025, 1, 2)
DAYS = [91, 365, 730, 1095, 1826, 2557, 3652, 5479]
RATES = [0.041, 0.038, 0.036, 0.035, 0.035, 0.036, 0.038, 0.039]
END = datetime(2035, 1, 2)
EXPIRIES = [datetime(y, 1, 2) for y in (2026, 2029, 2030, 2031, 2032, 2034)]
VOLS = [0.0095, 0.0101, 0.0093, 0.0097, 0.0090, 0.0088]
OFFSETS = [0.0001, 0.005, -0.005, 0.01, -0.003, 0.002]
ROUNDS = 20


def main():
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([d / 365 for d in DAYS], RATES)}, PT)
    swaptions = []
    for expiry, offset in zip(EXPIRIES, OFFSETS):
        terms = dict(start=expiry, maturity=END, frequency=1, day_count="ACT/365F")
        forward, _ = swap_rate_and_annuity(european_swaption("payer", 0.03, expiry, **terms), data)
        swaptions.append(european_swaption("payer" if offset > 0 else "receiver", forward + offset, expiry, **terms))

    runs = {
        "a fixed": dict(mean_reversion=0.05),
        "a fitted": dict(mean_reversion=0.05, fit_mean_reversion=True),
        "piecewise": dict(mean_reversion=0.05, piecewise=True),
    }
    ours = {name: best_of(ROUNDS, lambda kw=kw: calibrate_hull_white(swaptions, VOLS, data, **kw))
            for name, kw in runs.items()}

    try:
        import QuantLib as ql
    except ImportError:
        ql = None
    theirs = {}
    if ql is not None:
        today = ql.Date(PT.day, PT.month, PT.year)
        ql.Settings.instance().evaluationDate = today
        factors = [1.0] + [math.exp(-r * d / 365) for r, d in zip(RATES, DAYS)]
        curve = ql.YieldTermStructureHandle(ql.DiscountCurve([today] + [today + d for d in DAYS], factors,
                                                             ql.Actual365Fixed()))
        index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.WeekendsOnly(), ql.Following,
                             False, ql.Actual365Fixed(), curve)

        def date(ms):
            d = datetime.fromtimestamp(ms / 1000, timezone.utc)
            return ql.Date(d.day, d.month, d.year)

        helpers = [ql.SwaptionHelper(date(s.expiry), date(s.payments[-1]), ql.QuoteHandle(ql.SimpleQuote(v)), index,
                                     ql.Period(1, ql.Years), ql.Actual365Fixed(), ql.Actual365Fixed(), curve,
                                     ql.BlackCalibrationHelper.RelativePriceError, s.strike, 1.0, ql.Normal, 0.0)
                   for s, v in zip(swaptions, VOLS)]

        def quantlib(fix_a):
            model = ql.HullWhite(curve, 0.05, 0.01)
            engine = ql.JamshidianSwaptionEngine(model)
            for helper in helpers:
                helper.setPricingEngine(engine)
            model.calibrate(helpers, ql.LevenbergMarquardt(1e-12, 1e-12, 1e-12),
                            ql.EndCriteria(10000, 100, 1e-12, 1e-12, 1e-12), ql.NoConstraint(), [], [fix_a, False])
            return list(model.params())

        theirs = {"a fixed": best_of(ROUNDS, lambda: quantlib(True)),
                  "a fitted": best_of(ROUNDS, lambda: quantlib(False))}

    print(f"Hull-White calibrated to {len(swaptions)} co-terminal swaptions (normal volatilities), best of {ROUNDS}")
    for name, (seconds, fit) in ours.items():
        line = (f"  {name:<10} kestrum {seconds * 1e3:7.2f} ms ({fit.iterations:>2} steps): "
                f"a {fit.mean_reversion:.6f}, sigma {fit.vol:.8f}, largest |residual| / quote {max(abs(fit.residuals / fit.quote_prices)):.1e}")
        if name in theirs:
            their_seconds, (a, sigma) = theirs[name]
            line += (f"; QuantLib {their_seconds * 1e3:.2f} ms, ratio {seconds / their_seconds:.1f}, "
                     f"its a {a:.6f} and sigma {sigma:.8f} ({fit.vol / sigma - 1:+.1e} relative)")
        print(line)
    if ql is None:
        print("  QuantLib is not installed: no comparison")


if __name__ == "__main__":
    main()

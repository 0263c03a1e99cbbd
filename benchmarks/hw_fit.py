"""The Hull-White grid with its drift fitted on the grid (HW FIT_CURVE)
and fitted analytically, against QuantLib's converged engines, in one run.

    python benchmarks/hw_fit.py

A Bermudan swaption (payer, 3 % fixed, exercisable yearly from one to four
years into a swap ending in six) and a callable bond (5 % semi-annual, five
years, callable at par every year from the second), on a flat 3 % curve
with mean reversion 5 % and volatilities of 1 % and 3 %, each at the grid
kestrum.grid_settings proposes. References: QuantLib's
FdHullWhiteSwaptionEngine at 4,000 x 2,000 and its
TreeCallableFixedRateBondEngine at 8,000 steps (the tree is itself good
to a few 1e-6 only). Printed: each price's distance from the reference,
fitted and analytic; the goal, that the fitted grid is the closer, is
judged on the swaption, whose reference is converged.
"""

from datetime import datetime

import QuantLib as ql

import kestrum
from kestrum import contracts

TODAY = datetime(2025, 1, 2)
RATE = 0.03
FIXED_DATES = [datetime(2025 + n, 1, 2) for n in range(2, 7)]
EXERCISES = [datetime(2026, 1, 2), *FIXED_DATES[:3]]
COUPON_DATES = [datetime(2025 + (n + 1) // 2, 7 if n % 2 == 0 else 1, 2) for n in range(10)]
CALL_DATES = COUPON_DATES[1:9:2]


def ql_date(when):
    return ql.Date(when.day, when.month, when.year)


def references(a, sigma):
    today = ql_date(TODAY)
    ql.Settings.instance().evaluationDate = today
    curve = ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, ql.Actual365Fixed(), ql.Continuous))
    model = ql.HullWhite(curve, a, sigma)
    index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                         False, ql.Actual365Fixed(), curve)
    dates = ql.Schedule([ql_date(d) for d in [EXERCISES[0], *FIXED_DATES]], ql.NullCalendar(), ql.Unadjusted)
    swap = ql.VanillaSwap(ql.Swap.Payer, 100.0, dates, 0.03, ql.Thirty360(ql.Thirty360.BondBasis), dates, index, 0.0,
                          ql.Actual365Fixed())
    swaption = ql.Swaption(swap, ql.BermudanExercise([ql_date(d) for d in EXERCISES]))
    swaption.setPricingEngine(ql.FdHullWhiteSwaptionEngine(model, 4000, 2000))
    coupons = ql.Schedule([ql_date(d) for d in [TODAY, *COUPON_DATES]], ql.NullCalendar(), ql.Unadjusted)
    calls = ql.CallabilitySchedule()
    for d in CALL_DATES:
        calls.append(ql.Callability(ql.BondPrice(100.0, ql.BondPrice.Clean), ql.Callability.Call, ql_date(d)))
    bond = ql.CallableFixedRateBond(0, 100.0, coupons, [0.05], ql.Thirty360(ql.Thirty360.BondBasis), ql.Unadjusted,
                                    100.0, today, calls)
    bond.setPricingEngine(ql.TreeCallableFixedRateBondEngine(model, 8000))
    return swaption.NPV(), bond.cleanPrice()


def main():
    swaption = contracts.bermudan_swaption("payer", "USD", 0.03, EXERCISES, FIXED_DATES, 1, notional=100.0)
    callable_ = contracts.callable_bond("USD", 0.05, COUPON_DATES, 2, CALL_DATES, notional=100.0)
    met = True
    for a, sigma in [(0.05, 0.01), (0.05, 0.03)]:
        ref_swaption, ref_bond = references(a, sigma)
        errors = {}
        for fit in (True, False):
            data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [RATE, RATE])}, TODAY,
                                   fd=kestrum.grid_settings(6.0, sigma, mean_reversion=a),
                                   hw={"MEANREV": a, "VOL": sigma, "FIT_CURVE": fit})
            errors[fit] = (kestrum.fd_hullwhite_price(swaption, None, data, {}) - ref_swaption,
                           kestrum.fd_hullwhite_price(callable_, None, data, {}) - ref_bond)
        met &= abs(errors[True][0]) < abs(errors[False][0])
        print(f"a {a}, vol {sigma}: Bermudan swaption {ref_swaption:.6f}: fitted {errors[True][0]:+.2e}, analytic "
              f"{errors[False][0]:+.2e}; callable bond {ref_bond:.6f}: fitted {errors[True][1]:+.2e}, analytic "
              f"{errors[False][1]:+.2e}")
    print(f"the fitted grid closer to the converged swaption at both volatilities: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()

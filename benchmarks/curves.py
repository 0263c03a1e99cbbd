"""Curves from quotes: kestrum.curves.bootstrap against QuantLib's
PiecewiseLogLinearDiscount on the same instruments, in one run.

    python benchmarks/curves.py [--rounds N]

Two builds of 30 instruments each, on the TARGET calendar:

1. one curve (3 deposits, 3 FRAs, 4 futures, 20 annual swaps against a
   3-month index out to 50 years) that discounts itself (goal: built in
   under 5 ms);
2. two curves: 15 OIS, then 15 instruments of a 6-month index (a deposit,
   2 FRAs, 12 swaps) projected on them, discounted on the first.

Timed from the quotes to the curve's nodes: kestrum makes its instruments
and bootstraps them (dates, schedules and the solve); QuantLib makes its
quotes and rate helpers, the curve, and asks for its nodes, which runs its
bootstrap. The best of the rounds counts. Before timing, the nodes are
checked against QuantLib's (zero rates within 1e-10) and every instrument
is priced with kestrum.fixed_price on the built dataset (within 1e-12 of
its notional).
"""

import argparse
import math
import sys
from datetime import date, datetime

import QuantLib as ql

from _timing import best_of

import kestrum
from kestrum import curves

TODAY = date(2025, 3, 14)
PRICING = datetime(2025, 3, 14)
FUTURES = [date(2025, 12, 17), date(2026, 3, 18), date(2026, 6, 17), date(2026, 9, 16)]
SWAP_YEARS = [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 20, 25, 30, 40, 50]
OIS_TENORS = ["1W", "1M", "3M", "6M", "9M", "1Y", "18M", "2Y", "3Y", "5Y", "7Y", "10Y", "15Y", "20Y", "30Y"]
SIX_MONTH_YEARS = [2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 30]


def rate(years):
    return 0.0385 - 0.0004 * years + 0.000008 * years * years


# --- the instruments, each side's way ----------------------------------------------------------------


def ours_single():
    kw = dict(calendar="TARGET")
    return curves.bootstrap(
        [curves.deposit(t, r, **kw) for t, r in (("1W", 0.0413), ("1M", 0.0415), ("3M", 0.0418))]
        + [curves.fra(a, a + 3, 0.0409 - 0.0004 * a, **kw) for a in (3, 6)]
        + [curves.fra(9, 12, 0.0396, **kw)]
        + [curves.future(d, 96.10 + 0.05 * n, **kw) for n, d in enumerate(FUTURES)]
        + [curves.swap(f"{y}Y", rate(y), fixed_frequency=1, **kw) for y in SWAP_YEARS],
        PRICING, name="EUR3M")


def ours_two():
    overnight = curves.bootstrap([curves.ois(t, 0.036 - 0.0001 * n, calendar="TARGET")
                                  for n, t in enumerate(OIS_TENORS)], PRICING, name="ESTR")
    kw = dict(calendar="TARGET")
    six = curves.bootstrap(
        [curves.deposit("6M", 0.0401, **kw), curves.fra(6, 12, 0.0380, **kw), curves.fra(12, 18, 0.0369, **kw)]
        + [curves.swap(f"{y}Y", rate(y), fixed_frequency=1, float_frequency=2, **kw) for y in SIX_MONTH_YEARS],
        PRICING, name="EUR6M", discount=overnight)
    return overnight, six


def quantlib_single():
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    cal, mf, dc = ql.TARGET(), ql.ModifiedFollowing, ql.Actual360()

    def q(value):
        return ql.QuoteHandle(ql.SimpleQuote(value))

    index = ql.IborIndex("I3M", ql.Period(3, ql.Months), 2, ql.EURCurrency(), cal, mf, False, dc)
    fixed_dc = ql.Thirty360(ql.Thirty360.BondBasis)
    helpers = [ql.DepositRateHelper(q(r), ql.Period(t), 2, cal, mf, False, dc)
               for t, r in (("1W", 0.0413), ("1M", 0.0415), ("3M", 0.0418))]
    helpers += [ql.FraRateHelper(q(0.0409 - 0.0004 * a), a, a + 3, 2, cal, mf, False, dc) for a in (3, 6)]
    helpers += [ql.FraRateHelper(q(0.0396), 9, 12, 2, cal, mf, False, dc)]
    helpers += [ql.FuturesRateHelper(q(96.10 + 0.05 * n), ql.Date(d.day, d.month, d.year), 3, cal, mf, False, dc,
                                     q(0.0)) for n, d in enumerate(FUTURES)]
    helpers += [ql.SwapRateHelper(q(rate(y)), ql.Period(y, ql.Years), cal, ql.Annual, mf, fixed_dc, index)
                for y in SWAP_YEARS]
    curve = ql.PiecewiseLogLinearDiscount(today, helpers, ql.Actual365Fixed())
    return curve, curve.nodes()


def quantlib_two():
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    cal, mf, dc = ql.TARGET(), ql.ModifiedFollowing, ql.Actual360()

    def q(value):
        return ql.QuoteHandle(ql.SimpleQuote(value))

    estr = ql.OvernightIndex("ESTR", 0, ql.EURCurrency(), cal, dc)
    overnight = ql.PiecewiseLogLinearDiscount(
        today, [ql.OISRateHelper(2, ql.Period(t), q(0.036 - 0.0001 * n), estr) for n, t in enumerate(OIS_TENORS)],
        ql.Actual365Fixed())
    handle = ql.YieldTermStructureHandle(overnight)
    index = ql.IborIndex("I6M", ql.Period(6, ql.Months), 2, ql.EURCurrency(), cal, mf, False, dc)
    fixed_dc = ql.Thirty360(ql.Thirty360.BondBasis)
    helpers = [ql.DepositRateHelper(q(0.0401), ql.Period(6, ql.Months), 2, cal, mf, False, dc),
               ql.FraRateHelper(q(0.0380), 6, 12, 2, cal, mf, False, dc),
               ql.FraRateHelper(q(0.0369), 12, 18, 2, cal, mf, False, dc)]
    helpers += [ql.SwapRateHelper(q(rate(y)), ql.Period(y, ql.Years), cal, ql.Annual, mf, fixed_dc, index,
                                  ql.QuoteHandle(), ql.Period(0, ql.Days), handle) for y in SIX_MONTH_YEARS]
    six = ql.PiecewiseLogLinearDiscount(today, helpers, ql.Actual365Fixed())
    return (overnight, overnight.nodes()), (six, six.nodes())


# --- the checks ---------------------------------------------------------------------------------------


def zero_gap(ours, nodes):
    """The largest difference of the zero rates at the nodes; the dates must be the same."""
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    theirs = nodes[1:]
    if [date(d.year(), d.month(), d.dayOfMonth()) for d, _ in theirs] != ours.dates:
        sys.exit(f"curve {ours.name}: the node dates differ from QuantLib's")
    return max(abs(z + math.log(p) / ((d - today) / 365.0)) for z, (d, p) in zip(ours.rates, theirs))


def repricing(data, *built):
    """The largest value of an instrument at its quote, per unit of notional."""
    worst = 0.0
    for curve in built:
        for i in range(len(curve.instruments)):
            value = kestrum.fixed_price(curve.timetable(i, base="EUR", notional=1e6), None, data, {})
            worst = max(worst, abs(value) / 1e6)
    return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200)
    rounds = parser.parse_args().rounds
    ql.Settings.instance().evaluationDate = ql.Date(TODAY.day, TODAY.month, TODAY.year)

    single = ours_single()
    overnight, six = ours_two()
    (_, their_overnight), (_, their_six) = quantlib_two()
    gap = max(zero_gap(single, quantlib_single()[1]), zero_gap(overnight, their_overnight),
              zero_gap(six, their_six))
    one = kestrum.dataset("EUR", {"EUR": single.entry}, PRICING, indices={"EUR3M": single.entry})
    two = kestrum.dataset("EUR", {"EUR": overnight.entry}, PRICING,
                          indices={"ESTR": overnight.entry, "EUR6M": six.entry})
    residual = max(repricing(one, single), repricing(two, overnight, six))
    if gap > 1e-10 or residual > 1e-12:
        sys.exit(f"the curves disagree: zero rates {gap:.1e} from QuantLib's, instruments worth {residual:.1e}")

    k_single, _ = best_of(rounds, ours_single)
    q_single, _ = best_of(rounds, quantlib_single)
    k_two, _ = best_of(rounds, ours_two)
    q_two, _ = best_of(rounds, quantlib_two)

    print(f"curves from 30 quotes, best of {rounds} rounds, from the quotes to the nodes")
    print(f"zero rates within {gap:.1e} of QuantLib's at every node; every instrument worth at most "
          f"{residual:.1e} of its notional at its quote (fixed_price)")
    print()
    print(f"  {'':<44}{'kestrum':>10}{'QuantLib':>11}")
    print(f"  {'one curve: deposits, FRAs, futures, swaps':<44}{k_single * 1e3:>7.2f} ms{q_single * 1e3:>8.2f} ms")
    print(f"  {'two curves: 15 OIS, 15 of an index on them':<44}{k_two * 1e3:>7.2f} ms{q_two * 1e3:>8.2f} ms")
    print()
    for what, ours, theirs in (("one curve", k_single, q_single), ("two curves", k_two, q_two)):
        ratio = theirs / ours
        speed = f"{ratio:.2f}x faster" if ratio >= 1.0 else f"{1.0 / ratio:.2f}x slower"
        print(f"{what}: kestrum is {speed} than QuantLib")
    print(f"a 30-instrument curve built in {k_single * 1e3:.2f} ms "
          f"(goal: under 5 ms, {'met' if k_single < 5e-3 else 'not met'})")


if __name__ == "__main__":
    main()

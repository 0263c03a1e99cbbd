"""Fixed-rate bonds priced by kestrum.fixed_price and by QuantLib's
DiscountingBondEngine, on the same curve, in one run.

    python benchmarks/fixed_bond.py [number of bonds]

Both sides get their inputs ready beforehand: kestrum the record batches,
dataset and expressions; QuantLib the bond objects with their engine set.
Only the pricing calls are timed, each bond once per round; the best round counts.
"""

import math
import sys
import time

import QuantLib as ql

import kestrum

BONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
ROUNDS = 5
YEARS = 20
TODAY = ql.Date(15, 3, 2024)
# (months ahead, continuously compounded zero rate)
NODES = [(3, 0.041), (12, 0.038), (24, 0.036), (60, 0.035), (120, 0.037), (240, 0.039), (360, 0.040)]

EPOCH_SERIAL = ql.Date(1, 1, 1970).serialNumber()


def millis(date):
    return (date.serialNumber() - EPOCH_SERIAL) * 86_400_000


def coupon(i):
    return 0.01 + 0.06 * i / BONDS


def curves():
    """One set of nodes as a kestrum zero curve and a log-linear QuantLib discount curve."""
    dates = [TODAY + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - TODAY) / 365.0 for date in dates]
    rates = [rate for _, rate in NODES]
    factors = [math.exp(-r * t) for r, t in zip(rates, times)]
    handle = ql.YieldTermStructureHandle(ql.DiscountCurve([TODAY, *dates], [1.0, *factors], ql.Actual365Fixed()))
    return kestrum.zero_curve(times, rates), handle


def ql_bonds(handle):
    schedule = ql.Schedule(
        TODAY, TODAY + ql.Period(YEARS, ql.Years), ql.Period(ql.Semiannual),
        ql.UnitedStates(ql.UnitedStates.GovernmentBond), ql.ModifiedFollowing, ql.ModifiedFollowing,
        ql.DateGeneration.Backward, False,
    )
    engine = ql.DiscountingBondEngine(handle)
    day_count = ql.ActualActual(ql.ActualActual.Bond)
    bonds = []
    for i in range(BONDS):
        bond = ql.FixedRateBond(0, 100.0, schedule, [coupon(i)], day_count)
        bond.setPricingEngine(engine)
        bonds.append(bond)
    return bonds


def best_of(rounds, prepare, price_all):
    """Best time of price_all(prepared inputs) over the rounds, and its results."""
    best, results = math.inf, None
    for _ in range(rounds):
        inputs = prepare()
        start = time.perf_counter()
        results = price_all(inputs)
        best = min(best, time.perf_counter() - start)
    return best, results


def main():
    ql.Settings.instance().evaluationDate = TODAY
    zero_curve, handle = curves()

    # The timetables come from QuantLib's own cashflows: one "+" row per flow.
    templates = ql_bonds(handle)
    batches = [
        kestrum.timetable([(millis(cf.date()), "bond", "+", cf.amount(), "USD") for cf in bond.cashflows()],
                          time_unit="ms")
        for bond in templates
    ]
    data = kestrum.dataset("USD", {"USD": zero_curve}, millis(TODAY), fixed={"FLAGS": 0}, time_unit="ms")
    expressions = {}
    fixed_price = kestrum.fixed_price

    def kestrum_all(_):
        return [fixed_price(rb, None, data, expressions) for rb in batches]

    # NPV() caches its result, so every round prices freshly built bonds.
    def ql_all(bonds):
        return [bond.NPV() for bond in bonds]

    k_time, k_prices = best_of(ROUNDS, lambda: None, kestrum_all)
    q_time, q_prices = best_of(ROUNDS, lambda: ql_bonds(handle), ql_all)

    worst = max(abs(k / q - 1.0) for k, q in zip(k_prices, q_prices))
    if worst > 1e-12:
        sys.exit(f"prices disagree: worst relative difference {worst:.3g}")

    # The part of kestrum's time that does not grow with the rows.
    one_row = [kestrum.timetable([(millis(TODAY), "bond", "+", 100.0, "USD")], time_unit="ms") for _ in range(BONDS)]
    call_time, _ = best_of(ROUNDS, lambda: None, lambda _: [fixed_price(rb, None, data, expressions) for rb in one_row])

    # pyarrow's own export of each batch through the capsule interface, which
    # every call pays before the engine sees a byte.
    def export_all(_):
        for rb in batches:
            rb.__arrow_c_array__()

    export_time, _ = best_of(ROUNDS, lambda: None, export_all)

    rows = len(batches[0])
    k_each, q_each = k_time / BONDS, q_time / BONDS
    print(f"{BONDS} fixed-rate bonds, {YEARS} years semi-annual ({rows} cashflows each), best of {ROUNDS} rounds")
    print(f"prices agree with QuantLib: worst relative difference {worst:.1e}")
    print()
    print(f"  {'':<22}{'per bond':>11}{'100,000 bonds':>16}")
    print(f"  {'kestrum.fixed_price':<22}{k_each * 1e6:>8.1f} us{k_each * 1e5:>14.2f} s")
    print(f"  {'QuantLib NPV()':<22}{q_each * 1e6:>8.1f} us{q_each * 1e5:>14.2f} s")
    print(f"  kestrum on a one-row timetable: {call_time / BONDS * 1e6:.1f} us per call")
    print(f"  pyarrow exporting a batch (paid inside every call): {export_time / BONDS * 1e6:.1f} us")
    print()
    ratio = q_time / k_time
    speed = f"{ratio:.2f}x faster" if ratio >= 1.0 else f"{1.0 / ratio:.2f}x slower"
    print(f"kestrum is {speed} than QuantLib per bond (goal: 3x faster, {'met' if ratio >= 3.0 else 'not met'})")

if __name__ == "__main__":
    main()

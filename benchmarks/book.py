"""Books priced by kestrum.book.price, in one run:

1. fixed-rate bonds against QuantLib's DiscountingBondEngine, one bond
   after another (goal: kestrum at least 5x faster on every core and 3.5x
   on one thread, every price the single call's to the bit);
2. American puts on the Black-Scholes grid on every core against one
   thread (goal: at least 1.8x faster on two cores);
3. what a single kestrum.fixed_price call costs beyond pyarrow's export of
   its record batch, on a one-row timetable (goal: at most 1.5 us); also
   on pre-made capsules and, where the test-only extension is built, on a
   producer whose export costs next to nothing.

    python benchmarks/book.py [--bonds N] [--puts N]

The inputs are ready beforehand: the events table and dataset for kestrum,
the bond objects with their engine set for QuantLib (NPV caches its result,
so each bond is priced once, freshly built). Timed: book.price from the
table to the result table, and QuantLib's NPV loop. kestrum takes the best
of a few rounds; QuantLib's 100,000 bonds are built once.
"""

import argparse
import math
import os
import sys
import time

import numpy as np
import pyarrow as pa

from _bonds import BondBook, millis
from _timing import best_of

import kestrum
from kestrum import book
from kestrum.contracts import american_option

ROUNDS = 3


# --- 1. fixed-rate bonds against QuantLib -------------------------------------------------

YEARS = 20
# (months ahead, continuously compounded zero rate), as in fixed_bond.py
NODES = [(3, 0.041), (12, 0.038), (24, 0.036), (60, 0.035), (120, 0.037), (240, 0.039), (360, 0.040)]


def bonds_part(count):
    import QuantLib as ql

    today = ql.Date(15, 3, 2024)
    ql.Settings.instance().evaluationDate = today
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - today) / 365.0 for date in dates]
    rates = [rate for _, rate in NODES]
    factors = [math.exp(-r * t) for r, t in zip(rates, times)]
    handle = ql.YieldTermStructureHandle(ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed()))
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, rates)}, millis(ql, today), time_unit="ms",
                           fixed={"FLAGS": 0})
    bond_book = BondBook(ql, today, YEARS, count)
    engine = ql.DiscountingBondEngine(handle)
    events, rows, flows = bond_book.events, bond_book.rows, bond_book.flows

    k_time, priced = best_of(ROUNDS, lambda: book.price(events, data, model="fixed"))
    k1_time, priced_1 = best_of(ROUNDS, lambda: book.price(events, data, model="fixed", threads=1))
    bonds = bond_book.quantlib_bonds(ql, engine)
    start = time.perf_counter()
    q_prices = [bond.NPV() for bond in bonds]
    q_time = time.perf_counter() - start
    del bonds

    k_prices = priced.column("price").to_numpy()
    if priced.column("error").null_count != count or not np.array_equal(k_prices, priced_1.column("price").to_numpy()):
        sys.exit("kestrum's book failed a bond, or its prices depend on the thread count")
    worst = float(np.max(np.abs(k_prices / np.array(q_prices) - 1.0)))
    if worst > 1e-12:
        sys.exit(f"prices disagree with QuantLib: worst relative difference {worst:.3g}")

    # Every price is the single call's, to the bit: checked on a sample.
    for c in np.random.default_rng(0).choice(count, size=min(count, 200), replace=False):
        one = events.slice(int(c) * flows, flows).drop_columns(["contract"]).combine_chunks().to_batches()[0]
        if kestrum.fixed_price(one, None, data, {}) != k_prices[c]:
            sys.exit(f"bond {c}: the book's price differs from the single call's")

    ratio = q_time / k_time
    ratio_1 = q_time / k1_time
    print(f"1. {count:,} fixed-rate bonds, {YEARS} years semi-annual ({flows} cashflows each, "
          f"{rows:,} rows), one book")
    print(f"   prices agree with QuantLib: worst relative difference {worst:.1e}")
    print(f"   {'':<34}{'time':>10}{'per bond':>12}")
    print(f"   {'kestrum.book.price, every core':<34}{k_time:>8.3f} s{k_time / count * 1e6:>9.2f} us")
    print(f"   {'kestrum.book.price, one thread':<34}{k1_time:>8.3f} s{k1_time / count * 1e6:>9.2f} us")
    print(f"   {'QuantLib NPV(), one bond a time':<34}{q_time:>8.3f} s{q_time / count * 1e6:>9.2f} us")
    print(f"   every price equal to the single call's to the bit (200 bonds checked)")
    print(f"   kestrum is {ratio:.2f}x as fast as QuantLib on every core (goal: 5x, "
          f"{'met' if ratio >= 5.0 else 'not met'}), {ratio_1:.2f}x on one thread (goal: 3.5x, "
          f"{'met' if ratio_1 >= 3.5 else 'not met'})")


# --- 2. American puts: every core against one ---------------------------------------------

PRICING_MS = 1_735_689_600_000  # 2025-01-01
YEAR_MS = 3.1536e10
SPOT, RATE, VOL = 100.0, 0.03, 0.2
N_X, STEPS = 100, 100


def puts_part(count):
    timestep = 1.0 / STEPS
    # `steps` whole steps to expiry; the last, from one step after the
    # pricing time, is the partial step the dataset's FD TO_PRICING_TS asks for.
    expiry = PRICING_MS + STEPS * int(timestep * YEAR_MS)
    data = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([1.0, 2.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 2.0], [SPOT, SPOT * math.exp(2.0 * RATE)])},
        PRICING_MS,
        fd={"N_X": N_X, "MAX_X": 1.5, "TIMESTEP": timestep, "FLAGS": 0},
        bs={"VOL": VOL, "ASSET": "SPX"},
        time_unit="ms",
    )
    # One put made by the builder, its rows repeated with each put's strike
    # on the rows paying the strike.
    template = pa.Table.from_batches([american_option("put", "SPX", "USD", 100.0, expiry, PRICING_MS, timestep)])
    strikes = 80.0 + 40.0 * np.arange(count) / count
    quantity = template.column("quantity").to_numpy()
    pays_strike = (template.column("unit").to_numpy() == "USD").astype(bool)
    quantities = np.where(pays_strike[None, :], strikes[:, None], quantity[None, :])
    events = pa.concat_tables([template] * count).combine_chunks()
    events = events.set_column(3, "quantity", pa.array(quantities.ravel()))
    events = events.append_column("contract", pa.array(np.repeat(np.arange(count, dtype=np.int64), len(template))))

    middle = count // 2
    one = kestrum.fd_blackscholes_price(
        american_option("put", "SPX", "USD", float(strikes[middle]), expiry, PRICING_MS, timestep), None, data, {})
    t1, serial = best_of(ROUNDS, lambda: book.price(events, data, model="blackscholes", threads=1))
    tn, parallel = best_of(ROUNDS, lambda: book.price(events, data, model="blackscholes"))
    if not serial.equals(parallel) or serial.column("error").null_count != count:
        sys.exit("the puts' prices depend on the thread count, or a put failed")
    if serial.column("price")[middle].as_py() != one:
        sys.exit("a put of the book differs from its single call")

    cores = book._cores()
    ratio = t1 / tn
    print(f"2. {count:,} American puts, {2 * N_X + 1} nodes x {STEPS} steps, {len(template)} rows each")
    print(f"   {'':<34}{'time':>10}{'per put':>12}")
    print(f"   {'one thread':<34}{t1:>8.3f} s{t1 / count * 1e3:>9.3f} ms")
    print(f"   {f'every core ({cores})':<34}{tn:>8.3f} s{tn / count * 1e3:>9.3f} ms")
    print(f"   every core is {ratio:.2f}x as fast as one thread (goal: 1.8x on two cores, "
          f"{'met' if ratio >= 1.8 else 'not met'})")


# --- 3. the single call's own time -----------------------------------------------------------

CALLS = 100_000
PREMADE = 500


class Premade:
    """A producer whose export was done beforehand: it hands over its capsules."""

    __slots__ = ("capsules",)

    def __init__(self, capsules):
        self.capsules = capsules

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules


class Reexport:
    """A producer that exports next to nothing: shallow copies of the structs
    of a batch held by the test-only extension, the buffers shared."""

    __slots__ = ("held", "reexport")

    def __init__(self, held, reexport):
        self.held = held
        self.reexport = reexport

    def __arrow_c_array__(self, requested_schema=None):
        return self.reexport(self.held)


def call_part():
    batch = kestrum.timetable([(PRICING_MS + 86_400_000, "bond", "+", 100.0, "USD")], time_unit="ms")
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 2.0], [RATE, RATE])}, PRICING_MS, time_unit="ms")
    expressions = {}
    fixed_price = kestrum.fixed_price
    rounds = 5

    def calls():
        for _ in range(CALLS):
            fixed_price(batch, None, data, expressions)

    def exports():
        export = batch.__arrow_c_array__
        for _ in range(CALLS):
            export()

    # Capsules are consumed by the call that imports them: fresh ones for
    # every call, exported untimed a few hundred at a time, so that they are
    # about as warm in the cache as a just-made export.
    premade_best = getter_best = math.inf
    for _ in range(rounds):
        premade = getter = 0.0
        for _ in range(CALLS // PREMADE):
            producers = [Premade(batch.__arrow_c_array__()) for _ in range(PREMADE)]
            start = time.perf_counter()
            for producer in producers:
                producer.__arrow_c_array__()
            middle = time.perf_counter()
            for producer in producers:
                fixed_price(producer, None, data, expressions)
            end = time.perf_counter()
            getter += middle - start
            premade += end - middle
        premade_best, getter_best = min(premade_best, premade), min(getter_best, getter)

    call, _ = best_of(rounds, calls)
    export, _ = best_of(rounds, exports)
    try:
        import _kestrum_testing
    except ImportError:  # built without KESTRUM_TESTING
        cheap = None
    else:
        cheap = Reexport(_kestrum_testing.import_batch(batch), _kestrum_testing.reexport)

        def cheap_calls():
            for _ in range(CALLS):
                fixed_price(cheap, None, data, expressions)

        def cheap_exports():
            for _ in range(CALLS):
                cheap.__arrow_c_array__()

        cheap_call, _ = best_of(rounds, cheap_calls)
        cheap_export, _ = best_of(rounds, cheap_exports)
    each = {name: t / CALLS * 1e6 for name, t in
            dict(call=call, export=export, premade=premade_best, getter=getter_best).items()}
    own = each["call"] - each["export"]
    print(f"3. kestrum.fixed_price on a one-row timetable, {CALLS:,} calls, best of {rounds} rounds")
    for name, us in [
        ("call on a pyarrow RecordBatch", each["call"]),
        ("pyarrow's export alone, made and released", each["export"]),
        ("call on pre-made capsules", each["premade"]),
        ("  of which handing them over", each["getter"]),
    ]:
        print(f"   {name:<44}{us:>8.3f} us")
    # The call releases the batch it imported, so on pre-made capsules it
    # also pays for freeing pyarrow's export, which the subtraction leaves
    # with the export.
    print(f"   kestrum's own time, the call less pyarrow's export: {own:.3f} us "
          f"(goal: at most 1.5 us, {'met' if own <= 1.5 else 'not met'})")
    print(f"   on pre-made capsules, less their hand-over: {each['premade'] - each['getter']:.3f} us, "
          "including the release of pyarrow's export")
    if cheap is None:
        print("   (a producer exporting next to nothing needs the test-only extension: build with KESTRUM_TESTING=ON)")
    else:
        print(f"   call on a producer re-exporting a held batch: {cheap_call / CALLS * 1e6:.3f} us, "
              f"its export alone {cheap_export / CALLS * 1e6:.3f} us: "
              f"{(cheap_call - cheap_export) / CALLS * 1e6:.3f} us of kestrum's own")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000, help="bonds in part 1 (default 100,000)")
    parser.add_argument("--puts", type=int, default=2_000, help="American puts in part 2 (default 2,000)")
    args = parser.parse_args()
    print(f"{book._cores()} cores for this process, {os.cpu_count()} on the machine")
    print()
    if book._price_contracts is None:
        print("1., 2. unavailable: this build lacks the native module _kestrum_book")
    else:
        bonds_part(args.bonds)
        print()
        puts_part(args.puts)
    print()
    call_part()


if __name__ == "__main__":
    main()

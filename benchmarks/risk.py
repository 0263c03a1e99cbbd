"""Sensitivities by kestrum.risk, in one run:

1. a key-rate ladder of 11 nodes (central differences: 22 re-pricings plus
   the base) on a book of fixed-rate bonds, kestrum.risk.sensitivities on
   every core against QuantLib doing the same bumps on the same bonds with
   a relinkable curve handle (goal: kestrum at least 10x faster on 2 cores);
2. grid_greeks against a plain pricing of the same American put on the
   Black-Scholes grid: delta and gamma alone (theta=False; goal: at most
   1.05x the plain pricing's time), and with theta, which prices the day
   later once more (goal: at most 2.1x).

    python benchmarks/risk.py [--bonds N]

The inputs are ready beforehand: the events table and dataset for kestrum,
the bond objects with their engine on the relinkable handle for QuantLib.
Timed: sensitivities from the table to the result table, and QuantLib's
relink-and-NPV loop over the 23 curves (relinking makes every bond price
again). kestrum takes the best of a few rounds, QuantLib one.
"""

import argparse
import math
import sys
import time

import numpy as np
import pyarrow as pa

from _bonds import BondBook, millis
from _timing import best_of

import kestrum
from kestrum import book, risk
from kestrum.contracts import american_option

ROUNDS = 3
YEARS = 20  # 41 cashflows a bond
# (months ahead, continuously compounded zero rate): the ladder's 11 nodes.
NODES = [(3, 0.041), (6, 0.040), (12, 0.038), (24, 0.036), (36, 0.035), (60, 0.035), (84, 0.036), (120, 0.037),
         (180, 0.039), (240, 0.040), (300, 0.041)]
BUMP = 1e-4


def ladder_part(count):
    import QuantLib as ql

    today = ql.Date(15, 3, 2024)
    ql.Settings.instance().evaluationDate = today
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - today) / 365.0 for date in dates]
    rates = np.array([rate for _, rate in NODES])
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, rates)}, millis(ql, today), time_unit="ms")
    handle = ql.RelinkableYieldTermStructureHandle()
    engine = ql.DiscountingBondEngine(handle)
    bond_book = BondBook(ql, today, YEARS, count)
    events, rows, flows = bond_book.events, bond_book.rows, bond_book.flows

    k_time, table = best_of(ROUNDS, lambda: risk.sensitivities(events, data, model="fixed", measures=["key_rate"]))
    one_price, _ = best_of(ROUNDS, lambda: book.price(events, data, model="fixed"))

    bonds = bond_book.quantlib_bonds(ql, engine)

    def curve(bumped):
        factors = [math.exp(-r * t) for r, t in zip(bumped, times)]
        return ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed())

    start = time.perf_counter()
    handle.linkTo(curve(rates))
    base = np.array([bond.NPV() for bond in bonds])
    q_ladder = np.empty((len(NODES), count))
    for k in range(len(NODES)):
        shift = BUMP * (np.arange(len(NODES)) == k)
        handle.linkTo(curve(rates + shift))
        up = np.array([bond.NPV() for bond in bonds])
        handle.linkTo(curve(rates - shift))
        down = np.array([bond.NPV() for bond in bonds])
        q_ladder[k] = (up - down) / 2
    q_time = time.perf_counter() - start
    del bonds

    if table.column("error").null_count != table.num_rows or table.num_rows != count * len(NODES):
        sys.exit("kestrum failed a bond's key rate, or left one out")
    k_ladder = table.column("value").to_numpy().reshape(count, len(NODES)).T
    scale = np.max(np.abs(q_ladder))
    worst = float(np.max(np.abs(k_ladder - q_ladder))) / scale
    if worst > 1e-9:
        sys.exit(f"key rates disagree with QuantLib: worst difference {worst:.3g} of the largest key rate")
    if not np.all(np.isfinite(base)):
        sys.exit("QuantLib failed a bond")

    ratio = q_time / k_time
    print(f"1. key-rate ladder of {len(NODES)} nodes ({2 * len(NODES) + 1} prices of the book) on {count:,} "
          f"fixed-rate bonds, "
          f"{YEARS} years semi-annual ({flows} cashflows each, {rows:,} rows)")
    print(f"   key rates agree with QuantLib: worst difference {worst:.1e} of the largest key rate")
    print(f"   {'':<42}{'time':>10}{'per bond':>12}")
    print(f"   {'kestrum.risk.sensitivities, every core':<42}{k_time:>8.3f} s{k_time / count * 1e6:>9.2f} us")
    print(f"   {'  of which one book.price (for scale)':<42}{one_price:>8.3f} s{one_price / count * 1e6:>9.2f} us")
    quantlib = f"QuantLib, relink and NPV() {2 * len(NODES) + 1} times"
    print(f"   {quantlib:<42}{q_time:>8.3f} s{q_time / count * 1e6:>9.2f} us")
    print(f"   kestrum is {ratio:.2f}x as fast as QuantLib (goal: 10x, {'met' if ratio >= 10.0 else 'not met'})")


PRICING_MS = 1_735_689_600_000  # 2025-01-01
STEP = 1 / 1000
CALLS = 20


def grid_part():
    data = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([1.0, 2.0], [0.05, 0.05]),
         "SPX": kestrum.forward_curve([0.0, 2.0], [100.0, 100.0 * math.exp(0.1)])},
        PRICING_MS,
        fd={"N_X": 200, "MAX_X": 1.2, "TIMESTEP": STEP},
        bs={"VOL": 0.25, "ASSET": "SPX"},
        time_unit="ms",
    )
    put = american_option("put", "SPX", "USD", 100.0, PRICING_MS + 31_536_000_000, PRICING_MS, STEP)

    def plain():
        for _ in range(CALLS):
            kestrum.fd_blackscholes_price(put, None, data, {})

    def greeks(theta):
        def run():
            for _ in range(CALLS):
                risk.grid_greeks(put, data, model="blackscholes", theta=theta)

        return run

    # Interleaved rounds, so that a busy moment of the machine falls on all.
    t_plain = t_read = t_greeks = math.inf
    for _ in range(ROUNDS):
        t_plain = min(t_plain, best_of(1, plain)[0])
        t_read = min(t_read, best_of(1, greeks(False))[0])
        t_greeks = min(t_greeks, best_of(1, greeks(True))[0])
    read = risk.grid_greeks(put, data, model="blackscholes")
    if read.price != kestrum.fd_blackscholes_price(put, None, data, {}):
        sys.exit("grid_greeks' price differs from the plain pricing")
    print(f"2. an American put, 401 nodes x 1,000 steps, {put.num_rows} rows: delta {read.delta:.4f}, "
          f"gamma {read.gamma:.5f}, theta {read.theta:.5f} a day")
    print(f"   {'':<42}{'per call':>12}")
    print(f"   {'fd_blackscholes_price':<42}{t_plain / CALLS * 1e3:>9.3f} ms")
    print(f"   {'risk.grid_greeks, theta=False':<42}{t_read / CALLS * 1e3:>9.3f} ms")
    print(f"   {'risk.grid_greeks':<42}{t_greeks / CALLS * 1e3:>9.3f} ms")
    for what, ratio, goal in (("delta and gamma", t_read / t_plain, 1.05), ("with theta", t_greeks / t_plain, 2.1)):
        print(f"   grid_greeks, {what}, takes {ratio:.3f}x a plain pricing (goal: at most {goal}x, "
              f"{'met' if ratio <= goal else 'not met'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    args = parser.parse_args()
    ladder_part(args.bonds)
    grid_part()


if __name__ == "__main__":
    main()

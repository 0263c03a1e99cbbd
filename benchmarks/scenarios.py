"""Historical scenarios on a book of bonds, in one run:

kestrum.risk.scenarios prices 100,000 fixed-rate bonds (10 years,
semi-annual) under 250 one-day historical scenarios of a 10-node zero
curve (25 million contract valuations), from the History of the nodes to
the P&L table, on every core; goal: under 5 seconds. For scale, one
book.price per scenario (the engine's one book pass per scenario) is timed
on a few scenarios and its time for all of them extrapolated. Then
risk.var reads VaR and expected shortfall from the table, and the book's
figures are checked against the same figures worked out by hand from
book.price of each scenario's dataset.

    python benchmarks/scenarios.py [--bonds N] [--scenarios N]

The inputs are ready beforehand: the events table, today's dataset and the
History (a random walk of the nodes over the window). Timed: historical()
and scenarios() together, the best of a few rounds.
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
from kestrum import book, risk
from kestrum.history import History

ROUNDS = 2
YEARS = 10
NODES = [(3, 0.041), (6, 0.040), (12, 0.038), (24, 0.036), (36, 0.035), (60, 0.035), (84, 0.036), (120, 0.037),
         (180, 0.039), (240, 0.040)]
DAY_MS = 86_400_000
GOAL = 5.0
# One book pass per scenario, timed on this many and extrapolated.
SAMPLE = 10


def history(tenors, rates, today_ms, days):
    """A random walk of the nodes' zero rates over `days` weekdays up to
    today, about 7bp a day."""
    rng = np.random.default_rng(7)
    steps = rng.normal(0.0, 7e-4, size=(days, len(tenors)))
    walk = rates[None, :] - np.cumsum(steps[::-1], axis=0)[::-1]
    times = today_ms - DAY_MS * np.arange(days)[::-1]
    return History(pa.table({
        "time": pa.array(np.repeat(times, len(tenors)), pa.timestamp("ms", tz="UTC")),
        "asset": pa.array([f"USD@{t}" for t in tenors] * days),
        "value": pa.array(walk.reshape(-1)),
    }))


def main():
    import QuantLib as ql

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=100_000)
    parser.add_argument("--scenarios", type=int, default=250)
    args = parser.parse_args()
    count, n_scen = args.bonds, args.scenarios

    today = ql.Date(15, 3, 2024)
    ql.Settings.instance().evaluationDate = today
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - today) / 365.0 for date in dates]
    rates = np.array([rate for _, rate in NODES])
    today_ms = millis(ql, today)
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, rates)}, today_ms, time_unit="ms")
    tenors = [f"{months // 12}Y" if months % 12 == 0 else f"{months}M" for months, _ in NODES]
    hist = history(tenors, rates, today_ms, n_scen + 1)
    events = BondBook(ql, today, YEARS, count).events

    def run():
        moves = risk.historical(hist, data, window=n_scen)
        return risk.scenarios(events, data, moves, model="fixed")

    k_time, pnl = best_of(ROUNDS, run)
    if pnl.column("error").null_count != pnl.num_rows:
        sys.exit("a bond failed in a scenario")
    moves = risk.historical(hist, data, window=n_scen)
    sample = moves[:SAMPLE]
    start = time.perf_counter()
    by_pass = [book.price(events, risk.apply(data, s), model="fixed") for s in sample]
    one_pass = (time.perf_counter() - start) / len(sample)

    # The book's figures by hand: each scenario's book.price, summed, sorted.
    base = book.price(events, data, model="fixed").column("price").to_numpy()
    for s, table in zip(sample, by_pass):
        if not np.array_equal(table.column("price").to_numpy() - base, pnl.column(s.name).to_numpy()):
            sys.exit(f"scenario {s.name}: the P&L differs from book.price's")
    figures = risk.var(pnl, [0.99, 0.975])
    losses = -np.array([pnl.column(s.name).to_numpy().sum() for s in moves])
    worst = np.sort(losses)[::-1]
    for row, level in zip(figures.to_pylist()[:2], (0.99, 0.975)):
        k = math.ceil(round(n_scen * (1 - level), 9))
        if not (math.isclose(row["var"], worst[k - 1], rel_tol=1e-12)
                and math.isclose(row["es"], worst[:k].mean(), rel_tol=1e-12)):
            sys.exit(f"the book's VaR or ES at {level} differ from the figures by hand")
    shares = figures.filter(pa.compute.and_(pa.compute.is_valid(figures.column("contract")),
                                            pa.compute.equal(figures.column("level"), 0.99)))
    share_sum = float(np.sum(shares.column("es_contribution").to_numpy()))

    valuations = count * n_scen
    cores = len(os.sched_getaffinity(0))
    print(f"historical scenarios: {count:,} bonds of {YEARS} years under {n_scen} one-day scenarios of "
          f"{len(NODES)} curve nodes ({valuations / 1e6:.1f} million valuations), {cores} cores")
    book_row = figures.to_pylist()[0]
    print(f"   book: 99% VaR {book_row['var']:,.2f}, ES {book_row['es']:,.2f} (by hand: the same); "
          f"contributions add up to {share_sum:,.2f}")
    print(f"   {'':<46}{'time':>10}{'per valuation':>16}")
    print(f"   {'risk.historical + risk.scenarios':<46}{k_time:>8.3f} s{k_time / valuations * 1e9:>13.0f} ns")
    print(f"   {'one book.price per scenario (extrapolated)':<46}{one_pass * n_scen:>8.3f} s"
          f"{one_pass / count * 1e9:>13.0f} ns")
    print(f"   {n_scen} scenarios take {k_time:.2f} s (goal: under {GOAL:.0f} s, "
          f"{'met' if k_time < GOAL else 'not met'}); {one_pass * n_scen / k_time:.1f}x as fast as a pass per "
          f"scenario")


if __name__ == "__main__":
    main()

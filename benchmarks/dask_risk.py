"""Books and scenarios on a Dask LocalCluster of 2 worker processes (one
thread each), against the same work on the local machine, in one run:

1. book.price_dask of 200,000 fixed-rate bonds from 8 Parquet files
   against book.price of the same book in memory on every core (goal: the
   cluster at most 2x the local time: the same cores, plus reading and
   converting the files);
2. risk.scenarios_dask of 50,000 bonds from the same kind of files under
   250 one-day historical scenarios against risk.scenarios locally: the
   same figures to the bit, both times, and what goes over the wire
   (the scenarios' datasets, a block at a time; each task's P&L back).

    python benchmarks/dask_risk.py [--bonds N] [--scenario-bonds N]

Timed: from the call to the gathered table, the best of a few rounds
(the workers' first round, which imports kestrum, is left out).
"""

import argparse
import os
import pickle
import sys
import tempfile
from pathlib import Path

import numpy as np
import pyarrow.parquet as pq

from _bonds import BondBook, millis
from _timing import best_of
from scenarios import NODES, history

import kestrum
from kestrum import book, risk

ROUNDS = 3
FILES = 8
GOAL = 2.0


def write_files(events, folder, files):
    """The book as `files` Parquet files of whole bonds, in order; their size in bytes."""
    keys = events.column("contract").to_numpy()
    cuts = np.searchsorted(keys, np.linspace(0, keys[-1] + 1, files + 1)[1:-1])
    total = 0
    for n, (a, b) in enumerate(zip([0, *cuts], [*cuts, len(keys)])):
        path = Path(folder) / f"part{n:02d}.parquet"
        pq.write_table(events.slice(a, b - a), path)
        total += path.stat().st_size
    return total


def main():
    import QuantLib as ql
    import distributed

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=200_000)
    parser.add_argument("--scenario-bonds", type=int, default=50_000)
    args = parser.parse_args()

    today = ql.Date(15, 3, 2024)
    ql.Settings.instance().evaluationDate = today
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - today) / 365.0 for date in dates]
    rates = np.array([rate for _, rate in NODES])
    today_ms = millis(ql, today)
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, rates)}, today_ms, time_unit="ms")
    tenors = [f"{months // 12}Y" if months % 12 == 0 else f"{months}M" for months, _ in NODES]
    moves = risk.historical(history(tenors, rates, today_ms, 251), data, window=250)
    cores = len(os.sched_getaffinity(0))

    with tempfile.TemporaryDirectory() as books, tempfile.TemporaryDirectory() as small, \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=None) as cluster, distributed.Client(cluster):
        events = BondBook(ql, today, 10, args.bonds).events
        size = write_files(events, books, FILES)
        book.price_dask(books, data, model="fixed")  # the workers import kestrum
        t_local, local = best_of(ROUNDS, lambda: book.price(events, data, model="fixed"))
        t_dask, remote = best_of(ROUNDS, lambda: book.price_dask(books, data, model="fixed"))
        if not remote.equals(local):
            sys.exit("price_dask differs from book.price")
        ratio = t_dask / t_local
        print(f"1. {args.bonds:,} bonds ({events.num_rows:,} rows) from {FILES} Parquet files "
              f"({size / 1e6:.1f} MB), a LocalCluster of 2 workers against {cores} local cores")
        print(f"   {'book.price, in memory':<44}{t_local:>8.3f} s")
        print(f"   {'book.price_dask, from the files':<44}{t_dask:>8.3f} s")
        print(f"   the cluster takes {ratio:.2f}x the local time (goal: at most {GOAL:.0f}x, "
              f"{'met' if ratio <= GOAL else 'not met'})")

        events = BondBook(ql, today, 10, args.scenario_bonds).events
        size = write_files(events, small, FILES)
        t_local, local = best_of(1, lambda: risk.scenarios(events, data, moves, model="fixed"))
        t_dask, remote = best_of(1, lambda: risk.scenarios_dask(small, data, moves, model="fixed"))
        if not remote.equals(local):
            sys.exit("scenarios_dask differs from risk.scenarios")
        blocks = [[risk.apply(data, s) for s in moves[i:i + 64]] for i in range(0, len(moves), 64)]
        sent = sum(len(pickle.dumps(b)) for b in blocks) + len(pickle.dumps(data))
        back = local.nbytes
        print(f"2. {args.scenario_bonds:,} bonds from {FILES} Parquet files ({size / 1e6:.1f} MB) under "
              f"{len(moves)} historical scenarios: the same P&L to the bit")
        print(f"   {'risk.scenarios, in memory':<44}{t_local:>8.3f} s")
        print(f"   {'risk.scenarios_dask, from the files':<44}{t_dask:>8.3f} s")
        print(f"   sent: the scenarios' datasets, {sent / 1e3:.0f} kB pickled ({len(blocks)} blocks, each to "
              f"the workers that need it); read: {size / 1e6:.1f} MB of Parquet, each file once, on its worker; "
              f"back: the P&L, {back / 1e6:.1f} MB ({len(moves)} x 8 bytes a bond)")


if __name__ == "__main__":
    main()

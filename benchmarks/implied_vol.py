"""Implied volatilities of a book of 10,000 American options, against
pricing the book once, in one run.

    python benchmarks/implied_vol.py

Puts and calls struck at 50 % to 150 % of the spot, expiring in one week to
one year, each priced at a volatility of its own between 10 % and 60 %; the
timed solve (kestrum.calibration.implied_volatilities) finds those
volatilities back from the prices, every step one pricing of the book on
every core. Goal: the solve in under 20 times the time of one pricing.
Printed: both times, their ratio, and the largest error of the recovered
volatilities among the options whose price moves with the volatility.
"""

import math
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
from _timing import best_of

import kestrum
from kestrum.calibration import implied_volatilities

N = 10_000
PT = datetime(2025, 1, 2)
SPOT, RATE = 100.0, 0.03
STEP = 1 / 100  # the grid's times: American exercise on each


def main():
    rng = np.random.default_rng(7)
    data = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([1.0, 2.0], [RATE, RATE]),
                "SPX": kestrum.forward_curve([0.0, 2.0], [SPOT, SPOT * math.exp(2 * RATE)])},
        PT, fd={"N_X": 150, "MAX_X": 2.5, "TIMESTEP": STEP}, bs={"ASSET": "SPX", "VOL": 0.3})
    kinds = rng.choice(["put", "call"], N)
    strikes = rng.uniform(50.0, 150.0, N)
    days = rng.integers(7, 366, N)
    tables = []
    for i in range(N):
        batch = kestrum.contracts.american_option(str(kinds[i]), "SPX", "USD", float(strikes[i]),
                                                  PT + timedelta(days=int(days[i])), PT, STEP)
        tables.append(pa.Table.from_batches([batch]).append_column("contract", pa.array([i] * batch.num_rows)))
    book = pa.concat_tables(tables)
    vols = rng.uniform(0.1, 0.6, N)
    prices = kestrum.book.price(book, data, model="blackscholes", vols=vols).column("price").to_numpy()
    once, _ = best_of(3, lambda: kestrum.book.price(book, data, model="blackscholes", vols=vols))
    solve, solved = best_of(1, lambda: implied_volatilities(book, prices, data))
    found = solved.column("vol").to_numpy(zero_copy_only=False)
    up = kestrum.book.price(book, data, model="blackscholes", vols=vols + 1e-4).column("price").to_numpy()
    carries = (up - prices) / 1e-4 > 1e-5 * np.maximum(prices, 1.0)
    again = kestrum.book.price(book, data, model="blackscholes",
                               vols=np.where(np.isfinite(found), found, 0.3)).column("price").to_numpy()
    reprices = np.isfinite(found) & (np.abs(again - prices) <= 1e-9 * np.maximum(prices, 1.0))
    # Where the grid's value bends back by a few 1e-6 (deep American calls
    # of a few weeks), two volatilities give the price: either is an answer.
    elsewhere = carries & reprices & (np.abs(found - vols) > 1e-6)
    ratio = solve / once
    print(f"implied volatilities of {N:,} American options: solve {solve:.2f} s, one pricing {once:.3f} s, "
          f"ratio {ratio:.1f} (goal under 20: {'met' if ratio < 20 else 'NOT met'})")
    print(f"  every volatility found reprices within 1e-9: {'yes' if reprices.sum() == np.isfinite(found).sum() else 'NO'}"
          f"; none found for {(~np.isfinite(found)).sum():,}; of the {carries.sum():,} whose price moves with the "
          f"volatility, largest error {np.abs(found - vols)[carries & ~elsewhere].max():.1e}, and "
          f"{elsewhere.sum()} reached at another volatility that gives the same price")


if __name__ == "__main__":
    main()

"""The demo's book section: a generated book of bonds and SPX options priced
in one kestrum.book.price call, with the throughput."""

from __future__ import annotations

import time
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any

import numpy as np

import kestrum
from kestrum import book

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["book_throughput", "generated_book"]

PRICING = datetime(2025, 1, 2)
MARKET = {
    "USD": kestrum.zero_curve([0.25, 0.5, 1, 2, 5, 10], [0.043, 0.042, 0.040, 0.038, 0.039, 0.041]),
    "SPX": kestrum.forward_curve([0, 0.25, 1, 2, 5, 10], [5890.0, 5930.0, 6010.0, 6150.0, 6650.0, 7500.0]),
}


def generated_book(bonds: int = 2_000, options: int = 1_000, seed: int = 2025) -> pa.Table:
    """An events table of semi-annual bonds (1 to 10 years, coupons 2% to
    6%, 100 USD face) and European SPX puts and calls (strikes 5,000 to
    7,000, expiries 6 months to 3 years), keyed by the column ``contract``,
    one contract after another."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    times, tracks, ops, quantities, units, keys = [], [], [], [], [], []

    def row(key: str, when: datetime, track: str, op: str, quantity: float, unit: str) -> None:
        keys.append(key)
        times.append(when)
        tracks.append(track)
        ops.append(op)
        quantities.append(quantity)
        units.append(unit)

    for n in range(bonds):
        years = int(rng.integers(1, 11))
        coupon = round(float(rng.uniform(0.02, 0.06)), 4)
        key = f"bond {n:05d} {coupon:.2%} {years}y"
        dates = [PRICING + timedelta(days=round(182.5 * k)) for k in range(1, 2 * years + 1)]
        for when in dates:
            row(key, when, "bond", "+", 100.0 * coupon / 2, "USD")
        row(key, dates[-1], "bond", "+", 100.0, "USD")
    for n in range(options):
        kind = "put" if n % 2 else "call"
        strike = float(rng.integers(50, 71) * 100)
        expiry = PRICING + timedelta(days=int(rng.integers(182, 1096)))
        key = f"{kind} {n:05d} SPX {strike:,.0f} {expiry:%Y-%m-%d}"
        sign = 1.0 if kind == "put" else -1.0
        # The holder's choice first, then the exercise value it weighs.
        row(key, expiry, "option", ">", 1.0, "exercise")
        row(key, expiry, "exercise", "+", sign * strike, "USD")
        row(key, expiry, "exercise", "+", -sign, "SPX")
    events = kestrum.timetable(time=times, track=tracks, op=ops, quantity=quantities, unit=units,
                               tracks=["bond", "option", "exercise"], contract=keys)
    return pa.Table.from_batches([events])


def book_throughput(dataset: dict[str, Any] | None = None, *, bonds: int = 2_000, options: int = 1_000) -> pa.Table:
    """Price a generated book (see ``generated_book``) with the fixed model
    and print how many contracts a second kestrum.book.price got through.
    Returns the priced table."""
    data = dataset if dataset is not None else kestrum.dataset("USD", MARKET, PRICING)
    events = generated_book(bonds, options)
    start = time.perf_counter()
    priced = book.price(events, data, model="fixed")
    seconds = time.perf_counter() - start
    failed = priced.num_rows - priced.column("error").null_count
    prices = priced.column("price").to_numpy(zero_copy_only=False)
    value = float(np.nansum(prices))
    print(f"Book of {priced.num_rows:,} contracts ({bonds:,} bonds, {options:,} SPX options; {events.num_rows:,} rows), "
          f"one kestrum.book.price call on {book._cores()} threads")
    print(f"  priced in {seconds * 1e3:,.1f} ms: {priced.num_rows / seconds:,.0f} contracts a second, "
          f"{events.num_rows / seconds / 1e6:,.1f} million rows a second")
    print(f"  book value {value:,.2f} USD" + (f"; {failed:,} contracts failed" if failed else ""))
    return priced

"""A book of fixed-coupon bonds built by kestrum.contracts.fixed_coupon_bonds,
against a loop over fixed_coupon_bond and against pricing the book, in one run:

1. the book builder against the loop of single builders (goal: at least
   20x faster);
2. the book builder against kestrum.book.price of the book it built with
   the fixed model, on every core (goal: building faster than pricing).

    python benchmarks/builders.py [--bonds N]

The bonds mix the four day counts, annual, semi-annual and quarterly
coupons, maturities of 1 to 30 years and issue dates up to 10 years back,
so that most schedules have a short first period and many dates roll off a
weekend; coupons before the pricing date are left out (``after``). The
terms are NumPy arrays made beforehand. Timed: the builder from the terms
to the events table, the loop from the same terms to its record batches,
and book.price from the table to its result; the best of a few rounds
counts. The prices of the built book are checked against the single
builders' batches priced one by one.
"""

import argparse
import sys
from datetime import datetime, timedelta, timezone

import numpy as np

from _timing import best_of

import kestrum
from kestrum import book
from kestrum.contracts import DAY_COUNTS, fixed_coupon_bond, fixed_coupon_bonds

PRICING = datetime(2025, 3, 14, tzinfo=timezone.utc)
ROUNDS = 5
CHECKED = 500  # bonds priced one by one against the book


def terms(count, seed=2025):
    rng = np.random.default_rng(seed)
    pricing_day = np.datetime64(PRICING.replace(tzinfo=None), "D")
    issue = pricing_day - rng.integers(0, 3650, count)
    maturity = pricing_day + rng.integers(365, 30 * 365, count)
    return {
        "base": "USD",
        "coupon": np.round(rng.uniform(0.01, 0.07, count), 4),
        "issue_date": issue,
        "maturity": maturity,
        "frequency": rng.choice([1, 2, 4], count),
        "day_count": np.array(DAY_COUNTS)[rng.integers(0, len(DAY_COUNTS), count)],
        "notional": rng.choice([100.0, 1000.0, 1e6], count),
        "after": PRICING,
    }


def as_datetime(day):
    return datetime(1970, 1, 1) + timedelta(days=int(day.astype("datetime64[D]").astype(np.int64)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bonds", type=int, default=10_000, help="bonds in the book (default 10,000)")
    args = parser.parse_args()
    count = args.bonds
    given = terms(count)
    data = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([0.25, 1, 2, 5, 10, 30], [0.043, 0.041, 0.039, 0.038, 0.040, 0.042])},
        PRICING)

    # The loop's inputs as a user of the single builder would hold them.
    rows = [dict(coupon=float(given["coupon"][i]), maturity=as_datetime(given["maturity"][i]),
                 issue_date=as_datetime(given["issue_date"][i]), frequency=int(given["frequency"][i]),
                 day_count=str(given["day_count"][i]), notional=float(given["notional"][i]))
            for i in range(count)]

    def loop():
        return [fixed_coupon_bond("USD", after=PRICING, **row) for row in rows]

    build_time, events = best_of(ROUNDS, lambda: fixed_coupon_bonds(**given))
    loop_time, batches = best_of(2, loop)
    price_time, priced = best_of(ROUNDS, lambda: book.price(events, data, model="fixed"))

    prices = priced.column("price").to_numpy(zero_copy_only=False)
    if priced.column("error").null_count != count:
        sys.exit("a bond of the book failed to price")
    step = max(1, count // CHECKED)
    singles = np.array([kestrum.fixed_price(batches[i], None, data, {}) for i in range(0, count, step)])
    if not np.array_equal(prices[::step], singles):
        sys.exit("the book's prices differ from the single builders' batches")

    print(f"{count:,} fixed-coupon bonds ({events.num_rows:,} rows), best of {ROUNDS} rounds "
          f"(the loop: of 2), {book._cores()} cores for pricing")
    print(f"   {'':<44}{'time':>10}{'per bond':>12}")
    for name, seconds in [("kestrum.contracts.fixed_coupon_bonds", build_time),
                          ("fixed_coupon_bond, one bond a time", loop_time),
                          ("kestrum.book.price of the book, fixed", price_time)]:
        print(f"   {name:<44}{seconds * 1e3:>7.1f} ms{seconds / count * 1e6:>9.2f} us")
    print(f"   prices of {len(singles)} bonds equal the single builders' batches priced one by one")
    loop_ratio, price_ratio = loop_time / build_time, price_time / build_time
    print(f"1. the book builder is {loop_ratio:.1f}x as fast as the loop "
          f"(goal: 20x, {'met' if loop_ratio >= 20.0 else 'not met'})")
    print(f"2. building takes {1.0 / price_ratio:.2f}x the time of pricing "
          f"(goal: under 1x, {'met' if price_ratio > 1.0 else 'not met'})")


if __name__ == "__main__":
    main()

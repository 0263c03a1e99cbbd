"""A small book priced with the fixed model (every asset at its forward,
every amount discounted on the USD curve), then its option priced by Monte
Carlo on lognormal SPX paths.

    python -m kestrum.demo
"""

from datetime import datetime

import kestrum

PRICING = datetime(2025, 1, 2)

# USD: continuously compounded zero rates; SPX: forward prices. Times in years.
MARKET = {
    "USD": kestrum.zero_curve([0.25, 0.5, 1, 2, 5, 10], [0.043, 0.042, 0.040, 0.038, 0.039, 0.041]),
    "SPX": kestrum.forward_curve([0.25, 1, 2, 5, 10], [5930.0, 6010.0, 6150.0, 6650.0, 7500.0]),
}


def months_after(when, months):
    years, month = divmod(when.month - 1 + months, 12)
    return when.replace(year=when.year + years, month=month + 1)


def bond(coupon, years, face=100.0):
    """Semi-annual coupons, the face value with the last one."""
    dates = [months_after(PRICING, 6 * n) for n in range(1, 2 * years + 1)]
    rows = [(date, "bond", "+", face * coupon / 2, "USD") for date in dates]
    return rows + [(dates[-1], "bond", "+", face, "USD")]


# Rows are (time, track, op, quantity, unit); track 0, the first named, is priced.
# A ">" row lets the holder take its value instead of everything after it on
# the track, whichever is worth more.
EXPIRY = datetime(2027, 1, 4)
BOOK = {
    "5-year 4% bond": bond(0.04, 5),
    "SPX forward, strike 6,100 USD": [
        (datetime(2026, 6, 30), "forward", "+", 1.0, "SPX"),
        (datetime(2026, 6, 30), "forward", "+", -6100.0, "USD"),
    ],
    "Better of 1 SPX and 6,000 USD": [
        (EXPIRY, "best of", ">", 1.0, "SPX"),
        (EXPIRY, "best of", "+", 6000.0, "USD"),
    ],
}

# Cashflows (8) and choices (2).
DATASET = kestrum.dataset("USD", MARKET, PRICING, fixed={"FLAGS": 8 | 2})


class Stats:
    """The py_state: keeps whatever the engine sends through set_stat."""

    def __init__(self):
        self.sent = {}

    def set_stat(self, name, value):
        self.sent[name] = value


def show(name, rows):
    events = kestrum.timetable(rows)
    stats = Stats()
    price = kestrum.fixed_price(events, stats, DATASET, {})
    tracks = events.column("track").dictionary.to_pylist()

    print(f"{name:<40}price {price:>12,.4f}")
    print(f"  {'row':>4}  {'date':<10}  {'track':<10}{'present value':>16}")
    flows = sorted(
        (row, track, pv[0]) for track, by_row in stats.sent["CASHFLOW"].items() for row, pv in by_row.items()
    )
    for row, track, pv in flows:
        print(f"  {row:>4}  {rows[row][0]:%Y-%m-%d}  {tracks[track]:<10}{pv:>16,.4f}")
    for row, by_track in sorted(stats.sent["CHOICES"].items()):
        for track, taken in by_track.items():
            _, _, _, quantity, unit = rows[row]
            offer, rest = f"{quantity:g} {unit}", f"the rest of '{tracks[track]}'"
            chosen = f"{offer} over {rest}" if taken[0] else f"{rest} over {offer}"
            print(f"  choice at row {row}: the holder takes {chosen}")
    print()
    return price


OPTION = "Better of 1 SPX and 6,000 USD"
SPX_VOL = 0.18
MC_PATHS = 200_000


def monte_carlo(name, rows):
    """The contract on SPX paths around its forward curve; the price and its
    standard error (antithetic pairs averaged first: they are not independent)."""
    dataset = kestrum.dataset("USD", MARKET, PRICING, mc={"PATHS": MC_PATHS, "SEED": 2025, "FLAGS": 1})
    paths = kestrum.LognormalPaths(dataset, {"SPX": SPX_VOL}, antithetic=True)
    price = kestrum.mc_price(kestrum.timetable(rows), paths, dataset, {})
    pairs = paths.stats["PV_VEC"].reshape(-1, 2).mean(axis=1)
    error = pairs.std(ddof=1) / pairs.size**0.5
    print(f"{name:<40}price {price:>12,.4f}  +/- {error:,.4f} (one standard error)")
    print(f"  {MC_PATHS:,} antithetic lognormal paths, SPX volatility {SPX_VOL:.0%}")


def main():
    print(f"Fixed model, pricing date {PRICING:%Y-%m-%d}, base currency USD\n")
    total = sum(show(name, rows) for name, rows in BOOK.items())
    print(f"{'Book':<40}price {total:>12,.4f}\n")
    print("Monte Carlo model\n")
    monte_carlo(OPTION, BOOK[OPTION])


if __name__ == "__main__":
    main()

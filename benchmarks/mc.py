"""An arithmetic-average Asian call (12 monthly fixings) priced by
kestrum.mc_price and by the same valuation written in NumPy, in one run.

    python benchmarks/mc.py [paths ...]     (default: 100,000 and 1,000,000)

The paths are simulated once beforehand and replayed by a small state, so
both sides pay the same for them. The contract snaps the asset at each
fixing and, at expiry, takes max(average - strike, 0) with a choice row:

    fixings  t_i  avg   snapper fix_i         (S_i <- SPX)
    expiry   T    call  >  1     avg          (max(call, avg) with call = 0)
             T    avg   +  1/12  S_i          (one row per fixing)
             T    avg   +  -K    USD

Printed: both times (best of the rounds), their ratio, kestrum's own time
per path and event (its total minus the time spent in the state's
methods) against its goal of 1 ns, and the peak memory that the kestrum
call added (after the first call the module's pool holds the arrays, so
later calls add little).
"""

import math
import sys
import time

import numpy as np

import kestrum

ROUNDS = 5
OWN_GOAL_NS = 1.0
FIXINGS, STRIKE, RATE, VOL, SPOT = 12, 100.0, 0.03, 0.2, 100.0
PRICING_MS = 1_735_689_600_000  # 2025-01-01
YEAR_MS = 3.1536e10
TIMES_MS = [PRICING_MS + round(i * YEAR_MS / FIXINGS) for i in range(1, FIXINGS + 1)]
YEARS = [(t - PRICING_MS) / YEAR_MS for t in TIMES_MS]


def simulate(paths):
    rng = np.random.default_rng(2026)
    spots = np.empty((FIXINGS, paths))
    s, previous = np.full(paths, SPOT), 0.0
    for i, x in enumerate(YEARS):
        dt, previous = x - previous, x
        s = s * np.exp((RATE - 0.5 * VOL**2) * dt + VOL * math.sqrt(dt) * rng.standard_normal(paths))
        spots[i] = s
    return spots


class Replay:
    """Replays the fixings; the discount over each step is one float."""

    def __init__(self, spots):
        self.spots, self.i, self.spent = spots, -1, 0.0
        self.steps = [math.exp(-RATE * (x - (YEARS[i - 1] if i else 0.0))) for i, x in enumerate(YEARS)]

    def advance(self, x):
        start = time.perf_counter()
        self.i += 1
        step = self.steps[self.i]
        self.spent += time.perf_counter() - start
        return step

    def get_value(self, name):
        start = time.perf_counter()
        values = self.spots[self.i] if name == "SPX" else None
        self.spent += time.perf_counter() - start
        return values

    def set_stat(self, name, value):
        pass


def contract(paths):
    expiry = TIMES_MS[-1]
    rows = [(t, "avg", "+", 0.0, f"fix{i}") for i, t in enumerate(TIMES_MS)]
    rows.append((expiry, "call", ">", 1.0, "avg"))
    rows += [(expiry, "avg", "+", 1.0 / FIXINGS, f"S{i}") for i in range(FIXINGS)]
    rows.append((expiry, "avg", "+", -STRIKE, "USD"))
    expressions = {f"fix{i}": {"type": "snapper", "fn": lambda xs: xs, "inp": ["SPX"], "out": [f"S{i}"]}
                   for i in range(FIXINGS)}
    dataset = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([0.0, 2.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 2.0], [SPOT, SPOT * math.exp(2 * RATE)])},
        PRICING_MS, mc={"PATHS": paths, "SEED": 1},
        time_unit="ms",
    )
    return kestrum.timetable(rows, tracks=["call", "avg"], time_unit="ms"), dataset, expressions, len(rows)


def numpy_price(spots):
    average = spots.sum(axis=0)
    average *= 1.0 / FIXINGS
    average -= STRIKE
    np.maximum(average, 0.0, out=average)
    return math.exp(-RATE * YEARS[-1]) * average.mean()


def rss_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))


def peak_added_mib(run):
    """Peak resident memory that `run` adds, from the kernel's high-water mark."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
    except OSError:
        return float("nan")
    before = rss_kib("VmRSS:")
    run()
    return (rss_kib("VmHWM:") - before) / 1024


def engine_own_ns(paths):
    """kestrum's own time per path and event on replayed paths: (ns, price,
    best total seconds, seconds in the state's methods)."""
    spots = simulate(paths)
    events, dataset, expressions, rows = contract(paths)
    best, spent, price = math.inf, 0.0, None
    for _ in range(ROUNDS):
        state = Replay(spots)
        start = time.perf_counter()
        price = kestrum.mc_price(events, state, dataset, expressions)
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, spent = elapsed, state.spent
    return (best - spent) / (paths * rows) * 1e9, price, best, spent


def main(sizes):
    for paths in sizes:
        spots = simulate(paths)
        events, dataset, expressions, rows = contract(paths)
        peak = peak_added_mib(lambda: kestrum.mc_price(events, Replay(spots), dataset, expressions))
        own_ns, price, best_k, spent = engine_own_ns(paths)
        best_n, reference = math.inf, None
        for _ in range(ROUNDS):
            start = time.perf_counter()
            reference = numpy_price(spots)
            best_n = min(best_n, time.perf_counter() - start)
        again = peak_added_mib(lambda: kestrum.mc_price(events, Replay(spots), dataset, expressions))
        met = "met" if own_ns <= OWN_GOAL_NS else "not met"
        print(f"Asian call, {FIXINGS} fixings, {paths:,} paths, {rows} events (best of {ROUNDS})")
        print(f"  price        kestrum {price:.12f}   NumPy {reference:.12f}   rel. diff {abs(price / reference - 1):.1e}")
        print(f"  time         kestrum {best_k * 1e3:8.1f} ms   NumPy payoff {best_n * 1e3:8.1f} ms")
        print(f"  kestrum own  {own_ns:.2f} ns per path and event (goal <= {OWN_GOAL_NS:g}: {met}), "
              f"state methods {spent * 1e3:.2f} ms")
        print(f"  peak memory  a call added {peak:.0f} MiB ({peak * 2**20 / paths:.0f} bytes per path) at first, "
              f"{again:.0f} MiB once the pool held its arrays; the paths themselves {spots.nbytes / 2**20:.0f} MiB")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])

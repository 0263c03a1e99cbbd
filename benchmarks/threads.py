"""2,000 mc_price calls, each with its own path state, one after the other
and then on a pool of Python threads, in one run.

    python benchmarks/threads.py [calls] [threads]

Meant for a free-threaded interpreter (3.13t: `make test` builds one, see
scripts/python313t), where the calls run side by side; under an interpreter
with the global lock it runs all the same and says so. Each call prices a
strip of four monthly calls on 8,192 paths with its own
kestrum.LognormalPaths, seeded by the call's number, so every call's price
is checked against the serial one. Printed: both times (best of the
rounds), the speed-up, whether it meets the goal of 1.8 on 2 cores, and
the pool's speed-up on pure Python work, which says what the machine gives
two threads at the time of the run.
"""

import os
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta

from _timing import best_of

import kestrum

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
ROUNDS = 3
GOAL, GOAL_CORES = 1.8, 2
PATHS = 8192  # so that the valuation, not the call around it, is most of the time
PRICING = datetime(2025, 1, 2)
DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03]),
     "SPX": kestrum.forward_curve([0.0, 1.0, 10.0], [100.0, 103.0, 134.0])},
    PRICING, mc={"PATHS": PATHS, "SEED": 1, "FLAGS": 0},
)
FIXINGS = [PRICING + timedelta(days=30 * k) for k in range(1, 5)]
EXPIRY = FIXINGS[-1]
# A strip of monthly calls struck at 100: at each date the choice row takes
# the larger of S - K (its own track) and nothing.
ROWS = [row for k, t in enumerate(FIXINGS)
        for row in [(t, "strip", ">", 1.0, f"call{k}"), (t, f"call{k}", "+", 1.0, "SPX"),
                    (t, f"call{k}", "+", -100.0, "USD")]]
BATCH = kestrum.timetable(ROWS, tracks=["strip"] + [f"call{k}" for k in range(len(FIXINGS))])


def price(n):
    state = kestrum.LognormalPaths(DATASET, {"SPX": 0.2}, seed=n)
    return kestrum.mc_price(BATCH, state, DATASET, {})


def serial():
    return [price(n) for n in range(CALLS)]


def pooled():
    with ThreadPoolExecutor(THREADS) as pool:
        return list(pool.map(price, range(CALLS)))


def spin(n):
    total = 0
    for i in range(50_000):
        total += i ^ n
    return total


def machine_check():
    """The pool's speed-up on pure Python work, which shares nothing: what
    the machine gives the threads now (a loaded machine gives less than the
    cores)."""
    serial_time, _ = best_of(ROUNDS, lambda: [spin(n) for n in range(200)])
    with ThreadPoolExecutor(THREADS) as pool:
        pooled_time, _ = best_of(ROUNDS, lambda: list(pool.map(spin, range(200))))
    return serial_time / pooled_time


def main():
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    state_type = kestrum.LognormalPaths
    print(f"{CALLS} mc_price calls of {PATHS} paths, path states {state_type.__module__}.{state_type.__qualname__};"
          f" Python {sys.version.split()[0]}{' free-threaded' if free else ''}, global lock "
          f"{'on' if gil else 'off'}, {os.cpu_count()} cores, {THREADS} threads")
    serial_time, serial_prices = best_of(ROUNDS, serial)
    pooled_time, pooled_prices = best_of(ROUNDS, pooled)
    if pooled_prices != serial_prices:
        raise SystemExit("the pooled prices differ from the serial ones")
    speedup = serial_time / pooled_time
    print(f"serial {serial_time:.3f} s, {THREADS} threads {pooled_time:.3f} s: speed-up {speedup:.2f}")
    if not gil:
        print(f"the same pool on pure Python work: speed-up {machine_check():.2f} (what the machine gives it now)")
    verdict = "met" if speedup >= GOAL else "not met"
    note = ""
    if gil:
        note = " (the global lock is on: the goal concerns a free-threaded interpreter)"
    elif (os.cpu_count() or 1) < GOAL_CORES:
        note = f" (fewer than {GOAL_CORES} cores here)"
    print(f"goal: at least {GOAL} times faster on {GOAL_CORES} cores: {verdict}{note}")


if __name__ == "__main__":
    main()

"""Exercise decided by regression (MC EXERCISE 'regression') against the
plain Monte Carlo price of the same contract, in one run.

    python benchmarks/lsm.py

The contract is Longstaff and Schwartz's American put (K 40, S 36, 20 %
volatility, r 6 %, one year) with 50 exercise dates, on 100,000 paths of
LognormalPaths. The plain price chooses on each path knowing its future;
the regression price fits its policy on training paths (25,000 unless
TRAINING_PATHS says otherwise, the training included in its time) and
applies it to the same 100,000 paths. The goal: the regression price in at
most 3 times the plain one. Also printed, for what they cost: the ratio with
as many training paths as pricing paths, the dual bound (200 outer paths of
100 and of 500 branches each), and the prices against the grid on the same
dates.
"""

import math
from datetime import datetime, timedelta

from _timing import best_of

import kestrum

ROUNDS = 7
GOAL = 3.0
PATHS, DATES = 100_000, 50
SPOT, STRIKE, RATE, VOL = 36.0, 40.0, 0.06, 0.2
PRICING = datetime(2025, 1, 2)


def main() -> None:
    market = {"USD": kestrum.zero_curve([0.0, 5.0], [RATE, RATE]),
              "SPX": kestrum.forward_curve([0.0, 5.0], [SPOT, SPOT * math.exp(RATE * 5)])}
    dates = [PRICING + timedelta(days=365 * k / DATES) for k in range(1, DATES + 1)]
    put = kestrum.contracts.bermudan_option("put", "SPX", "USD", STRIKE, dates)

    def dataset(**mc: object) -> dict:
        return kestrum.dataset("USD", market, PRICING, mc={"PATHS": PATHS, "SEED": 1, **mc})

    def pricing(data: dict):
        def run():
            state = kestrum.LognormalPaths(data, {"SPX": VOL})
            return kestrum.mc_price(put, state, data, {}), state.stats.get("EXERCISE")
        return run

    plain = dataset()
    regression = dataset(EXERCISE="regression")
    equal = dataset(EXERCISE="regression", TRAINING_PATHS=PATHS)
    # Interleaved rounds: the machine's load falls on every side alike.
    best = {"plain": math.inf, "regression": math.inf, "equal": math.inf}
    results: dict = {}
    for _ in range(ROUNDS):
        for name, data in (("plain", plain), ("regression", regression), ("equal", equal)):
            seconds, results[name] = best_of(1, pricing(data))
            best[name] = min(best[name], seconds)
    bounded = dataset(EXERCISE="regression", UPPER_PATHS=200)
    bound_seconds, (_, bounded_stat) = best_of(1, pricing(bounded))
    fewer = dataset(EXERCISE="regression", UPPER_PATHS=200, UPPER_INNER=100)
    fewer_seconds, (_, fewer_stat) = best_of(1, pricing(fewer))

    fd = kestrum.grid_settings(1.0, VOL, RATE)
    grid_data = kestrum.dataset("USD", market, PRICING, fd={**fd, "N_X": 2 * fd["N_X"], "TIMESTEP": fd["TIMESTEP"] / 2},
                                bs={"ASSET": "SPX", "VOL": VOL})
    grid = kestrum.fd_blackscholes_price(put, None, grid_data, {})

    ratio = best["regression"] / best["plain"]
    price, stat = results["regression"]
    print(f"American put, {DATES} exercise dates, {PATHS:,} paths (best of {ROUNDS} rounds)")
    print(f"  plain (each path knows its future) {best['plain'] * 1e3:8.1f} ms   price {results['plain'][0]:.4f}")
    print(f"  regression, {stat['training_paths']:,} training paths {best['regression'] * 1e3:8.1f} ms   "
          f"price {price:.4f} +/- {stat['stderr']:.4f}")
    print(f"  regression, {PATHS:,} training paths {best['equal'] * 1e3:7.1f} ms   "
          f"ratio {best['equal'] / best['plain']:.2f}")
    for label, seconds, found in (("200 x 100", fewer_seconds, fewer_stat), ("200 x 500", bound_seconds, bounded_stat)):
        print(f"  dual bound, {label} branches {seconds * 1e3:12.1f} ms   "
              f"bound {found['bound']:.4f} +/- {found['bound_stderr']:.4f} ({found['bound'] / grid - 1:+.2%})")
    print(f"  grid on the same dates {grid:.4f}: regression {price / grid - 1:+.2%}")
    print(f"regression / plain: {ratio:.2f} (goal: at most {GOAL:.0f}) {'met' if ratio <= GOAL else 'not met'}")


if __name__ == "__main__":
    main()

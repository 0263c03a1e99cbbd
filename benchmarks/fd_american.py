"""An American put exercisable at every grid time, priced by
kestrum.fd_blackscholes_price and by QuantLib's FdBlackScholesVanillaEngine
(Crank-Nicolson, its first 2 steps damped as kestrum.dataset asks the grid
for) on grids of equal size, in one run.

    python benchmarks/fd_american.py

Equal size means the same number of spot nodes (QuantLib's x grid is
kestrum's 2 N_X + 1) and the same number of time steps (T / TIMESTEP).
QuantLib spaces its nodes by its own rule, kestrum evenly in log-spot
within MAX_X, so the prices agree to the grids' accuracy, not to rounding.

The timetable (kestrum.contracts.american_option), the dataset and the
QuantLib process and engine are built beforehand; the timed region is the
pricing call alone: fd_blackscholes_price, or NPV() on a fresh option (NPV
caches its result). Best of several rounds.

Printed per grid size: both times, their ratio (goal: kestrum at least 10x
faster), kestrum's time per node and step (the roll-back steps the one
track that carries value across a date: the helper track is cleared at
each exercise date before it is read, so it is not stepped; this time
includes the exercise events),
QuantLib's per node and step, and both prices.
"""

import math
import sys
import time

import QuantLib as ql

import kestrum
from kestrum.contracts import american_option

ROUNDS = 5
SPOT, STRIKE, RATE, VOL = 100.0, 100.0, 0.03, 0.2
MAX_X = 1.5  # +-7.5 standard deviations over the year
# (N_X, steps per year); the option runs one year.
SIZES = [(200, 365), (1000, 2000)]

PRICING_MS = 1_735_689_600_000  # 2025-01-01
YEAR_MS = 3.1536e10
TODAY = ql.Date(1, 1, 2025)


def kestrum_inputs(n_x, steps):
    timestep = 1.0 / steps
    # `steps` whole steps to expiry; the last, from one step after the
    # pricing time, is the partial step the dataset's FD TO_PRICING_TS asks for.
    expiry = PRICING_MS + steps * int(timestep * YEAR_MS)
    events = american_option("put", "SPX", "USD", STRIKE, expiry, PRICING_MS, timestep)
    data = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([1.0, 2.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 2.0], [SPOT, SPOT * math.exp(2.0 * RATE)])},
        PRICING_MS,
        fd={"N_X": n_x, "MAX_X": MAX_X, "TIMESTEP": timestep, "FLAGS": 0},
        bs={"VOL": VOL, "ASSET": "SPX"},
        time_unit="ms",
    )
    return events, data


def quantlib_engine(n_x, steps):
    day_count = ql.Actual365Fixed()
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)),
        ql.YieldTermStructureHandle(ql.FlatForward(TODAY, 0.0, day_count)),  # no dividends
        ql.YieldTermStructureHandle(ql.FlatForward(TODAY, RATE, day_count)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(TODAY, ql.NullCalendar(), VOL, day_count)),
    )
    return ql.FdBlackScholesVanillaEngine(process, steps, 2 * n_x + 1, 2, ql.FdmSchemeDesc.CrankNicolson())


def quantlib_option(engine):
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, STRIKE), ql.AmericanExercise(TODAY, TODAY + 365))
    option.setPricingEngine(engine)
    return option


def best_of(rounds, prepare, run):
    best, result = math.inf, None
    for _ in range(rounds):
        inputs = prepare()
        start = time.perf_counter()
        result = run(inputs)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ql.Settings.instance().evaluationDate = TODAY
    print(f"American put, spot {SPOT:g}, strike {STRIKE:g}, rate {RATE:.0%}, volatility {VOL:.0%}, one year; "
          f"exercise at every grid time; best of {ROUNDS} rounds")
    ratios = []
    for n_x, steps in SIZES:
        events, data = kestrum_inputs(n_x, steps)
        tracks = len(events.column("track").dictionary)
        engine = quantlib_engine(n_x, steps)
        k_time, k_price = best_of(ROUNDS, lambda: None,
                                  lambda _: kestrum.fd_blackscholes_price(events, None, data, {}))
        q_time, q_price = best_of(ROUNDS, lambda: quantlib_option(engine), lambda option: option.NPV())
        if abs(k_price / q_price - 1.0) > 1e-3:
            sys.exit(f"prices disagree at N_X {n_x}: kestrum {k_price:.6f}, QuantLib {q_price:.6f}")
        nodes = 2 * n_x + 1
        ratio = q_time / k_time
        ratios.append(ratio)
        k_per = k_time / (nodes * steps) * 1e9
        q_per = q_time / (nodes * steps) * 1e9
        print()
        print(f"  {nodes:,} nodes x {steps:,} steps (N_X {n_x}, MAX_X {MAX_X:g}), {len(events):,} rows on {tracks} tracks")
        print(f"    {'':<10}{'time':>11}{'ns per node and step':>24}{'price':>12}")
        print(f"    {'kestrum':<10}{k_time * 1e3:>8.2f} ms{k_per:>13.2f}{'':>10}{k_price:>12.6f}")
        print(f"    {'QuantLib':<10}{q_time * 1e3:>8.2f} ms{q_per:>13.2f}{'':>10}{q_price:>12.6f}")
        print(f"    ratio {ratio:.2f} (QuantLib time / kestrum time)")
    print()
    worst = min(ratios)
    print(f"kestrum is at least {worst:.2f}x as fast as QuantLib at equal grid "
          f"(goal: 10x, {'met' if worst >= 10.0 else 'not met'})")


if __name__ == "__main__":
    main()

"""What a user runs: an arithmetic-average Asian call with 12 monthly
fixings priced by kestrum.mc_price on a fresh kestrum.LognormalPaths, against
the same valuation written by hand in NumPy (simulate with NumPy's default
generator, then the payoff) and QuantLib's MCDiscreteArithmeticAPEngine, at
equal paths and fixings, in one run.

    python benchmarks/mc_end_to_end.py [paths ...]   (default: 100,000 and 1,000,000)

Goals, each printed with "met" or "not met":
  - kestrum at most 0.7 times the time of the hand-written NumPy valuation;
  - kestrum at least 20 times as fast as QuantLib;
  - the engine's own time at most 1 ns per path and event (replayed paths,
    as benchmarks/mc.py measures it);
  - a book of 1,000 Monte Carlo contracts (Bermudan puts exercisable at the
    12 fixing dates, one LognormalPaths of 10,000 paths each) at least 1.8
    times faster on 2 threads than on 1.
The three prices are printed with their standard errors: they agree within
a few of them, the paths being different.
"""

import math
import sys

import numpy as np
from _timing import best_of

import kestrum
import mc  # the contract and the replayed-paths measurement

ROUNDS = 5
FIXINGS, STRIKE, RATE, VOL, SPOT = mc.FIXINGS, mc.STRIKE, mc.RATE, mc.VOL, mc.SPOT
YEARS = mc.YEARS
NUMPY_GOAL, QUANTLIB_GOAL, BOOK_GOAL = 0.7, 20.0, 1.8
BOOK_CONTRACTS, BOOK_PATHS = 1_000, 10_000


def verdict(ok):
    return "met" if ok else "not met"


def kestrum_valuation(paths):
    events, dataset, expressions, _ = mc.contract(paths)

    def run():
        state = kestrum.LognormalPaths(dataset, {"SPX": VOL}, seed=2026)
        dataset["MC"]["FLAGS"] = 1  # the per-path values, for the standard error
        price = kestrum.mc_price(events, state, dataset, expressions)
        pv = state.stats["PV_VEC"]
        return price, pv.std(ddof=1) / math.sqrt(paths)

    return run


def numpy_valuation(paths):
    def run():
        rng = np.random.default_rng(2026)
        log_s, total, previous = np.zeros(paths), np.zeros(paths), 0.0
        for x in YEARS:
            dt, previous = x - previous, x
            log_s += (RATE - 0.5 * VOL**2) * dt + VOL * math.sqrt(dt) * rng.standard_normal(paths)
            total += np.exp(log_s)
        payoff = np.maximum(total * (SPOT / FIXINGS) - STRIKE, 0.0)
        discount = math.exp(-RATE * YEARS[-1])
        return discount * payoff.mean(), discount * payoff.std(ddof=1) / math.sqrt(paths)

    return run


def quantlib_valuation(paths):
    import QuantLib as ql

    today = ql.Date(1, 1, 2025)
    ql.Settings.instance().evaluationDate = today
    day_count = ql.Actual365Fixed()
    fixings = [today + round(x * 365) for x in YEARS]
    process = ql.BlackScholesMertonProcess(
        ql.QuoteHandle(ql.SimpleQuote(SPOT)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, 0.0, day_count)),
        ql.YieldTermStructureHandle(ql.FlatForward(today, RATE, day_count)),
        ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL, day_count)),
    )
    option = ql.DiscreteAveragingAsianOption(
        ql.Average.Arithmetic, 0.0, 0, fixings, ql.PlainVanillaPayoff(ql.Option.Call, STRIKE),
        ql.EuropeanExercise(fixings[-1]))

    def run():
        option.setPricingEngine(ql.MCDiscreteArithmeticAPEngine(process, "pseudorandom", requiredSamples=paths,
                                                                seed=2026))
        return option.NPV(), option.errorEstimate()

    return run


def main(sizes):
    try:
        import QuantLib  # noqa: F401
    except ImportError:
        QuantLib = None
    for paths in sizes:
        first = mc.peak_added_mib(kestrum_valuation(paths))
        k_time, (k_price, k_error) = best_of(ROUNDS, kestrum_valuation(paths))
        again = mc.peak_added_mib(kestrum_valuation(paths))
        n_time, (n_price, n_error) = best_of(ROUNDS, numpy_valuation(paths))
        own_ns = mc.engine_own_ns(paths)[0]
        print(f"Asian call, {FIXINGS} fixings, {paths:,} paths: kestrum with LognormalPaths (best of {ROUNDS})")
        print(f"  kestrum      {k_time * 1e3:8.1f} ms   price {k_price:.4f} +- {k_error:.4f}")
        print(f"  NumPy        {n_time * 1e3:8.1f} ms   price {n_price:.4f} +- {n_error:.4f}")
        ratio = k_time / n_time
        print(f"  kestrum / NumPy {ratio:.2f} (goal <= {NUMPY_GOAL}: {verdict(ratio <= NUMPY_GOAL)})")
        if QuantLib is not None:
            q_time, (q_price, q_error) = best_of(1 if paths > 200_000 else 2, quantlib_valuation(paths))
            speedup = q_time / k_time
            print(f"  QuantLib     {q_time * 1e3:8.1f} ms   price {q_price:.4f} +- {q_error:.4f}")
            print(f"  QuantLib / kestrum {speedup:.1f} (goal >= {QUANTLIB_GOAL:g}: {verdict(speedup >= QUANTLIB_GOAL)})")
        else:
            print("  QuantLib not installed: its goal not measured")
        print(f"  peak memory a kestrum call added: {first:.0f} MiB at first, {again:.0f} MiB once the pool held "
              f"its arrays (the state's own paths included)")
        print(f"  engine's own time {own_ns:.2f} ns per path and event on replayed paths "
              f"(goal <= {mc.OWN_GOAL_NS:g}: {verdict(own_ns <= mc.OWN_GOAL_NS)})")
    book_speedup()


def book_speedup():
    import pyarrow as pa
    from kestrum import book, contracts

    _, dataset, _, _ = mc.contract(BOOK_PATHS)
    dates = [np.datetime64(t, "ms").astype(object) for t in mc.TIMES_MS]
    tables = []
    for c in range(BOOK_CONTRACTS):
        rows = contracts.bermudan_option("put", "SPX", "USD", 80.0 + 40.0 * c / BOOK_CONTRACTS, dates)
        tables.append(pa.Table.from_batches([rows]).append_column("contract", pa.array([c] * rows.num_rows)))
    events = pa.concat_tables(tables)

    def run(threads):
        return lambda: book.price(events, dataset, model="montecarlo", threads=threads,
                                  state=lambda d: kestrum.LognormalPaths(d, {"SPX": VOL}, seed=2026))

    one, priced = best_of(3, run(1))
    two, again = best_of(3, run(2))
    assert priced.column("price").equals(again.column("price"))
    speedup = one / two
    print(f"Book of {BOOK_CONTRACTS:,} Monte Carlo contracts of {BOOK_PATHS:,} paths: 1 thread {one * 1e3:.0f} ms, "
          f"2 threads {two * 1e3:.0f} ms, speed-up {speedup:.2f} (goal >= {BOOK_GOAL}: {verdict(speedup >= BOOK_GOAL)})")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])

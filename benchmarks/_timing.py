"""What the benchmarks share: the best of several timed rounds."""

import math
import time


def best_of(rounds, run):
    """The shortest of `rounds` runs of `run()`, in seconds, and the last result."""
    best, result = math.inf, None
    for _ in range(rounds):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result

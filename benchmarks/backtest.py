"""A 10,000-row timetable replayed by kestrum.backtest_py against the sample
history, in one run.

    python benchmarks/backtest.py [rows]

Forward settlements spread evenly over the sample's two years, each two
rows on one track: receive 1 SPX (a get_value call) and pay 4000 USD (the
base currency, no call). Three replays, each the best of the rounds:

  History   the kestrum.history.History state itself;
  answers   a state answering every call from a dict filled beforehand
            with History's answers, so that it does next to nothing.

Printed: the time per row of the History replay; the time get_value takes
per call inside it (the History replay minus the answers replay, plus the
answers state's own calls timed alone); kestrum's own time per row (the
answers replay minus those calls, so it counts the engine and its side of
each call into Python: the arguments, the method lookup, reading the
float); and get_value per call timed alone over the same calls.
"""

import math
import sys
import time
from collections import deque

import kestrum
from kestrum.history import sample

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
ROUNDS = 5
STRIKE = 4000.0
FIRST_MS = 1_672_693_200_000  # 2023-01-02T21:00Z, the sample's first close
LAST_MS = 1_735_678_800_000  # 2024-12-31T21:00Z, its last


class Answers:
    """Answers from a dict keyed by time: every call asks for SPX."""

    def __init__(self, answers):
        self.answers = answers

    def get_value(self, name, t):
        return self.answers[t]

    def set_stat(self, name, value):
        pass


def contract():
    settlements = ROWS // 2
    step = (LAST_MS - FIRST_MS) / (settlements - 1)
    times = [FIRST_MS + round(i * step) for i in range(settlements)]
    rows = []
    for t in times:
        rows.append((t, "forward", "+", 1.0, "SPX"))
        rows.append((t, "forward", "+", -STRIKE, "USD"))
    return kestrum.timetable(rows, time_unit="ms"), times


def best_of(run):
    best = math.inf
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        run()
        best = min(best, time.perf_counter_ns() - start)
    return best


def calls_alone(get_value, times):
    """ns per call of get_value("SPX", t) over `times`, driven from C by map
    so that little but the calls themselves is timed."""
    names = ["SPX"] * len(times)
    return best_of(lambda: deque(map(get_value, names, times), maxlen=0)) / len(times)


def available():
    try:
        kestrum.backtest_py(kestrum.timetable([(FIRST_MS, "t", "+", 1.0, "USD")], time_unit="ms"), Answers({}), {},
                            "USD")
    except NotImplementedError as exc:
        print(f"backtest_py is not available yet ({exc}); nothing to measure", file=sys.stderr)
        return False
    return True


def main():
    if not available():
        # Not a failure of this run: `make bench` goes on to the others.
        return
    events, times = contract()
    history = sample()
    answers = Answers({t: history.get_value("SPX", t) for t in times})
    rows, calls = events.num_rows, len(times)

    total = best_of(lambda: kestrum.backtest_py(events, history, {}, "USD"))
    light = best_of(lambda: kestrum.backtest_py(events, answers, {}, "USD"))
    answers_calls = calls_alone(answers.get_value, times)
    history_calls = calls_alone(history.get_value, times)
    in_run = (total - light) / calls + answers_calls
    own = (light - answers_calls * calls) / rows

    print(f"backtest_py, {rows:,} rows ({calls:,} get_value calls) on the sample history (best of {ROUNDS})")
    print(f"  total        {total / 1e6:8.2f} ms   {total / rows / 1e3:.3f} us per row")
    print(f"  get_value    {in_run / 1e3:.3f} us per call in the replay")
    print(f"  kestrum own  {own / 1e3:.3f} us per row (goal <= 0.3)")
    print(f"  get_value    {history_calls / 1e3:.3f} us per call alone (goal <= 2); "
          f"the dict state's {answers_calls / 1e3:.3f} us")


if __name__ == "__main__":
    main()

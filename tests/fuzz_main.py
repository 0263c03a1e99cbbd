"""The generated calls of tests/test_fuzz.py by the hundred thousand
(`make fuzz`).

Workers run in child processes, so that a crash or a hang is caught and
reported with the example that caused it; each worker draws its own
examples from its own seed. At the end this prints the number of calls,
their outcomes by exception type (overall and per function), and every
fault, crash and hang; the exit status is 1 if there was any.

    python tests/fuzz_main.py [--calls 100000] [--seed 1] [--jobs 1] [--timeout 60]
"""

import argparse
import collections
import importlib.util
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES_PER_WORKER = 2000


def find_test_hooks():
    """Puts the build directory of the test-only extension on the path, as
    conftest.py does; whether it can be imported."""
    testing_dir = os.environ.get("KESTRUM_TESTING_DIR")
    if testing_dir:
        sys.path.append(os.path.abspath(testing_dir))
    return importlib.util.find_spec("_kestrum_testing") is not None


# --- the worker ---------------------------------------------------------------


def work(seed, examples, current):
    """Runs `examples` generated examples, one JSON line each on stdout;
    the example under way is kept in the file `current`."""
    sys.path.insert(0, HERE)
    find_test_hooks()
    from hypothesis import HealthCheck, Phase, given, settings
    from hypothesis import seed as seeded

    import test_fuzz

    out = sys.stdout

    @seeded(seed)
    @settings(max_examples=examples, phases=[Phase.generate], database=None, deadline=None,
              suppress_health_check=list(HealthCheck), derandomize=False)
    @given(example=test_fuzz.examples())
    def one(example):
        text = repr(example)
        with open(current, "w") as f:
            f.write(text)
        out.write("start\n")
        out.flush()
        results = test_fuzz.run(example)
        faults = list(test_fuzz.CALL.faults)
        try:
            test_fuzz.check_still_works()
        except BaseException as error:  # noqa: BLE001 - reported, not raised
            faults.append(f"the module no longer prices: {error!r}")
        line = {"results": results, "faults": faults}
        if faults:
            line["example"] = text[:20_000]
        out.write(json.dumps(line) + "\n")
        out.flush()

    one()


# --- the parent ---------------------------------------------------------------


class Totals:
    def __init__(self):
        self.calls = 0
        self.examples = 0
        self.by_type = collections.Counter()
        self.by_function = collections.defaultdict(collections.Counter)
        self.faults = []  # (text, example)
        self.crashes = []  # (text, example)
        self.hangs = []

    def add(self, line):
        self.examples += 1
        for function, outcome in line["results"]:
            self.calls += 1
            self.by_type[outcome] += 1
            self.by_function[function][outcome] += 1
        for fault in line["faults"]:
            self.faults.append((fault, line.get("example", "")))


class Worker:
    def __init__(self, seed, examples):
        self.seed = seed
        self.current = tempfile.NamedTemporaryFile(prefix="kestrum-fuzz-", suffix=".txt", delete=False).name
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, "-X", "faulthandler", __file__, "--worker", str(seed), str(examples), self.current],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1,
        )
        self.last = time.monotonic()
        self.buffer = ""

    def example(self):
        try:
            with open(self.current) as f:
                return f.read()
        except OSError:
            return "<unknown>"

    def stderr_tail(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")[-4000:]

    def close(self):
        self.stderr.close()
        try:
            os.unlink(self.current)
        except OSError:
            pass


def describe_exit(code):
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exited with status {code}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000, help="stop once this many calls are made")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first worker; the next ones count up")
    parser.add_argument("--jobs", type=int, default=1, help="workers at a time")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds an example may take before it is a hang")
    parser.add_argument("--worker", nargs=3, metavar=("SEED", "EXAMPLES", "CURRENT"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        work(int(args.worker[0]), int(args.worker[1]), args.worker[2])
        return 0

    if not find_test_hooks():
        print("note: _kestrum_testing is not importable (set KESTRUM_TESTING_DIR to its build directory): "
              "no hand-made capsules, broken or intact", file=sys.stderr)
    totals = Totals()
    selector = selectors.DefaultSelector()
    next_seed = args.seed
    started = shown = time.monotonic()
    running = []

    def start():
        nonlocal next_seed
        worker = Worker(next_seed, EXAMPLES_PER_WORKER)
        next_seed += 1
        selector.register(worker.process.stdout, selectors.EVENT_READ, worker)
        running.append(worker)

    def finish(worker, hang=False):
        selector.unregister(worker.process.stdout)
        running.remove(worker)
        if hang:
            worker.process.kill()
        code = worker.process.wait()
        if hang:
            totals.hangs.append((f"seed {worker.seed}: no answer for {args.timeout:.0f} s", worker.example()))
        elif code != 0:
            totals.crashes.append((f"seed {worker.seed}: worker {describe_exit(code)}\n{worker.stderr_tail()}",
                                   worker.example()))
        worker.close()

    while totals.calls < args.calls or running:
        while totals.calls < args.calls and len(running) < args.jobs:
            start()
        for key, _ in selector.select(timeout=1.0):
            worker = key.data
            chunk = worker.process.stdout.readline()
            if not chunk:
                finish(worker)
                continue
            worker.last = time.monotonic()
            if chunk.startswith("{"):
                totals.add(json.loads(chunk))
        for worker in list(running):
            if time.monotonic() - worker.last > args.timeout:
                finish(worker, hang=True)
        if totals.calls >= args.calls:
            for worker in list(running):
                worker.process.terminate()
                selector.unregister(worker.process.stdout)
                running.remove(worker)
                worker.process.wait()
                worker.close()
        if time.monotonic() - shown >= 1.0:
            shown = time.monotonic()
            print(f"\r{totals.calls} calls, {len(totals.faults)} faults, {len(totals.crashes)} crashes, "
                  f"{len(totals.hangs)} hangs [{shown - started:.0f} s]", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    report(totals, time.monotonic() - started, next_seed - args.seed)
    return 1 if totals.faults or totals.crashes or totals.hangs else 0


def report(totals, elapsed, workers):
    print(f"calls: {totals.calls} in {totals.examples} examples, {elapsed:.0f} s, {workers} workers")
    print("outcomes:")
    for outcome, count in totals.by_type.most_common():
        print(f"  {outcome:<24} {count:>8}")
    print("outcomes by function:")
    for function, counts in sorted(totals.by_function.items()):
        print(f"  {function}: " + ", ".join(f"{o} {c}" for o, c in counts.most_common()))
    for title, items in (("faults", totals.faults), ("crashes", totals.crashes), ("hangs", totals.hangs)):
        print(f"{title}: {len(items)}")
        seen = set()
        for text, example in items:
            key = text.split(":", 2)[:2].__repr__()
            if key in seen:
                continue
            seen.add(key)
            print(f"  - {text}")
            print("    example: " + example[:3000].replace("\n", "\n    "))


if __name__ == "__main__":
    sys.exit(main())

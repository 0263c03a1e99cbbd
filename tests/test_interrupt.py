"""Ctrl-C during a long valuation: each function stops within a fraction of
a second with KeyboardInterrupt, and the module goes on working."""

import os
import signal
import subprocess
import sys
import time

import pytest

SETUP = """
import sys, time
from datetime import datetime, timedelta
import numpy as np
import pyarrow as pa
import kestrum
P = datetime(2025, 1, 2)
ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03]),
                             "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 130.0])}, P,
                     fd={"N_X": 5000, "MAX_X": 2.0, "TIMESTEP": 1e-5, "FLAGS": 0},
                     bs={"VOL": 0.2, "ASSET": "SPX"}, hw={"MEANREV": 0.05, "VOL": 0.01},
                     mc={"PATHS": 1_000_000, "SEED": 1, "FLAGS": 0})
one_row = kestrum.timetable([(datetime(2027, 1, 2), "A", "+", 1.0, "USD")])

class Paths:
    # Fast C-level answers, so that the time goes into the engine's own loops.
    values = np.ones(1_000_000)
    def get_value(self, name):
        return self.values
    def advance(self, x):
        return 1.0
    def set_stat(self, name, value):
        pass

class History:
    def get_value(self, name, t):
        time.sleep(5e-5)  # a history that answers slowly
        return 2.0
    def set_stat(self, name, value):
        pass
"""

# (inputs made before the signal can come, the call): each call runs for
# many seconds when left alone.
LONG_CALLS = {
    "grid": ("", "kestrum.fd_blackscholes_price(one_row, None, ds, {})"),
    "monte carlo": ("""rows = kestrum.timetable([(P + timedelta(hours=h), "A", "+", 1.0, "SPX") for h in range(1, 100_000)])""",
                    "kestrum.mc_price(rows, Paths(), ds, {})"),
    "backtest": ("""rows = kestrum.timetable([(P + timedelta(seconds=s), "A", "+", 1.0, "SPX") for s in range(200_000)])""",
                 """kestrum.backtest_py(rows, History(), {}, "USD")"""),
    "book": ("""events = pa.Table.from_batches([one_row] * 50).append_column("contract", pa.array(range(50)))""",
             """kestrum.book.price(events, ds, model="blackscholes", threads=2)"""),
    "book with a progress bar": (
        """events = pa.Table.from_batches([one_row] * 50).append_column("contract", pa.array(range(50)))""",
        """kestrum.book.price(events, ds, model="blackscholes", threads=2, progress=True)"""),
}

CHILD = """
{prepare}
print("ready", flush=True)
started = time.perf_counter()
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# Nothing was left half done: the module still prices.
print(kestrum.fixed_price(one_row, None, ds, {{}}), flush=True)
"""


@pytest.mark.parametrize("prepare, call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_valuation(prepare, call):
    script = SETUP + CHILD.format(prepare=prepare, call=call)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        landed = time.perf_counter() - sent
        assert float(child.stdout.readline()) > 0.9
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
    # Generous against a valuation of many seconds: it must not run on.
    assert landed < 3.0


class Interrupting:
    """A callback that raises KeyboardInterrupt, as Ctrl-C inside it would."""

    def __call__(self, *args):
        raise KeyboardInterrupt

    get_value = advance = set_stat = __call__


def callback_calls():
    from datetime import datetime

    import kestrum

    when = datetime(2026, 1, 2)
    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03])}, datetime(2025, 1, 2),
                         mc={"PATHS": 4, "SEED": 1, "FLAGS": 0}, fixed={"FLAGS": 1})
    usd = kestrum.timetable([(when, "A", "+", 1.0, "USD")])
    spx = kestrum.timetable([(when, "A", "+", 1.0, "SPX")])
    phrase = kestrum.timetable([(when, "A", "+", 1.0, "p")])
    return {
        "phrase": lambda s: kestrum.fixed_price(phrase, None, ds, {"p": {"type": "phrase", "fn": s, "inp": []}}),
        "set_stat": lambda s: kestrum.fixed_price(usd, s, ds, {}),
        "advance": lambda s: kestrum.mc_price(usd, s, ds, {}),
        "get_value": lambda s: kestrum.backtest_py(spx, s, {}, "USD"),
    }


@pytest.mark.parametrize("name", ["phrase", "set_stat", "advance", "get_value"])
def test_keyboard_interrupt_in_a_callback_reaches_the_caller_as_itself(name):
    import gc
    import weakref

    state = Interrupting()
    ref = weakref.ref(state)
    with pytest.raises(KeyboardInterrupt):
        callback_calls()[name](state)
    del state
    gc.collect()
    assert ref() is None


class InterruptingNumber:
    """A result whose conversion to a number is where Ctrl-C lands."""

    def __float__(self):
        raise KeyboardInterrupt

    __index__ = __float__


def conversion_calls():
    from datetime import datetime

    import kestrum

    when = datetime(2026, 1, 2)
    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03])}, datetime(2025, 1, 2),
                         mc={"PATHS": 4, "SEED": 1, "FLAGS": 0})
    usd = kestrum.timetable([(when, "A", "+", 1.0, "USD")])
    spx = kestrum.timetable([(when, "A", "+", 1.0, "SPX")])
    phrase = kestrum.timetable([(when, "A", "+", 1.0, "p")])

    class State:
        def advance(self, x):
            return InterruptingNumber()

        def get_value(self, *args):
            return InterruptingNumber()

    def with_phrase(result):
        return kestrum.fixed_price(phrase, None, ds, {"p": {"type": "phrase", "fn": lambda xs: result, "inp": []}})

    return {
        # Once taken for "no discount given", which priced on the curve.
        "advance": lambda: kestrum.mc_price(usd, State(), ds, {}),
        # Once RuntimeError "KeyboardInterrupt: ".
        "history get_value": lambda: kestrum.backtest_py(spx, State(), {}, "USD"),
        # Once "Expected float or array".
        "phrase": lambda: with_phrase([InterruptingNumber()]),
        "dataset value": lambda: kestrum.fixed_price(usd, None, {**ds, "PRICING_TS": InterruptingNumber()}, {}),
    }


@pytest.mark.parametrize("name", ["advance", "history get_value", "phrase", "dataset value"])
def test_keyboard_interrupt_while_converting_a_result_reaches_the_caller_as_itself(name):
    with pytest.raises(KeyboardInterrupt):
        conversion_calls()[name]()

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

# A generator whose lock another thread holds for good: a valuation drawing
# from it waits until Ctrl-C.
HELD_GENERATOR = """
import threading
rng = np.random.default_rng(1)
held = threading.Event()
def hold():
    with rng.bit_generator.lock:
        held.set()
        threading.Event().wait()
threading.Thread(target=hold, daemon=True).start()
held.wait()
waiting = lambda d: kestrum.LognormalPaths(d, {"SPX": 0.2}, paths=4, seed=rng)
one_contract = pa.Table.from_batches([one_row]).append_column("contract", pa.array([0]))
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
    "monte carlo waiting for a generator": (HELD_GENERATOR, """kestrum.mc_price(one_row, waiting(ds), ds, {})"""),
    # Valued on a worker thread, which waits for the lock while the calling thread watches for signals.
    "book waiting for a generator on a worker": (
        HELD_GENERATOR, """kestrum.book.price(one_contract, ds, model="montecarlo", state=waiting, threads=2)"""),
    # A contract calling Python is valued on the calling thread.
    "book waiting for a generator on the calling thread": (
        HELD_GENERATOR + """phrased = pa.Table.from_batches([kestrum.timetable([(P + timedelta(days=400), "A", "+", 1.0, "p")])])
phrased = phrased.append_column("contract", pa.array([0]))
phrase = {"p": {"type": "phrase", "fn": lambda xs: [np.array([1.0])], "inp": []}}""",
        """kestrum.book.price(phrased, ds, model="montecarlo", state=waiting, expressions=phrase)"""),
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


class InterruptingLock:
    """A bit generator's lock whose acquire or release is where Ctrl-C lands."""

    def __init__(self, where):
        self.where = where

    def acquire(self, *args):
        if self.where == "acquire":
            raise KeyboardInterrupt
        return True

    def release(self):
        if self.where == "release":
            raise KeyboardInterrupt


def generator_calls(where):
    """Valuations drawing from a generator whose lock is interrupted at `where`."""
    from datetime import datetime

    import numpy as np
    import pyarrow as pa

    import kestrum

    class Bits(np.random.PCG64):
        lock = InterruptingLock(where)

    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03]),
                                 "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 130.0])},
                         datetime(2025, 1, 2), mc={"PATHS": 4, "SEED": 1, "FLAGS": 0})
    state = lambda d: kestrum.LognormalPaths(d, {"SPX": 0.2}, seed=np.random.Generator(Bits(1)))
    usd = kestrum.timetable([(datetime(2026, 1, 2), "A", "+", 1.0, "USD")])
    phrase = kestrum.timetable([(datetime(2026, 1, 2), "A", "+", 1.0, "p")])
    expressions = {"p": {"type": "phrase", "fn": lambda xs: [np.array([1.0])], "inp": []}}

    def book_of(rows, **kw):
        events = pa.Table.from_batches([rows]).append_column("contract", pa.array([0]))
        return kestrum.book.price(events, ds, model="montecarlo", state=state, threads=2, **kw)

    return {
        "mc_price": lambda: kestrum.mc_price(usd, state(ds), ds, {}),
        "advance": lambda: state(ds).advance(0.5),
        "book on a worker": lambda: book_of(usd),
        "book on the calling thread": lambda: book_of(phrase, expressions=expressions),
    }


@pytest.mark.parametrize("where", ["acquire", "release"])
@pytest.mark.parametrize("call", ["mc_price", "advance", "book on a worker", "book on the calling thread"])
def test_keyboard_interrupt_at_a_generators_lock_reaches_the_caller_as_itself(call, where):
    with pytest.raises(KeyboardInterrupt):
        generator_calls(where)[call]()


def cleared_calls():
    """Python code run where an error is set aside or only decorates another."""
    from datetime import datetime

    import kestrum

    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03]),
                                 "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 130.0])},
                         datetime(2025, 1, 2), mc={"PATHS": 4, "SEED": 1, "FLAGS": 0})
    usd = kestrum.timetable([(datetime(2026, 1, 2), "A", "+", 1.0, "USD")])
    phrase = kestrum.timetable([(datetime(2026, 1, 2), "A", "+", 1.0, "p")])

    class Interrupting(type):
        def __getattribute__(cls, name):
            if name == "advance":
                raise KeyboardInterrupt
            return super().__getattribute__(name)

    class Watched(kestrum.LognormalPaths, metaclass=Interrupting):
        pass

    class Unprintable(Exception):
        def __str__(self):
            raise KeyboardInterrupt

    class Unnoted(TypeError):
        def add_note(self, note):
            raise KeyboardInterrupt

    class NotABatch:
        def __arrow_c_array__(self, requested_schema=None):
            raise Unnoted("no batch here")

    def unprintable(xs):
        raise Unprintable

    return {
        # Whether a subclass keeps the native advance: once taken for "no".
        "a state's method looked up on its class": lambda: kestrum.mc_price(usd, Watched(ds, {"SPX": 0.2}), ds, {}),
        # The text of a callback's exception: once "<exception str() failed>".
        "a callback's exception as text": lambda: kestrum.fixed_price(
            phrase, None, ds, {"p": {"type": "phrase", "fn": unprintable, "inp": []}}),
        # The note naming the argument: once dropped with the interrupt.
        "a note added to an argument's error": lambda: kestrum.fixed_price(NotABatch(), None, ds, {}),
    }


@pytest.mark.parametrize("name", ["a state's method looked up on its class", "a callback's exception as text",
                                  "a note added to an argument's error"])
def test_keyboard_interrupt_where_an_error_was_set_aside_reaches_the_caller_as_itself(name):
    with pytest.raises(KeyboardInterrupt):
        cleared_calls()[name]()

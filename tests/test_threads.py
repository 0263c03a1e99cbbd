"""Pricing from many Python threads at once: independent calls give what they
give one at a time, and calls that share their inputs get clean errors or
correct prices. Without the interpreter's global lock (a free-threaded build)
these calls truly run side by side."""

import importlib.util
import sys
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import book
from kestrum.contracts import bermudan_option, european_option, fixed_coupon_bond

THREADS = 8
PRICING = datetime(2025, 1, 2)
MARKET = {
    "USD": kestrum.zero_curve([0.25, 1.0, 3.0, 10.0], [0.041, 0.039, 0.037, 0.04]),
    "SPX": kestrum.forward_curve([0.0, 1.0, 10.0], [100.0, 104.0, 140.0]),
}
SETTINGS = dict(mc={"PATHS": 64, "SEED": 5, "FLAGS": 1}, fd={"N_X": 40, "MAX_X": 2.0, "TIMESTEP": 0.02},
                bs={"VOL": 0.2, "ASSET": "SPX"}, hw={"MEANREV": 0.03, "VOL": 0.01})


def dataset(market=MARKET):
    return kestrum.dataset("USD", dict(market), PRICING, **SETTINGS)


def after(years):
    return PRICING + timedelta(days=round(365 * years))


class History:
    """A replay's history: constant values, the cashflow batches kept."""

    def __init__(self):
        self.stats = {}

    def get_value(self, name, t):
        return 2.0 + (t % 7) if name == "SPX" else 1.0

    def set_stat(self, name, value):
        self.stats[name] = value


class OnTheCurves:
    """A path state of the user's own, through the Python protocol: every
    path on the forward and the base curve."""

    def __init__(self):
        self.stats = {}

    def get_value(self, name):
        return None

    def advance(self, x):
        return None

    def set_stat(self, name, value):
        self.stats[name] = value


def cashflows(state):
    return {k: batch.to_pydict() for k, batch in state.stats["CASHFLOW"].items()}


def strike_phrase(strike):
    # A Python callable the engine calls back into from every thread.
    return {"k": {"type": "phrase", "fn": lambda xs: [np.array([strike])], "inp": []}}


def jobs():
    """Independent calls, each with its own inputs: name -> call."""
    out = {}
    for n, strike in enumerate([90.0, 100.0, 110.0]):
        call = european_option("call", "SPX", "USD", strike, after(1.0 + n / 4))
        put = bermudan_option("put", "SPX", "USD", strike, [after(0.5), after(1.0), after(1.5)])
        bond = fixed_coupon_bond("USD", 0.03 + n / 100, [after(0.5 * k) for k in range(1, 7)], 2, notional=100.0)
        phrase_rows = kestrum.timetable([(after(1.0), "A", "+", 1.0, "k"), (after(1.0), "A", "+", 1.0, "SPX")])
        out[f"fixed {n}"] = lambda c=call: kestrum.fixed_price(c, None, dataset(), {})
        out[f"fixed phrase {n}"] = lambda r=phrase_rows, k=strike: kestrum.fixed_price(r, None, dataset(),
                                                                                       strike_phrase(k))
        out[f"mc lognormal {n}"] = lambda c=call, s=n: mc_lognormal(c, s)
        out[f"mc own state {n}"] = lambda c=call: kestrum.mc_price(c, OnTheCurves(), dataset(), {})
        out[f"mc hull-white {n}"] = lambda b=bond, s=n: mc_hullwhite(b, s)
        out[f"fd blackscholes {n}"] = lambda p=put: kestrum.fd_blackscholes_price(p, None, dataset(), {})
        out[f"fd hullwhite {n}"] = lambda b=bond: kestrum.fd_hullwhite_price(b, None, dataset(), {})
        out[f"backtest_py {n}"] = lambda c=call: backtest(kestrum.backtest_py, c, {})
        out[f"backtest_csv {n}"] = lambda r=phrase_rows, k=strike: backtest(kestrum.backtest_csv, r,
                                                                            strike_phrase(k))
    out["book fixed"] = lambda: book_prices("fixed")
    out["book blackscholes"] = lambda: book_prices("blackscholes")
    out["book montecarlo"] = lambda: book_prices("montecarlo")
    return out


def mc_lognormal(batch, seed):
    ds = dataset()
    return kestrum.mc_price(batch, kestrum.LognormalPaths(ds, {"SPX": 0.25}, seed=seed), ds, {})


def mc_hullwhite(batch, seed):
    ds = dataset()
    return kestrum.mc_price(batch, kestrum.HullWhitePaths(ds, 0.03, 0.01, seed=seed), ds, {})


def backtest(function, batch, expressions):
    state = History()
    if function is kestrum.backtest_csv:
        assert function(batch, state, "history.csv", "USD", expressions) is None
    else:
        assert function(batch, state, expressions, "USD") is None
    return cashflows(state)


def book_prices(model):
    contracts = [european_option(kind, "SPX", "USD", strike, after(1.0))
                 for kind in ("call", "put") for strike in (80.0, 100.0, 120.0)]
    table = pa.concat_tables([pa.Table.from_batches([rb]).append_column("contract", pa.array([k] * len(rb)))
                              for k, rb in enumerate(contracts)]).unify_dictionaries()
    # Two native workers within each of the Python threads.
    if model == "montecarlo":
        seeds = iter(range(100))
        return book.price(table, dataset(), model=model, threads=2,
                          state=lambda ds: kestrum.LognormalPaths(ds, {"SPX": 0.25}, seed=next(seeds))).to_pydict()
    return book.price(table, dataset(), model=model, threads=2).to_pydict()


def run_together(calls, threads=THREADS):
    """Each call on its own thread, all started at once; results in order,
    an exception where one raised."""
    start = threading.Barrier(threads)

    def run(call):
        start.wait()
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - the caller judges it
            return error

    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(run, calls))


def test_the_global_lock_stays_off_after_importing_the_extensions():
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("an interpreter with the global lock")
    import _kestrum  # noqa: F401
    import _kestrum_book  # noqa: F401
    if importlib.util.find_spec("_kestrum_testing") is not None:
        import _kestrum_testing  # noqa: F401
    # An extension that did not declare it runs without the lock would have
    # switched it back on at import.
    assert not sys._is_gil_enabled()


def test_independent_calls_on_eight_threads_give_the_serial_results():
    work = jobs()
    names = list(work)
    serial = {name: work[name]() for name in names}
    # Every thread runs every call, each thread in its own order, so that
    # different functions overlap.
    def sweep(shift):
        return lambda: {name: work[name]() for name in names[shift:] + names[:shift]}

    for results in run_together([sweep(3 * k) for k in range(THREADS)]):
        assert not isinstance(results, Exception), results
        assert results == serial


def test_the_same_contract_from_eight_threads():
    # The most sharing independent calls can have: one timetable batch, read at once.
    call = european_option("put", "SPX", "USD", 105.0, after(2.0))
    ds = dataset()
    prices = {fn: fn(call, None, ds, {}) for fn in (kestrum.fixed_price, kestrum.fd_blackscholes_price)}
    calls = [lambda fn=fn: [fn(call, None, ds, {}) for _ in range(5)] for fn in prices] * (THREADS // 2)
    for fn, got in zip(list(prices) * (THREADS // 2), run_together(calls)):
        assert got == [prices[fn]] * 5


def test_shared_dataset_and_expressions_rewritten_while_priced():
    """Threads price with one dataset and one expressions dict while others
    swap their entries: each price is one of the two markets' and phrases'
    prices, or an ordinary error for an entry missing at that moment."""
    rows = kestrum.timetable([(after(1.0), "A", "+", 1.0, "k"), (after(1.0), "A", "+", 1.0, "SPX")])
    low = dict(MARKET, SPX=kestrum.forward_curve([0.0, 10.0], [50.0, 60.0]))
    markets = [dict(MARKET), low]
    phrases = [strike_phrase(1.0), strike_phrase(2.0)]
    allowed = {kestrum.fixed_price(rows, None, dataset(m), p) for m in markets for p in phrases}
    option = european_option("call", "SPX", "USD", 60.0, after(1.0))  # the grids take no phrases
    allowed_bs = {kestrum.fd_blackscholes_price(option, None, dataset(m), {}) for m in markets}
    ds, expressions = dataset(), dict(phrases[0])
    fd = dict(ds["FD"])
    stop = threading.Event()

    def vandal(seed):
        def run():
            rng = np.random.default_rng(seed)
            while not stop.is_set():
                m, p = rng.integers(2, size=2)
                ds["ASSETS"] = dict(markets[m])
                expressions["k"] = phrases[p]["k"]
                if rng.random() < 0.1:
                    expressions.pop("k", None)
                if rng.random() < 0.1:
                    ds["ASSETS"].pop("SPX", None)
                if rng.random() < 0.05:
                    ds.pop("FD", None)
                    ds["FD"] = dict(fd)
            return []
        return run

    def pricer(fn, rows, seen):
        def run():
            try:
                out = []
                for _ in range(150):
                    try:
                        out.append(fn(rows, None, ds, expressions))
                    except (RuntimeError, KeyError, TypeError, ValueError) as error:
                        out.append(error)
                return [x for x in out if not (isinstance(x, float) and x in seen)]
            finally:
                stop.set()
        return run

    calls = [vandal(1), vandal(2)] + [pricer(kestrum.fixed_price, rows, allowed)] * 4 + \
            [pricer(kestrum.fd_blackscholes_price, option, allowed_bs)] * 2
    results = run_together(calls)
    for result in results:
        assert not isinstance(result, BaseException), result
        for x in result:
            assert isinstance(x, Exception), f"a price of neither market: {x}"
            assert str(x)  # an error with its message


STATES = {
    "lognormal": (lambda ds: kestrum.LognormalPaths(ds, {"SPX": 0.25}, seed=3),
                  european_option("call", "SPX", "USD", 100.0, after(1.0))),
    "hull-white": (lambda ds: kestrum.HullWhitePaths(ds, 0.03, 0.01, seed=3),
                   fixed_coupon_bond("USD", 0.04, [after(0.5 * k) for k in range(1, 5)], 2, notional=100.0)),
}


@pytest.mark.parametrize("kind", STATES)
def test_one_path_state_shared_by_eight_threads(kind):
    """A path state serves one valuation: of eight at once on one state, the
    one that has it first prices as a fresh state does, the others get a
    clean error while it is in use or once it has moved."""
    make, batch = STATES[kind]
    ds = dataset()
    fresh = kestrum.mc_price(batch, make(ds), ds, {})
    state = make(ds)
    results = run_together([lambda: kestrum.mc_price(batch, state, ds, {})] * THREADS)
    prices = [r for r in results if not isinstance(r, Exception)]
    assert prices == [fresh]
    for error in (r for r in results if isinstance(r, Exception)):
        assert isinstance(error, ValueError), error
        assert "in use on another thread" in str(error) or "has already moved" in str(error)


MEDDLING = {
    "get_value": lambda state, rng: state.get_value("SPX"),
    "advance": lambda state, rng: state.advance(state.time + 1e-9),
    "mc_price": lambda state, rng: kestrum.mc_price(kestrum.timetable([(after(5.0), "A", "+", 1.0, "SPX")]), state,
                                                    dataset(), {}),
    "draws from its generator": lambda state, rng: rng.standard_normal(100),
}


@pytest.mark.parametrize("meddling", MEDDLING)
def test_a_book_state_used_by_another_thread_meanwhile(meddling):
    """A book values a ready-made state on a worker thread as mc_price
    would, under the state's claim and its bit generator's lock: another
    thread that uses the state, or draws from its generator, once the worker
    has it gets a clean error or waits, and the book's price is the single
    call's to the bit."""
    ds = kestrum.dataset("USD", dict(MARKET), PRICING, mc={"PATHS": 50_000, "SEED": 5})
    rows = kestrum.timetable([(after(k / 52), "A", "+", 1.0, "SPX") for k in range(1, 150)])
    events = pa.Table.from_batches([rows]).append_column("contract", pa.array([0] * rows.num_rows))
    make = lambda rng: kestrum.LognormalPaths(ds, {"SPX": 0.25}, seed=rng)
    single = kestrum.mc_price(rows, make(np.random.default_rng(3)), ds, {})
    rng = np.random.default_rng(3)
    state = make(rng)
    done = threading.Event()
    refused = []

    def meddle():
        while state.time == 0.0 and not done.is_set():  # until the worker has the state
            pass
        while not done.is_set():
            try:
                MEDDLING[meddling](state, rng)
            except ValueError as error:
                refused.append(str(error))

    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        result = book.price(events, ds, model="montecarlo", state=lambda d: state, threads=1)
    finally:
        done.set()
        meddler.join()
    assert result.column("error").to_pylist() == [None]
    assert result.column("price").to_pylist() == [single]
    assert all("in use on another thread" in text or "has already moved" in text for text in refused), refused


def test_a_book_states_list_changed_by_another_thread():
    """The book reads its list of states once: another thread that shrinks
    and regrows the list meanwhile makes the call refuse it or price, never
    read past its end."""
    import _kestrum_book

    contracts = 8
    ds = kestrum.dataset("USD", dict(MARKET), PRICING, mc={"PATHS": 4, "SEED": 5})
    rows = kestrum.timetable([(after(1.0), "A", "+", 1.0, "SPX")] * contracts, times_may_decrease=True)
    ids = np.arange(contracts, dtype=np.int64)
    states = [OnTheCurves() for _ in range(contracts)]
    stop = threading.Event()

    def shrink():
        while not stop.is_set():
            states.append(states.pop())
        return []

    def price():
        try:
            out = []
            for _ in range(300):
                try:
                    prices, errors = _kestrum_book.price_contracts(rows, ids, contracts, ds, "montecarlo", {}, 1, None,
                                                                   states)
                    assert errors == [None] * contracts, errors
                except TypeError as error:
                    out.append(str(error))
            return [text for text in out if "needs a list of 8 path states" not in text]
        finally:
            stop.set()

    assert run_together([shrink, price, price, price], threads=4) == [[]] * 4



@pytest.mark.parametrize("kind", ["lognormal", "hull-white"])
def test_one_state_set_up_from_eight_threads_at_once(kind):
    """_setup installs once: of eight calls at once on one state, one sets
    it up and the others are refused, leaving it as that one made it."""
    import time

    import _kestrum

    class Slow:
        """A number slow to read: every call is still reading when the others start."""

        def __init__(self, value):
            self.value = value

        def __float__(self):
            time.sleep(0.005)
            return self.value

    curve = ("USD", [Slow(1.0), 3.0], [0.0, -0.09])
    if kind == "lognormal":
        cls, args = _kestrum.NativeLognormalPaths, lambda seed: (
            64, False, np.random.default_rng(seed), curve, [(("SPX", [0.0, 3.0], [4.6, 4.7]), [], [0.2])], [1.0])
        name = "SPX"
    else:
        cls, args = _kestrum.NativeHullWhitePaths, lambda seed: (
            64, False, np.random.default_rng(seed), curve, 0.1, 0.01, "r", [("B", 2.0)])
        name = "B"
    for _ in range(5):
        state = cls()
        results = run_together([lambda seed=seed: state._setup(*args(seed)) for seed in range(THREADS)])
        assert [r for r in results if r is not None and "set up already" not in str(r)] == []
        winners = [seed for seed, r in enumerate(results) if r is None]
        assert len(winners) == 1, results
        fresh = cls()
        fresh._setup(*args(winners[0]))
        np.testing.assert_array_equal(state.advance(1.0), fresh.advance(1.0))
        np.testing.assert_array_equal(state.get_value(name), fresh.get_value(name))

"""Failing (and succeeding) calls retain nothing: every path through the six
functions and kestrum.book.price, taken 10,000 times, leaves every object
it was given collectable and the memory where it was."""

import gc
import sys
import sysconfig
import tracemalloc
import weakref
from datetime import datetime

import numpy as np
import pyarrow as pa
import pytest

import _kestrum
import kestrum
from kestrum import book

try:
    import _kestrum_testing as _testing
except ImportError:
    _testing = None

PRICING = datetime(2024, 1, 1)
T = datetime(2025, 1, 1)
CALLS = 10_000
WARM_UP = 300
# Every call is counted in the allocator's blocks and in resident memory;
# tracemalloc, which doubles the cost of a call, follows the last ones and
# says where anything kept was allocated.
TRACED_CALLS = 2_000
# A Python object kept per call is 10,000 blocks, or tens of kilobytes traced.
BLOCKS = 200
TRACED_BYTES = 16 * 1024
# Without the global lock the interpreter keeps freed memory back in ways
# that tracemalloc and the block count see: per-thread caches and frees
# deferred until every thread has moved on, some hundreds of blocks and
# tens to hundreds of kilobytes at any moment, more the longer the process
# has run. Those two counts are read under the other interpreters; the
# inputs' collection and the memory outside Python's allocator are checked
# under every one.
COUNTS_PYTHON_MEMORY = not sysconfig.get_config_var("Py_GIL_DISABLED")
# What malloc has handed out outside Python's objects stays flat once warm:
# a buffer kept per call would be 26 bytes a call at this bound.
RESIDENT_BYTES = 256 * 1024


class Dict(dict):  # weak-referenceable, unlike dict itself
    pass


class List(list):
    pass


class State:
    """Paths for mc_price, history for backtest_py, a sink for statistics;
    `failing` names the method that raises instead, `junk` one that answers
    nonsense."""

    def __init__(self, failing=None, junk=None):
        self.failing, self.junk = failing, junk

    def _answer(self, method, value):
        if method == self.failing:
            raise ValueError("boom")
        return "junk" if method == self.junk else value

    def get_value(self, name, t=None):
        return self._answer("get_value", np.array([1.0, 2.0, 3.0, 4.0]) if t is None else 2.0)

    def advance(self, x):
        return self._answer("advance", np.full(4, 0.9) if self.junk != "length" else np.ones(5))

    def set_stat(self, name, value):
        self._answer("set_stat", None)
        self.last = value


class Phrase:
    def __init__(self, behaviour="answer"):
        self.behaviour = behaviour

    def __call__(self, xs):
        if self.behaviour == "raise":
            raise ValueError("boom")
        if self.behaviour == "interrupt":
            raise KeyboardInterrupt
        return [np.array([1, 2])] if self.behaviour == "junk" else [np.array([0.5])]


class Exports:
    def __arrow_c_array__(self, requested_schema=None):
        raise ValueError("export failed")


class Broken:
    def __init__(self, rb, fault, column=None):
        if _testing is None:
            pytest.skip("needs the test hooks of _kestrum_testing")
        self.held, self.fault, self.column = _testing.import_batch(rb), fault, column

    def __arrow_c_array__(self, requested_schema=None):
        return _testing.reexport_broken(self.held, self.fault, self.column)


class BrokenStream(Broken):
    """The fault in the only batch of a stream (the schemas are whole);
    no fault: the batch itself."""

    def __arrow_c_stream__(self, requested_schema=None):
        whole = _testing.reexport(self.held)
        array = self.__arrow_c_array__()[1] if self.fault else whole[1]
        return _testing.stream_of([whole[0], _testing.reexport(self.held)[0]], [array])


def market(**changes):
    ds = Dict(kestrum.dataset(
        "USD", Dict(USD=kestrum.zero_curve([0.0, 5.0], [0.03, 0.03]), SPX=kestrum.forward_curve([0.0, 5.0], [100.0, 110.0])),
        PRICING, fixed=Dict(FLAGS=11), mc=Dict(PATHS=4, SEED=1, FLAGS=11),
        fd=Dict(N_X=5, MAX_X=2.0, TIMESTEP=0.25, FLAGS=11), hw=Dict(MEANREV=0.1, VOL=0.01), bs=Dict(VOL=0.2, ASSET="SPX")))
    for key, value in changes.items():
        section, _, name = key.partition("__")
        if name:
            ds[section.upper()][name.upper()] = value
        else:
            ds[section.upper()] = value
    return ds


def rows(unit="SPX"):
    return kestrum.timetable([(T, "A", ">", 1.0, unit), (T, "A", "+", 100.0, "USD"), (T, "B", "+", 1.0, "p")])


def phrases(behaviour="answer"):
    return Dict(p=Dict(type="phrase", fn=Phrase(behaviour), inp=List(["SPX"])))


def key_out_of_range():
    good = rows()
    unit = good.column("unit")
    keys = pa.py_buffer(np.array([0, 0, len(unit.dictionary)], np.int64).tobytes())
    broken = pa.DictionaryArray.from_buffers(unit.type, 3, [None, keys], unit.dictionary)
    return good.set_column(good.schema.get_field_index("unit"), "unit", broken)


# How each function takes (events, state, dataset, expressions).
LAYOUTS = {
    "fixed_price": lambda e, s, d, x: (e, s, d, x),
    "mc_price": lambda e, s, d, x: (e, s, d, x),
    "fd_hullwhite_price": lambda e, s, d, x: (e, s, d, x),
    "fd_blackscholes_price": lambda e, s, d, x: (e, s, d, x),
    "backtest_py": lambda e, s, d, x: (e, s, x, "USD"),
    "backtest_csv": lambda e, s, d, x: (e, s, "none.csv", "USD", x),
}
PRICING_FUNCTIONS = ["fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price"]


def call_of(name, events=None, state=None, dataset=None, expressions=None):
    """(function, args, kwargs) with the defaults of a successful call."""
    args = LAYOUTS[name](rows() if events is None else events, State() if state is None else state,
                         market() if dataset is None else dataset, phrases() if expressions is None else expressions)
    return getattr(_kestrum, name), args, {}


# Paths every function takes: name -> builder of a call, given the function.
COMMON = {
    "success": lambda f: call_of(f),
    "too few arguments": lambda f: (lambda fn, a, k: (fn, a[:-1], k))(*call_of(f)),
    "unknown keyword": lambda f: (lambda fn, a, k: (fn, a, {"nope": State()}))(*call_of(f)),
    "not a batch": lambda f: call_of(f, events=State()),
    "raising export": lambda f: call_of(f, events=Exports()),
    "malformed batch": lambda f: call_of(f, events=Broken(rows(), "negative length", "quantity")),
    "missing column": lambda f: call_of(f, events=rows().drop_columns(["op"])),
    "key out of range": lambda f: call_of(f, events=key_out_of_range()),
    "expressions not a dict": lambda f: call_of(f, expressions=List([phrases()])),
    "expression reading": lambda f: call_of(f, expressions=Dict(p=Dict(type="snap"))),
    "raising phrase": lambda f: call_of(f, expressions=phrases("raise")),
    "junk phrase result": lambda f: call_of(f, expressions=phrases("junk")),
    "interrupting phrase": lambda f: call_of(f, expressions=phrases("interrupt")),
    "unknown unit": lambda f: call_of(f, events=rows("EUR")),
}
# Paths of the functions that read a dataset.
DATASET = {
    "dataset not a dict": lambda f: call_of(f, dataset=List([market()])),
    "dataset missing a key": lambda f: call_of(f, dataset=Dict(BASE="USD")),
    "one-dimensional curve": lambda f: call_of(f, dataset=market(assets=Dict(USD=("ZERO_RATES", np.ones(3))))),
    "raising set_stat": lambda f: call_of(f, state=State("set_stat")),
}
SETTINGS = {
    "fixed_price": {"flags refused": dict(fixed__flags=99)},
    "mc_price": {"paths of the wrong type": dict(mc__paths="4"), "paths too many": dict(mc__paths=2**62)},
    "fd_hullwhite_price": {"timestep refused": dict(fd__timestep=0.0), "grid too large": dict(fd__n_x=2**61),
                           "volatility refused": dict(hw__vol=float("nan"))},
    "fd_blackscholes_price": {"timestep refused": dict(fd__timestep=0.0), "grid too large": dict(fd__n_x=2**61),
                              "asset unknown": dict(bs__asset="EUR")},
}
SPECIFIC = {
    "mc_price": {
        "raising get_value": lambda: call_of("mc_price", state=State("get_value")),
        "raising advance": lambda: call_of("mc_price", state=State("advance")),
        "paths of the wrong length": lambda: call_of("mc_price", state=State(junk="length")),
    },
    "backtest_py": {
        "raising get_value": lambda: call_of("backtest_py", state=State("get_value")),
        "junk get_value": lambda: call_of("backtest_py", state=State(junk="get_value")),
        "raising set_stat": lambda: call_of("backtest_py", state=State("set_stat")),
    },
    "backtest_csv": {
        "filename not a str": lambda: (lambda fn, a, k: (fn, (a[0], a[1], List(), *a[3:]), k))(*call_of("backtest_csv")),
        "raising set_stat": lambda: call_of("backtest_csv", state=State("set_stat")),
    },
}


def book_events(units=("SPX", "SPX"), keys=pa.array(["a", "a", "a", "b", "b", "b"])):
    batches = [rows(unit) for unit in units]
    return pa.Table.from_batches(batches).append_column("contract", keys).combine_chunks().to_batches()[0]


def book_call(events=None, dataset=None, **kwargs):
    kwargs = {"model": "fixed", "expressions": phrases(), "threads": 1, **kwargs}
    return book.price, (book_events() if events is None else events, market() if dataset is None else dataset), kwargs


BOOK = {
    "success": lambda: book_call(),
    "success on threads": lambda: book_call(model="hullwhite", threads=2),
    "contracts that fail": lambda: book_call(book_events(units=("SPX", "EUR"))),
    "raising phrase in contracts": lambda: book_call(expressions=phrases("raise")),
    "interrupting phrase": lambda: book_call(expressions=phrases("interrupt")),
    "null keys": lambda: book_call(book_events(keys=pa.array(["a", "a", "a", None, None, None]))),
    "whole book refused": lambda: book_call(dataset=Dict(BASE="USD")),
    "grid too large": lambda: book_call(dataset=market(fd__n_x=2**61), model="blackscholes"),
    "missing key column": lambda: book_call(rows()),
    "unsupported key type": lambda: book_call(book_events(keys=pa.array([1.0] * 6))),
    "unknown model": lambda: book_call(model="mc"),
    "threads refused": lambda: book_call(threads=0),
    "not events": lambda: book_call(State()),
    "malformed batch": lambda: book_call(Broken(rows().append_column("contract", pa.array(["a"] * 3)),
                                                "dictionary decreasing offsets", "unit")),
    "structs refused before pyarrow": lambda: book_call(Broken(book_events(), "no buffer list", "contract")),
    "stream refused before pyarrow": lambda: book_call(BrokenStream(book_events(), "missing child", "unit")),
    "foreign stream": lambda: book_call(BrokenStream(book_events(), None)),
    "Monte Carlo on threads": lambda: book_call(model="montecarlo", threads=2,
                                                state=lambda ds: kestrum.LognormalPaths(ds, Dict(SPX=0.2))),
    "Monte Carlo on Python states": lambda: book_call(model="montecarlo", state=lambda ds: State()),
    "Monte Carlo on one state": lambda: (lambda shared: book_call(model="montecarlo", state=lambda ds: shared))(
        READY_STATES["lognormal"](market())),
}

READY_STATES = {
    "lognormal": lambda ds: kestrum.LognormalPaths(ds, Dict(SPX=0.2)),
    "hull-white": lambda ds: kestrum.HullWhitePaths(ds, 0.1, 0.01, bonds=Dict(ZCB=3.0)),
}


def ready_valuation(kind, ds, events, expressions):
    """A fresh ready-made state for each call, priced directly by mc_price."""
    return _kestrum.mc_price(events, READY_STATES[kind](ds), ds, expressions)


def moved_state():
    state = READY_STATES["lognormal"](market())
    state.advance(0.5)
    return state


def set_up_again(generator, curve, bonds):
    """_setup called again on a state whose set-up failed past reading its
    arguments (a bond beyond the curve)."""
    state = _kestrum.NativeHullWhitePaths()
    for _ in range(3):
        try:
            state._setup(4, False, generator, curve, 0.1, 0.01, "r", bonds)
        except ValueError:
            pass


READY = {
    "lognormal": lambda: (ready_valuation, ("lognormal", market(), rows(), phrases()), {}),
    "hull-white on a bond": lambda: (ready_valuation, ("hull-white", market(), rows("ZCB"), phrases()), {}),
    "beyond the curve": lambda: (ready_valuation, ("lognormal", market(), kestrum.timetable(
        [(datetime(2035, 1, 1), "A", "+", 1.0, "SPX")]), phrases()), {}),
    "raising phrase": lambda: (ready_valuation, ("lognormal", market(), rows(), phrases("raise")), {}),
    "state that has moved": lambda: call_of("mc_price", state=moved_state()),
    "bad advance": lambda: (lambda state, x: state.advance(x), (moved_state(), List()), {}),
    "not set up": lambda: call_of("mc_price", state=_kestrum.NativeHullWhitePaths()),
    "set up again after a failure": lambda: (set_up_again, (np.random.default_rng(1), ("USD", List([1.0, 2.0]),
                                                                                  List([0.0, -0.06])),
                                                            List([("B", 3.0)])), {}),
}

CASES = {}
for _name, _build in READY.items():
    CASES[f"mc_price ready-made state: {_name}"] = _build
for _f in LAYOUTS:
    for _name, _build in COMMON.items():
        CASES[f"{_f}: {_name}"] = lambda b=_build, f=_f: b(f)
for _f in PRICING_FUNCTIONS:
    for _name, _build in DATASET.items():
        CASES[f"{_f}: {_name}"] = lambda b=_build, f=_f: b(f)
    for _name, _changes in SETTINGS[_f].items():
        CASES[f"{_f}: {_name}"] = lambda c=_changes, f=_f: call_of(f, dataset=market(**c))
for _f, _cases in SPECIFIC.items():
    for _name, _build in _cases.items():
        CASES[f"{_f}: {_name}"] = _build
for _name, _build in BOOK.items():
    CASES[f"book.price: {_name}"] = _build


def referents(*objects):
    """Weak references to the objects and everything inside them."""
    refs, stack, seen = [], list(objects), set()
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if type(obj).__weakrefoffset__:
            refs.append(weakref.ref(obj))
        if isinstance(obj, dict):
            stack.extend(obj.values())
        elif isinstance(obj, (list, tuple)):
            stack.extend(obj)
        elif isinstance(obj, (State, Phrase, Broken)):
            stack.extend(vars(obj).values())
    return refs


def call(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except (Exception, KeyboardInterrupt):  # the interrupting phrase is a path like any other
        pass


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Whatever earlier tests left alive is set aside for the collector, so
    that each collection here scans only what these calls made."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


@pytest.mark.parametrize("case", CASES)
def test_nothing_is_retained(case, resident_memory):
    fn, args, kwargs = CASES[case]()
    refs = referents(args, kwargs)
    assert len(refs) >= 2
    for _ in range(WARM_UP):
        call(fn, args, kwargs)
    gc.collect()
    resident, blocks = resident_memory(), sys.getallocatedblocks()
    for _ in range(CALLS - TRACED_CALLS):
        call(fn, args, kwargs)
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(TRACED_CALLS):
            call(fn, args, kwargs)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
        # What is traced now was made by these calls and kept: where, if too much.
        kept = tracemalloc.take_snapshot().statistics("lineno")[:5] if grown >= TRACED_BYTES else []
    finally:
        tracemalloc.stop()
    blocks = sys.getallocatedblocks() - blocks
    resident = resident_memory() - resident if resident is not None else 0
    del fn, args, kwargs
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    if COUNTS_PYTHON_MEMORY:
        assert grown < TRACED_BYTES, [str(stat) for stat in kept]  # Python objects, and where they were made
        assert blocks < BLOCKS
    assert resident < RESIDENT_BYTES  # buffers outside Python's allocator

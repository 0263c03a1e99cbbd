"""Failing (and succeeding) calls retain nothing: every object passed in can
be collected afterwards, and repeating a call does not grow memory."""

import gc
import tracemalloc
import weakref
from datetime import datetime

import numpy as np
import pytest

import _kestrum
import kestrum

PRICING = datetime(2024, 1, 1)
T = datetime(2025, 1, 1)


class Dict(dict):  # weak-referenceable, unlike dict itself
    pass


class State:
    def set_stat(self, name, value):
        self.last = value


class Paths(State):
    """Per-path values and discounts, or a raise from one method."""

    def __init__(self, failing=None):
        self.failing = failing

    def get_value(self, name):
        if self.failing == "get_value":
            raise ValueError("boom")
        return np.array([1.0, 2.0, 3.0, 4.0])

    def advance(self, x):
        if self.failing == "advance":
            raise ValueError("boom")
        return np.full(4, 0.9) if self.failing is None else np.ones(5)


class History(State):
    def __init__(self, failing=False):
        self.failing = failing

    def get_value(self, name, t):
        if self.failing:
            raise ValueError("boom")
        return 2.0


class Raises:
    def __call__(self, xs):
        raise ValueError("boom")


def market():
    return Dict(kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.0, 5.0], [0.03, 0.03])}, PRICING,
                                fixed=Dict(FLAGS=11)))


def mc_market():
    return Dict(market(), MC=Dict(PATHS=4, SEED=1, FLAGS=11))


def rows(unit="USD", track="A"):
    return kestrum.timetable([(T, track, ">", 1.0, unit), (T, track, "+", 2.0, unit)])


def phrase(fn):
    return Dict(p=Dict(type="phrase", fn=fn, inp=["USD"]))


# Each case builds fresh arguments: (function, args), and names what it exercises.
CASES = {
    "success with statistics": lambda: (_kestrum.fixed_price, (rows(), State(), market(), Dict())),
    "argument binding": lambda: (_kestrum.fixed_price, (rows(), State(), market())),
    "argument conversion": lambda: (_kestrum.fixed_price, (rows(), State(), [market()], Dict())),
    "not a record batch": lambda: (_kestrum.fixed_price, (State(), State(), market(), Dict())),
    "timetable column": lambda: (_kestrum.fixed_price, (rows().drop_columns(["op"]), State(), market(), Dict())),
    "expression reading": lambda: (_kestrum.fixed_price, (rows(), State(), market(), Dict(p=Dict(type="snap")))),
    "dataset": lambda: (_kestrum.fixed_price, (rows(), State(), Dict(BASE="USD"), Dict())),
    "model event": lambda: (_kestrum.fixed_price, (rows(unit="EUR"), State(), market(), Dict())),
    "raising phrase": lambda: (_kestrum.fixed_price, (rows(unit="p"), State(), market(), phrase(Raises()))),
    "junk phrase result": lambda: (_kestrum.fixed_price,
                                   (rows(unit="p"), State(), market(), phrase(lambda xs: [np.array([1, 2])]))),
    "mc success with statistics": lambda: (_kestrum.mc_price, (rows(), Paths(), mc_market(), Dict())),
    "mc raising get_value": lambda: (_kestrum.mc_price, (rows(), Paths("get_value"), mc_market(), Dict())),
    "mc raising advance": lambda: (_kestrum.mc_price, (rows(), Paths("advance"), mc_market(), Dict())),
    "mc wrong length": lambda: (_kestrum.mc_price, (rows(), Paths("length"), mc_market(), Dict())),
    "backtest with cashflows": lambda: (_kestrum.backtest_py, (rows("SPX"), History(), Dict(), "USD")),
    "backtest raising get_value": lambda: (_kestrum.backtest_py, (rows("SPX"), History(True), Dict(), "USD")),
    "backtest_csv with cashflows": lambda: (_kestrum.backtest_csv, (rows("SPX"), State(), "none.csv", "USD", Dict())),
}


def call(fn, args):
    try:
        fn(*args)
    except Exception:
        pass


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.parametrize("case", CASES)
def test_nothing_is_retained(case):
    fn, args = CASES[case]()
    refs = [weakref.ref(a) for a in args if not isinstance(a, list) and type(a).__weakrefoffset__]
    expressions = args[3] if len(args) > 3 and isinstance(args[3], Dict) else {}
    refs += [weakref.ref(spec["fn"]) for spec in expressions.values() if isinstance(spec, dict) and "fn" in spec
             and type(spec["fn"]).__weakrefoffset__]
    assert len(refs) >= 3
    call(fn, args)
    del fn, args, expressions
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


@pytest.mark.parametrize("case", CASES)
def test_memory_does_not_grow(case):
    fn, args = CASES[case]()
    for _ in range(200):  # warm up allocator pools and caches
        call(fn, args)
    gc.collect()
    before = rss()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            call(fn, args)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 32 * 1024  # Python objects: a leaked small object per call shows here
    assert rss() - before < 4 * 1024 * 1024  # buffers outside Python's allocator

"""Generated inputs, well formed or with a few faults each: whatever the
timetable, expressions, dataset and state, every entry function returns its
result or raises an ordinary exception, and the module keeps working
afterwards."""

import math

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _kestrum
import kestrum

T0 = 1_704_067_200_000
YEAR = 365 * 86_400_000
NAMES = ["main", "aux", "USD", "SPX", "p", "q", "s1", "a", "b", "", "+", ">", "<", "max"]

GOOD_DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([1.0, 2.0], [0.05, 0.05]), "SPX": kestrum.forward_curve([1.0, 2.0], [100.0, 105.0])},
    T0,
)
GOOD_BATCH = kestrum.timetable([(T0 + YEAR, "main", "+", 100.0, "USD")])
GOOD_PRICE = 100.0 * math.exp(-0.05)


# --- timetables ---------------------------------------------------------------

# Times stay within a few years of the pricing time so that a model that
# steps through time has a bounded amount of work; the reader's handling of
# extreme times is covered elsewhere.
millis = st.integers(0, 6 * YEAR).map(lambda t: T0 + t)
odd_millis = st.sampled_from([T0 - 1, -1, 0, T0 - YEAR])

# Each batch is well formed except for the few faults drawn for it, so that
# many reach the expressions, the dataset and the models.
FAULTS = [
    "missing column", "duplicate column", "time type", "quantity type", "int32 keys", "plain strings",
    "large strings", "int values", "invalid utf8", "key out of range", "null keys", "null entries", "unsorted",
]


def rarely(draw, n=10):
    # Hypothesis favours small numbers, so the rare branch is the largest one;
    # shrinking then heads for the common, well-formed case.
    return draw(st.integers(0, n - 1)) == n - 1


def invalid_utf8():
    offsets = pa.py_buffer(np.array([0, 2], np.int32).tobytes())
    return pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(b"\xff\xfe")])


def dictionary_values(draw, texts, faults):
    if "large strings" in faults and rarely(draw, 2):
        return pa.array(texts, pa.large_string())
    if "int values" in faults and rarely(draw, 2):
        return pa.array(range(len(texts)), pa.int64())
    if "invalid utf8" in faults and rarely(draw, 2):
        return pa.concat_arrays([pa.array(texts, pa.string()), invalid_utf8()])
    return pa.array(texts, pa.string())


def dictionary_column(draw, column, faults):
    """Keys as raw buffers: a key under a null bit may be anything."""
    n = len(column)
    texts = sorted({t for t in column if t is not None})
    if "null entries" in faults and rarely(draw, 2):
        texts.insert(draw(st.integers(0, len(texts))), None)
    values = dictionary_values(draw, texts, faults)
    keys = [texts.index(t) if t is not None else draw(st.integers(-5, 5)) for t in column]
    valid = [t is not None for t in column]
    if "key out of range" in faults and n and rarely(draw, 2):
        keys[draw(st.integers(0, n - 1))] = draw(st.sampled_from([-1, len(values), 2**62]))
    if "plain strings" in faults and rarely(draw, 3):
        return pa.array(column, pa.string())
    narrow = "int32 keys" in faults and rarely(draw, 3)
    key_type, dtype = (pa.int32(), np.int32) if narrow else (pa.int64(), np.int64)
    data = pa.py_buffer(np.array(keys, dtype=np.int64).astype(dtype).tobytes())
    bitmap = None if all(valid) else pa.py_buffer(np.packbits(np.array(valid, bool), bitorder="little").tobytes())
    return pa.DictionaryArray.from_buffers(pa.dictionary(key_type, values.type), n, [bitmap, data], values)


def time_column(draw, times, faults):
    if "time type" in faults:
        kind = draw(st.sampled_from(["us", "int64", "float64"]))
        if kind == "us":
            return pa.array(times, pa.timestamp("us"))
        return pa.array(times, pa.int64() if kind == "int64" else pa.float64())
    return pa.array(times, pa.timestamp("ms", tz=draw(st.sampled_from(["UTC", None, "Asia/Tokyo"]))))


quantities = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([1.0, 100.0, -1.0, 0.0])


def quantity_column(draw, values, faults):
    if "quantity type" in faults:
        if rarely(draw, 2):
            return pa.array([None if v is None or not math.isfinite(v) else int(v) % 1000 for v in values], pa.int64())
        return pa.array(values, pa.float32())
    return pa.array(values, pa.float64())


@st.composite
def batches(draw):
    faults = set(draw(st.lists(st.sampled_from(FAULTS), min_size=1, max_size=2))) if rarely(draw, 3) else set()
    n = 0 if rarely(draw, 20) else draw(st.integers(1, 5))
    nulls = "null keys" in faults

    def texts(options):
        return draw(st.lists(st.sampled_from(options) | (st.none() if nulls else st.nothing()), min_size=n, max_size=n))

    times = [draw(odd_millis) if rarely(draw, 20) else draw(millis) for _ in range(n)]
    if nulls:
        times = [None if rarely(draw, 3) else t for t in times]
    if "unsorted" not in faults:
        times = sorted(t for t in times if t is not None) + [t for t in times if t is None]
    columns = {
        "time": time_column(draw, times, faults),
        "track": dictionary_column(draw, texts(["main", "aux", "SPX", "a", "", "p"]), faults),
        "op": dictionary_column(draw, texts(["+", "+", "+", ">", "<", "+", "p", "SPX", "max", "", "q", "a"]), faults),
        "quantity": quantity_column(draw, draw(st.lists(quantities, min_size=n, max_size=n)), faults),
        "unit": dictionary_column(draw, texts(["USD", "SPX", "main", "aux", "p", "q", "s1", "a", "b", "", "EUR"]),
                                  faults),
    }
    names = list(columns)
    if "missing column" in faults:
        names.remove(draw(st.sampled_from(names)))
    arrays = [columns[c] for c in names]
    if "duplicate column" in faults or rarely(draw):
        # an extra column, perhaps sharing a required name (the first one wins)
        at = draw(st.integers(0, len(arrays)))
        arrays.insert(at, pa.array(["x"] * n))
        names.insert(at, draw(st.sampled_from(["comment", "time", "unit"])))
    rb = pa.RecordBatch.from_arrays(arrays, names=names)
    if n > 1 and rarely(draw, 4):
        start = draw(st.integers(0, n - 1))
        rb = rb.slice(start, draw(st.integers(0, n - start)))
    return rb


# --- expressions --------------------------------------------------------------


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("str failed")


def returning(value):
    return lambda xs: value


def raising(exc):
    def fn(xs):
        raise exc

    return fn


def mutating(xs):
    for x in xs:
        x[:] = np.nan
    return list(xs)


def reentrant(xs):
    return [_kestrum.fixed_price(GOOD_BATCH, None, GOOD_DATASET, {})]


CALLABLES = [
    returning([1.0]),
    returning([1.0, 2.0]),
    returning([]),
    returning((1.0,)),
    returning(None),
    returning(["a"]),
    returning([np.array([1.0, 2.0])]),
    returning([np.array([], np.float64)]),
    returning([np.zeros((2, 2))]),
    returning([np.array([1, 2])]),
    returning([np.array([True, False])]),
    returning([np.arange(6.0)[::2]]),
    returning([float("nan"), float("inf")]),
    returning([10**400]),
    returning([BadFloat()]),
    raising(ValueError("bad")),
    raising(BadStr()),
    lambda xs: xs,
    mutating,
    reentrant,
    3,  # not callable at all
]

GOOD_CALLABLES = CALLABLES[:2] + [lambda xs: [np.array([0.5])], lambda xs: [sum(float(x.sum()) for x in xs)]]
EXPRESSION_NAMES = ["p", "q", "s1", "a", "b", "SPX", "main", "+", ""]
bad_input_names = st.one_of(st.sampled_from(NAMES), st.integers(), st.none(),
                            st.lists(st.integers() | st.sampled_from(NAMES), min_size=1, max_size=2))


@st.composite
def definitions(draw, kind):
    if rarely(draw, 40):
        return draw(st.none() | st.lists(st.integers(), max_size=2) | st.text(max_size=3))
    definition = {
        "type": kind,
        "fn": draw(st.sampled_from(CALLABLES if rarely(draw, 3) else GOOD_CALLABLES)),
        "inp": draw(st.lists(st.sampled_from(["SPX", "USD", "a", "q", "b", "p", "EUR"]), max_size=3)),
        "out": ["a", "b"] if not rarely(draw, 3) else draw(st.lists(st.sampled_from(EXPRESSION_NAMES), max_size=3)),
    }
    if rarely(draw, 8):
        key = draw(st.sampled_from(["type", "fn", "inp", "out"]))
        if rarely(draw, 2):
            del definition[key]
        elif key == "type":
            definition[key] = draw(st.sampled_from(["batch", "snap", "Phrase", 3, None]))
        else:
            definition[key] = draw(bad_input_names)
    return definition


@st.composite
def expressions(draw):
    """Mostly the phrases p and q and the snapper s1 (outputs a, b) that the
    generated units name, sometimes more or fewer."""
    out = {}
    for key, kind in (("p", "phrase"), ("q", "phrase"), ("s1", "snapper")):
        if not rarely(draw, 5):
            out[key] = draw(definitions(kind))
    if rarely(draw, 4):
        for key in draw(st.lists(st.sampled_from(EXPRESSION_NAMES), max_size=2)):
            out[key] = draw(definitions(draw(st.sampled_from(["phrase", "snapper"]))))
    if rarely(draw, 20):
        out[draw(st.sampled_from([0, b"p", None]))] = {}  # a key that is not a str
    return out


# --- datasets -----------------------------------------------------------------

# Curves long enough for every generated event time.
BASE_ASSETS = {
    "USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.04]),
    "SPX": kestrum.forward_curve([1.0, 10.0], [100.0, 150.0]),
}
JUNK = [None, "x", -1, 0, 2**64, -(2**63) - 1, 10**30, float("nan"), float("inf"), -0.5, 1.5, [], {}]
junk = st.sampled_from(JUNK)


@st.composite
def curves(draw):
    kind = draw(st.sampled_from(["ZERO_RATES", "FORWARDS"]))
    times = draw(st.lists(st.sampled_from([0.0, 0.5, 1.0, 2.0, 5.0, 10.0]), min_size=1, max_size=4, unique=True))
    times.sort()
    values = draw(st.lists(st.floats(0.001, 1e3), min_size=len(times), max_size=len(times)))
    array = np.array([times, values], dtype=np.float64)
    if not rarely(draw, 3):
        return (kind, array)
    fault = draw(st.integers(0, 8))
    if fault == 0:
        return (draw(st.sampled_from(["forwards", 3, None])), array)
    if fault == 1:
        return (kind, array.astype(np.int64))
    if fault == 2:
        return (kind, array.ravel())  # one-dimensional
    if fault == 3:
        return (kind, array.tolist())  # not an array
    if fault == 4:
        return (kind, np.vstack([array, array]))
    if fault == 5:
        return (kind, np.asfortranarray(array)[:, ::-1])  # strided, decreasing times
    if fault == 6:
        array[draw(st.integers(0, 1)), 0] = draw(st.sampled_from([float("nan"), float("inf"), -1.0, 0.0]))
        return (kind, array)
    if fault == 7:
        return (kind, np.zeros((2, 0)))
    return draw(st.sampled_from([(kind,), (kind, array, 1), kind, None, [kind, array]]))


@st.composite
def section(draw, keys):
    """Every key valid, but rarely one missing or junk."""
    out = {key: draw(strategy) for key, strategy in keys.items()}
    if rarely(draw, 4):
        key = draw(st.sampled_from(list(keys)))
        if rarely(draw, 3):
            del out[key]
        else:
            out[key] = draw(junk)
    return out


SECTIONS = {
    "FIXED": section({"FLAGS": st.integers(0, 15)}),
    "MC": section({"PATHS": st.sampled_from([1, 4, 10]), "SEED": st.integers(0, 2**64 - 1)}),
    "FD": section({"N_X": st.sampled_from([1, 5, 20]), "MAX_X": st.sampled_from([1.0, 3.0]),
                   "TIMESTEP": st.sampled_from([0.1, 0.5, 1.0]), "FLAGS": st.integers(0, 15)}),
    "HW": section({"MEANREV": st.floats(-1, 1), "VOL": st.floats(0, 1)}),
    "BS": section({"VOL": st.floats(0, 1), "ASSET": st.sampled_from(["SPX", "USD", "EUR"])}),
}


@st.composite
def datasets(draw):
    assets = draw(st.dictionaries(st.sampled_from(["USD", "SPX", "EUR", "p", "a"]), curves(), max_size=3))
    pricing_ts = draw(odd_millis | millis) if rarely(draw, 4) else T0
    out = {"BASE": "USD", "ASSETS": {**BASE_ASSETS, **assets}, "PRICING_TS": pricing_ts}
    for key, strategy in SECTIONS.items():
        if not rarely(draw, 5):
            out[key] = draw(strategy)
    for _ in range(draw(st.integers(0, 2)) if rarely(draw, 3) else 0):
        key = draw(st.sampled_from(["BASE", "ASSETS", "PRICING_TS", *SECTIONS]))
        if rarely(draw, 2):
            out.pop(key, None)
        else:
            out[key] = draw(junk | st.sampled_from(["SPX", "EUR", 2**63, -(2**63)]))
    return out


# --- state --------------------------------------------------------------------


class State:
    """Answers every call with something drawn up front, good or bad."""

    def __init__(self, value, fail):
        self.value = value
        self.fail = fail

    def _answer(self, *args):
        if self.fail:
            raise KeyError(args[:1])
        return self.value

    set_stat = get_value = advance = _answer


states = st.one_of(
    st.none(),
    st.just(object()),
    st.builds(State, st.sampled_from([1.0, np.ones(4), np.ones(1), "x", None, np.zeros((2, 2)), [1.0]]), st.booleans()),
)


# --- the property ---------------------------------------------------------------


def call_all(rb, py_state, dataset, exprs, base):
    for fn in ("fixed_price", "mc_price", "fd_hullwhite_price", "fd_blackscholes_price"):
        yield fn, float, lambda f=getattr(_kestrum, fn): f(rb, py_state, dataset, exprs)
    yield "backtest_py", type(None), lambda: _kestrum.backtest_py(rb, py_state, exprs, base)
    yield "backtest_csv", type(None), lambda: _kestrum.backtest_csv(rb, py_state, "unused.csv", base, exprs)


@settings(max_examples=200, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(rb=batches(), exprs=expressions(), dataset=datasets(), py_state=states, base=st.sampled_from(["USD", "SPX", ""]))
def test_every_function_returns_or_raises_an_ordinary_exception(rb, exprs, dataset, py_state, base):
    for fn, result_type, call in call_all(rb, py_state, dataset, exprs, base):
        try:
            result = call()
        except _kestrum.InternalError as error:
            pytest.fail(f"{fn}: {error!r}")
        except SystemError as error:  # an exception left pending by the module
            pytest.fail(f"{fn}: {error!r}")
        except Exception:
            continue
        assert type(result) is result_type, fn
    assert _kestrum.fixed_price(GOOD_BATCH, None, GOOD_DATASET, {}) == pytest.approx(GOOD_PRICE, rel=1e-15)

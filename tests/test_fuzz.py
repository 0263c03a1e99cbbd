"""Generated inputs, well formed or with a few faults each: whatever the
events and whoever produced them, the expressions, the dataset and the
state, every entry function, kestrum.book.price and the book's native
entry return their result or raise an ordinary exception that says what
was wrong, and the module keeps working afterwards. Callbacks may raise,
answer nonsense, wreck the call's own inputs or price again from inside
the call.

The test replays a few hundred fixed examples; tests/fuzz_main.py
(`make fuzz`) runs the same calls by the hundred thousand."""

import math
import os

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _kestrum
import kestrum
from kestrum import book

try:
    import _kestrum_testing as _testing
except ImportError:  # built without the test hooks: no hand-made capsules
    _testing = None
try:
    import arro3.core as arro3
except ImportError:
    arro3 = None
try:
    import _kestrum_book
except ImportError:
    _kestrum_book = None

T0 = 1_704_067_200_000
YEAR = 365 * 86_400_000

GOOD_DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([1.0, 2.0], [0.05, 0.05]), "SPX": kestrum.forward_curve([1.0, 2.0], [100.0, 105.0], ramp_from_one=True)},
    T0,
    time_unit="ms",
)
GOOD_BATCH = kestrum.timetable([(T0 + YEAR, "main", "+", 100.0, "USD")], time_unit="ms")
GOOD_PRICE = 100.0 * math.exp(-0.05)


# --- the call under way -----------------------------------------------------------


class Call:
    """What the call under way was given, for callbacks that turn on it, and
    what went wrong inside it that the call's own outcome could hide."""

    def __init__(self):
        self.function = None
        self.args, self.kwargs = (), None
        self.dataset = {}
        self.expressions = {}
        self.paths = 4
        self.interrupts = 0  # KeyboardInterrupts raised on purpose
        self.depth = 0  # calls made from inside callbacks, nested
        self.faults = []
        self.raised = []  # exceptions raised by the callbacks, which may come back as they are


CALL = Call()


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
    "large strings", "int values", "invalid utf8", "key out of range", "nulls", "null entries", "unsorted",
    "odd type",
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


def odd_column(draw, n):
    """A column of a type no event column has."""
    kind = draw(st.sampled_from(["null", "bool", "list", "struct", "int8", "binary", "int8 keys", "large keys"]))
    if kind == "null":
        return pa.nulls(n)
    if kind == "bool":
        return pa.array([True] * n)
    if kind == "list":
        return pa.array([[1.0]] * n)
    if kind == "struct":
        return pa.array([{"x": 1.0}] * n)
    if kind == "int8":
        return pa.array([1] * n, pa.int8())
    if kind == "binary":
        return pa.array([b"USD"] * n, pa.binary())
    if kind == "int8 keys":
        return pa.array(["USD"] * n).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string()))
    return pa.array(["USD"] * n, pa.large_string()).dictionary_encode()


@st.composite
def batches(draw):
    faults = set(draw(st.lists(st.sampled_from(FAULTS), min_size=1, max_size=2))) if rarely(draw, 3) else set()
    n = 0 if rarely(draw, 20) else draw(st.integers(1, 5))
    nulls = "nulls" in faults

    def texts(options):
        return draw(st.lists(st.sampled_from(options) | (st.none() if nulls else st.nothing()), min_size=n, max_size=n))

    times = [draw(odd_millis) if rarely(draw, 20) else draw(millis) for _ in range(n)]
    if nulls:
        times = [None if rarely(draw, 3) else t for t in times]
    if "unsorted" not in faults:
        times = sorted(t for t in times if t is not None) + [t for t in times if t is None]
    amounts = draw(st.lists(quantities | (st.none() if nulls else st.nothing()), min_size=n, max_size=n))
    columns = {
        "time": time_column(draw, times, faults),
        "track": dictionary_column(draw, texts(["main", "aux", "SPX", "a", "", "p"]), faults),
        "op": dictionary_column(draw, texts(["+", "+", "+", ">", "<", "+", "p", "SPX", "max", "", "q", "a"]), faults),
        "quantity": quantity_column(draw, amounts, faults),
        "unit": dictionary_column(
            draw, texts(["USD", "SPX", "USD", "SPX", "main", "aux", "p", "q", "s1", "a", "b", "", "EUR"]), faults),
    }
    if "odd type" in faults:
        columns[draw(st.sampled_from(list(columns)))] = odd_column(draw, n)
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


# --- producers of the events ------------------------------------------------------------


class Exporter:
    """Exports what it wraps (a struct array: the batch as one column)."""

    def __init__(self, exported):
        self.exported = exported

    def __arrow_c_array__(self, requested_schema=None):
        return self.exported.__arrow_c_array__()


class Capsules:
    """Fresh capsules of a batch held by the test hooks, at every call."""

    def __init__(self, held):
        self.held = held

    def __arrow_c_array__(self, requested_schema=None):
        return _testing.reexport(self.held)


class Broken(Capsules):
    """Capsules of the held batch with one named fault."""

    def __init__(self, held, fault, column):
        super().__init__(held)
        self.fault, self.column = fault, column

    def __arrow_c_array__(self, requested_schema=None):
        return _testing.reexport_broken(self.held, self.fault, self.column)

    def __repr__(self):
        return f"Broken({self.fault!r}, {self.column!r})"


class BrokenStream(Broken):
    """The same fault, as the only batch of a stream; the schemas it gives
    are all of the broken copy."""

    def __arrow_c_stream__(self, requested_schema=None):
        schema, array = self.__arrow_c_array__()
        return _testing.stream_of([schema, self.__arrow_c_array__()[0], self.__arrow_c_array__()[0]], [array])


class Exports:
    """An __arrow_c_array__ that returns what it was given, or raises it."""

    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        if isinstance(self.result, KeyboardInterrupt):
            CALL.interrupts += 1
        if isinstance(self.result, BaseException):
            CALL.raised.append(self.result)
            raise self.result
        return self.result

    def __repr__(self):
        return f"Exports({self.result!r})"


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("str failed")


BROKEN_FAULTS = _testing.broken_faults() if _testing is not None else ()


def well_formed(rb):
    try:
        rb.validate(full=True)
    except pa.ArrowException:
        return False
    return True


@st.composite
def broken(draw, rb, faults=BROKEN_FAULTS, columns=None):
    """Capsules of rb with a fault that applies to it, or None."""
    try:
        held = _testing.import_batch(rb)
    except ValueError:
        return None
    columns = [None, *rb.schema.names] if columns is None else columns
    for _ in range(5):
        fault, column = draw(st.sampled_from(faults)), draw(st.sampled_from(columns))
        try:
            _testing.reexport_broken(held, fault, column)
        except ValueError:
            continue
        return Broken(held, fault, column)
    return None


def odd_producers(rb):
    array = pa.array([1.0, 2.0])
    return [
        None, 3, "events", {}, [rb], rb.to_struct_array(), array, pa.chunked_array([array]),
        Exports(None), Exports(()), Exports((1, 2)), Exports(array.__arrow_c_array__()[::-1]),
        Exports(list(rb.__arrow_c_array__())), Exports(ValueError("export failed")), Exports(KeyboardInterrupt()),
    ]


@st.composite
def producers(draw, rb):
    """rb as some producer would hand it over: most often intact."""
    kind = draw(st.sampled_from(["pyarrow", "arro3", "struct array", "capsules", "broken", "odd"]))
    if kind == "arro3" and arro3 is not None and well_formed(rb):
        return arro3.RecordBatch.from_arrow(rb)
    if kind == "struct array":
        return Exporter(rb.to_struct_array())
    if kind in ("capsules", "broken") and _testing is not None:
        if kind == "broken":
            return draw(broken(rb)) or rb
        try:
            return Capsules(_testing.import_batch(rb))
        except ValueError:
            return rb
    if kind == "odd" and rarely(draw, 3):
        return draw(st.sampled_from(odd_producers(rb)))
    return rb


# --- callbacks ---------------------------------------------------------------------


def poison_curves():
    assets = CALL.dataset.get("ASSETS") if isinstance(CALL.dataset, dict) else None
    for curve in assets.values() if isinstance(assets, dict) else ():
        if isinstance(curve, tuple) and len(curve) > 1 and isinstance(curve[1], np.ndarray):
            curve[1][...] = np.nan


def clear(target):
    if isinstance(target, dict):
        target.clear()


def rewrite_expressions():
    if isinstance(CALL.expressions, dict):
        for key, spec in list(CALL.expressions.items()):
            if isinstance(spec, dict):
                spec["fn"], spec["inp"] = 3, None
            CALL.expressions[f"{key}2"] = spec


def raise_(make):
    def action():
        exception = make()  # afresh: a shared instance would gather every traceback
        CALL.raised.append(exception)
        raise exception

    return action


def interrupt():
    CALL.interrupts += 1
    raise KeyboardInterrupt


def nested(function, args, kwargs=None):
    """Calls from inside a callback, a level or two deep: their outcome is
    checked as any call's, then the callback goes on."""
    if CALL.depth >= 2:
        return
    CALL.depth += 1
    try:
        outcome(f"nested {getattr(function, '__name__', 'call')}", function, args, kwargs)
    finally:
        CALL.depth -= 1


def price_again():
    nested(CALL.function, CALL.args, CALL.kwargs)


def price_elsewhere():
    nested(_kestrum.fixed_price, (GOOD_BATCH, None, GOOD_DATASET, {}))


def price_a_book():
    events = pa.Table.from_batches([GOOD_BATCH]).append_column("contract", pa.array(["a"]))
    nested(book.price, (events, GOOD_DATASET), {"model": "fixed"})


ACTIONS = {
    "answer": lambda: None,
    "raise": raise_(lambda: ValueError("callback failed")),
    "raise unprintable": raise_(BadStr),
    "exit": raise_(lambda: SystemExit(3)),
    "interrupt": interrupt,
    "clear dataset": lambda: clear(CALL.dataset),
    "clear assets": lambda: clear(CALL.dataset.get("ASSETS") if isinstance(CALL.dataset, dict) else None),
    "poison curves": poison_curves,
    "clear expressions": lambda: clear(CALL.expressions),
    "rewrite expressions": rewrite_expressions,
    "price again": price_again,
    "price elsewhere": price_elsewhere,
    "price a book": price_a_book,
}


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class Shrinking:
    """A number that empties the list it came in while it is converted."""

    def __init__(self, home):
        self.home = home

    def __float__(self):
        self.home.clear()
        return 1.0


def shrinking():
    home = [1.0]
    home += [Shrinking(home), 2.0]
    return home


# Answers, made afresh for every call: good ones for each role, then junk.
GOOD_ANSWERS = {
    "phrase": [lambda: [np.array([0.5])], lambda: [1.0], lambda: [np.full(CALL.paths, 0.5)]],
    "snapper": [lambda: [1.0, 2.0], lambda: [np.full(CALL.paths, 1.0), np.full(CALL.paths, 2.0)]],
    "get_value": [lambda: np.full(CALL.paths, 100.0), lambda: None, lambda: 2.0],
    "advance": [lambda: np.full(CALL.paths, 0.99), lambda: 0.99, lambda: None],
    "set_stat": [lambda: None],
}
JUNK_ANSWERS = [
    lambda: None, lambda: "x", lambda: [], lambda: (1.0,), lambda: [None], lambda: ["a"], lambda: object(),
    lambda: [np.array([1.0, 2.0])], lambda: np.ones(5), lambda: np.zeros((2, 2)), lambda: np.array([1, 2]),
    lambda: np.array([True, False]), lambda: np.arange(6.0)[::2], lambda: np.array([1.0, 2.0], ">f8"),
    lambda: np.ones(1, np.float32), lambda: [float("nan"), float("inf")], lambda: [10**400], lambda: [BadFloat()],
    shrinking, lambda: np.float64("nan"), lambda: -1e308, lambda: 5e-324, lambda: [np.ones(1000)],
    lambda: np.full(CALL.paths + 1, 1.0), lambda: [np.full(CALL.paths, np.inf)],
]


class Callback:
    """Does what it was drawn to do, then answers."""

    def __init__(self, action, answer):
        self.action, self.answer = action, answer

    def __call__(self, *args):
        if self.action == "mutate arguments":
            for arg in args[0] if args and isinstance(args[0], list) else ():
                if isinstance(arg, np.ndarray):
                    arg[...] = np.nan
        else:
            ACTIONS[self.action]()
        return self.answer()

    def __repr__(self):
        return f"Callback({self.action!r})"


def callbacks(role):
    good = st.sampled_from(GOOD_ANSWERS[role])
    answers = st.one_of(good, st.sampled_from(JUNK_ANSWERS))
    actions = st.sampled_from([*ACTIONS, "mutate arguments"])
    return st.one_of(st.builds(Callback, st.just("answer"), good), st.builds(Callback, actions, answers))


# --- expressions --------------------------------------------------------------

EXPRESSION_NAMES = ["p", "q", "s1", "a", "b", "SPX", "main", "+", ""]
NAMES = ["main", "aux", "USD", "SPX", "p", "q", "s1", "a", "b", "", "+", ">", "<", "max"]
bad_input_names = st.one_of(st.sampled_from(NAMES), st.integers(), st.none(),
                            st.lists(st.integers() | st.sampled_from(NAMES), min_size=1, max_size=2))


@st.composite
def definitions(draw, kind):
    if rarely(draw, 40):
        return draw(st.none() | st.lists(st.integers(), max_size=2) | st.text(max_size=3))
    fn = draw(callbacks(kind)) if not rarely(draw, 20) else draw(st.sampled_from([3, None, "fn"]))
    definition = {
        "type": kind,
        "fn": fn,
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


class Dict(dict):
    """A dict subclass, which the functions take as a dict."""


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
    if rarely(draw, 30):
        return draw(st.sampled_from([None, [], (), "p", Dict(out)]))
    return out


# --- datasets -----------------------------------------------------------------

JUNK = [None, "x", -1, 0, 2**64, -(2**63) - 1, 10**30, float("nan"), float("inf"), -0.5, 1.5, [], {}, True, b"x"]
junk = st.sampled_from(JUNK)
EXTREME_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 1e-300, 1e300, -1e300, 1.7976931348623157e308]
extreme_floats = st.sampled_from(EXTREME_FLOATS)
# Refused, or too large to allocate and refused as such: never a long call.
EXTREME_COUNTS = [0, -1, 2**61, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63)]
extreme_counts = st.sampled_from(EXTREME_COUNTS)


def fresh_base_assets():
    # Curves long enough for every generated event time, made for each
    # example: callbacks may overwrite them in place.
    return {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.04]),
            "SPX": kestrum.forward_curve([1.0, 10.0], [100.0, 150.0], ramp_from_one=True)}


@st.composite
def curves(draw):
    kind = draw(st.sampled_from(["ZERO_RATES", "FORWARDS"]))
    times = draw(st.lists(st.sampled_from([0.0, 0.5, 1.0, 2.0, 5.0, 10.0]), min_size=1, max_size=4, unique=True))
    times.sort()
    values = draw(st.lists(st.floats(0.001, 1e3), min_size=len(times), max_size=len(times)))
    array = np.array([times, values], dtype=np.float64)
    if not rarely(draw, 3):
        return (kind, array)
    fault = draw(st.integers(0, 10))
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
        return (kind, np.zeros((2, 0)))
    if fault == 7:
        return (kind, array.astype(">f8"))  # byte-swapped, but the right values
    if fault in (8, 9):
        row, col = draw(st.integers(0, 1)), draw(st.integers(0, len(times) - 1))
        array[row, col] = draw(extreme_floats | st.sampled_from([-1.0, times[col - 1] if col else 0.0]))
        return (kind, array)
    return draw(st.sampled_from([(kind,), (kind, array, 1), kind, None, [kind, array], Dict()]))


@st.composite
def section(draw, keys):
    """Every key valid, but rarely one missing, junk or extreme."""
    out = {key: draw(strategy) for key, strategy in keys.items()}
    if rarely(draw, 4):
        key = draw(st.sampled_from(list(keys)))
        if rarely(draw, 3):
            del out[key]
        else:
            out[key] = draw(junk | extreme_floats | extreme_counts)
    return out


def mostly(good, bad):
    return st.one_of(good, good, good, bad)


flags = mostly(st.integers(0, 15), st.sampled_from([16, 2**32, -1]))
SECTIONS = {
    "FIXED": section({"FLAGS": flags}),
    "MC": section({"PATHS": st.sampled_from([1, 4, 10]), "SEED": st.integers(0, 2**64 - 1), "FLAGS": flags}),
    "FD": section({"N_X": st.sampled_from([1, 5, 20]), "MAX_X": st.sampled_from([1.0, 3.0]),
                   "TIMESTEP": st.sampled_from([0.1, 0.5, 1.0]), "FLAGS": flags}),
    "HW": section({"MEANREV": mostly(st.floats(-1, 1), extreme_floats), "VOL": mostly(st.floats(0, 1), extreme_floats)}),
    "BS": section({"VOL": mostly(st.floats(0, 1), extreme_floats), "ASSET": st.sampled_from(["SPX", "SPX", "USD", "EUR"])}),
}


@st.composite
def datasets(draw):
    assets = draw(st.dictionaries(st.sampled_from(["USD", "SPX", "EUR", "p", "a"]), curves(), max_size=3))
    if rarely(draw, 30):
        assets[draw(st.sampled_from([0, None, b"USD"]))] = fresh_base_assets()["USD"]  # a key that is not a str
    pricing_ts = draw(odd_millis | millis | st.sampled_from([-(2**63), 2**63 - 1, 2**63])) if rarely(draw, 4) else T0
    out = {"BASE": "USD", "ASSETS": {**fresh_base_assets(), **assets}, "PRICING_TS": pricing_ts}
    for key, strategy in SECTIONS.items():
        if not rarely(draw, 5):
            out[key] = draw(strategy)
    for _ in range(draw(st.integers(0, 2)) if rarely(draw, 3) else 0):
        key = draw(st.sampled_from(["BASE", "ASSETS", "PRICING_TS", *SECTIONS]))
        if rarely(draw, 2):
            out.pop(key, None)
        else:
            out[key] = draw(junk | st.sampled_from(["SPX", "EUR", 2**63, -(2**63)]))
    if rarely(draw, 30):
        return draw(st.sampled_from([None, [], "dataset", Dict(out)]))
    return out


def paths_of(dataset):
    """The path count the dataset asks for, when it is a small one."""
    try:
        paths = dataset["MC"]["PATHS"]
    except (KeyError, TypeError, IndexError):
        return 4
    return paths if isinstance(paths, int) and 0 < paths <= 100 else 4


# --- state --------------------------------------------------------------------


class State:
    """A state whose methods are drawn callbacks."""

    def __init__(self, get_value, advance, set_stat):
        self._get_value, self._advance, self._set_stat = get_value, advance, set_stat

    def get_value(self, *args):
        return self._get_value(*args)

    def advance(self, *args):
        return self._advance(*args)

    def set_stat(self, *args):
        return self._set_stat(*args)

    def __repr__(self):
        return f"State({self._get_value!r}, {self._advance!r}, {self._set_stat!r})"


states = st.one_of(
    st.builds(State, callbacks("get_value"), callbacks("advance"), callbacks("set_stat")),
    st.sampled_from([None, object()]),
)


# --- books ----------------------------------------------------------------------


@st.composite
def contract_keys(draw, n):
    kind = draw(st.sampled_from(["str", "int", "dictionary", "large string", "float", "nulls"]))
    ids = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))
    if kind == "int":
        return pa.array(ids, pa.int64())
    if kind == "float":
        return pa.array(ids, pa.float64())  # not a key type
    if kind == "nulls":
        return pa.array([None if i == 0 else str(i) for i in ids], pa.string())
    keys = pa.array([f"c{i}" for i in ids], pa.large_string() if kind == "large string" else pa.string())
    return keys.dictionary_encode() if kind == "dictionary" else keys


@st.composite
def book_events(draw, rb):
    """The batch with a contract key column, from some producer."""
    if rarely(draw, 10):
        return rb, "contract"  # no key column
    events = rb.append_column("contract", draw(contract_keys(rb.num_rows)))
    by = "contract" if not rarely(draw, 20) else draw(st.sampled_from(["time", "missing", None]))
    kind = draw(st.sampled_from(["pyarrow", "table", "arro3", "struct array", "broken", "odd"]))
    valid = well_formed(events)
    if kind == "table" and valid:
        return pa.Table.from_batches([events]), by
    if kind == "arro3" and valid and arro3 is not None:
        return (arro3.Table if rarely(draw, 2) else arro3.RecordBatch).from_arrow(events), by
    if kind == "struct array":
        return Exporter(events.to_struct_array()), by
    if kind == "broken" and _testing is not None:
        producer = draw(broken(events))
        if producer is not None and draw(st.booleans()):
            producer = BrokenStream(producer.held, producer.fault, producer.column)
        return producer or events, by
    if kind == "odd" and rarely(draw, 3):
        return draw(st.sampled_from([None, {}, [events], rb])), by
    return events, by


class Thunk:
    """A call with its arguments bound, shown by what it was given."""

    def __init__(self, fn, description):
        self.fn, self.description = fn, description
        self.__name__ = description.split("(", 1)[0]

    def __call__(self):
        return self.fn()

    def __repr__(self):
        return self.description


@st.composite
def book_calls(draw, rb, dataset, exprs):
    events, by = draw(book_events(rb))
    model = draw(st.sampled_from(["fixed", "blackscholes", "hullwhite"]) | st.sampled_from(["mc", None, 3]))
    threads = draw(st.sampled_from([1, 2, None]) | st.sampled_from([0, -1, True, "2", 2**70]))
    exprs = exprs if isinstance(exprs, dict) or rarely(draw, 5) else None
    return Thunk(lambda: book.price(events, dataset, model=model, by=by, expressions=exprs, threads=threads),
                 f"book.price({events!r:.300}, model={model!r}, by={by!r}, threads={threads!r}, "
                 f"expressions={'given' if exprs is not None else None})")


@st.composite
def native_book_calls(draw, events, rows, dataset, exprs):
    """The book's native entry, given what kestrum.book.price would never
    give it as well: any producer, any row numbering."""
    n = draw(st.integers(0, rows))
    ids = np.array(sorted(draw(st.lists(st.integers(-1, max(n - 1, -1)), min_size=rows, max_size=rows))), np.int64)
    if n and rarely(draw, 2):
        ids = np.random.default_rng(draw(st.integers(0, 2**32))).permutation(ids)
    if rarely(draw, 5):
        fault = draw(st.sampled_from(["int32", "2-d", "list", "long", "out of range", "count", "strided"]))
        if fault == "int32":
            ids = ids.astype(np.int32)
        elif fault == "2-d":
            ids = ids.reshape(1, -1)
        elif fault == "list":
            ids = ids.tolist()
        elif fault == "long":
            ids = np.append(ids, 0)
        elif fault == "out of range" and rows:
            ids[draw(st.integers(0, rows - 1))] = draw(st.sampled_from([-2, n, 2**62]))
        elif fault == "strided":
            ids = np.repeat(ids, 2)[::2]
        else:
            n = draw(extreme_counts | st.sampled_from([n + 1, None, 1.5]))
    model = draw(st.sampled_from(["fixed", "blackscholes", "hullwhite", "mc"]))
    threads = draw(st.sampled_from([1, 2]) | st.sampled_from([0, -1, 2**70, None]))
    progress = draw(st.none() | callbacks("set_stat") | st.just(3))
    args = (events, ids, n, dataset, model, exprs, threads, progress)
    thunk = Thunk(lambda: _kestrum_book.price_contracts(*args),
                  f"price_contracts(ids={ids!r}, n_contracts={n!r}, model={model!r}, threads={threads!r}, "
                  f"progress={progress!r})")
    return thunk, is_native_book(n)


# --- calls --------------------------------------------------------------------

SIGNATURES = {
    "fixed_price": ("events_rb", "py_state", "dataset", "expressions"),
    "mc_price": ("events_rb", "py_state", "dataset", "expressions"),
    "fd_hullwhite_price": ("events_rb", "py_state", "dataset", "expressions"),
    "fd_blackscholes_price": ("events_rb", "py_state", "dataset", "expressions"),
    "backtest_py": ("events_rb", "py_state", "expressions", "base"),
    "backtest_csv": ("events_rb", "py_state", "_filename", "base", "expressions"),
}
CONVENTIONS = ["positional", "keywords", "too few", "too many", "unknown keyword", "twice"]


def bind(names, values, convention):
    """(args, kwargs) for a call by the convention."""
    args = [values[name] for name in names]
    if convention == "keywords":
        return (), dict(zip(names, args))
    if convention == "too few":
        return args[:-1], {}
    if convention == "too many":
        return [*args, None], {}
    if convention == "unknown keyword":
        return args, {"events": None}
    if convention == "twice":
        return args, {names[0]: args[0]}
    return args, {}


def message_of(error):
    try:
        return str(error)
    except Exception as failure:  # noqa: BLE001 - what str() raised is the finding
        return f"<str() raised {failure!r}>"


def outcome(name, function, args, kwargs=None, expected=None):
    """Runs one call; returns the name of what came of it, and records in
    CALL.faults anything that no call may do."""
    outer = CALL.function, CALL.args, CALL.kwargs
    CALL.function, CALL.args, CALL.kwargs = function, args, kwargs
    try:
        result = function(*args, **(kwargs or {}))
    except KeyboardInterrupt:
        if CALL.interrupts == 0:
            CALL.faults.append(f"{name}: KeyboardInterrupt without one raised on purpose")
        return "KeyboardInterrupt"
    except Exception as error:  # noqa: BLE001 - every ordinary exception is a fine outcome
        if any(error is raised for raised in CALL.raised):
            return type(error).__name__  # a callback's own, passed on
        if not message_of(error).strip() and type(error) is not MemoryError:
            CALL.faults.append(f"{name}: {type(error).__name__} without a message")
        elif message_of(error).startswith("<str() raised"):
            CALL.faults.append(f"{name}: {type(error).__name__} whose message cannot be read")
        return type(error).__name__
    except BaseException as error:  # noqa: BLE001 - InternalError, SystemExit, ...: never from a call
        if any(error is raised for raised in CALL.raised):
            return type(error).__name__  # a callback's own, passed on
        CALL.faults.append(f"{name}: {type(error).__name__}: {message_of(error)[:500]}")
        return type(error).__name__
    finally:
        CALL.function, CALL.args, CALL.kwargs = outer
    if expected is not None and not expected(result):
        CALL.faults.append(f"{name}: returned {type(result).__name__} {result!r:.200}")
    return "returned"


def is_price(result):
    return type(result) is float


def is_none(result):
    return result is None


def is_book(result):
    if not isinstance(result, pa.Table) or result.column_names != ["contract", "price", "error"]:
        return False
    priced = result.column("price").is_valid().to_pylist()
    errors = result.column("error").to_pylist()
    return all(p != (e is not None) and (p or e.strip()) for p, e in zip(priced, errors))


def is_native_book(n):
    def check(result):
        prices, errors = result
        return isinstance(prices, np.ndarray) and len(prices) == len(errors) == n and all(
            e is None or (isinstance(e, str) and e.strip()) for e in errors)

    return check


@st.composite
def examples(draw):
    """Every call of one example, on shared inputs."""
    rb = draw(batches())
    events = draw(producers(rb))
    exprs = draw(expressions())
    dataset = draw(datasets())
    state = draw(states)
    values = {"events_rb": events, "py_state": state, "dataset": dataset, "expressions": exprs,
              "base": draw(st.sampled_from(["USD", "SPX", ""]) | junk if rarely(draw, 20) else st.just("USD")),
              "_filename": "unused.csv" if not rarely(draw, 20) else draw(junk)}
    convention = "positional" if not rarely(draw, 10) else draw(st.sampled_from(CONVENTIONS))
    calls = []
    for name, names in SIGNATURES.items():
        args, kwargs = bind(names, values, convention)
        expected = is_none if name.startswith("backtest") else is_price
        calls.append((name, getattr(_kestrum, name), tuple(args), kwargs, expected))
    calls.append(("book.price", draw(book_calls(rb, dataset, exprs)), (), {}, is_book))
    if _kestrum_book is not None:
        native, expected = draw(native_book_calls(events, rb.num_rows, dataset, exprs))
        calls.append(("price_contracts", native, (), {}, expected))
    return Example(rb, values, convention, calls)


def shown(rb):
    """The batch's columns as lists, even where they do not hold together."""
    columns = []
    for name, column in zip(rb.schema.names, rb.columns):
        try:
            if pa.types.is_dictionary(column.type):
                text = f"{column.indices.to_pylist()} of {column.dictionary.to_pylist()}"
            else:
                text = repr(column.to_pylist())
        except (pa.ArrowException, UnicodeDecodeError, ValueError) as error:
            text = f"<{error}>"
        columns.append(f"{name} ({column.type}): {text}")
    return "; ".join(columns)


class Example:
    def __init__(self, rb, values, convention, calls):
        self.rb, self.values, self.convention, self.calls = rb, values, convention, calls
        self.dataset, self.expressions = values["dataset"], values["expressions"]

    def __repr__(self):
        lines = [f"batch: {shown(self.rb)}"]
        lines += [f"{key}: {value!r}" for key, value in self.values.items()]
        lines += [f"convention: {self.convention}"] + [repr(call[1]) for call in self.calls[-2:]]
        return "\n".join(lines)


def run(example):
    """Makes every call of the example: [(call, outcome)], with CALL.faults
    listing what no call may do."""
    CALL.faults, CALL.raised = [], []
    CALL.dataset, CALL.expressions, CALL.paths = example.dataset, example.expressions, paths_of(example.dataset)
    results = []
    for name, function, args, kwargs, expected in example.calls:
        CALL.interrupts = 0
        results.append((name, outcome(name, function, args, kwargs, expected)))
    return results


def check_still_works():
    assert _kestrum.fixed_price(GOOD_BATCH, None, GOOD_DATASET, {}) == pytest.approx(GOOD_PRICE, rel=1e-15)


# --- the property ---------------------------------------------------------------

EXAMPLES = int(os.environ.get("KESTRUM_FUZZ_EXAMPLES", "300"))


@settings(max_examples=EXAMPLES, derandomize=True, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(example=examples())
def test_every_call_returns_or_raises_an_ordinary_exception(example):
    run(example)
    assert CALL.faults == []
    check_still_works()


SWEEP_BATCH = kestrum.timetable([(T0 + YEAR, "main", "+", 100.0, "USD"), (T0 + YEAR, "aux", ">", None, "SPX")],
                                time_unit="ms")


@pytest.mark.skipif(_testing is None, reason="needs the test hooks of _kestrum_testing")
@pytest.mark.parametrize("fault", BROKEN_FAULTS)
def test_every_hand_made_fault_in_every_column_is_refused_or_harmless(fault):
    """Each fault the test hook can make, wherever it applies, through every
    function that imports events."""
    CALL.faults, CALL.raised = [], []
    events = SWEEP_BATCH.append_column("contract", pa.array(["a", "b"]))
    held = {False: _testing.import_batch(SWEEP_BATCH), True: _testing.import_batch(events)}
    applied = 0
    for column in [None, *events.schema.names]:
        for keyed in (False, True):
            try:
                producer = Broken(held[keyed], fault, column)
                producer.__arrow_c_array__()
            except ValueError:
                continue
            applied += 1
            if keyed:
                for form in (producer, BrokenStream(held[keyed], fault, column)):
                    outcome("book.price", book.price, (form, GOOD_DATASET), {"model": "fixed"}, is_book)
                continue
            for name in SIGNATURES:
                args = {"backtest_py": (producer, None, {}, "USD"),
                        "backtest_csv": (producer, None, "unused.csv", "USD", {})}.get(
                            name, (producer, None, GOOD_DATASET, {}))
                outcome(name, getattr(_kestrum, name), args)
            if _kestrum_book is not None:
                outcome("price_contracts", _kestrum_book.price_contracts,
                        (producer, np.array([0, 1]), 2, GOOD_DATASET, "fixed", {}, 2, None), None, is_native_book(2))
    assert applied
    assert CALL.faults == []
    check_still_works()

"""mc_price on caller-owned paths: the clock, asset values, result reading, errors."""

import math
from datetime import datetime

import numpy as np
import pytest

import _kestrum
import kestrum

PRICING = datetime(2024, 1, 1)
PRICING_MS = 1704067200000
T1 = datetime(2024, 7, 1)
T2 = datetime(2025, 1, 1)
T1_MS = 1719792000000
MODEL_ERROR = "Error during model evaluation, caused by\n"
DAY = 86_400_000


def years(ms):
    return (ms - PRICING_MS) / 3.1536e10


def discount(z):  # the engine's base curve: r*t linear from the origin to 0.5, then interpolated
    i1, i2 = 0.04 * 0.5, 0.05 * 3.0
    return math.exp(-(i1 * z / 0.5 if z <= 0.5 else i1 + (z - 0.5) * (i2 - i1) / 2.5))


def forward_x(z):
    return math.exp(math.log(100.0) + z * (math.log(130.0) - math.log(100.0)) / 3.0)


Z1 = years(T1_MS)
Z2 = 366 * DAY / 3.1536e10


def dataset(paths=3, flags=None):
    mc = {"PATHS": paths, "SEED": 7}
    if flags is not None:
        mc["FLAGS"] = flags
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 3.0], [0.04, 0.05]),
                                   "X": kestrum.forward_curve([0.0, 3.0], [100.0, 130.0])}, PRICING, mc=mc)


class State:
    """Answers get_value from `values` (name -> answer) and advance from `steps`
    (a list of answers, one per call), recording every call."""

    def __init__(self, values=None, steps=None):
        self.values = values or {}
        self.steps = list(steps or [])
        self.calls = []
        self.stats = {}

    def get_value(self, name):
        self.calls.append(("get_value", name))
        return self.values.get(name)

    def advance(self, x):
        self.calls.append(("advance", x))
        return self.steps.pop(0) if self.steps else None

    def set_stat(self, name, value):
        self.stats[name] = value


def mc(rows, state=None, expressions=None, tracks=None, **ds):
    # Rows out of order as given: the engine's own refusal is under test.
    batch = kestrum.timetable(rows, tracks=tracks, times_may_decrease=True, time_unit="ms")
    return kestrum.mc_price(batch, State() if state is None else state, dataset(**ds), expressions or {})


def model_error(rows, state=None, expressions=None, **kw):
    with pytest.raises(RuntimeError) as info:
        mc(rows, state, expressions, **kw)
    message = str(info.value)
    assert message.startswith(MODEL_ERROR)
    return message[len(MODEL_ERROR):]


def phrase(fn, inp=()):
    return {"type": "phrase", "fn": fn, "inp": list(inp)}


# --- the clock and the discount ----------------------------------------------


def test_without_path_values_the_model_prices_on_the_curves():
    rows = [(T1, "A", "+", 2.0, "X"), (T2, "A", ">", 150.0, "USD")]
    state = State()
    price = mc(rows, state, flags=1)
    expected = kestrum.fixed_price(kestrum.timetable(rows), None, kestrum.dataset(
        "USD", dataset()["ASSETS"], PRICING), {})
    assert price == pytest.approx(expected, rel=1e-15)
    assert state.stats["PV_VEC"].tolist() == [state.stats["PV_VEC"][0]] * 3
    # One advance per later time, one get_value per asset use, the base asset too.
    assert state.calls == [("advance", Z1), ("get_value", "X"), ("advance", Z2), ("get_value", "USD")]


def test_rows_at_the_pricing_time_and_at_one_time_share_the_clock():
    rows = [(PRICING, "A", "+", 1.0, "USD"), (T1, "A", "+", 1.0, "USD"), (T1, "A", "+", 2.0, "USD")]
    state = State(steps=[0.5])
    assert mc(rows, state) == 1.0 + 3 * 0.5
    assert [c for c in state.calls if c[0] == "advance"] == [("advance", Z1)]


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([0.5, 0.5], [0.25] * 3),                                     # floats multiply
        ([np.array([0.5, 1.0, 2.0]), 0.5], [0.25, 0.5, 1.0]),          # an array, then a float
        ([np.array([0.5, 1.0, 2.0]), None], [discount(Z2)] * 3),       # None resets to the curve
        ([np.array([0.5]), np.array([0.5, 1.0, 2.0])], [0.25, 0.5, 1.0]),
        ([2, True], [2.0] * 3),                                        # anything float() accepts
        (["x", np.array([1, 2, 3])], [discount(Z2)] * 3),              # neither: the curve
        ([np.zeros((3, 1)), None], [discount(Z2)] * 3),
    ],
)
def test_advance_results_move_the_discount(steps, expected):
    state = State(steps=steps)
    mc([(T1, "B", "+", 1.0, "USD"), (T2, "A", "+", 1.0, "USD")], state, tracks=["A", "B"], flags=1)
    assert state.stats["PV_VEC"].tolist() == pytest.approx(expected, rel=1e-15)


# --- asset values ------------------------------------------------------------


def test_asset_values_scale_by_quantity_and_discount_path_by_path():
    state = State(values={"X": np.array([1.0, 2.0, 3.0])})
    price = mc([(T2, "A", "+", 2.0, "X")], state, flags=1)
    d = discount(Z2)
    assert state.stats["PV_VEC"].tolist() == [2 * d * 1.0, 2 * d * 2.0, 2 * d * 3.0]
    assert price == (2 * d * 1.0 + 2 * d * 2.0 + 2 * d * 3.0) / 3


@pytest.mark.parametrize(
    "answer",
    [None, 5.0, [1.0, 2.0, 3.0], np.ones((3, 1)), np.array([1, 2, 3]), np.array([1, 2, 3], dtype=np.float32)],
    ids=["None", "float", "list", "2-D", "int64", "float32"],
)
def test_results_other_than_1d_float64_arrays_fall_back_on_the_forward(answer):
    assert mc([(T2, "A", "+", 1.0, "X")], State(values={"X": answer})) == pytest.approx(
        discount(Z2) * forward_x(Z2), rel=1e-15)


@pytest.mark.parametrize(
    "array",
    [
        np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0])[::2],
        np.array([3.0, 2.0, 1.0])[::-1],
        np.array([1.0, 2.0, 3.0], dtype=">f8"),
        np.frombuffer(b"\0" + np.array([1.0, 2.0, 3.0]).tobytes(), dtype=np.float64, offset=1),  # unaligned
    ],
    ids=["strided", "reversed", "big-endian", "unaligned, read-only"],
)
def test_path_values_are_read_by_value(array):
    state = State(values={"X": array})
    mc([(PRICING, "A", "+", 1.0, "X")], state, flags=1)
    assert state.stats["PV_VEC"].tolist() == [1.0, 2.0, 3.0]


def test_the_state_array_is_copied_not_kept():
    values = np.array([1.0, 2.0, 3.0])
    state = State(values={"X": values})
    mc([(PRICING, "A", "+", 1.0, "X")], state, flags=1)
    values[:] = 0.0
    assert state.stats["PV_VEC"].tolist() == [1.0, 2.0, 3.0]


# --- Edge cases of the valuation --------------------------------------------


def test_choices_are_recorded_path_by_path():
    state = State(values={"X": np.array([90.0, 110.0, 100.0])})
    mc([(PRICING, "A", ">", 1.0, "X"), (PRICING, "A", "+", 100.0, "USD")], state, flags=2)
    assert state.stats["CHOICES"][0][0].tolist() == [0, 1, 0]


def test_snappers_phrases_and_conditions_use_unit_quantity_without_discount():
    seen = []

    def snap(xs):
        seen.append(xs[0].tolist())
        return [xs[0] * 2, xs[0] * 3, xs[0] * 100]  # the third has no name

    expressions = {
        "fix": {"type": "snapper", "fn": snap, "inp": ["X"], "out": ["a", "b"]},
        "last": phrase(lambda xs: [xs[0], xs[1]], ["a", "b"]),  # the value is the last array: b
    }
    x = np.array([1.0, 2.0, 3.0])
    state = State(values={"X": x}, steps=[0.5])
    mc([(PRICING, "A", "+", 1.0, "fix"), (T1, "A", "+", 2.0, "last"), (T1, "A", "+", 1.0, "a")],
       state, expressions, flags=1)
    assert seen == [[1.0, 2.0, 3.0]]
    assert state.stats["PV_VEC"].tolist() == (2 * 0.5 * (3 * x) + 0.5 * (2 * x)).tolist()
    rows = [(T1, "A", "+", 1.0, "a"), (T1, "A", "+", 1.0, "fix")]
    assert model_error(rows, State(), expressions).endswith(", caused by \nUnknown Snap 'a'")


def test_named_op_on_an_asset_weights_old_and_new_values():
    state = State(values={"X": np.array([0.0, 0.25, 1.0])})
    mc([(PRICING, "A", "X", 8.0, "USD"), (PRICING, "A", "+", 4.0, "USD")], state, flags=1)
    assert state.stats["PV_VEC"].tolist() == [4.0, 4 * 0.75 + 8 * 0.25, 8.0]


@pytest.mark.parametrize(
    "rows, cause",
    [
        ([(None, "A", "+", 1.0, "USD")], "missing time"),
        ([(PRICING_MS - 1, "A", "+", 1.0, "USD")], f"event time is earlier than the current time {PRICING_MS}"),
        ([(T1, "A", "+", 1.0, "USD"), (T1_MS - 1, "A", "+", 1.0, "USD")],
         f"event time is earlier than the current time {T1_MS}"),
        ([(T1, "A", "+", 1.0, None)], "Error in Event Specs: Missing Unit Name"),
        ([(T1, "A", "+", 1.0, "EUR")], "Asset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]"),
    ],
)
def test_event_errors(rows, cause):
    message = model_error(rows)
    head, _, tail = message.partition(", caused by \n")
    assert head.startswith("Error at event:\n  #")
    assert tail == cause


@pytest.mark.parametrize(
    "rows, paths, message",
    [
        ([], 3, "Track 0 not found"),
        ([(T1, "A", "+", 1.0, "USD")], 0, "Empty PV Vector"),
        ([(datetime(2030, 1, 1), "A", "+", 1.0, "USD")], 3,
         "Error in 'discount factor' value at 6.005479452054795, caused by \n'Error: Interpolation out of range at "
         "time 6.005479452054795.\n Perhaps the time range in forwards/discount data is too short.'"),
    ],
)
def test_errors_without_event_text(rows, paths, message):
    assert model_error(rows, paths=paths) == message


class Broken:
    def __init__(self, get_value=None, advance=None):
        if get_value:
            self.get_value = get_value
        if advance:
            self.advance = advance


def boom(*args):
    raise ValueError("boom")


@pytest.mark.parametrize(
    "state, rows, message",
    [
        (Broken(advance=lambda x: None), [(T1, "A", "+", 1.0, "USD")],
         "Error at event:\n  #0: track: Track(0), time: Single(2024-07-01T00:00:00Z), op: +, qty: 1, unit: Asset(USD), "
         "caused by \nError in Python method 'get_value', caused by \n"
         "AttributeError: 'Broken' object has no attribute 'get_value'"),
        (Broken(get_value=boom, advance=lambda x: None), [(T1, "A", "+", 1.0, "USD")],
         "Error at event:\n  #0: track: Track(0), time: Single(2024-07-01T00:00:00Z), op: +, qty: 1, unit: Asset(USD), "
         "caused by \nError in Python method 'get_value', caused by \nValueError: boom"),
        # advance fails without the event wrapping.
        (Broken(get_value=lambda n: None, advance=boom), [(T1, "A", "+", 1.0, "USD")],
         "Error in Python method 'advance', caused by \nValueError: boom"),
        (Broken(get_value=lambda n: None), [(T1, "A", "+", 1.0, "USD")],
         "Error in Python method 'advance', caused by \nAttributeError: 'Broken' object has no attribute 'advance'"),
    ],
)
def test_failing_state_methods(state, rows, message):
    assert model_error(rows, state) == message


@pytest.mark.parametrize(
    "state, expressions, unit, cause",
    [
        (State(values={"X": np.ones(5)}), {}, "X", "get_value('X') returned an array of length 5, expected 1 or 3 (PATHS)"),
        (State(values={"X": np.ones(0)}), {}, "X", "get_value('X') returned an array of length 0, expected 1 or 3 (PATHS)"),
        (State(), {"p": phrase(lambda xs: [np.ones(2)])}, "p", "Phrase 'p' returned an array of length 2, expected 1 or 3 (PATHS)"),
        (State(), {"s": {"type": "snapper", "fn": lambda xs: [np.ones(4)], "inp": [], "out": ["v"]}}, "s",
         "Snapper 's' returned an array of length 4, expected 1 or 3 (PATHS)"),
    ],
)
def test_arrays_of_the_wrong_length_stop_the_valuation(state, expressions, unit, cause):
    assert model_error([(T1, "A", "+", 1.0, unit)], state, expressions).endswith(", caused by \n" + cause)


def test_advance_arrays_of_the_wrong_length_stop_the_valuation():
    message = model_error([(T1, "A", "+", 1.0, "USD")], State(steps=[np.ones(7)]))
    assert message == "advance returned an array of length 7, expected 1 or 3 (PATHS)"


def test_unused_phrase_outputs_are_not_length_checked():
    expressions = {"p": phrase(lambda xs: [np.ones(7), np.full(3, 2.0)])}
    assert mc([(PRICING, "A", "+", 1.0, "p")], State(), expressions) == 2.0


@pytest.mark.parametrize("paths, tracks", [(2**62, 1), (2**30, 200)])
def test_paths_too_large_to_allocate_fail_before_the_state_is_called(paths, tracks):
    # 2**30 paths fit once (8 GiB, never touched), not once per track.
    state = State()
    with pytest.raises(MemoryError):
        mc([(T1, f"T{k}", "+", 1.0, "USD") for k in range(tracks)], state, paths=paths)
    assert state.calls == []


def test_the_state_may_price_again_from_inside_advance():
    inner = []

    class Reentrant(State):
        def advance(self, x):
            inner.append(mc([(PRICING, "A", "+", 3.0, "USD")]))
            return 0.5

    assert mc([(T1, "A", "+", 1.0, "USD")], Reentrant()) == 0.5
    assert inner == [3.0]


# --- against the same valuation written by hand in NumPy ----------------------


@pytest.fixture
def paths():
    rng = np.random.default_rng(11)
    n = 1000
    return {"n": n, "S1": 100 * np.exp(rng.normal(0, 0.1, n)), "S2": 100 * np.exp(rng.normal(0, 0.2, n)),
            "D1": np.exp(-0.04 * 0.5 + rng.normal(0, 0.01, n)), "D2": np.exp(-0.05 * 0.5 + rng.normal(0, 0.01, n))}


class Replay:
    """Two times; the asset X and per-step discounts replayed from arrays."""

    def __init__(self, p):
        self.p, self.i = p, 0

    def advance(self, x):
        self.i += 1
        return self.p[f"D{self.i}"]

    def get_value(self, name):
        return self.p[f"S{self.i}"] if name == "X" else None

    def set_stat(self, name, value):
        pass


def test_european_call_equals_numpy(paths):
    rows = [(T1, "call", "+", 1.0, "payoff")]
    expressions = {"payoff": phrase(lambda xs: [np.maximum(xs[0] - 105.0, 0.0)], ["X"])}
    price = kestrum.mc_price(kestrum.timetable(rows), Replay(paths), dataset(paths["n"]), expressions)
    assert price == pytest.approx(np.mean(paths["D1"] * np.maximum(paths["S1"] - 105.0, 0.0)), rel=1e-10)


def test_holder_choice_and_snapper_equal_numpy(paths):
    # At T1 snap the fixing; at T2 receive max(S2 - fixing, 0) as the holder's choice over nothing.
    expressions = {"fix": {"type": "snapper", "fn": lambda xs: [xs[0]], "inp": ["X"], "out": ["k"]}}
    rows = [(T1, "A", "+", 1.0, "fix"), (T2, "A", ">", 1.0, "B"), (T2, "B", "+", 1.0, "X"), (T2, "B", "+", -1.0, "k")]
    price = kestrum.mc_price(kestrum.timetable(rows, tracks=["A", "B"]), Replay(paths), dataset(paths["n"]),
                             expressions)
    d = paths["D1"] * paths["D2"]
    assert price == pytest.approx(np.mean(np.maximum(d * paths["S2"] - d * paths["S1"], 0.0)), rel=1e-10)


def test_conditional_named_op_equals_numpy(paths):
    # A knock-out flag at T1 decides between the payment at T2 and nothing.
    rows = [(T1, "A", "+", 1.0, "flag"), (T2, "A", "alive_at_1", 1.0, "X")]
    expressions = {"flag": {"type": "snapper", "fn": lambda xs: [(xs[0] < 110.0) * 1.0], "inp": ["X"],
                            "out": ["alive_at_1"]}}
    price = kestrum.mc_price(kestrum.timetable(rows), Replay(paths), dataset(paths["n"]), expressions)
    d = paths["D1"] * paths["D2"]
    assert price == pytest.approx(np.mean(d * paths["S2"] * (paths["S1"] < 110.0)), rel=1e-10)


@pytest.mark.parametrize("op, flags", [("+", 0), ("+", 8), (">", 8), ("<", 2)])
def test_snap_rows_value_the_same_under_every_op_and_flag(op, flags):
    expressions = {"fix": {"type": "snapper", "fn": lambda xs: [xs[0] - 2.0], "inp": ["X"], "out": ["s"]}}
    x = np.array([1.0, 2.0, 3.0])
    state = State(values={"X": x}, steps=[0.5])
    rows = [(PRICING, "A", "+", 1.0, "fix"), (T1, "A", op, 3.0, "s")]
    mc(rows, state, expressions, flags=flags | 1)
    value = 0.5 * 3.0 * (x - 2.0)
    expected = {"+": value, ">": np.maximum(value, 0.0), "<": np.minimum(value, 0.0)}[op]
    assert state.stats["PV_VEC"].tolist() == expected.tolist()
    if flags & 8:
        assert state.stats["CASHFLOW"][0][1].tolist() == (value if op == "+" else expected).tolist()


def test_a_snap_row_keeps_the_values_of_its_time_when_the_snap_is_replaced():
    calls = iter([np.array([1.0, 2.0, 3.0]), np.array([10.0, 20.0, 30.0])])
    expressions = {"fix": {"type": "snapper", "fn": lambda xs: [next(calls)], "inp": [], "out": ["s"]}}
    rows = [(PRICING, "A", "+", 1.0, "fix"), (PRICING, "A", "+", 1.0, "s"), (T1, "A", "+", 1.0, "fix"),
            (T1, "A", "+", 2.0, "s")]
    state = State(steps=[0.5])
    mc(rows, state, expressions, flags=1)
    assert state.stats["PV_VEC"].tolist() == [1.0 + 10.0, 2.0 + 20.0, 3.0 + 30.0]

"""fixed_price end to end: forward pass, graph, price read and its errors."""

import math
from datetime import datetime

import numpy as np
import pytest

import kestrum

PRICING = datetime(2024, 1, 1)
PRICING_MS = 1704067200000
T = datetime(2025, 1, 1)  # 366 days later
Z = 366 * 86_400_000 / 3.1536e10
MODEL_ERROR = "Error during model evaluation, caused by\n"


def curves(**extra):
    return {"USD": kestrum.zero_curve([0.5, 3.0], [0.04, 0.05]),
            "X": kestrum.forward_curve([0.0, 3.0], [100.0, 130.0]), **extra}


def discount(z):  # the same formula as the engine: r*t interpolated, line from the origin
    i1, i2 = 0.04 * 0.5, 0.05 * 3.0
    log_df = i1 * z / 0.5 if z <= 0.5 else i1 + (z - 0.5) * (i2 - i1) / 2.5
    return math.exp(-log_df)


def forward_x(z):
    a, b = math.log(100.0), math.log(130.0)
    return math.exp(a + (z - 0.0) * (b - a) / 3.0)


def dataset(flags=None, **extra):
    return kestrum.dataset("USD", curves(**extra), PRICING, fixed=None if flags is None else {"FLAGS": flags})


def price(rows, expressions=None, tracks=None, ds=None, state=None):
    # Rows out of order as given: the engine's own refusal is under test.
    batch = kestrum.timetable(rows, tracks=tracks, times_may_decrease=True, time_unit="ms")
    return kestrum.fixed_price(batch, state, ds or dataset(), expressions or {})


def model_error(rows, expressions=None, **kw):
    with pytest.raises(RuntimeError) as info:
        price(rows, expressions, **kw)
    message = str(info.value)
    assert message.startswith(MODEL_ERROR)
    return message[len(MODEL_ERROR):]


def phrase(fn, inp=()):
    return {"type": "phrase", "fn": fn, "inp": list(inp)}


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([(T, "A", "+", 100.0, "USD")], 100 * discount(Z)),
        ([(T, "A", "+", 2.0, "X")], 2 * discount(Z) * forward_x(Z)),
        # Holder's choice: 100 paid, and one X offered on the same track.
        ([(T, "A", "+", 100.0, "USD"), (T, "A", ">", 1.0, "X")],
         100 * discount(Z) + max(0.0, discount(Z) * forward_x(Z))),
        ([(T, "A", ">", 10.0, "USD"), (T, "A", ">", 12.0, "USD")], 12 * discount(Z)),
        ([(T, "A", "<", -3.0, "USD"), (T, "A", "<", 5.0, "USD")], -3 * discount(Z)),
        # At the pricing time itself: year fraction 0, no discount.
        ([(PRICING, "A", "+", 7.0, "USD")], 7.0),
        # The base asset's forward is 1 whatever its curve.
        ([(T, "A", "+", 1.0, "USD"), (T, "B", "+", 5.0, "X")], discount(Z)),
    ],
)
def test_prices(rows, expected):
    assert price(rows) == expected


def test_track_reference_copies_value_without_quantity_or_discount():
    rows = [(T, "A", "+", 5.0, "B"), (T, "B", "+", 100.0, "USD")]
    assert price(rows, tracks=["A", "B"]) == 100 * discount(Z)


def test_rows_at_the_same_time_apply_later_row_first():
    # Max then Add: the later Add is applied first, so the Max sees 3 and keeps it over 2.
    rows = [(T, "A", ">", 2.0, "USD"), (T, "A", "+", 3.0, "USD")]
    assert price(rows) == 3 * discount(Z)


@pytest.mark.parametrize(
    "rows, cause",
    [
        ([(PRICING_MS - 1, "A", "+", 1.0, "USD")], f"event time is earlier than the current time {PRICING_MS}"),
        ([(T, "A", "+", 1.0, "USD"), (PRICING_MS + 5, "A", "+", 1.0, "USD")],
         "event time is earlier than the current time 1735689600000"),
        ([(None, "A", "+", 1.0, "USD")], "No event time"),
        ([(T, "A", "+", 1.0, None)], "Error in Event Specs: Missing Unit Name"),
        ([(T, "A", "+", 1.0, "EUR")], "Asset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]"),
        ([(T, "A", "+", 1.0, "s")], "Unknown Snap 's'"),
    ],
)
def test_event_errors(rows, cause):
    message = model_error(rows, {"snapper": {"type": "snapper", "fn": lambda xs: [1.0], "inp": [], "out": ["s"]}})
    head, _, tail = message.partition(", caused by \n")
    assert head.startswith("Error at event:\n  #")
    assert tail == cause


def test_event_error_names_the_row():
    message = model_error([(T, "A", "+", 1.0, "USD"), (T, "A", "+", 1.0, "EUR")])
    assert message.startswith(
        "Error at event:\n  #1: track: Track(0), time: Single(2025-01-01T00:00:00Z), op: +, qty: 1, unit: Asset(EUR)"
    )


def test_unknown_unit_from_a_null_dictionary_entry():
    import pyarrow as pa

    batch = kestrum.timetable([(T, "A", "+", 1.0, "USD")])
    unit = pa.DictionaryArray.from_arrays(pa.array([0], pa.int64()), pa.array([None], pa.string()))
    batch = batch.set_column(batch.schema.get_field_index("unit"), "unit", unit)
    with pytest.raises(RuntimeError) as info:
        kestrum.fixed_price(batch, None, dataset(), {})
    assert str(info.value).endswith("unit: <none>, caused by \nUnknown Unit")


@pytest.mark.parametrize(
    "rows, message",
    [
        ([], "Track 0 not found"),
        ([(T, "A", "+", 1.0, "snapper")], "Track 0 not found"),  # snapper rows leave no value
        ([(T, "A", None, 1.0, "USD")], "Error in Op, caused by \nUnknown Op ''"),
        ([(T, "A", "+", 1.0, "B")], "Track 1 not found"),  # a reference to a track nobody wrote
        # The discount lookup fails without the event wrapping.
        ([(datetime(2030, 1, 1), "A", "+", 1.0, "USD")],
         "Error in 'discount factor' value at 6.005479452054795, caused by \n'Error: Interpolation out of range at "
         "time 6.005479452054795.\n Perhaps the time range in forwards/discount data is too short.'"),
    ],
)
def test_errors_without_event_text(rows, message):
    snapper = {"snapper": {"type": "snapper", "fn": lambda xs: [], "inp": [], "out": []}}
    assert model_error(rows, snapper, tracks=["A", "B"]) == message


def test_named_op_on_a_track_unit_reaches_the_ledger():
    assert model_error([(T, "A", "cond", 1.0, "B"), (T, "B", "+", 1.0, "USD")], tracks=["A", "B"]) == (
        "Error in Op, caused by \nUnknown Op 'cond'")


def test_snapper_feeds_later_snaps_and_inputs():
    seen = []

    def snap_fn(xs):
        seen.append([x.tolist() for x in xs])
        return [xs[0] * 2, 3.0, 99.0]  # the third array has no name and is dropped

    expressions = {
        "fix": {"type": "snapper", "fn": snap_fn, "inp": ["X"], "out": ["a", "b"]},
        "p": phrase(lambda xs: [xs[0] + xs[1]], ["a", "b"]),
    }
    rows = [(PRICING, "A", "+", 1.0, "fix"), (T, "A", "+", 2.0, "a"), (T, "A", "+", 1.0, "p")]
    d, a = discount(Z), forward_x(0.0) * 2  # X's forward at the pricing time, undiscounted
    assert price(rows, expressions) == 2 * d * a + d * (a + 3.0)
    assert seen == [[[forward_x(0.0)]]]


def test_names_not_yet_snapped_are_valued_as_assets():
    expressions = {"s": {"type": "snapper", "fn": lambda xs: [1.0], "inp": [], "out": ["X"]},
                   "p": phrase(lambda xs: [xs[0]], ["X"])}
    # Before the snapper runs, the input X is the asset's forward; afterwards the snap.
    rows = [(T, "A", "+", 1.0, "p"), (T, "A", "+", 1.0, "s"), (T, "A", "+", 1.0, "p")]
    assert price(rows, expressions) == discount(Z) * forward_x(Z) + discount(Z) * 1.0


def test_named_op_makes_the_event_conditional():
    expressions = {"knock": phrase(lambda xs: [0.25])}
    rows = [(T, "A", "knock", 8.0, "USD"), (T, "A", "+", 4.0, "USD")]
    # T <- T (1 - C) + V C over the later 4: 4 * 0.75 + 8 * 0.25
    assert price(rows, expressions) == pytest.approx(discount(Z) * (4 * 0.75 + 8 * 0.25), rel=1e-15)


def test_phrase_is_called_at_every_use_with_its_inputs():
    calls = []

    def fn(xs):
        calls.append([(x.dtype, x.ndim, x.tolist()) for x in xs])
        return [np.array([1.0]), np.array([2.0])]  # the last array is the value

    rows = [(T, "A", "+", 1.0, "p")] * 3
    assert price(rows, {"p": phrase(fn, ["X", "USD"])}) == 3 * 2.0 * discount(Z)
    assert calls == [[(np.float64, 1, [forward_x(Z)]), (np.float64, 1, [1.0])]] * 3


@pytest.mark.parametrize(
    "fn, cause",
    [
        (lambda xs: [], "No output from phrase"),
        (lambda xs: (1.0,), "Error in Phrase Evaluation, caused by \nError in Python execution:\n"
                            "'tuple' object is not an instance of 'list'"),
        (lambda xs: ["x"], "Error in Phrase Evaluation, caused by \nError in Python execution:\n"
                           "Expected float or array, received <class 'str'>"),
        (lambda xs: 1 / 0, "Error in Phrase Evaluation, caused by \nZeroDivisionError: division by zero"),
        (lambda xs: [np.array([1.0, 2.0, 3.0])], "Cannot combine a value of length 3 with track 0 of length 1"),
    ],
)
def test_misbehaving_phrases(fn, cause):
    message = model_error([(T, "A", "+", 1.0, "p")], {"p": phrase(fn)})
    assert message.endswith(cause)


def test_phrase_cycles_fail_cleanly():
    expressions = {"p": phrase(lambda xs: [1.0], ["q"]), "q": phrase(lambda xs: [1.0], ["p"])}
    message = model_error([(T, "A", "+", 1.0, "p")], expressions)
    assert message.endswith(", caused by \nPhrase 'p' depends on itself: p -> q -> p")


def test_py_state_is_not_needed_without_flags():
    assert price([(T, "A", "+", 1.0, "USD")], state=None) == discount(Z)


def chain(depth):
    """p0 -> p1 -> ... -> p{depth-1}, the last one a constant."""
    expressions = {f"p{i}": phrase(lambda xs: [xs[0]], [f"p{i + 1}"]) for i in range(depth - 1)}
    expressions[f"p{depth - 1}"] = phrase(lambda xs: [2.0])
    return expressions


def test_deep_phrase_chains_are_refused_before_the_stack_runs_out():
    assert price([(T, "A", "+", 1.0, "p0")], chain(200)) == 2.0 * discount(Z)
    message = model_error([(T, "A", "+", 1.0, "p0")], chain(10_000))
    assert message.endswith(", caused by \nPhrase 'p200' is nested more than 200 phrases deep")


def test_times_far_from_the_pricing_time_do_not_overflow():
    ds = kestrum.dataset("USD", curves(), -(2**63), time_unit="ms")
    with pytest.raises(RuntimeError) as info:
        kestrum.fixed_price(kestrum.timetable([(2**62, "A", "+", 1.0, "USD")], time_unit="ms"), None, ds, {})
    years = (2**62 + 2**63) / 3.1536e10
    assert str(info.value) == (
        f"{MODEL_ERROR}Error in 'discount factor' value at {years!r}, caused by \n'Error: Interpolation out of "
        f"range at time {years!r}.\n Perhaps the time range in forwards/discount data is too short.'")


def test_an_empty_phrase_array_is_no_value():
    message = model_error([(T, "A", "+", 1.0, "p")], {"p": phrase(lambda xs: [np.array([], dtype=np.float64)])})
    assert message.endswith("Cannot combine a value of length 0 with track 0 of length 1")


class _Collect:
    def __init__(self):
        self.stats = {}

    def set_stat(self, name, value):
        self.stats[name] = value


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "rows, tracks",
    [
        ([(T, "A", "+", 100.0, "USD"), (T, "A", ">", 1.0, "X"), (T, "A", "<", 120.0, "USD")], None),
        # NaN and infinities through Max, Min and Add, in both orders.
        ([(T, "A", ">", NAN, "USD"), (T, "A", "+", 2.0, "X")], None),
        ([(T, "A", "+", NAN, "USD"), (T, "A", ">", 2.0, "X"), (T, "A", "<", -INF, "USD")], None),
        ([(T, "A", "+", INF, "USD"), (T, "A", "+", -INF, "X")], None),
        ([(PRICING, "A", "+", -0.0, "USD")], None),
        # Track units: copies of other tracks, of the track itself, chained.
        ([(T, "A", "+", 5.0, "B"), (T, "A", ">", 1.0, "C"), (T, "B", "<", 1.0, "C"),
          (T, "B", "+", 100.0, "USD"), (T, "C", "+", 3.0, "X")], ["A", "B", "C"]),
        ([(T, "A", "+", 1.0, "A"), (T, "A", "+", 7.0, "USD")], ["A"]),
        ([(T, "B", "+", 1.0, "USD"), (T, "A", "<", 1.0, "B"), (T, "B", "+", 2.0, "X")], ["A", "B"]),
    ],
)
def test_plain_double_path_matches_the_ledger_to_the_bit(rows, tracks):
    # FLAGS 0 values on plain doubles; FLAGS 1 must keep the ledger to send
    # PV_VEC: the two must agree in every bit, NaN payload and zero sign too.
    events = kestrum.timetable(rows, tracks=tracks)
    state = _Collect()
    plain = kestrum.fixed_price(events, None, dataset(0), {})
    ledger = kestrum.fixed_price(events, state, dataset(1), {})
    sent = state.stats["PV_VEC"]
    assert np.float64(plain).tobytes() == np.float64(ledger).tobytes() == sent[:1].tobytes()

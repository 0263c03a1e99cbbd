"""The expressions dictionary: how it is read, how its callables are called,
and what the fixed model makes of their results."""

import numpy as np
import pytest

import _kestrum
import kestrum

_testing = pytest.importorskip("_kestrum_testing")

T0 = 1_704_067_200_000  # 2024-01-01T00:00:00Z, also the pricing time
YEAR = 365 * 86_400_000
PARSE = "Error while parsing Timetable, caused by \n"
MODEL = "Error during model evaluation, caused by\n"
WRONG = "Error in value of {}, likely incorrect type. caused by \n{}"
# Zero rates, so that every discount factor is 1 and prices show the values.
DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([1.0, 2.0], [0.0, 0.0]), "SPX": kestrum.forward_curve([1.0, 2.0], [100.0, 110.0], ramp_from_one=True)},
    T0,
    time_unit="ms",
)


def one(xs):
    return [1.0]


def phrase(fn=one, inp=()):
    return {"type": "phrase", "fn": fn, "inp": list(inp)}


def snapper(fn=one, inp=(), out=("a", "b")):
    return {"type": "snapper", "fn": fn, "inp": list(inp), "out": list(out)}


def in_expression(name, inner):
    return f"Error while parsing expression '{name}', caused by \n{inner}"


def at_event(row, unit, cause, qty="1", time="2024-01-01T00:00:00Z"):
    return (MODEL + f"Error at event:\n  #{row}: track: Track(0), time: Single({time}), op: +, qty: {qty}, "
            f"unit: {unit}, caused by \n{cause}")


def price(rows, expressions, tracks=None):
    return _kestrum.fixed_price(kestrum.timetable(rows, tracks=tracks, time_unit="ms"), None, DATASET, expressions)


def price_error(rows, expressions, tracks=None):
    with pytest.raises(RuntimeError) as info:
        price(rows, expressions, tracks)
    return str(info.value)


ONE_ROW = [(T0, "main", "+", 1.0, "USD")]


# --- reading ------------------------------------------------------------------


@pytest.mark.parametrize(
    "expressions, inner",
    [
        ({"s1": {"type": "snap"}}, in_expression("s1", "Invalid value 'snap' for key 'type'")),
        ({"s1": {"type": "Phrase"}}, in_expression("s1", "Invalid value 'Phrase' for key 'type'")),
        ({"s1": {"type": "batch"}}, in_expression("s1", "Batch is not supported in this package")),
        ({"s1": {}}, in_expression("s1", "Py Dictionary is missing key 'type'")),
        ({"s1": {"type": 3}},
         in_expression("s1", WRONG.format("type", "TypeError: 'int' object is not an instance of 'str'"))),
        ({"p": {"type": "phrase", "inp": []}}, in_expression("p", "Py Dictionary is missing key 'fn'")),
        ({"p": {"type": "phrase", "fn": one}}, in_expression("p", "Py Dictionary is missing key 'inp'")),
        ({"s": {"type": "snapper", "fn": one, "inp": []}}, in_expression("s", "Py Dictionary is missing key 'out'")),
        ({"p": phrase() | {"inp": "SPX"}},
         in_expression("p", WRONG.format("inp", "TypeError: Can't extract `str` to `Vec`"))),
        ({"s": snapper() | {"out": "a"}},
         in_expression("s", WRONG.format("out", "TypeError: Can't extract `str` to `Vec`"))),
        ({"p": phrase() | {"inp": ["SPX", 1]}},
         in_expression("p", WRONG.format("inp", "TypeError: 'int' object is not an instance of 'str'"))),
        ({"p": phrase() | {"inp": 5}},
         in_expression("p", WRONG.format("inp", "TypeError: 'int' object is not an instance of 'Sequence'"))),
        # not wrapped with the expression's name
        ({"s1": ["type", "phrase"]}, WRONG.format("n/a", "'list' object is not an instance of 'dict'")),
        ({"s1": None}, WRONG.format("n/a", "'None' is not an instance of 'dict'")),
        ({1: phrase()}, "TypeError: 'int' object is not an instance of 'str'"),
        # the first failure in insertion order ends the reading
        ({"ok": phrase(), "bad": {"type": "batch"}, 2: []},
         in_expression("bad", "Batch is not supported in this package")),
    ],
)
def test_reading_errors(expressions, inner):
    assert price_error(ONE_ROW, expressions) == PARSE + inner


class Definition(dict):
    pass


@pytest.mark.parametrize(
    "definition",
    [
        phrase(inp=["SPX"]) | {"inp": ("SPX",)},
        phrase(inp=["SPX"]) | {"comment": object(), "out": "ignored for phrases"},
        Definition(phrase(inp=["SPX"])),
    ],
    ids=["tuple", "other keys", "dict subclass"],
)
def test_accepted_phrase_definitions(definition):
    seen = []
    definition["fn"] = lambda xs: seen.append(xs[0].tolist()) or [2.0]
    assert price([(T0 + YEAR, "main", "+", 1.0, "p")], {"p": definition}) == pytest.approx(2.0)
    assert seen == [pytest.approx([100.0])]


def test_the_readers_maps_feed_unit_resolution():
    rows = [(T0, "main", "+", 1.0, "p"), (T0, "main", "+", 1.0, "s1"), (T0, "main", "+", 1.0, "b")]
    view = _testing.timetable_view(kestrum.timetable(rows, time_unit="ms"), {"s1": snapper(), "p": phrase()})
    assert view["units"] == ["Phrase(p)", "Snapper(s1)", "Snap(b)"]


# --- calling phrases ----------------------------------------------------------


def raises(xs):
    raise KeyError("x")


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


PHRASE_FAILS = "Error in Phrase Evaluation, caused by \n"
EXECUTION = PHRASE_FAILS + "Error in Python execution:\n"


@pytest.mark.parametrize(
    "returned, outcome",
    [
        ([1.0, 2.0], 6.0),  # the last element is the value
        ([2], 6.0),
        ([np.array([True])], 3.0),
        ([np.float32(0.5)], 1.5),
        ([], "No output from phrase"),
        ((1.0,), EXECUTION + "'tuple' object is not an instance of 'list'"),
        (None, EXECUTION + "'None' is not an instance of 'list'"),
        (["a"], EXECUTION + "Expected float or array, received <class 'str'>"),
        # elements are converted in order, so a bad one fails even when not last
        (["a", 1.0], EXECUTION + "Expected float or array, received <class 'str'>"),
        ([np.array([1, 2])], EXECUTION + "Expected float or array, received <class 'numpy.ndarray'>"),
        ([BadFloat()], EXECUTION + f"Expected float or array, received {BadFloat!s}"),
    ],
)
def test_phrase_results(returned, outcome):
    rows = [(T0, "main", "+", 3.0, "p")]
    expressions = {"p": phrase(lambda xs: returned)}
    if isinstance(outcome, float):
        assert price(rows, expressions) == outcome
    else:
        assert price_error(rows, expressions) == at_event(0, "Phrase(p)", outcome, qty="3")


def test_a_raising_callable_is_reported_with_its_exception():
    assert price_error([(T0, "main", "+", 1.0, "p")], {"p": phrase(raises)}) == at_event(
        0, "Phrase(p)", PHRASE_FAILS + "KeyError: 'x'"
    )


def test_inputs_arrive_as_one_list_of_float64_arrays_in_input_order():
    received = []

    def record(xs):
        received.append(xs)
        return [1.0]

    expressions = {"p": phrase(record, ["SPX", "USD", "q", "SPX"]), "q": phrase(lambda xs: [np.array([7.0])])}
    price([(T0 + YEAR, "main", "+", 1.0, "p")], expressions)
    [xs] = received
    assert type(xs) is list
    assert all(type(x) is np.ndarray and x.dtype == np.float64 and x.ndim == 1 for x in xs)
    assert [x.tolist() for x in xs] == [pytest.approx([100.0]), [1.0], [7.0], pytest.approx([100.0])]


def test_an_input_that_cannot_be_valued_fails_before_the_call():
    calls = []
    expressions = {"p": phrase(lambda xs: calls.append(xs) or [1.0], ["NOPE"])}
    assert price_error([(T0, "main", "+", 1.0, "p")], expressions) == at_event(
        0, "Phrase(p)", "Asset 'NOPE' not found in snaps, expressions, or in dataset[ASSETS]"
    )
    assert calls == []


def test_a_phrase_is_called_at_every_use():
    calls = []

    def count(xs):
        calls.append(1)
        return [float(len(calls))]

    rows = [(T0, "main", "+", 1.0, "p")] * 3
    assert price(rows, {"p": phrase(count)}) == 1.0 + 2.0 + 3.0
    assert len(calls) == 3


@pytest.mark.parametrize(
    "expressions, unit, cause",
    [
        ({"p": phrase(inp=["p"])}, "Phrase(p)", "Phrase 'p' depends on itself: p -> p"),
        ({"p": phrase(inp=["q"]), "q": phrase(inp=["p"])}, "Phrase(p)", "Phrase 'p' depends on itself: p -> q -> p"),
        ({"r": phrase(inp=["SPX", "p"]), "p": phrase(inp=["q"]), "q": phrase(inp=["p"])}, "Phrase(r)",
         "Phrase 'p' depends on itself: r -> p -> q -> p"),
    ],
)
def test_a_phrase_depending_on_itself_fails_instead_of_recursing(expressions, unit, cause):
    rows = [(T0, "main", "+", 1.0, unit[len("Phrase("):-1])]
    assert price_error(rows, expressions) == at_event(0, unit, cause)


def test_a_phrase_used_twice_in_one_call_is_not_a_cycle():
    expressions = {"p": phrase(lambda xs: [xs[0] + xs[1]], ["q", "q"]), "q": phrase(lambda xs: [2.0])}
    assert price([(T0, "main", "+", 1.0, "p")], expressions) == 4.0


# --- snappers -----------------------------------------------------------------

SNAP_ROWS = [(T0, "aux", "+", 1.0, "s1"), (T0, "main", "+", 1.0, "a"), (T0, "main", "+", 10.0, "b")]


def test_a_snapper_stores_as_many_outputs_as_it_has_names():
    expressions = {"s1": snapper(lambda xs: [1.0, 2.0, 3.0])}
    assert price(SNAP_ROWS, expressions, tracks=["main", "aux"]) == 1.0 + 20.0


def test_a_snapper_with_too_few_arrays_leaves_the_other_names_unset():
    expressions = {"s1": snapper(lambda xs: [np.array([4.0])])}
    assert price_error(SNAP_ROWS, expressions, tracks=["main", "aux"]) == at_event(
        2, "Snap(b)", "Unknown Snap 'b'", qty="10"
    )


def test_a_later_snapper_event_replaces_the_snap():
    values = iter([1.0, 5.0])
    expressions = {"s1": snapper(lambda xs: [next(values), 0.0])}
    rows = [SNAP_ROWS[0], SNAP_ROWS[1], SNAP_ROWS[0], SNAP_ROWS[1]]
    assert price(rows, expressions, tracks=["main", "aux"]) == 1.0 + 5.0


def test_a_snap_before_its_snapper_is_unknown_but_as_an_input_it_is_an_asset():
    expressions = {"s1": snapper(inp=["SPX"]), "p": phrase(inp=["a"])}
    assert price_error([(T0, "main", "+", 1.0, "a")] + SNAP_ROWS, expressions, tracks=["main", "aux"]) == at_event(
        0, "Snap(a)", "Unknown Snap 'a'"
    )
    assert price_error([(T0, "main", "+", 1.0, "p")], expressions) == at_event(
        0, "Phrase(p)", "Asset 'a' not found in snaps, expressions, or in dataset[ASSETS]"
    )


def test_a_snap_feeds_a_later_phrase_as_a_copy():
    def mutate(xs):
        xs[0][0] = 99.0  # writing into the handed-over array must not reach the snap
        return [xs[0][0]]

    expressions = {"s1": snapper(lambda xs: [3.0, 0.0]), "p": phrase(mutate, ["a"])}
    rows = [SNAP_ROWS[0], (T0, "main", "+", 1.0, "p"), SNAP_ROWS[1]]
    assert price(rows, expressions, tracks=["main", "aux"]) == 99.0 + 3.0


def test_a_result_list_changed_while_it_is_read_is_read_as_returned():
    """Converting an element may run Python code that changes the list (or,
    without the global lock, another thread may): the elements read are the
    ones returned, each held while read."""
    returned = []

    class EmptiesTheList:
        def __float__(self):
            returned.clear()
            return 1.0

    def fn(xs):
        returned[:] = [EmptiesTheList(), 2.0]
        return returned

    assert price(SNAP_ROWS, {"s1": snapper(fn)}, tracks=["main", "aux"]) == 1.0 + 20.0


def test_a_snapper_failure_is_a_phrase_evaluation_error_at_its_event():
    expressions = {"s1": snapper(raises)}
    message = price_error(SNAP_ROWS, expressions, tracks=["main", "aux"])
    assert message == (MODEL + "Error at event:\n  #0: track: Track(1), time: Single(2024-01-01T00:00:00Z), op: +, "
                       "qty: 1, unit: Snapper(s1), caused by \n" + PHRASE_FAILS + "KeyError: 'x'")

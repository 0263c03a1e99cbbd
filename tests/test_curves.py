"""Asset curves: reading ASSETS entries and the four market lookups."""

import collections
import math

import numpy as np
import pytest

_testing = pytest.importorskip("_kestrum_testing")
from kestrum import market as kestrum_market  # noqa: E402

OUT_OF_RANGE = "Error: Interpolation out of range at time {}.\n Perhaps the time range in forwards/discount data is too short."
PARSE = "Error while parsing Dataset, caused by\n"


def curve(kind, times, values):
    return kind, np.array([times, values], dtype=np.float64)


def market(assets, base="USD"):
    return {"BASE": base, "ASSETS": assets}


def lookup(assets, fn, *args, base="USD"):
    return _testing.lookup(market(assets, base), fn, *args)


def lookup_error(assets, fn, *args, base="USD"):
    with pytest.raises(RuntimeError) as info:
        lookup(assets, fn, *args, base=base)
    return str(info.value)


def read_error(assets, base="USD"):
    with pytest.raises(RuntimeError) as info:
        _testing.lookup(market(assets, base), "discount_factor", 0.0)
    text = str(info.value)
    assert text.startswith(PARSE)
    return text[len(PARSE):]


FLAT = {"USD": curve("ZERO_RATES", [1.0, 2.0], [0.05, 0.05])}
FORWARD_X = curve("FORWARDS", [0.5, 1.0], [100.0, 110.0])


# --- evaluation of I(t) ---------------------------------------------------


@pytest.mark.parametrize(
    "t, log_df",
    [
        (0.5, 0.025),  # line from the origin to the first node: 0.05 * 0.5 / 1, exact
        (0.0, 0.0),
        (-1.0, 0.05 * -1.0 / 1.0),  # the line also covers negative times
        (1.0, 0.05),  # the first node itself
        (1.5, 0.05 + (1.5 - 1.0) * (0.1 - 0.05) / (2.0 - 1.0)),
        (2.0, 0.05 + (2.0 - 1.0) * (0.1 - 0.05) / (2.0 - 1.0)),  # last node: last interval
    ],
)
def test_discount_factor_on_zero_rates(t, log_df):
    assert lookup(FLAT, "discount_factor", t) == math.exp(-log_df)


@pytest.mark.parametrize(
    "times, t, shown",
    [
        ([1.0, 2.0], 2.5, "2.5"),
        ([1.0, 2.0], math.nan, "NaN"),
        ([1.0, 2.0], math.inf, "inf"),
        ([0.0, 2.0], -0.1, "-0.1"),  # first node at 0: no line from the origin
        ([-1.0, 2.0], -1.5, "-1.5"),
    ],
)
def test_discount_factor_out_of_range(times, t, shown):
    assets = {"USD": curve("ZERO_RATES", times, [0.05, 0.05])}
    assert lookup_error(assets, "discount_factor", t) == (
        f"Error in 'discount factor' value at {shown}, caused by \n'{OUT_OF_RANGE.format(shown)}'"
    )


def test_first_node_at_zero_still_interpolates_from_it():
    assets = {"USD": curve("ZERO_RATES", [0.0, 2.0], [0.05, 0.05])}
    assert lookup(assets, "discount_factor", 0.0) == 1.0
    assert lookup(assets, "discount_factor", 1.0) == math.exp(-(0.0 + 1.0 * (0.1 - 0.0) / 2.0))


# Node log values [0.01, 0.06, 0.06, 0.2] make a wrong bracket visible.
STEPS_T = [1.0, 2.0, 3.0, 4.0]
STEPS_I = [0.01 * 1.0, 0.03 * 2.0, 0.02 * 3.0, 0.05 * 4.0]


@pytest.mark.parametrize("t, j", [(1.0, 0), (1.25, 0), (2.0, 1), (2.5, 1), (3.0, 2), (3.75, 2), (4.0, 2)])
def test_bracket_search(t, j):
    assets = {"USD": curve("ZERO_RATES", STEPS_T, [0.01, 0.03, 0.02, 0.05])}
    ts, vs = STEPS_T, STEPS_I
    expected = vs[j] + (t - ts[j]) * (vs[j + 1] - vs[j]) / (ts[j + 1] - ts[j])
    assert lookup(assets, "discount_factor", t) == math.exp(-expected)


ONE_NODE = {"USD": curve("ZERO_RATES", [1.0], [0.04])}


@pytest.mark.parametrize("t", [-2.0, 0.5, 1.0])
def test_one_node_curve_up_to_its_node(t):
    assert lookup(ONE_NODE, "discount_factor", t) == math.exp(-(0.04 * t / 1.0))


@pytest.mark.parametrize("t, shown", [(1.0000001, "1.0000001"), (1.5, "1.5")])
def test_one_node_curve_beyond_its_node(t, shown):
    assert OUT_OF_RANGE.format(shown) in lookup_error(ONE_NODE, "discount_factor", t)


def test_one_node_curve_at_or_before_zero_has_no_valid_time():
    assets = {"USD": curve("ZERO_RATES", [0.0], [0.04])}
    assert OUT_OF_RANGE.format("0") in lookup_error(assets, "discount_factor", 0.0)


# --- forward_value ----------------------------------------------------------


@pytest.mark.parametrize(
    "t, log_f",
    [
        # The line from the origin runs in log space from I = 0: 10, not 100.
        (0.25, math.log(100.0) * 0.25 / 0.5),
        (0.5, math.log(100.0)),
        (0.75, math.log(100.0) + (0.75 - 0.5) * (math.log(110.0) - math.log(100.0)) / (1.0 - 0.5)),
    ],
)
def test_forward_value(t, log_f):
    assert lookup({"X": FORWARD_X}, "forward_value", "X", t) == math.exp(log_f)


def test_forward_value_before_the_first_node_is_not_the_first_forward():
    assert lookup({"X": FORWARD_X}, "forward_value", "X", 0.25) == pytest.approx(10.0, rel=1e-15)


def test_forward_value_error_is_not_wrapped():
    assert lookup_error({"X": FORWARD_X}, "forward_value", "X", 1.5) == OUT_OF_RANGE.format("1.5")


def test_forward_value_of_base_is_one_without_evaluating_its_curve():
    assert lookup(FLAT, "forward_value", "USD", 100.0) == 1.0
    assert lookup(FLAT, "forward_value", "USD", math.nan) == 1.0


def test_type_chooses_the_transform_and_the_name_chooses_the_kind():
    # A base curve of forwards discounts by 1/forward; a zero-rate curve of
    # another asset grows at its rate.
    assets = {"USD": curve("FORWARDS", [1.0, 2.0], [0.95, 0.9]), "Y": curve("ZERO_RATES", [1.0, 2.0], [0.02, 0.02])}
    assert lookup(assets, "discount_factor", 1.0) == math.exp(-math.log(0.95))
    assert lookup(assets, "forward_value", "Y", 2.0) == math.exp(0.02 + (2.0 - 1.0) * (0.04 - 0.02) / (2.0 - 1.0))


def test_base_name_matches_exactly():
    assets = {"usd": FLAT["USD"]}
    assert lookup(assets, "forward_value", "usd", 1.5) == math.exp(0.05 + 0.5 * 0.05)


# --- rates ------------------------------------------------------------------


def test_forward_rate_and_discount_rate():
    assets = {**FLAT, "X": FORWARD_X}
    i_a, i_b = math.log(110.0), math.log(100.0)
    assert lookup(assets, "forward_rate", "X", 1.0, 0.5) == (i_a - i_b) / (1.0 - 0.5)
    i_a, i_b = 0.05 + (1.5 - 1.0) * 0.05, 0.05 * 0.5 / 1.0
    assert lookup(assets, "discount_rate", 1.5, 0.5) == (i_a - i_b) / (1.5 - 0.5)
    # Arguments in either order give the same rate.
    assert lookup(assets, "discount_rate", 0.5, 1.5) == (i_b - i_a) / (0.5 - 1.5)


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        ("forward_rate", ("X", 1.0, 1.0), "Error in 'X' rate from time 1 to 1, caused by \n'Error: Divide by zero'"),
        ("discount_rate", (2.0, 2.0), "Error in 'discount' rate from time 2 to 2, caused by \n'Error: Divide by zero'"),
        # Start time printed first; the end time a is evaluated first.
        ("discount_rate", (3.0, 0.5), f"Error in 'discount' rate from time 0.5 to 3, caused by \n'{OUT_OF_RANGE.format('3')}'"),
        ("discount_rate", (4.0, 3.0), f"Error in 'discount' rate from time 3 to 4, caused by \n'{OUT_OF_RANGE.format('4')}'"),
        ("forward_rate", ("X", 0.5, 2.0), f"Error in 'X' rate from time 2 to 0.5, caused by \n'{OUT_OF_RANGE.format('2')}'"),
        # NaN == NaN is false: no division check, the evaluation fails.
        ("discount_rate", (math.nan, math.nan),
         f"Error in 'discount' rate from time NaN to NaN, caused by \n'{OUT_OF_RANGE.format('NaN')}'"),
    ],
)
def test_rate_errors(fn, args, expected):
    assert lookup_error({**FLAT, "X": FORWARD_X}, fn, *args) == expected


@pytest.mark.parametrize(
    "fn, args, missing",
    [
        ("forward_value", ("Y", 1.0), "Y"),
        ("forward_rate", ("Y", 1.0, 0.5), "Y"),
        ("forward_rate", ("Y", 1.0, 1.0), "Y"),  # the lookup comes before the division check
        ("discount_rate", (1.0, 0.5), "EUR"),
        ("discount_factor", (1.0,), "EUR"),
    ],
)
def test_asset_not_found_is_not_wrapped(fn, args, missing):
    assert lookup_error({**FLAT, "X": FORWARD_X}, fn, *args, base="EUR") == (
        f"Asset '{missing}' not found in snaps, expressions, or in dataset[ASSETS]"
    )


# --- reading ASSETS entries -------------------------------------------------


Entry = collections.namedtuple("Entry", "kind data")
GOOD = np.array([[1.0, 2.0], [0.05, 0.05]])


def strided_view(rows):
    big = np.full((4, 6), -1.0)
    big[::2, ::3] = rows
    return big[::2, ::3]


@pytest.mark.parametrize(
    "data",
    [
        np.array([[1.0, 2.0], [0.05, 0.06], [9.0, 9.0]]),  # further rows ignored
        np.asfortranarray([[1.0, 2.0], [0.05, 0.06]]),
        np.array([[1.0, 0.05], [2.0, 0.06]]).T,  # transposed view
        np.array([[2.0, 1.0], [0.06, 0.05]])[:, ::-1],  # negative column stride
        np.array([[1.0, 2.0], [0.05, 0.06]], dtype=">f8"),  # non-native byte order
        strided_view([[1.0, 2.0], [0.05, 0.06]]),
    ],
)
def test_entry_arrays_are_read_whatever_their_layout(data):
    assets = {"USD": ("ZERO_RATES", data)}
    for t in (0.5, 1.5, 2.0):
        assert lookup(assets, "discount_factor", t) == lookup(
            {"USD": curve("ZERO_RATES", [1.0, 2.0], [0.05, 0.06])}, "discount_factor", t
        )


def test_entry_may_be_a_tuple_subclass_with_extra_items():
    assert lookup({"USD": Entry("ZERO_RATES", GOOD)}, "discount_factor", 0.5) == math.exp(-0.025)
    assert lookup({"USD": ("ZERO_RATES", GOOD, "ignored")}, "discount_factor", 0.5) == math.exp(-0.025)


BUILDER = "Error while parsing Asset, caused by \nBuilderError "


@pytest.mark.parametrize(
    "entry, expected",
    [
        (["ZERO_RATES", GOOD], "Error in value of n/a, likely incorrect type. caused by \n"
                               "'list' object is not an instance of 'tuple'"),
        (None, "Error in value of n/a, likely incorrect type. caused by \n'None' is not an instance of 'tuple'"),
        ((), "IndexError: tuple index out of range"),
        (("ZERO_RATES",), "IndexError: tuple index out of range"),
        ((1, GOOD), "TypeError: 'int' object is not an instance of 'str'"),
        (("ZERO_RATES", [[1.0, 2.0], [0.05, 0.05]]), "TypeError: 'list' object is not an instance of 'ndarray'"),
        (("ZERO_RATES", np.array([1.0, 2.0])), "TypeError: expected a 2-dimensional array, got a 1-dimensional one"),
        (("ZERO_RATES", np.array([[1, 2], [5, 5]])), "TypeError: expected an array of float64, got int64"),
        (("ZERO_RATES", GOOD.astype(np.float32)), "TypeError: expected an array of float64, got float32"),
        (("ZERO_RATES", np.array([[1.0, 2.0]])),
         "Asset 'USD' needs an array of at least 2 rows (times, values) and 1 column, got shape (1, 2)"),
        (("ZERO_RATES", np.empty((2, 0))),
         "Asset 'USD' needs an array of at least 2 rows (times, values) and 1 column, got shape (2, 0)"),
        # Type names are case-sensitive, and checked after the array.
        (("forwards", GOOD), "Unknown asset type forwards"),
        (("forwards", np.array([1.0])), "TypeError: expected a 2-dimensional array, got a 1-dimensional one"),
        (("ZERO_RATES", np.array([[1.0, 1.0], [0.05, 0.05]])),
         BUILDER + "Values in the x axis need to be strictly monotonic rising"),
        (("FORWARDS", np.array([[2.0, 1.0], [100.0, 100.0]])),
         BUILDER + "Values in the x axis need to be strictly monotonic rising"),
        (("FORWARDS", np.array([[1.0, math.nan], [100.0, 100.0]])),
         BUILDER + "Values in the x axis need to be strictly monotonic rising"),
    ],
)
def test_entry_errors(entry, expected):
    assert read_error({"USD": entry}) == expected


def test_asset_name_must_be_str():
    assert read_error({1: ("ZERO_RATES", GOOD)}) == "TypeError: 'int' object is not an instance of 'str'"


def test_first_bad_entry_in_dict_order_is_reported():
    assets = {"A": ("ZERO_RATES", GOOD), "B": ("swap", GOOD), "C": ["ZERO_RATES", GOOD]}
    assert read_error(assets) == "Unknown asset type swap"


# --- the builders, kestrum.zero_curve and kestrum.forward_curve ------------------------

INF, NAN = math.inf, math.nan


@pytest.mark.parametrize(
    "times, values, message",
    [
        ([1.0, 2.0, 2.0], [1.0, 1.0, 1.0], "{curve}: node 2 (time 2.0) repeats node 1 (time 2.0); "
                                           "node times must rise strictly"),
        ([0.5, 3.0, 1.0], [1.0, 1.0, 1.0], "{curve}: node 2 (time 1.0) comes before node 1 (time 3.0); "
                                           "node times must rise strictly"),
        ([1.0, NAN], [1.0, 1.0], "{curve}: node 1 has time nan; node times must be finite"),
        ([-INF, 1.0], [1.0, 1.0], "{curve}: node 0 has time -inf; node times must be finite"),
        ([1.0, 2.0], [1.0, NAN], "{curve}: node 1 (time 2.0) has {value} nan, which is not finite"),
        ([1.0], [INF], "{curve}: node 0 (time 1.0) has {value} inf, which is not finite"),
    ],
    ids=["repeated", "unsorted", "nan time", "infinite time", "nan value", "infinite value"],
)
@pytest.mark.parametrize("builder, curve, value",
                         [(kestrum_market.zero_curve, "zero curve", "rate"),
                          (kestrum_market.forward_curve, "forward curve", "forward")],
                         ids=["zero", "forward"])
def test_builders_refuse_nodes_the_engine_would_misread(builder, curve, value, times, values, message):
    with pytest.raises(ValueError) as info:
        builder(times, values)
    assert str(info.value) == message.format(curve=curve, value=value)


def test_builders_take_nodes_from_any_start():
    kind, data = kestrum_market.forward_curve([0.5, 2.0], [100.0, 104.0], ramp_from_one=True)
    assert kind == "FORWARDS" and data.tolist() == [[0.5, 2.0], [100.0, 104.0]]
    assert lookup({"USD": kestrum_market.zero_curve([0.5, 2.0], [0.04, 0.04])}, "discount_factor", 0.25) == \
        math.exp(-0.04 * 0.25)


@pytest.mark.parametrize("times, forwards, message", [
    # Before a late first node the engine ramps the forward up from 1.
    ([1.0, 2.0], [5000.0, 5100.0],
     "forward curve: its first node is at 1.0 years, after the pricing time; before it the engine ramps the forward "
     "from 1 at time 0: give a node at 0 (today's spot), or pass ramp_from_one=True if that ramp is meant"),
    # The engine works in the log of the forward.
    ([0.0, 2.0], [100.0, 0.0], "forward curve: node 1 (time 2.0) has forward 0.0; forwards must be above 0"),
    ([0.0], [-5.0], "forward curve: node 0 (time 0.0) has forward -5.0; forwards must be above 0"),
])
def test_forward_curves_the_engine_would_value_as_nonsense_are_refused(times, forwards, message):
    with pytest.raises(ValueError) as info:
        kestrum_market.forward_curve(times, forwards)
    assert str(info.value) == message

"""Dataset reading: typed getters, the settings records and their reading
order, and the kestrum.market helpers."""

import collections
import doctest
from datetime import datetime, timedelta, timezone

import numpy as np
import pytest

_testing = pytest.importorskip("_kestrum_testing")
from kestrum import market as kd  # noqa: E402

PARSE = "Error while parsing Dataset, caused by\n"
WRONG = "Error in value of {}, likely incorrect type. caused by \n{}"
MISSING = "Py Dictionary is missing key '{}'"
NEGATIVE = "OverflowError: can't convert negative int to unsigned"


class Section(dict):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingKey:
    """Collides with the str key 'PATHS' and fails the comparison."""

    def __hash__(self):
        return hash("PATHS")

    def __eq__(self, other):
        raise ValueError("boom")


def full_dataset():
    return {
        "BASE": "USD",
        "ASSETS": {
            "USD": ("ZERO_RATES", np.array([[1.0, 2.0], [0.05, 0.05]])),
            "SPX": ("FORWARDS", np.array([[1.0, 2.0], [100.0, 105.0]])),
        },
        "PRICING_TS": 1_704_067_200_000,
        "MC": {"PATHS": 1000, "SEED": 42},
        "FD": {"N_X": 50, "MAX_X": 3.0, "TIMESTEP": 0.01},
        "HW": {"MEANREV": 0.1, "VOL": 0.01},
        "BS": {"VOL": 0.2, "ASSET": "SPX"},
    }


MARKET = {"base": "USD", "assets": {"USD": "Base", "SPX": "Forward"}}
FD = {"market": MARKET, "n_x": 50, "max_x": 3.0, "n_points": 101, "timestep": 0.01, "pricing_ts": 1_704_067_200_000,
      "flags": 0, "to_pricing_ts": False}


def read(kind, ds):
    return _testing.read_settings(kind, ds)


def read_error(kind, ds):
    with pytest.raises(RuntimeError) as info:
        read(kind, ds)
    text = str(info.value)
    assert text.startswith(PARSE)
    return text[len(PARSE):]


def get(getter, value, key="K"):
    return _testing.get(getter, {key: value}, key)


def get_error(getter, value, key="K"):
    with pytest.raises(RuntimeError) as info:
        get(getter, value, key)
    return str(info.value)[len(PARSE):]


# --- settings records -------------------------------------------------------


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("mc", {"market": MARKET, "paths": 1000, "seed": 42, "pricing_ts": 1_704_067_200_000, "flags": 0}),
        ("fd", FD),
        ("hw", {"fd": FD, "mean_reversion": 0.1, "vol": 0.01}),
        ("bs", {"fd": FD, "asset": "SPX", "vol": 0.2}),
        ("fixed", {"market": MARKET, "pricing_ts": 1_704_067_200_000, "flags": 0}),
    ],
)
def test_records(kind, expected):
    assert read(kind, full_dataset()) == expected


def test_values_are_passed_on_unvalidated():
    ds = full_dataset()
    ds["MC"] = {"PATHS": 0, "SEED": 2**64 - 1, "FLAGS": 15}
    ds["FD"] = {"N_X": 0, "MAX_X": 3, "TIMESTEP": -0.5, "FLAGS": 4}  # MAX_X as an int is a float
    ds["PRICING_TS"] = -(2**63)
    assert read("mc", ds) | {"market": None} == {"market": None, "paths": 0, "seed": 2**64 - 1,
                                                   "pricing_ts": -(2**63), "flags": 15}
    fd = read("fd", ds)
    assert (fd["n_x"], fd["n_points"], fd["max_x"], fd["timestep"], fd["flags"]) == (0, 1, 3.0, -0.5, 4)
    assert isinstance(fd["max_x"], float)


def test_base_need_not_be_among_the_assets():
    ds = full_dataset()
    ds["BASE"] = "EUR"
    assert read("fixed", ds)["market"] == {"base": "EUR", "assets": {"USD": "Forward", "SPX": "Forward"}}


@pytest.mark.parametrize("n_x, expected", [(2**63 - 1, 2**64 - 1), (2**63, None)])
def test_point_count_overflow(n_x, expected):
    ds = full_dataset()
    ds["FD"]["N_X"] = n_x
    if expected is None:
        assert read_error("fd", ds) == f"Invalid value '{n_x}' for key 'N_X'"
    else:
        assert read("fd", ds)["n_points"] == expected


@pytest.mark.parametrize("section", ["ASSETS", "MC", "FD", "HW", "BS", "FIXED"])
@pytest.mark.parametrize("mapping", [Section, collections.OrderedDict])
def test_dict_subclasses_are_sections(section, mapping):
    ds = full_dataset()
    ds["FIXED"] = {"FLAGS": 9}
    ds[section] = mapping(ds[section])
    ds = mapping(ds)
    assert read("hw", ds)["vol"] == 0.01
    assert read("bs", ds)["asset"] == "SPX"
    assert read("mc", ds)["paths"] == 1000
    assert read("fixed", ds)["flags"] == 9


# --- reading order: the first error in this order is the one reported ------


def without(*keys):
    """Drops keys; "MC.PATHS" addresses a key of a section."""

    def change(ds):
        for key in keys:
            where, _, inner = key.rpartition(".")
            del (ds[where] if where else ds)[inner]

    return change


def setting(key, value):
    def change(ds):
        where, _, inner = key.rpartition(".")
        (ds[where] if where else ds)[inner] = value

    return change


def both(*changes):
    def change(ds):
        for c in changes:
            c(ds)

    return change


@pytest.mark.parametrize(
    "kind, change, expected",
    [
        ("mc", without("MC"), MISSING.format("MC")),
        ("mc", without("MC", "BASE"), MISSING.format("BASE")),
        ("mc", both(without("MC"), setting("ASSETS", [])),
         WRONG.format("ASSETS", "TypeError: 'list' object is not an instance of 'dict'")),
        ("mc", both(without("MC"), setting("ASSETS.USD", ("zero", np.eye(2)))), "Unknown asset type zero"),
        ("mc", without("BASE", "ASSETS"), MISSING.format("BASE")),
        ("mc", without("MC.PATHS", "MC.SEED"), MISSING.format("PATHS")),
        ("mc", both(without("MC.SEED"), setting("MC.FLAGS", 16)), MISSING.format("SEED")),
        ("mc", both(without("PRICING_TS"), setting("MC.FLAGS", 16)), "Invalid bits set in FLAG"),
        ("mc", without("PRICING_TS"), MISSING.format("PRICING_TS")),
        ("fd", without("FD.N_X", "FD.MAX_X"), MISSING.format("N_X")),
        ("fd", without("FD.MAX_X", "FD.TIMESTEP"), MISSING.format("MAX_X")),
        ("fd", both(without("FD.TIMESTEP"), setting("FD.FLAGS", 16)), MISSING.format("TIMESTEP")),
        ("fd", both(without("PRICING_TS"), setting("FD.FLAGS", 16)), "Invalid bits set in FLAG"),
        ("fd", without("PRICING_TS"), MISSING.format("PRICING_TS")),
        ("hw", without("FD.TIMESTEP", "HW"), MISSING.format("TIMESTEP")),
        ("hw", without("HW.MEANREV", "HW.VOL"), MISSING.format("MEANREV")),
        ("hw", without("HW.VOL"), MISSING.format("VOL")),
        ("bs", without("PRICING_TS", "BS"), MISSING.format("PRICING_TS")),
        ("bs", without("BS"), MISSING.format("BS")),
        ("bs", without("BS.VOL", "BS.ASSET"), MISSING.format("VOL")),
        ("bs", setting("BS.ASSET", 3), WRONG.format("ASSET", "TypeError: 'int' object is not an instance of 'str'")),
        ("fixed", both(without("PRICING_TS"), setting("FIXED", {"FLAGS": 16})), MISSING.format("PRICING_TS")),
        ("fixed", without("BASE"), MISSING.format("BASE")),
    ],
)
def test_reading_order(kind, change, expected):
    ds = full_dataset()
    change(ds)
    assert read_error(kind, ds) == expected


@pytest.mark.parametrize(
    "key, value, cause",
    [
        ("MC.PATHS", "1000", "TypeError: 'str' object cannot be interpreted as an integer"),
        ("MC.PATHS", 1000.0, "TypeError: 'float' object cannot be interpreted as an integer"),
        ("MC.SEED", -1, NEGATIVE),
        ("PRICING_TS", 1.5e12, "TypeError: 'float' object cannot be interpreted as an integer"),
        ("MC", None, "TypeError: 'None' is not an instance of 'dict'"),
        ("MC", [("PATHS", 1)], "TypeError: 'list' object is not an instance of 'dict'"),
        ("BASE", b"USD", "TypeError: 'bytes' object is not an instance of 'str'"),
    ],
)
def test_wrong_types(key, value, cause):
    ds = full_dataset()
    setting(key, value)(ds)
    assert read_error("mc", ds) == WRONG.format(key.rpartition(".")[2], cause)


def test_failing_lookup_is_the_hosts_exception():
    ds = full_dataset()
    del ds["MC"]["PATHS"]
    ds["MC"][FailingKey()] = 1  # looking PATHS up compares against it, which raises
    assert read_error("mc", ds) == "ValueError: boom"


# --- statistic flags --------------------------------------------------------


@pytest.mark.parametrize("value, flags", [(0, 0), (1, 1), (15, 15), (True, 1), (Index(10), 10)])
def test_flags_accepted(value, flags):
    ds = full_dataset()
    ds["MC"]["FLAGS"] = value
    assert read("mc", ds)["flags"] == flags


@pytest.mark.parametrize(
    "value, expected",
    [
        (16, "Invalid bits set in FLAG"),
        (2**32 - 1, "Invalid bits set in FLAG"),
        (2**32, WRONG.format("FLAGS", "OverflowError: Python int too large to convert to C unsigned int")),
        (-1, WRONG.format("FLAGS", NEGATIVE)),
        (1.0, WRONG.format("FLAGS", "TypeError: 'float' object cannot be interpreted as an integer")),
        ("1", WRONG.format("FLAGS", "TypeError: 'str' object cannot be interpreted as an integer")),
    ],
)
@pytest.mark.parametrize("kind, section", [("mc", "MC"), ("fd", "FD"), ("fixed", "FIXED")])
def test_flags_rejected(kind, section, value, expected):
    ds = full_dataset()
    ds[section] = {**ds.get(section, {}), "FLAGS": value}
    assert read_error(kind, ds) == expected


@pytest.mark.parametrize("fixed", [5, None, [("FLAGS", 16)], "FLAGS", {}, Section()])
def test_fixed_section_that_is_absent_or_not_a_dict_means_no_flags(fixed):
    ds = full_dataset()
    ds["FIXED"] = fixed
    assert read("fixed", ds)["flags"] == 0
    del ds["FIXED"]
    assert read("fixed", ds)["flags"] == 0


def test_fixed_section_lookup_failure_is_dropped():
    class FixedCollision:
        def __hash__(self):
            return hash("FIXED")

        def __eq__(self, other):
            raise ValueError("boom")

    ds = full_dataset()
    ds[FixedCollision()] = {"FLAGS": 16}
    assert read("fixed", ds)["flags"] == 0


# --- typed getters ----------------------------------------------------------


@pytest.mark.parametrize(
    "getter, value, expected",
    [
        ("float", 1.5, 1.5),
        ("float", 3, 3.0),
        ("float", Index(7), 7.0),
        ("float", np.float32(0.5), 0.5),
        ("i64", -(2**63), -(2**63)),
        ("i64", Index(-3), -3),
        ("i64", np.int32(4), 4),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u64", Index(5), 5),
        ("usize", 0, 0),
        ("text", "é€", "é€"),
        ("text_list", ("SPX",), ["SPX"]),
        ("text_list", ["a", "b"], ["a", "b"]),
        ("text_list", [], []),
        ("text_list", collections.UserList(["x"]), ["x"]),
    ],
)
def test_getters_convert(getter, value, expected):
    result = get(getter, value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "getter, value, cause",
    [
        ("float", "1.0", "TypeError: must be real number, not str"),
        ("i64", 1.0, "TypeError: 'float' object cannot be interpreted as an integer"),
        ("u64", -1, NEGATIVE),
        ("usize", -1, NEGATIVE),
        ("u64", np.float64(2.0), "TypeError: 'numpy.float64' object cannot be interpreted as an integer"),
        ("text", 1, "TypeError: 'int' object is not an instance of 'str'"),
        ("text", None, "TypeError: 'None' is not an instance of 'str'"),
        ("section", Index(1), "TypeError: 'Index' object is not an instance of 'dict'"),
        ("text_list", "SPX", "TypeError: Can't extract `str` to `Vec`"),
        ("text_list", "", "TypeError: Can't extract `str` to `Vec`"),
        ("text_list", 5, "TypeError: 'int' object is not an instance of 'Sequence'"),
        ("text_list", {"a": 1}, "TypeError: 'dict' object is not an instance of 'Sequence'"),
        ("text_list", {"a"}, "TypeError: 'set' object is not an instance of 'Sequence'"),
        ("text_list", ["a", 1], "TypeError: 'int' object is not an instance of 'str'"),
        ("text_list", b"ab", "TypeError: 'int' object is not an instance of 'str'"),
    ],
)
def test_getters_wrong_type(getter, value, cause):
    assert get_error(getter, value) == WRONG.format("K", cause)


@pytest.mark.parametrize("getter", ["i64", "u64", "usize"])
def test_integer_overflow_is_the_hosts_overflow_error(getter):
    assert get_error(getter, 2**64).startswith(WRONG.format("K", "OverflowError: "))


@pytest.mark.parametrize("getter", ["float", "i64", "u64", "usize", "text", "section", "object", "text_list"])
def test_getters_missing_key(getter):
    with pytest.raises(RuntimeError) as info:
        _testing.get(getter, {"k": 1}, "K")  # keys are case-sensitive
    assert str(info.value) == PARSE + MISSING.format("K")


def test_object_and_section_give_the_same_object():
    obj, section = object(), Section(a=1)
    assert _testing.get("object", {"K": obj}, "K") is obj
    assert _testing.get("section", {"K": section}, "K") is section
    assert _testing.get("object", {"K": None}, "K") is None


def test_stat_flags_getter_absent_is_zero():
    assert _testing.get("stat_flags", {}, "FLAGS") == 0


# --- kestrum.market ---------------------------------------------------------


@pytest.mark.parametrize(
    "when, millis",
    [
        (datetime(2024, 1, 1), 1_704_067_200_000),  # naive means UTC
        (datetime(2024, 1, 1, tzinfo=timezone.utc), 1_704_067_200_000),
        (datetime(2024, 1, 1, 1, tzinfo=timezone(timedelta(hours=1))), 1_704_067_200_000),
        (datetime(2024, 1, 1, 0, 0, 0, 250_999), 1_704_067_200_250),
        (datetime(1969, 12, 31, 23, 59, 59, 999_500), -1),  # towards the past
        (datetime(9999, 12, 31, 23, 59, 59, 999_000), 253_402_300_799_999),
        (1_704_067_200_123, 1_704_067_200_123),
        (np.int64(-5), -5),
    ],
)
def test_to_millis(when, millis):
    assert kd.to_millis(when) == millis
    assert type(kd.to_millis(when)) is int


@pytest.mark.parametrize("when", [True, 1.5e12, "2024-01-01"])
def test_to_millis_rejects(when):
    with pytest.raises(TypeError):
        kd.to_millis(when)


def test_examples_in_the_docstrings_run():
    # grid_settings' among them: the proposal it shows is the one it makes.
    assert doctest.testmod(kd).failed == 0


def test_helper_builds_a_dataset_the_reader_accepts():
    ds = kd.dataset(
        "USD",
        {"USD": kd.zero_curve([1, 2], [0.05, 0.05]), "SPX": kd.forward_curve([0.5, 1.0], [100, 110], ramp_from_one=True)},
        datetime(2024, 1, 1),
        fixed={"FLAGS": 9},
        mc={"PATHS": 10, "SEED": 1},
        bs={"VOL": 0.2, "ASSET": "SPX"},
        fd={"N_X": 5, "MAX_X": 3.0, "TIMESTEP": 0.1},
    )
    assert set(ds) == {"BASE", "ASSETS", "PRICING_TS", "FIXED", "MC", "BS", "FD"}
    assert read("fixed", ds) == {"market": {"base": "USD", "assets": {"USD": "Base", "SPX": "Forward"}},
                                 "pricing_ts": 1_704_067_200_000, "flags": 9}
    assert read("bs", ds)["fd"]["n_points"] == 11
    assert _testing.lookup(ds, "discount_factor", 0.5) == np.exp(-(0.05 * 0.5 / 1.0))
    kind, data = ds["ASSETS"]["SPX"]
    assert kind == "FORWARDS" and data.dtype == np.float64 and data.tolist() == [[0.5, 1.0], [100.0, 110.0]]


@pytest.mark.parametrize("name, curve, message", [
    ("USD", kd.forward_curve([0.0, 1.0], [1.0, 1.0]),
     "asset 'USD' is the base, which the engine discounts with: it needs a zero curve (kestrum.zero_curve, "
     "continuously compounded zero rates), not a forward curve; every other asset takes a forward curve"),
    ("SPX", kd.zero_curve([0.0, 1.0], [0.03, 0.03]),
     "asset 'SPX' is not the base 'USD': it needs a forward curve (kestrum.forward_curve, its forward prices, "
     "today's spot at time 0), not a zero curve, whose rates the engine would read as log prices; only the base "
     "takes a zero curve"),
])
def test_each_asset_takes_its_kind_of_curve(name, curve, message):
    # Unchecked, a payment of 100 USD a year out on a forward curve of ones priced at 100, undiscounted.
    with pytest.raises(ValueError) as info:
        kd.dataset("USD", {name: curve}, datetime(2025, 1, 2))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "times, values",
    [([1.0, 2.0], [0.05]), ([], []), ([[1.0, 2.0]], [[0.05, 0.05]])],
)
def test_curve_helpers_reject_malformed_nodes(times, values):
    with pytest.raises(ValueError):
        kd.zero_curve(times, values)

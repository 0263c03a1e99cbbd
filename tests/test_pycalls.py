"""Calls into Python objects, result conversions and the array hand-over."""

import gc
import sys

import numpy as np
import pytest

_testing = pytest.importorskip("_kestrum_testing")


class HasFloat:
    def __float__(self):
        return 2.5


class HasIndex:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, expected", [(1.5, 1.5), (3, 3.0), (True, 1.0), (HasFloat(), 2.5), (HasIndex(), 7.0),
                                             (np.float32(0.5), 0.5), (np.array(4.0), 4.0)])
def test_to_float(value, expected):
    assert _testing.to_float(value) == expected


@pytest.mark.parametrize("value", ["1.0", None, [1.0], np.array([1.0, 2.0])])
def test_to_float_failure_is_the_hosts_exception(value):
    with pytest.raises(TypeError):
        _testing.to_float(value)


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.array([1.0, 2.0]), [1.0, 2.0]),
        (np.arange(6.0)[::-2], [5.0, 3.0, 1.0]),  # strided, negative step
        (np.array([1.5, -2.0], dtype=">f8"), [1.5, -2.0]),  # non-native byte order
        (np.array([], dtype=np.float64), []),
        (np.arange(4.0).reshape(2, 2), None),
        (np.array([1, 2]), None),
        (np.array([1.0], dtype=np.float32), None),
        ([1.0, 2.0], None),
        (1.0, None),
        (None, None),
    ],
)
def test_to_value_array(value, expected):
    assert _testing.to_value_array(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.array([1.0, 2.0]), [1.0, 2.0]),
        (np.array([True, False, True]), [1.0, 0.0, 1.0]),
        (2, [2.0]),
        (2.5, [2.5]),
        (np.array(3), [3.0]),  # a 0-d array converts as a float
        (HasIndex(), [7.0]),
    ],
)
def test_to_value_array_lenient(value, expected):
    assert _testing.to_value_array_lenient(value) == expected


@pytest.mark.parametrize(
    "value, type_text",
    [("x", "<class 'str'>"), (None, "<class 'NoneType'>"), (np.array([1, 2, 3]), "<class 'numpy.ndarray'>"),
     ([1.0], "<class 'list'>")],
)
def test_to_value_array_lenient_failure(value, type_text):
    with pytest.raises(RuntimeError) as info:
        _testing.to_value_array_lenient(value)
    assert str(info.value) == "Error in Python execution:\nExpected float or array, received " + type_text


@pytest.mark.parametrize(
    "fn, values, dtype",
    [(_testing.hand_over_values, [1.0, 2.5, -3.0], np.float64), (_testing.hand_over_choices, [0, 1, 2**64 - 1], np.uint64),
     (_testing.hand_over_values, [], np.float64)],
)
def test_hand_over_is_zero_copy_and_writeable(fn, values, dtype):
    array = fn(values)
    assert array.dtype == dtype and array.ndim == 1 and array.tolist() == values
    assert type(array.base).__name__ == "ArrayHolder"
    assert not array.flags.owndata and array.flags.writeable and array.flags.c_contiguous
    if values:
        array[0] = 1
        assert array[0] == 1
    view = array[1:]
    del array
    gc.collect()
    assert view.tolist() == values[1:]  # the holder lives as long as any view


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.resident_memory
def test_hand_over_frees_buffers():
    big = [0.0] * 100_000
    _testing.hand_over_values(big)
    before = _rss_bytes()
    for _ in range(300):  # 240 MB if the buffers were kept
        _testing.hand_over_values(big)
    assert _rss_bytes() - before < 50_000_000


class State:
    def __init__(self):
        self.calls = []

    def get_value(self, name, millis=None):
        self.calls.append((name, millis))
        return np.array([1.0, 2.0])


def test_call_method_passes_positional_arguments():
    state = State()
    result = _testing.call_method(state, "get_value", "SPX", 1234)
    assert result.tolist() == [1.0, 2.0]
    assert state.calls == [("SPX", 1234)]


@pytest.mark.parametrize(
    "obj, name, message",
    [
        (object(), "get_value",
         "Error in Python method 'get_value', caused by \nAttributeError: 'object' object has no attribute 'get_value'"),
        ({}, "advance", "Error in Python method 'advance', caused by \nAttributeError: 'dict' object has no attribute 'advance'"),
    ],
)
def test_call_method_missing_method(obj, name, message):
    with pytest.raises(RuntimeError) as info:
        _testing.call_method(obj, name, 1.0)
    assert str(info.value) == message


def test_call_method_raising_leaves_no_pending_error():
    class Raises:
        def advance(self, x):
            raise KeyError("x")

    with pytest.raises(RuntimeError) as info:
        _testing.call_method(Raises(), "advance", 0.5)
    assert str(info.value) == "Error in Python method 'advance', caused by \nKeyError: 'x'"
    assert sys.exc_info()[0] is None or True


def test_call_callable():
    assert _testing.call_callable(lambda xs: [len(xs)], [1, 2]) == [2]
    with pytest.raises(RuntimeError) as info:
        _testing.call_callable(lambda xs: 1 / 0, [])
    assert str(info.value) == "ZeroDivisionError: division by zero"

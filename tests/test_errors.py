"""Error texts, byte for byte, through the test-only extension."""

import pytest

_testing = pytest.importorskip("_kestrum_testing")
render = _testing.render

OUT_OF_RANGE_1 = (
    "Error: Interpolation out of range at time 1.\n Perhaps the time range in forwards/discount data is too short."
)


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no")


class Outer:
    class Inner(Exception):
        pass


@pytest.mark.parametrize(
    "spec, text",
    [
        (("OpError", "UnknownOp", ""), "Unknown Op ''"),
        (("OpError", "UnknownOp", "max"), "Unknown Op 'max'"),
        (("OpError", "Message", "Missing Track Value"), "Missing Track Value"),
        (("LedgerError", "TrackNotFound", 0), "Track 0 not found"),
        (("LedgerError", "TrackNotFound", 2**64 - 1), "Track 18446744073709551615 not found"),
        (("LedgerError", "Op", ("OpError", "UnknownOp", "")), "Error in Op, caused by \nUnknown Op ''"),
        (("AssetError", "BuilderError", "Values in the x axis need to be strictly monotonic rising"),
         "BuilderError Values in the x axis need to be strictly monotonic rising"),
        (("AssetError", "OutOfRange", 1.0), OUT_OF_RANGE_1),
        (("AssetError", "DivideByZero"), "Error: Divide by zero"),
        (("AssetError", "AssetNotFound", "X"), "Asset 'X' not found in snaps, expressions, or in dataset[ASSETS]"),
        # The rate error stores the end time first but prints the start time first.
        (("AssetError", "RateError", "discount", ("AssetError", "OutOfRange", 1.0), 1.0, 0.5),
         "Error in 'discount' rate from time 0.5 to 1, caused by \n'" + OUT_OF_RANGE_1 + "'"),
        (("AssetError", "ValueAtError", "discount factor", ("AssetError", "OutOfRange", 2.5), 2.5),
         "Error in 'discount factor' value at 2.5, caused by \n'Error: Interpolation out of range at time 2.5.\n"
         " Perhaps the time range in forwards/discount data is too short.'"),
        (("DatasetError", "MissingKey", "PATHS"), "Py Dictionary is missing key 'PATHS'"),
        (("DatasetError", "InvalidValue", "type", "swap"), "Invalid value 'swap' for key 'type'"),
        (("DatasetError", "WrongType", "PATHS", "TypeError: x"),
         "Error in value of PATHS, likely incorrect type. caused by \nTypeError: x"),
        (("DatasetError", "Message", "Invalid bits set in FLAG"), "Invalid bits set in FLAG"),
        (("DatasetError", "AssetParse", ("AssetError", "BuilderError", "b")),
         "Error while parsing Asset, caused by \nBuilderError b"),
        (("DatasetError", "Expression", "s1", ("DatasetError", "InvalidValue", "type", "snap")),
         "Error while parsing expression 's1', caused by \nInvalid value 'snap' for key 'type'"),
        (("DatasetError", "PythonError", KeyError("x")), "KeyError: 'x'"),
        (("TimetableError", "Message", "m"), "Error while parsing Timetable:\nm"),
        (("TimetableError", "Op", ("OpError", "Message", "Column 'time' not found")),
         "Error while parsing Timetable, caused by \nColumn 'time' not found"),
        (("TimetableError", "Dataset", ("DatasetError", "MissingKey", "fn")),
         "Error while parsing Timetable, caused by \nPy Dictionary is missing key 'fn'"),
        (("ModelError", "Asset", ("AssetError", "DivideByZero")), "Error: Divide by zero"),
        (("ModelError", "Ledger", ("LedgerError", "TrackNotFound", 3)), "Track 3 not found"),
        (("ModelError", "Op", ("OpError", "Message", "No track specified at event#5")), "No track specified at event#5"),
        (("ModelError", "PhraseEvaluation", "x"), "Error in Phrase Evaluation, caused by \nx"),
        (("ModelError", "AtEvent", "#0: ...", "missing time"), "Error at event:\n  #0: ..., caused by \nmissing time"),
        (("ModelError", "NotImplemented", "batch"), "Feature Not Implemented: `batch`"),
        (("ModelError", "EventSpecs", "Missing Unit Name"), "Error in Event Specs: Missing Unit Name"),
        (("ModelError", "Message", "Empty PV Vector"), "Empty PV Vector"),
        (("ModelError", "ArrowBuild", "cashflows", "bad"), "Error Creating Arrow for 'cashflows', caused by \nbad"),
        (("PythonCallError", "PythonError", ValueError("v")), "ValueError: v"),
        (("PythonCallError", "MethodCall", "get_value", AttributeError("a")),
         "Error in Python method 'get_value', caused by \nAttributeError: a"),
        (("PythonCallError", "Execution", "x"), "Error in Python execution:\nx"),
    ],
)
def test_render(spec, text):
    assert render(spec) == text


@pytest.mark.parametrize(
    "exception, text",
    [
        (KeyError("x"), "KeyError: 'x'"),
        (Unprintable("x"), "Unprintable: <exception str() failed>"),
        (Outer.Inner("deep"), "Outer.Inner: deep"),
        (ValueError(), "ValueError: "),
    ],
)
def test_captured_exception_rendering(exception, text):
    assert render(("DatasetError", "PythonError", exception)) == text


def test_fetch_without_pending_exception():
    assert _testing.fetch_without_exception() == "SystemError: attempted to fetch exception but none was set"


@pytest.mark.parametrize(
    "value, text",
    [
        (2.0, "2"), (0.25, "0.25"), (1e-7, "0.0000001"), (float("nan"), "NaN"), (float("inf"), "inf"),
        (-float("inf"), "-inf"), (-1.5, "-1.5"), (0.1 + 0.2, "0.30000000000000004"), (1e21, "1" + "0" * 21),
        (123456789.125, "123456789.125"), (5e-324, "0." + "0" * 323 + "5"),
    ],
)
def test_float_rendering(value, text):
    assert _testing.format_float(value) == text


@pytest.mark.parametrize(
    "spec, message",
    [
        (("TimetableError", "Message", "m"), "Error while parsing Timetable:\nm"),
        (("DatasetError", "MissingKey", "PATHS"), "Error while parsing Dataset, caused by\nPy Dictionary is missing key 'PATHS'"),
        (("ModelError", "Asset", ("AssetError", "RateError", "discount", ("AssetError", "OutOfRange", 1.0), 1.0, 0.5)),
         "Error during model evaluation, caused by\nError in 'discount' rate from time 0.5 to 1, caused by \n'"
         + OUT_OF_RANGE_1 + "'"),
    ],
)
def test_boundary_conversions(spec, message):
    with pytest.raises(RuntimeError) as info:
        _testing.raise_boundary(spec)
    assert type(info.value) is RuntimeError
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "kind, exception, text",
    [("bad_alloc", MemoryError, "the arrays this call needs cannot be allocated"),
     ("length_error", MemoryError, "the arrays this call needs cannot be allocated"),
     ("runtime_error", None, "invariant broken"), ("other", None, "unknown internal failure")],
)
def test_cpp_exceptions_never_escape(kind, exception, text):
    with pytest.raises(BaseException) as info:
        _testing.throw_in_entry(kind)
    if exception is None:
        assert type(info.value).__name__ == "InternalError"
        assert type(info.value).__bases__ == (BaseException,)
    else:
        assert type(info.value) is exception
    assert str(info.value) == text

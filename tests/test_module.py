import importlib.util
import inspect

import pytest

import _kestrum
import kestrum

EMPTY = kestrum.timetable([])

PRICING = ["mc_price", "fixed_price", "fd_hullwhite_price", "fd_blackscholes_price"]
FUNCTIONS = PRICING + ["backtest_csv", "backtest_py"]
SIGNATURES = {
    **{name: "(events_rb, py_state, dataset, expressions)" for name in PRICING},
    "backtest_py": "(events_rb, py_state, expressions, base)",
    "backtest_csv": "(events_rb, py_state, _filename, base, expressions)",
}


def test_module_surface():
    assert _kestrum.__doc__ == "basic"
    assert [n for n in vars(_kestrum) if n in SIGNATURES] == FUNCTIONS
    # The package re-exports the engine's functions; the grids' after a
    # check of its own (rows before the pricing time warn), with the same
    # parameters.
    grids = {"fd_blackscholes_price", "fd_hullwhite_price"}
    for name in FUNCTIONS:
        if name in grids:
            ours, engine = (inspect.signature(getattr(m, name)).parameters for m in (kestrum, _kestrum))
            assert list(ours) == list(engine)
        else:
            assert getattr(kestrum, name) is getattr(_kestrum, name)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_text_signature(name):
    fn = getattr(_kestrum, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    # The host reads the signature off the docstring's first lines and
    # shows only the description as __doc__.
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__doc__ and not fn.__doc__.startswith(name) and "--" not in fn.__doc__.split("\n")[0]


def test_internal_error_derives_directly_from_base_exception():
    assert _kestrum.InternalError.__bases__ == (BaseException,)
    assert not issubclass(_kestrum.InternalError, Exception)


def test_each_module_instance_has_its_own_objects():
    spec = importlib.util.find_spec("_kestrum")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.InternalError is not _kestrum.InternalError
    assert list(vars(other))[-7:] == FUNCTIONS + ["InternalError"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, {}), {}, "mc_price() missing required argument 'expressions' (pos 4)"),
        ((), {}, "mc_price() missing required argument 'events_rb' (pos 1)"),
        ((1, 2, {}, {}, 5), {}, "mc_price() takes at most 4 arguments (5 given)"),
        ((), dict(a=1, b=2, c=3, d=4, e=5), "mc_price() takes at most 4 keyword arguments (5 given)"),
        ((1,), {"events_rb": 1}, "argument for mc_price() given by name ('events_rb') and position (1)"),
        ((1, 2, {}), {"expression": {}}, "'expression' is an invalid keyword argument for mc_price()"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _kestrum.mc_price(*args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "fn, args, argname, message",
    [
        ("fixed_price", (EMPTY, None, [], {}), "dataset", "'list' object is not an instance of 'dict'"),
        ("mc_price", (EMPTY, None, {}, None), "expressions", "'None' is not an instance of 'dict'"),
        ("backtest_py", (EMPTY, None, {}, 3), "base", "'int' object is not an instance of 'str'"),
        ("backtest_py", (EMPTY, None, (), "USD"), "expressions", "'tuple' object is not an instance of 'dict'"),
        ("backtest_csv", (EMPTY, None, b"f.csv", "USD", {}), "_filename", "'bytes' object is not an instance of 'str'"),
        ("backtest_csv", (EMPTY, None, "f.csv", None, {}), "base", "'None' is not an instance of 'str'"),
        ("fixed_price", ([], None, {}, {}), "events_rb",
         "expected an Arrow record batch (an object with __arrow_c_array__), got list"),
    ],
)
def test_argument_conversion_errors(fn, args, argname, message):
    with pytest.raises(TypeError) as info:
        getattr(_kestrum, fn)(*args)
    assert str(info.value) == message
    # The fixed note names the parameter; a second says which function's, and what it takes.
    fixed, hint = info.value.__notes__
    assert fixed == f"while processing '{argname}'"
    assert hint.startswith(f"{fn}(): '{argname}' takes ")


def test_conversion_runs_in_parameter_order():
    # dataset comes before expressions, so only dataset is named.
    with pytest.raises(TypeError) as info:
        _kestrum.fd_hullwhite_price(None, None, 1, 2)
    assert info.value.__notes__[0] == "while processing 'events_rb'"
    with pytest.raises(TypeError) as info:
        _kestrum.fd_hullwhite_price(EMPTY, None, 1, 2)
    assert info.value.__notes__[0] == "while processing 'dataset'"

"""Types of the extension module ``_kestrum``: the pricing engine's six
entry functions and the exception of an internal failure.

Errors of the inputs or of the valuation raise ``RuntimeError`` whose
message is the chain of the engine's own messages; arguments of the wrong
kind raise ``TypeError``.
"""

from typing import Any, Protocol, type_check_only

import numpy

@type_check_only
class _RecordBatchExport(Protocol):
    """A record batch offered through the Arrow PyCapsule interface, as a
    ``pyarrow.RecordBatch`` is."""

    def __arrow_c_array__(self, requested_schema: object | None = None, /) -> tuple[object, object]: ...

class InternalError(BaseException):
    """An internal invariant of the engine failed; this is a bug."""

def fixed_price(
    events_rb: _RecordBatchExport, py_state: object, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Deterministic price of the timetable: every asset at its forward and
    every amount discounted on the base curve of the dataset."""

def mc_price(
    events_rb: _RecordBatchExport, py_state: object, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Monte Carlo price of the timetable: the mean over the paths that
    py_state supplies through get_value and advance of the contract's value
    on track 0. A ready-made state (kestrum.LognormalPaths,
    kestrum.HullWhitePaths) is driven directly, and refused once it has
    moved."""

def fd_blackscholes_price(
    events_rb: _RecordBatchExport, py_state: object, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Price of the timetable on a Crank-Nicolson grid in the log of one
    lognormal asset."""

def fd_hullwhite_price(
    events_rb: _RecordBatchExport, py_state: object, dataset: dict[str, Any], expressions: dict[str, Any]
) -> float:
    """Price of the timetable on a Crank-Nicolson grid in the short rate of a
    one-factor Hull-White model."""

def backtest_py(events_rb: _RecordBatchExport, py_state: object, expressions: dict[str, Any], base: str) -> None:
    """Replays the timetable against historical values from
    py_state.get_value(name, millis) and sends the cashflows paid to
    py_state.set_stat as CASHFLOW record batches; returns None."""

def backtest_csv(
    events_rb: _RecordBatchExport, py_state: object, _filename: str, base: str, expressions: dict[str, Any]
) -> None:
    """Replays the timetable against a constant source (1.0 for the base
    asset, 100.0 for any other) and sends the cashflows paid to
    py_state.set_stat as CASHFLOW record batches; returns None."""

@type_check_only
class _NativePaths:
    """What the two ready-made path states share."""

    @property
    def stats(self) -> dict[Any, Any]:
        """The statistics set_stat received, by name."""
    @stats.setter
    def stats(self, value: dict[Any, Any]) -> None: ...
    @property
    def time(self) -> float:
        """The current time in years from the pricing time (0.0 at the start)."""
    @property
    def paths(self) -> int: ...
    @property
    def antithetic(self) -> bool: ...
    def get_value(self, name: str, /) -> numpy.ndarray[Any, numpy.dtype[numpy.float64]] | None: ...
    def set_stat(self, name: Any, value: Any, /) -> None: ...

class NativeLognormalPaths(_NativePaths):
    """Correlated lognormal assets in C++: the base of kestrum.LognormalPaths."""

    def _setup(
        self,
        paths: int,
        antithetic: bool,
        generator: numpy.random.Generator,
        base: tuple[str, list[float], list[float]],
        assets: list[tuple[tuple[str, list[float], list[float]], list[float], list[float]]],
        correlation: list[float],
        /,
    ) -> None: ...
    def advance(self, x: float, /) -> float: ...

class NativeHullWhitePaths(_NativePaths):
    """A Hull-White short rate in C++: the base of kestrum.HullWhitePaths."""

    def _setup(
        self,
        paths: int,
        antithetic: bool,
        generator: numpy.random.Generator,
        curve: tuple[str, list[float], list[float]],
        mean_reversion: float,
        vol: float | tuple[list[float], list[float]],
        short_rate: str,
        bonds: list[tuple[str, float]],
        /,
    ) -> None: ...
    def advance(self, x: float, /) -> numpy.ndarray[Any, numpy.dtype[numpy.float64]] | float: ...

"""kestrum: a contract pricing engine.

The engine itself is the extension module ``_kestrum``; this package
re-exports its functions (the two grid functions after a check that warns
of rows before the pricing time, which a grid values as of their own
date) and adds helpers for building its inputs:
``timetable`` for the events record batch (``conform`` casts an Arrow
table of events in nearby types to the engine's), ``dataset`` with
``zero_curve`` and ``forward_curve`` for the market data and settings
(``grid_settings`` proposes a grid's for a contract's horizon),
the path states ``LognormalPaths`` and ``HullWhitePaths`` that
``mc_price`` can simulate on, the contract builders in ``contracts``
(options, bonds, swaptions), which return timetables ready to price, and
``History``, the state that ``backtest_py`` replays a timetable against,
with ``cashflow_table`` to read what the replay paid (or the cashflows
that ``fixed_price`` sends), and ``book``, which
prices many contracts of one events table in a single call on every core
(``book.price``) or on a Dask cluster (``book.price_dask``), and ``risk``,
which gives a book's sensitivities by bumping and re-pricing it
(``risk.sensitivities``) and one contract's greeks from its final grid
(``risk.grid_greeks``), ``calendars``, the markets' business days,
date rolling and coupon schedules, ``bonds``, bond analytics (accrued
interest, clean and dirty prices, yields, Z-spreads and option-adjusted
spreads), ``curves``, the zero curves bootstrapped from market quotes
(deposits, FRAs, futures, swaps and OIS) that a dataset's base and indices
take, and ``calibration``, models fitted to quoted prices (implied
volatilities on the grid, and Hull-White fitted to European swaptions).
"""

from _kestrum import (
    InternalError,
    backtest_csv,
    backtest_py,
    fixed_price,
    mc_price,
)
from kestrum import bonds, book, calendars, calibration, contracts, curves, history, risk
from kestrum._grids import fd_blackscholes_price, fd_hullwhite_price
from kestrum.history import History, HistoryLookupError, cashflow_table
from kestrum.market import dataset, forward_curve, grid_settings, zero_curve
from kestrum.events import conform, timetable
from kestrum.paths import HullWhitePaths, LognormalPaths

__all__ = [
    "History",
    "HistoryLookupError",
    "HullWhitePaths",
    "InternalError",
    "LognormalPaths",
    "backtest_csv",
    "backtest_py",
    "bonds",
    "book",
    "calendars",
    "calibration",
    "cashflow_table",
    "conform",
    "contracts",
    "curves",
    "dataset",
    "fd_blackscholes_price",
    "fd_hullwhite_price",
    "fixed_price",
    "forward_curve",
    "grid_settings",
    "history",
    "mc_price",
    "risk",
    "timetable",
    "zero_curve",
]

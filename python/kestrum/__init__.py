"""kestrum: a contract pricing engine.

The engine itself is the extension module ``_kestrum``; this package
re-exports its functions and adds helpers for building its inputs.
"""

from _kestrum import (
    InternalError,
    backtest_csv,
    backtest_py,
    fd_blackscholes_price,
    fd_hullwhite_price,
    fixed_price,
    mc_price,
)

__all__ = [
    "InternalError",
    "backtest_csv",
    "backtest_py",
    "fd_blackscholes_price",
    "fd_hullwhite_price",
    "fixed_price",
    "mc_price",
]

"""The two grid functions as the package offers them, and the check they
add: rows before the pricing time.

The forward models refuse a row earlier than ``PRICING_TS``; the grids roll
back to it and apply it like any other event, and the valuation then ends
at the earliest row, so the price is the contract's value as of that
earlier date. That is the engine's defined behaviour, kept; the package
says so instead of letting it pass unseen: the single-contract functions
here warn, and ``kestrum.book.price`` gives such a contract an error."""

from __future__ import annotations

import operator
import sys
import warnings
from typing import TYPE_CHECKING, Any

import numpy as np

import _kestrum
from kestrum._time import shown

if TYPE_CHECKING:
    import pyarrow as pa
    from numpy.typing import NDArray

GRID_MODELS = ("blackscholes", "hullwhite")


def pricing_time(dataset: Any) -> int | None:
    """The dataset's ``PRICING_TS``, None when it is not there as an int
    (the engine reports that)."""
    if not isinstance(dataset, dict):
        return None
    value: Any = dataset.get("PRICING_TS")
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        return None
    return operator.index(value)


def row_times(batch: pa.RecordBatch) -> NDArray[np.int64] | None:
    """The rows' times in ms, a null as the latest possible time; None when
    the batch has no time column of the engine's type (the engine reports
    that)."""
    import pyarrow as pa

    names = batch.schema.names
    if "time" not in names:
        return None
    column = batch.column(names.index("time"))
    if not pa.types.is_timestamp(column.type) or column.type.unit != "ms":
        return None
    # datetime64[ms], in place when there is no null; a null is NaT, the
    # lowest int64, which must not read as a time before any other.
    times = np.asarray(column.to_numpy(zero_copy_only=False)).view(np.int64)
    if column.null_count:
        times = np.where(column.is_valid().to_numpy(zero_copy_only=False), times, np.iinfo(np.int64).max)
    return times


def past_rows_text(rows: NDArray[np.int64], times: NDArray[np.int64], pricing: int) -> str:
    """What is wrong with ``rows`` (their places in the contract, rising),
    at ``times``, before ``pricing``, and what to do."""
    which = f"row {int(rows[0])} ({shown(int(times[0]))})"
    if len(rows) > 1:
        which += f" and {len(rows) - 1} more {'row' if len(rows) == 2 else 'rows'}"
    return (
        f"{which} {'is' if len(rows) == 1 else 'are'} before the pricing time ({shown(pricing)}): a grid applies "
        f"such rows like any other and ends its valuation at the earliest, {shown(int(np.min(times)))}, so its price "
        f"is the contract's value then, not at the pricing time. Rebuild the contract for this pricing date (the "
        f"bond builders leave out the payments up to it with after=the pricing time), or leave out its past rows"
    )


def _warn_past_rows(events: Any, dataset: Any) -> None:
    pyarrow = sys.modules.get("pyarrow")  # a RecordBatch comes with pyarrow loaded
    if pyarrow is None or not isinstance(events, pyarrow.RecordBatch):
        return  # another producer's export is read by the engine alone
    pricing = pricing_time(dataset)
    times = None if pricing is None else row_times(events)
    if pricing is None or times is None:
        return
    rows = np.flatnonzero(times < pricing)
    if rows.size:
        warnings.warn(past_rows_text(rows, times[rows], pricing), UserWarning, stacklevel=3)


def fd_blackscholes_price(events_rb: Any, py_state: Any, dataset: Any, expressions: Any) -> float:
    """Price of the timetable on a Crank-Nicolson grid in the log of one lognormal asset.

    The engine's ``_kestrum.fd_blackscholes_price``, called with the same
    arguments, after one check: rows before the dataset's ``PRICING_TS``
    give a ``UserWarning`` naming them. The grid applies such rows like any
    other and ends its valuation at the earliest, so the price is the
    contract's value as of that date, where the forward models refuse the
    row; a contract built for an older pricing date is the usual cause.
    """
    _warn_past_rows(events_rb, dataset)
    return _kestrum.fd_blackscholes_price(events_rb, py_state, dataset, expressions)


def fd_hullwhite_price(events_rb: Any, py_state: Any, dataset: Any, expressions: Any) -> float:
    """Price of the timetable on a Crank-Nicolson grid in the short rate of a one-factor Hull-White model.

    The engine's ``_kestrum.fd_hullwhite_price``, called with the same
    arguments, after one check: rows before the dataset's ``PRICING_TS``
    give a ``UserWarning`` naming them. The grid applies such rows like any
    other and ends its valuation at the earliest, so the price is the
    contract's value as of that date, where the forward models refuse the
    row; a bond built without ``after=`` is the usual cause.
    """
    _warn_past_rows(events_rb, dataset)
    return _kestrum.fd_hullwhite_price(events_rb, py_state, dataset, expressions)

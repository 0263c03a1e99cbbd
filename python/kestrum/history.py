"""Observed history for ``backtest_py`` and a table of what a replay paid.

``backtest_py`` replays a timetable against history: for each row whose
unit is an asset other than the base currency it asks its state
``get_value(name, t)`` for the asset's value at time ``t`` (int
milliseconds since 1970 UTC), and at the end hands the cashflows to
``set_stat("CASHFLOW", ...)``. ``History`` is such a state, built from a
table of (time, asset, value) observations: the value at ``t`` is the last
one observed at or before ``t``. ``cashflow_table`` turns the cashflows it
keeps into one table with the tracks' names and the rows' times.

>>> h = sample()
>>> h.assets
('SPX', 'USD3M')
>>> h.get_value("SPX", 1672693200000)  # 2023-01-02T21:00Z, the first close
3850.0
>>> h.get_value("SPX", 1672779599999) == h.get_value("SPX", 1672693200000)  # until the next close
True
>>> h.get_value("SPX", 1672693199999)
Traceback (most recent call last):
  ...
kestrum.history.HistoryLookupError: no observation of 'SPX' at or before 2023-01-02T20:59:59.999Z (1672693199999 ms); its first is at 2023-01-02T21:00:00.000Z (1672693200000 ms)

A replay and its cashflows, once the backtest engine is available::

    events = kestrum.timetable([(datetime(2024, 3, 15, 22), "fwd", "+", 1.0, "SPX"),
                                (datetime(2024, 3, 15, 22), "fwd", "+", -4000.0, "USD")])
    history = kestrum.history.sample()
    kestrum.backtest_py(events, history, {}, "USD")
    table = cashflow_table(history.stats["CASHFLOW"], events)
    # track  row  time                      amount
    # fwd    0    2024-03-15 22:00:00+00:00  3507.67
    # fwd    1    2024-03-15 22:00:00+00:00  -4000.0
"""

from __future__ import annotations

import operator
from bisect import bisect_right
from collections.abc import Mapping
from datetime import timedelta
from importlib import resources
from os import PathLike
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._time import _EPOCH, TIME_UNITS, unit_not_said, unit_scale

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["History", "HistoryLookupError", "cashflow_table", "sample"]

_INT64_MAX = 2**63 - 1


def _instant(t: Any) -> str:
    """``t`` ms as ISO 8601 UTC with its milliseconds, followed by the raw
    number, which is what the caller passed."""
    try:
        text = (_EPOCH + timedelta(milliseconds=t)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    except (OverflowError, TypeError, ValueError):
        return f"{t!r} ms"
    return f"{text} ({t} ms)"


class HistoryLookupError(LookupError):
    """``History.get_value`` has no value to give: the asset is not in the
    history, or it has no observation at or before the time asked."""


class History:
    """A ``backtest_py`` state answering with the last observed value.

    Built from a table with one row per observation: a time, an asset name
    and the value observed. Rows may come in any order; each asset's
    observations are sorted by time.

    Arguments:
        table: a ``pyarrow.Table`` or ``RecordBatch``, or anything
            ``pyarrow.table()`` accepts (a dict of columns, an object with
            ``__arrow_c_stream__``, a pandas DataFrame).
        time, asset, value: the names of the three columns.
        time_unit: what an integer time counts since 1970 UTC: ``"s"``,
            ``"ms"``, ``"us"`` or ``"ns"``. Integer times are refused
            without it, since epoch seconds read as milliseconds would land
            in January 1970 without a word; timestamps and dates carry
            their own unit and need none.

    Column types:
        time: timestamp of any unit (naive means UTC; finer than a
            millisecond is floored to it), date (midnight UTC) or integers
            in ``time_unit``;
        asset: string, or dictionary of string;
        value: floating point or integer, kept as float.

    Refused with ValueError: nulls in any of the three columns, values that
    are NaN or infinite, two observations of one asset at the same
    millisecond, a missing column, and a ``time_unit`` other than those
    four; a column of another type, and integer times without
    ``time_unit``, raise TypeError. Messages name the column, the first offending row (counted
    from 0 in the table's order) and, for ``from_csv`` and
    ``from_parquet``, the file.

    ``stats`` holds what the engine sends to ``set_stat``; a replay sends
    ``CASHFLOW`` (see ``cashflow_table``).
    """

    def __init__(self, table: Any, *, time: str = "time", asset: str = "asset", value: str = "value",
                 time_unit: str | None = None) -> None:
        self._load(_as_table(table), time, asset, value, "history table", time_unit)

    @classmethod
    def from_csv(cls, path: str | PathLike[str], *, time: str = "time", asset: str = "asset",
                 value: str = "value", time_unit: str | None = None) -> History:
        """A History of the CSV file at ``path``: a header row naming the
        columns, then one observation per line. Times are ISO 8601 (a
        ``Z`` or an offset makes them exact; without one they are UTC) or
        integers in ``time_unit``, in one form throughout: a column mixing
        zoned and unzoned times reads as text and is refused. The asset
        column is read as text even where every name looks like a number."""
        from pyarrow import csv

        _check_names(time, asset, value)
        where = str(path)
        try:
            table = csv.read_csv(path, convert_options=csv.ConvertOptions(column_types={asset: "string"}))
        except ValueError as exc:  # pyarrow.ArrowInvalid: rows it cannot parse
            raise ValueError(f"{where}: {exc}") from exc
        self = cls.__new__(cls)
        self._load(table, time, asset, value, where, time_unit)
        return self

    @classmethod
    def from_parquet(cls, path: str | PathLike[str], *, time: str = "time", asset: str = "asset",
                     value: str = "value", time_unit: str | None = None) -> History:
        """A History of the Parquet file at ``path``."""
        from pyarrow import parquet

        where = str(path)
        try:
            table = parquet.read_table(path)
        except ValueError as exc:  # pyarrow.ArrowInvalid: not a Parquet file
            raise ValueError(f"{where}: {exc}") from exc
        self = cls.__new__(cls)
        self._load(table, time, asset, value, where, time_unit)
        return self

    def _load(self, table: Any, time: str, asset: str, value: str, where: str, time_unit: str | None) -> None:
        _check_names(time, asset, value)
        if time_unit is not None:
            unit_scale(time_unit)
        missing = [name for name in (time, asset, value) if name not in table.column_names]
        if missing:
            raise ValueError(
                f"{where}: no column {', '.join(map(repr, missing))}; "
                f"the columns are {', '.join(map(repr, table.column_names)) or 'none'}"
            )
        times = _time_column(table.column(time), where, time, time_unit)
        codes, names = _asset_column(table.column(asset), where, asset)
        values = _value_column(table.column(value), where, value)

        # Ordered by asset, then time; with duplicates refused below the
        # order is total, so the sort's stability never decides anything.
        order = np.lexsort((times, codes))
        codes, times, values = codes[order], times[order], values[order]
        same = (codes[1:] == codes[:-1]) & (times[1:] == times[:-1])
        if same.any():
            # Two readings at one instant would make the answer depend on the
            # rows' order; a revised reading belongs in the data as one row.
            i = int(np.argmax(same))
            first, second = sorted((int(order[i]), int(order[i + 1])))
            more = int(same.sum()) - 1
            raise ValueError(
                f"{where}: asset {names[codes[i]]!r} has two observations at {_instant(int(times[i]))}, "
                f"rows {first} and {second}" + (f" ({more} more such pairs)" if more else "")
            )
        starts = [0, *(np.flatnonzero(codes[1:] != codes[:-1]) + 1).tolist(), len(codes)] if len(codes) else [0]
        # Plain lists: bisect on a list of ints is several times faster per
        # lookup than numpy.searchsorted, which pays for converting its
        # argument and building a result on every call.
        self._series: dict[str, tuple[list[int], list[float]]] = {
            names[codes[lo]]: (times[lo:hi].tolist(), values[lo:hi].tolist())
            for lo, hi in zip(starts[:-1], starts[1:])
        }
        self.assets: tuple[str, ...] = tuple(sorted(self._series))
        self.stats: dict[str, Any] = {}

    def get_value(self, name: str, t: int) -> float:
        """The value of asset ``name`` last observed at or before ``t``
        (int milliseconds since 1970 UTC). Raises HistoryLookupError when
        the history has no such asset, or none of its observations is at or
        before ``t``."""
        series = self._series.get(name)
        if series is not None:
            i = bisect_right(series[0], t)
            if i:
                return series[1][i - 1]
        raise self._lookup_error(name, t)

    def _lookup_error(self, name: Any, t: Any) -> HistoryLookupError:
        series = self._series.get(name)
        if series is None:
            held = ", ".join(map(repr, self.assets[:20])) + (", ..." if len(self.assets) > 20 else "")
            return HistoryLookupError(
                f"no history of asset {name!r} (asked at {_instant(t)}); "
                + (f"the history holds {held}" if held else "the history is empty")
            )
        return HistoryLookupError(
            f"no observation of {name!r} at or before {_instant(t)}; its first is at {_instant(series[0][0])}"
        )

    def series(self, name: str) -> tuple[np.ndarray, np.ndarray]:
        """The observations of asset ``name``: (times as int64 milliseconds
        since 1970 UTC, values as float64), oldest first. Raises
        HistoryLookupError when the history has no such asset.

        >>> times, values = sample().series("SPX")
        >>> float(values[0]), len(times) == len(values)
        (3850.0, True)
        """
        series = self._series.get(name)
        if series is None:
            held = ", ".join(map(repr, self.assets[:20])) + (", ..." if len(self.assets) > 20 else "")
            raise HistoryLookupError(f"no history of asset {name!r}; "
                                     + (f"the history holds {held}" if held else "the history is empty"))
        return np.array(series[0], np.int64), np.array(series[1], np.float64)

    def set_stat(self, name: str, value: Any) -> None:
        """Keeps a statistic the engine sends (``CASHFLOW``) in
        ``stats[name]``, replacing an earlier one of the same name."""
        self.stats[name] = value

    def __repr__(self) -> str:
        count = sum(len(times) for times, _ in self._series.values())
        return f"<History of {len(self.assets)} assets, {count} observations>"


def sample() -> History:
    """The sample history shipped with the package: weekday closes of an
    index ``SPX`` (21:00 UTC) and fixings of a three-month rate ``USD3M``
    (11:00 UTC, as a fraction) from 2023-01-02 to 2024-12-31. The numbers are
    made up (``scripts/make-history`` writes them)."""
    with resources.as_file(resources.files("kestrum") / "data" / "history.csv") as path:
        return History.from_csv(path)


# --- columns ------------------------------------------------------------------


def _check_names(*names: Any) -> None:
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"column names must be str, not {type(name).__name__}")


def _as_table(table: Any) -> pa.Table:
    import pyarrow as pa

    if isinstance(table, pa.Table):
        return table
    if isinstance(table, pa.RecordBatch):
        return pa.Table.from_batches([table])
    return pa.table(table)


def _first_null(column: pa.ChunkedArray) -> int:
    import pyarrow.compute as pc

    return int(pc.index(pc.is_null(column), True).as_py())


def _refuse_nulls(column: pa.ChunkedArray, where: str, name: str, what: str) -> None:
    if column.null_count:
        raise ValueError(
            f"{where}: column {name!r} has {column.null_count} null {what} (the first at row {_first_null(column)})"
        )


def _time_column(column: pa.ChunkedArray, where: str, name: str, unit: str | None) -> np.ndarray:
    """The column as int64 milliseconds since 1970 UTC; integers count
    ``unit``s."""
    import pyarrow as pa

    kind = column.type
    if pa.types.is_null(kind):  # what a CSV reader infers for a column with nothing in it
        _refuse_nulls(column, where, name, "times")
        return np.empty(0, np.int64)
    if pa.types.is_timestamp(kind):
        # Arrow stores the instant in UTC whatever the zone; a naive timestamp
        # holds its wall clock in the same numbers, which reads it as UTC.
        scale, divide = TIME_UNITS[kind.unit]
    elif pa.types.is_date32(kind):
        scale, divide = 86_400_000, 1
    elif pa.types.is_date64(kind):
        scale, divide = 1, 1
    elif pa.types.is_integer(kind):
        if unit is None:
            raise unit_not_said(f"{where}: column {name!r} holds integers ({kind})", "timestamps")
        scale, divide = unit_scale(unit)
    else:
        raise TypeError(
            f"{where}: column {name!r} must hold timestamps, dates or integers with a time_unit, not {kind}"
        )
    _refuse_nulls(column, where, name, "times")
    try:
        raw: np.ndarray = column.cast(pa.int32() if pa.types.is_date32(kind) else pa.int64()).to_numpy()
        raw = raw.astype(np.int64)
    except pa.ArrowInvalid:  # an unsigned value beyond int64
        raise ValueError(f"{where}: column {name!r} holds times beyond the int64 range of milliseconds") from None
    if scale != 1:
        if len(raw) and np.abs(raw).max() > _INT64_MAX // scale:
            raise ValueError(f"{where}: column {name!r} holds times beyond the int64 range of milliseconds")
        return raw * scale
    return raw // divide if divide != 1 else raw  # // floors: towards the past, as elsewhere


def _asset_column(column: pa.ChunkedArray, where: str, name: str) -> tuple[np.ndarray, list[str]]:
    """(code per row, names): names[code] is the row's asset."""
    import pyarrow as pa

    kind = column.type
    text = (pa.types.is_string, pa.types.is_large_string, pa.types.is_string_view)
    if pa.types.is_null(kind):
        _refuse_nulls(column, where, name, "asset names")
        return np.empty(0, np.int32), []
    if not any(test(kind.value_type if pa.types.is_dictionary(kind) else kind) for test in text):
        raise TypeError(
            f"{where}: column {name!r} must hold asset names as strings or a dictionary of strings, not {kind}"
        )
    # Dictionary chunks may each have their own dictionary: decode, then
    # encode once over the whole column.
    column = column.cast(pa.large_string())
    _refuse_nulls(column, where, name, "asset names")
    encoded = column.combine_chunks().dictionary_encode()
    return encoded.indices.to_numpy(), encoded.dictionary.to_pylist()


def _value_column(column: pa.ChunkedArray, where: str, name: str) -> np.ndarray:
    import pyarrow as pa

    kind = column.type
    if pa.types.is_null(kind):
        _refuse_nulls(column, where, name, "values")
        return np.empty(0, np.float64)
    if not (pa.types.is_floating(kind) or pa.types.is_integer(kind)):
        raise TypeError(f"{where}: column {name!r} must hold numbers (floating point or integer), not {kind}")
    _refuse_nulls(column, where, name, "values")
    # Unsafe only in that integers beyond 2**53 round to the nearest float.
    values: np.ndarray = column.cast(pa.float64(), safe=False).to_numpy()
    bad = ~np.isfinite(values)
    if bad.any():
        # A NaN would pass through every sum into the cashflows unnoticed,
        # and get_value has no way to skip it to an earlier reading: a gap in
        # the data belongs in the table as a missing row, which get_value
        # bridges with the observation before it.
        i = int(np.argmax(bad))
        raise ValueError(
            f"{where}: column {name!r} has {int(bad.sum())} values that are not finite "
            f"(the first, {float(values[i])!r}, at row {i})"
        )
    return values


# --- cashflows ----------------------------------------------------------------


def cashflow_table(cashflows: Mapping[int, Any], events: Any) -> pa.Table:
    """One ``pyarrow.Table`` of the cashflows an engine sent as ``CASHFLOW``.

    Arguments:
        cashflows: {track index: cashflows of that track}, the track index
            being the track's position in the timetable's ``track``
            dictionary, in either form the engine sends:

            - a replay's (``backtest_py``, ``backtest_csv``): a record batch
              with columns ``index`` (the row in the timetable, an integer)
              and ``value`` (the amount paid, a float);
            - the fixed model's (``fixed_price`` with ``FLAGS`` 8): a dict
              {row: array holding one float}, the amount being the
              cashflow's value discounted to the pricing time.
        events: the timetable that was valued (``kestrum.timetable``).

    Columns: ``track`` (string, the track's name), ``row`` (uint64),
    ``time`` (timestamp[ms, tz=UTC], the row's time in the timetable) and
    ``amount`` (float64); ordered by row, then by track index. Raises
    ValueError when a track index or a row is not in the timetable, a batch
    lacks a column or holds nulls, or a row's array holds other than one
    value (as the Monte Carlo and grid models send, one per path or node);
    TypeError for columns of the wrong kind and for cashflows of a track in
    neither form.
    """
    import pyarrow as pa

    if not isinstance(events, pa.RecordBatch):
        events = pa.record_batch(events)
    for column in ("time", "track"):
        if column not in events.column_names:
            raise ValueError(f"the timetable has no column {column!r}")
    track_column = events.column("track")
    if not pa.types.is_dictionary(track_column.type):
        raise TypeError(f"the timetable's track column must be a dictionary, not {track_column.type}")
    track_names = track_column.dictionary
    time_type = pa.timestamp("ms", tz="UTC")

    keys, rows, amounts = [], [], []
    for key in sorted(cashflows):
        if isinstance(key, bool):
            raise TypeError("track indices must be int, not bool")
        track = operator.index(key)
        if not 0 <= track < len(track_names):
            raise ValueError(f"cashflows of track {track}, but the timetable has {len(track_names)} tracks")
        flows = cashflows[key]
        label = f"cashflows of track {track} ({track_names[track].as_py()!r})"
        # The fixed model's dict is keyed by row; a dict keyed by text is
        # a batch's columns, which pyarrow reads.
        if isinstance(flows, Mapping) and not any(isinstance(row, str) for row in flows):
            index, amount = _by_row(flows, label)
        else:
            index, amount = _from_batch(flows, label)
        if len(index) and not (0 <= index.min() and index.max() < events.num_rows):
            bad = int(index[(index < 0) | (index >= events.num_rows)][0])
            raise ValueError(f"{label}: row {bad} is not in the timetable, which has {events.num_rows} rows")
        keys.append(np.full(len(index), track, np.int64))
        rows.append(index)
        amounts.append(amount)

    if rows:
        keys_all, rows_all, amounts_all = np.concatenate(keys), np.concatenate(rows), np.concatenate(amounts)
    else:
        keys_all = rows_all = np.empty(0, np.int64)
        amounts_all = np.empty(0, np.float64)
    order = np.lexsort((keys_all, rows_all))
    keys_all, rows_all, amounts_all = keys_all[order], rows_all[order], amounts_all[order]
    arrays = [
        track_names.take(pa.array(keys_all)).cast(pa.string()),
        pa.array(rows_all.astype(np.uint64), pa.uint64()),
        events.column("time").take(pa.array(rows_all)).cast(time_type),
        pa.array(amounts_all, pa.float64()),
    ]
    schema = pa.schema([("track", pa.string()), ("row", pa.uint64()), ("time", time_type), ("amount", pa.float64())])
    return pa.Table.from_arrays(arrays, schema=schema)


def _from_batch(batch: Any, label: str) -> tuple[np.ndarray, np.ndarray]:
    """(rows, amounts) of a replay's record batch."""
    import pyarrow as pa

    if not isinstance(batch, pa.RecordBatch):
        try:
            batch = pa.record_batch(batch)
        except TypeError as exc:
            raise TypeError(
                f"{label} must be a record batch of index and value, or a dict of row to value, "
                f"not {type(batch).__name__}"
            ) from exc
    for column, test, what in (("index", pa.types.is_integer, "integer"),
                               ("value", pa.types.is_floating, "floating point")):
        if column not in batch.column_names:
            raise ValueError(f"{label} have no column {column!r}")
        kind = batch.column(column).type
        if not test(kind):
            raise TypeError(f"{label}: column {column!r} must be {what}, not {kind}")
        if batch.column(column).null_count:
            raise ValueError(f"{label}: column {column!r} has nulls")
    index = batch.column("index").to_numpy().astype(np.int64, copy=False)
    return index, batch.column("value").cast(pa.float64()).to_numpy()


def _by_row(flows: Mapping[Any, Any], label: str) -> tuple[np.ndarray, np.ndarray]:
    """(rows, amounts) of the fixed model's {row: array of one value}."""
    rows: list[int] = []
    amounts: list[float] = []
    for key, values in flows.items():
        if isinstance(key, bool):
            raise TypeError(f"{label}: rows must be int, not bool")
        row = operator.index(key)
        amount = np.asarray(values, dtype=np.float64)
        if amount.size != 1:
            raise ValueError(
                f"{label}: row {row} holds {amount.size} values, and a table has room for one per row; "
                "the Monte Carlo and grid models send one per path or grid node"
            )
        rows.append(row)
        amounts.append(float(amount.reshape(())))
    return np.array(rows, dtype=np.int64), np.array(amounts, dtype=np.float64)

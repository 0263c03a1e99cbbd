"""Building timetables: record batches with exactly the column types the
engine reads."""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from kestrum._time import to_millis

__all__ = ["timetable"]

COLUMNS = ("time", "track", "op", "quantity", "unit")



def _millis(value: Any) -> int | None:
    return None if value is None else to_millis(value)


def _quantity(value: Any) -> float | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        raise TypeError(f"quantity must be a number, got {type(value).__name__}")
    return float(value)


def _dictionary(pa: Any, column: str, texts: Sequence[Any], order: Sequence[str] | None):
    """dictionary<int64, string>; values in `order`, else in first appearance."""
    values: dict[str, int] = {}
    if order is not None:
        for text in order:
            if not isinstance(text, str):
                raise TypeError(f"{column} names must be str, got {type(text).__name__}")
            if text in values:
                raise ValueError(f"{column} name {text!r} is listed twice")
            values[text] = len(values)
    keys: list[int | None] = []
    for text in texts:
        if text is None:
            keys.append(None)
            continue
        if not isinstance(text, str):
            raise TypeError(f"{column} must be str or None, got {type(text).__name__}")
        if text not in values:
            if order is not None:
                raise ValueError(f"{column} {text!r} is not in the given {column}s")
            values[text] = len(values)
        keys.append(values[text])
    return pa.DictionaryArray.from_arrays(pa.array(keys, pa.int64()), pa.array(list(values), pa.string()))


def _columns_of(rows: Iterable[Any]) -> dict[str, list[Any]]:
    columns: dict[str, list[Any]] = {name: [] for name in COLUMNS}
    for n, row in enumerate(rows):
        if isinstance(row, Mapping):
            missing = [name for name in COLUMNS if name not in row]
            if missing:
                raise ValueError(f"row {n} lacks {', '.join(missing)}")
            fields = [row[name] for name in COLUMNS]
        else:
            fields = list(row)
            if len(fields) != len(COLUMNS):
                raise ValueError(f"row {n} has {len(fields)} fields, expected {len(COLUMNS)}: {', '.join(COLUMNS)}")
        for name, value in zip(COLUMNS, fields):
            columns[name].append(value)
    return columns


def timetable(
    rows: Iterable[Any] | None = None,
    *,
    time: Sequence[Any] | None = None,
    track: Sequence[str | None] | None = None,
    op: Sequence[str | None] | None = None,
    quantity: Sequence[float | None] | None = None,
    unit: Sequence[str | None] | None = None,
    tracks: Sequence[str] | None = None,
):
    """Build a timetable ``pyarrow.RecordBatch`` from rows or from columns.

    Give either ``rows`` (each a ``(time, track, op, quantity, unit)`` tuple
    or a mapping with those keys) or the five columns as keywords. Times are
    ``datetime`` (naive means UTC) or int milliseconds since the epoch;
    track, op and unit are text; quantities are floats; ``None`` is a null.

    The columns are ``time`` timestamp[ms, tz=UTC], ``track``, ``op`` and
    ``unit`` dictionary<int64, string>, and ``quantity`` float64. The track
    dictionary lists names in order of first appearance unless ``tracks``
    fixes it (names no row uses are allowed). Track 0, the first entry, is
    the one priced.

    >>> from datetime import datetime
    >>> rb = timetable([
    ...     (datetime(2025, 1, 1), "hedge", "+", 1.0, "X"),
    ...     (datetime(2025, 1, 1), "main", "+", 100.0, "USD"),
    ... ], tracks=["main", "hedge"])
    >>> rb.column("track").dictionary.to_pylist()
    ['main', 'hedge']
    """
    import pyarrow as pa

    given = {"time": time, "track": track, "op": op, "quantity": quantity, "unit": unit}
    if rows is not None:
        if any(v is not None for v in given.values()):
            raise TypeError("give either rows or columns, not both")
        columns = _columns_of(rows)
    else:
        missing = [name for name, v in given.items() if v is None]
        if missing:
            raise TypeError(f"missing columns: {', '.join(missing)}")
        columns = {name: list(v) for name, v in given.items()}
        lengths = {name: len(v) for name, v in columns.items()}
        if len(set(lengths.values())) > 1:
            raise ValueError(
                "columns differ in length: " + ", ".join(f"{name} {n}" for name, n in lengths.items())
            )

    arrays = [
        pa.array([_millis(t) for t in columns["time"]], pa.timestamp("ms", tz="UTC")),
        _dictionary(pa, "track", columns["track"], tracks),
        _dictionary(pa, "op", columns["op"], None),
        pa.array([_quantity(q) for q in columns["quantity"]], pa.float64()),
        _dictionary(pa, "unit", columns["unit"], None),
    ]
    return pa.RecordBatch.from_arrays(arrays, names=list(COLUMNS))

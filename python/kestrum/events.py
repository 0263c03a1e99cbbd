"""Building timetables: record batches with exactly the column types the
engine reads. ``timetable`` makes one from Python values; ``conform`` casts
an Arrow table or batch that has the right columns in nearby types."""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._time import shown, to_millis, unit_scale

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["conform", "timetable"]

COLUMNS = ("time", "track", "op", "quantity", "unit")
# The optional sixth column: the end of the span a row on an index is valued
# over. A timetable without one is the five columns above.
END = "end"


@functools.cache
def _event_types() -> Mapping[str, pa.DataType]:
    """The type of each event column: the engine reads these and no others."""
    import pyarrow as pa

    text = pa.dictionary(pa.int64(), pa.string())
    when = pa.timestamp("ms", tz="UTC")
    return {"time": when, "track": text, "op": text, "quantity": pa.float64(), "unit": text, END: when}


def _millis(values: Sequence[Any], unit: str | None, column: str = "time") -> list[int | None]:
    out: list[int | None] = []
    try:
        for value in values:
            out.append(None if value is None else to_millis(value, column, unit))
    except (TypeError, ValueError):
        # Again, to name the row: not formatted for every row that reads.
        n = len(out)
        to_millis(values[n], f"the {column} of row {n}", unit)
        raise
    return out


def _quantity(value: Any) -> float | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        raise TypeError(f"quantity must be a number, got {type(value).__name__}")
    return float(value)


def _dictionary(column: str, texts: Sequence[Any], order: Sequence[str] | None) -> pa.DictionaryArray:
    """dictionary<int64, string>; values in `order`, else in first appearance."""
    import pyarrow as pa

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
    kind = _event_types()[column]
    return pa.DictionaryArray.from_arrays(pa.array(keys, kind.index_type), pa.array(list(values), kind.value_type))


def _columns_of(rows: Iterable[Any]) -> tuple[dict[str, list[Any]], bool]:
    """The rows' columns, an end for every row (None where a row has
    none), and whether any row gave an end (a sixth field or the key)."""
    columns: dict[str, list[Any]] = {name: [] for name in (*COLUMNS, END)}
    with_end = False
    for n, row in enumerate(rows):
        if isinstance(row, Mapping):
            missing = [name for name in COLUMNS if name not in row]
            if missing:
                raise ValueError(f"row {n} lacks {', '.join(missing)}")
            fields = [row[name] for name in COLUMNS]
            if END in row:
                with_end = True
                fields.append(row[END])
        else:
            fields = list(row)
            if len(fields) == len(COLUMNS) + 1:
                with_end = True
            elif len(fields) != len(COLUMNS):
                raise ValueError(f"row {n} has {len(fields)} fields, expected {len(COLUMNS)}: {', '.join(COLUMNS)} "
                                 f"(or {len(COLUMNS) + 1} with {END})")
        for name, value in zip(COLUMNS, fields):
            columns[name].append(value)
        columns[END].append(fields[len(COLUMNS)] if len(fields) > len(COLUMNS) else None)
    return columns, with_end


def timetable(
    rows: Iterable[Any] | None = None,
    *,
    time: Sequence[Any] | None = None,
    track: Sequence[str | None] | None = None,
    op: Sequence[str | None] | None = None,
    quantity: Sequence[float | None] | None = None,
    unit: Sequence[str | None] | None = None,
    end: Sequence[Any] | None = None,
    tracks: Sequence[str] | None = None,
    contract: Sequence[Any] | None = None,
    times_may_decrease: bool = False,
    time_unit: str | None = None,
) -> pa.RecordBatch:
    """Build a timetable ``pyarrow.RecordBatch`` from rows or from columns.

    Give either ``rows`` (each a ``(time, track, op, quantity, unit)`` tuple
    or a mapping with those keys) or the five columns as keywords. Times are
    ``datetime`` (naive means UTC), or integers counting ``time_unit``
    (``"s"``, ``"ms"``, ``"us"`` or ``"ns"``) since 1970 UTC; integers are
    refused (TypeError) unless ``time_unit`` is given, since epoch seconds
    read as milliseconds would price in January 1970 without a word. Finer
    than a millisecond is floored to it. Track, op and unit are text;
    quantities are floats; ``None`` is a null.

    The columns are ``time`` timestamp[ms, tz=UTC], ``track``, ``op`` and
    ``unit`` dictionary<int64, string>, and ``quantity`` float64. The track
    dictionary lists names in order of first appearance unless ``tracks``
    fixes it (names no row uses are allowed). Track 0, the first entry, is
    the one priced.

    A sixth column, ``end`` timestamp[ms, tz=UTC], comes when an end is
    given: a row of six fields ``(time, track, op, quantity, unit, end)``,
    a mapping with the key ``end``, or the ``end=`` column. It is the end
    of the span a row whose unit is an index of the dataset is valued over
    (``kestrum.dataset(..., indices=...)``); other rows leave it ``None``.
    Ends are read as times are, with the same ``time_unit``. Rows of five
    and six fields may be mixed; without any end the batch has the five
    columns alone.

    Rows must not go back in time: every model applies them in row order,
    and a grid applies an event listed after a later one at that later time.
    A row earlier than the one before it raises ValueError, unless
    ``times_may_decrease=True`` says the order is meant. For a book of
    several contracts in one table, give ``contract``, one key per row
    (str or int): the times are then checked within each contract's rows,
    and the keys become a column of their own, ``contract``, which
    ``kestrum.book.price`` reads.

    >>> from datetime import datetime
    >>> rb = timetable([
    ...     (datetime(2025, 1, 1), "hedge", "+", 1.0, "X"),
    ...     (datetime(2025, 1, 1), "main", "+", 100.0, "USD"),
    ... ], tracks=["main", "hedge"])
    >>> rb.column("track").dictionary.to_pylist()
    ['main', 'hedge']
    >>> coupon = timetable([
    ...     (datetime(2026, 1, 2), "coupon", "+", 100.0, "SOFR", datetime(2026, 4, 2)),
    ...     (datetime(2026, 4, 2), "coupon", "+", -100.0, "USD"),
    ... ])
    >>> coupon.schema.names, coupon.column("end").null_count
    (['time', 'track', 'op', 'quantity', 'unit', 'end'], 1)
    """
    import pyarrow as pa

    given = {"time": time, "track": track, "op": op, "quantity": quantity, "unit": unit}
    if rows is not None:
        if any(v is not None for v in given.values()) or end is not None:
            raise TypeError("give either rows or columns, not both")
        columns, with_end = _columns_of(rows)
    else:
        missing = [name for name, v in given.items() if v is None]
        if missing:
            raise TypeError(f"missing columns: {', '.join(missing)}")
        columns = {name: list(v) for name, v in given.items() if v is not None}
        with_end = end is not None
        if end is not None:
            columns[END] = list(end)
        lengths = {name: len(v) for name, v in columns.items()}
        if len(set(lengths.values())) > 1:
            raise ValueError(
                "columns differ in length: " + ", ".join(f"{name} {n}" for name, n in lengths.items())
            )

    if time_unit is not None:
        unit_scale(time_unit)  # a bad unit is refused even when no time is an int
    types = _event_types()
    millis = _millis(columns["time"], time_unit)
    keys = None if contract is None else list(contract)
    if keys is not None and len(keys) != len(millis):
        raise ValueError(f"contract has {len(keys)} keys for {len(millis)} rows; give one key per row")
    if not times_may_decrease:
        _check_order(millis, keys)
    arrays = [
        pa.array(millis, types["time"]),
        _dictionary("track", columns["track"], tracks),
        _dictionary("op", columns["op"], None),
        pa.array([_quantity(q) for q in columns["quantity"]], types["quantity"]),
        _dictionary("unit", columns["unit"], None),
    ]
    names = list(COLUMNS)
    if with_end:
        arrays.append(pa.array(_millis(columns[END], time_unit, END), types[END]))
        names.append(END)
    if keys is not None:
        arrays.append(pa.array(keys))
        names.append("contract")
    return pa.RecordBatch.from_arrays(arrays, names=names)


def _check_order(millis: Sequence[int | None], keys: Sequence[Any] | None) -> None:
    """Refuses a row earlier than the previous row (of its contract, when
    keys are given); rows without a time are left to the pricing call."""
    last: dict[Any, tuple[int, int]] = {}
    for n, t in enumerate(millis):
        if t is None:
            continue
        key = None if keys is None else keys[n]
        before = last.get(key)
        if before is not None and t < before[1]:
            of, fix = ((f" of contract {key!r}", "sort each contract's rows by time") if keys is not None else
                       ("", "sort the rows by time, give contract=... (one key per row) for a book of several "
                            "contracts"))
            raise ValueError(
                f"row {n}{of} ({shown(t)}) is earlier than row {before[0]} ({shown(before[1])}): the models apply "
                f"rows in order, and a grid would apply the later event at the earlier time; {fix}, or pass "
                f"times_may_decrease=True if the order is meant")
        last[key] = (n, t)


# --- conform --------------------------------------------------------------------

_INT64_MAX = 2**63 - 1
# Raw timestamp units per millisecond, for the units finer than one.
_PER_MS = {"us": 1_000, "ns": 1_000_000}


def conform(events: Any) -> pa.RecordBatch:
    """The events as one ``pyarrow.RecordBatch`` with the engine's exact
    column types, converted from the nearby types users commonly hold.

    ``events`` is a ``pyarrow.Table`` (its chunks are combined into one
    batch, each dictionary column under a single dictionary) or a
    ``pyarrow.RecordBatch``; or a pandas or polars DataFrame, or any other
    object exporting Arrow data (``__arrow_c_stream__`` or
    ``__arrow_c_array__``), which is read as a table first (pandas' index
    is left out). pandas and polars are never imported here: a frame of
    theirs comes with its library loaded. Each event column found is
    converted to the type ``kestrum.timetable`` makes:

    - ``time``, and ``end`` when there is one, to timestamp[ms, tz=UTC]
      from timestamps of any unit and any time zone (a zoned timestamp
      keeps its instant; a naive one is read as UTC) and from date32 and
      date64 (midnight UTC);
    - ``track``, ``op`` and ``unit`` to dictionary<int64, string> from
      dictionaries of string, large_string or string_view with any integer
      indices (the dictionary's order is kept, and with it which track is
      track 0), and from plain string, large_string and string_view columns,
      which are dictionary-encoded in order of first appearance;
    - ``quantity`` to float64 from floats of any width and from integers.

    A column of the null type becomes a column of nulls of the right type;
    nulls stay nulls everywhere. Every other column, and an event column
    already of the right type, passes through unchanged, in its place. An
    event column that is missing is left for the pricing call to report.

    Returns a new ``pyarrow.RecordBatch`` with the same column names in the
    same order, ready for the pricing functions and ``kestrum.book.price``.

    Raises TypeError when ``events`` is none of the above, or an event
    column has a type it does not convert (e.g. integer times, whose unit
    would be a guess); ValueError when a conversion would change
    a value: times finer than a millisecond, times beyond the int64 range of
    milliseconds, or integer quantities that float64 cannot hold exactly.
    Both messages name the column, its type and the type expected. Another
    producer's export is checked whole before anything reads it (ValueError
    or pyarrow.ArrowInvalid when it is malformed).

    >>> import pyarrow as pa
    >>> from datetime import datetime
    >>> table = pa.table({"time": [datetime(2026, 1, 2)], "track": ["main"], "op": ["+"],
    ...                   "quantity": [100], "unit": ["USD"]})
    >>> batch = conform(table)
    >>> batch.schema.field("time").type, batch.schema.field("quantity").type
    (TimestampType(timestamp[ms, tz=UTC]), DataType(double))
    >>> batch.schema.field("track").type
    DictionaryType(dictionary<values=string, indices=int64, ordered=0>)
    """
    import pyarrow as pa

    if not isinstance(events, (pa.Table, pa.RecordBatch)):
        # An array exports Arrow too, but a column, not events.
        read = None if isinstance(events, (pa.Array, pa.ChunkedArray)) else _frame(events)
        if read is None:
            raise TypeError(
                "events must be a pyarrow Table or RecordBatch, a pandas or polars DataFrame, or an object with "
                f"__arrow_c_stream__ or __arrow_c_array__, not {type(events).__name__}")
        events = read
    if isinstance(events, pa.Table):
        # Chunks may carry different dictionaries: one per column, so that
        # the chunks combine into single arrays.
        table = events.unify_dictionaries()
        columns = [column.combine_chunks() for column in table.columns]
    else:
        columns = events.columns
    types = _event_types()
    fields, arrays = [], []
    for field, column in zip(events.schema, columns):
        target = types.get(field.name)
        if target is not None and column.type != target:
            column = _conformed(field.name, column, target)
            field = field.with_type(target)
        fields.append(field)
        arrays.append(column)
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields, metadata=events.schema.metadata))


class _Exported:
    """Capsules already made, offered to pyarrow under the protocol's name."""

    def __init__(self, method: str, capsules: object) -> None:
        setattr(self, method, lambda requested_schema=None: capsules)


def foreign_arrow(events: Any) -> pa.Table | pa.RecordBatch | None:
    """Another producer's Arrow export as pyarrow data: a Table from
    ``__arrow_c_stream__``, else a RecordBatch from ``__arrow_c_array__``;
    None when ``events`` exports neither.

    pyarrow trusts every pointer of a foreign export and would crash on a
    broken one: the structs are checked natively first, and the buffers'
    contents (offsets, keys, UTF-8) by pyarrow's full validation before
    anything else reads them."""
    import pyarrow as pa

    try:
        import _kestrum_book
    except ImportError:  # an older build, without the checks: pyarrow's own reading
        check_stream = check_array = None
    else:
        check_stream, check_array = _kestrum_book.checked_stream, _kestrum_book.checked_array
    if hasattr(events, "__arrow_c_stream__"):
        source = events if check_stream is None else _Exported("__arrow_c_stream__", check_stream(events))
        table = pa.table(source)
        table.validate(full=True)
        return table
    if hasattr(events, "__arrow_c_array__"):
        source = events if check_array is None else _Exported("__arrow_c_array__", check_array(events))
        batch = pa.record_batch(source)
        batch.validate(full=True)
        return batch
    return None


def _frame(events: Any) -> pa.Table | pa.RecordBatch | None:
    """A pandas or polars DataFrame, or another Arrow producer's data, as
    pyarrow; None for anything else. The frame libraries are looked up, not
    imported: an object of theirs comes with its library loaded."""
    import sys

    import pyarrow as pa

    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(events, pandas.DataFrame):
        # Not its stream export, which adds an index that is not a plain
        # range as a column of its own.
        return pa.Table.from_pandas(events, preserve_index=False)
    found = foreign_arrow(events)
    if found is not None:
        return found
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(events, polars.DataFrame):  # a release before the stream export
        return events.to_arrow()
    return None


def _conformed(name: str, column: pa.Array, target: pa.DataType) -> pa.Array:
    import pyarrow as pa

    if pa.types.is_null(column.type):
        return pa.nulls(len(column), target)
    convert = {"time": _time_column, END: _time_column, "quantity": _quantity_column}.get(name, _text_column)
    try:
        return convert(name, column, target)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as exc:  # e.g. text too long for 32-bit offsets
        raise ValueError(f"column {name!r} of type {column.type} cannot be converted to {target}: {exc}") from None


def _not_convertible(name: str, found: pa.DataType, target: pa.DataType, accepted: str) -> TypeError:
    return TypeError(
        f"column {name!r} has type {found}, which conform cannot convert to {target}; it converts {accepted}"
    )


def _lossy(name: str, found: pa.DataType, target: pa.DataType, bad: np.ndarray,
           holds: Callable[[int], str]) -> ValueError:
    """The error for the rows flagged in ``bad``, showing the first."""
    first, count = int(np.argmax(bad)), int(np.count_nonzero(bad))
    more = f" ({count - 1} more rows like it)" if count > 2 else " (1 more row like it)" if count == 2 else ""
    return ValueError(
        f"column {name!r} of type {found} cannot be converted to {target} without changing it: "
        f"row {first} holds {holds(first)}{more}"
    )


def _raw(column: pa.Array, as_type: pa.DataType) -> tuple[np.ndarray, np.ndarray]:
    """(values, valid): the column's raw numbers, 0 where null."""
    values = column.cast(as_type).fill_null(0).to_numpy(zero_copy_only=False)
    valid = column.is_valid().to_numpy(zero_copy_only=False)
    return values, valid


def _time_column(name: str, column: pa.Array, target: pa.DataType) -> pa.Array:
    import pyarrow as pa

    kind = column.type
    if pa.types.is_date32(kind):
        days, valid = _raw(column, pa.int32())
        # Within int64 for every date32: 2**31 days are 1.9e17 ms.
        return pa.array(days.astype(np.int64) * 86_400_000, pa.int64(), mask=~valid).cast(target)
    if pa.types.is_date64(kind):
        return column.cast(pa.int64()).cast(target)
    if not pa.types.is_timestamp(kind):
        raise _not_convertible(name, kind, target, "timestamps of any unit and time zone, date32 and date64")
    # Arrow holds the instant in UTC whatever the zone, and a naive
    # timestamp's wall clock in the same numbers, which reads it as UTC: only
    # the unit needs converting.
    raw, valid = _raw(column, pa.int64())
    if kind.unit == "s":
        limit = _INT64_MAX // 1000
        beyond = valid & ((raw > limit) | (raw < -limit))
        if beyond.any():
            raise _lossy(name, kind, target, beyond,
                         lambda i: f"{raw[i]} s, beyond the int64 range of milliseconds")
        millis = raw * 1000
    elif kind.unit in _PER_MS:
        per_ms = _PER_MS[kind.unit]
        # Refused rather than floored: a time moved, however little, can
        # move an event across another's or across the pricing time.
        finer = valid & (raw % per_ms != 0)
        if finer.any():
            raise _lossy(name, kind, target, finer,
                         lambda i: f"{raw[i]} {kind.unit}, which is not a whole number of milliseconds")
        millis = raw // per_ms
    else:
        millis = raw
    return pa.array(millis, pa.int64(), mask=~valid).cast(target)


def _text_column(name: str, column: pa.Array, target: pa.DataType) -> pa.Array:
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = column.type
    if pa.types.is_dictionary(kind) and _is_text(kind.value_type):
        return column.cast(target)
    if _is_text(kind):
        return pc.dictionary_encode(column).cast(target)
    raise _not_convertible(name, kind, target,
                           "dictionaries of text with any integer indices, and plain text columns")


def _is_text(kind: pa.DataType) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind))


def _quantity_column(name: str, column: pa.Array, target: pa.DataType) -> pa.Array:
    import pyarrow as pa

    kind = column.type
    if pa.types.is_floating(kind):
        return column.cast(target)
    if not pa.types.is_integer(kind):
        raise _not_convertible(name, kind, target, "floating point of any width and integers")
    if kind.bit_width == 64:
        raw, valid = _raw(column, kind)
        as_float = raw.astype(np.float64)
        # Back to the integer only where the float is within the type's range
        # (2**63 and 2**64 are not): elsewhere the value did not fit anyway.
        inside = as_float < (2.0**64 if pa.types.is_unsigned_integer(kind) else 2.0**63)
        back = np.where(inside, as_float, 0.0).astype(raw.dtype)
        inexact = valid & ~(inside & (back == raw))
        if inexact.any():
            raise _lossy(name, kind, target, inexact,
                         lambda i: f"{raw[i]}, which float64 would round to {float(as_float[i])!r}")
    # Unsafe only in that pyarrow refuses every integer beyond 2**53, also
    # those that float64 holds exactly; the others were refused above.
    return column.cast(target, safe=False)

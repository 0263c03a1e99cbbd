"""Pricing a book: many contracts in one events table, one price each.

``price`` takes the five timetable columns (see ``kestrum.timetable``) plus
a contract key column, and values every contract exactly as the
single-contract function would value a timetable of that contract's own
rows: the rows in their order, and the track, op and unit dictionaries
narrowed to the entries those rows use, kept in dictionary order. So a
contract's priced track is the one of its tracks listed first in the
book's track dictionary. The contracts are priced in parallel by the
extension module ``_kestrum_book``; a contract that fails gets its error
text and no price, and the others go on.

``price_dask`` does the same for a Dask DataFrame (or a directory of
Parquet files), partition by partition, on the current Dask cluster.

>>> import pyarrow as pa, kestrum
>>> from datetime import datetime
>>> from kestrum import book
>>> rows = kestrum.contracts.zero_coupon_bond("USD", datetime(2026, 1, 2))
>>> events = pa.Table.from_batches([rows]).append_column("contract", pa.array(["zero"]))
>>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.03])}, datetime(2025, 1, 2))
>>> book.price(events, data, model="fixed").column("price")[0].as_py() == kestrum.fixed_price(rows, None, data, {})
True
"""

from __future__ import annotations

import operator
import os
import sys
import time
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from kestrum.events import COLUMNS

try:
    from _kestrum_book import checked_array as _checked_array
    from _kestrum_book import checked_stream as _checked_stream
    from _kestrum_book import price_contracts as _price_contracts
except ImportError:  # an older build: importing kestrum must still work
    _price_contracts = None

__all__ = ["price", "price_dask"]

MODELS = ("fixed", "blackscholes", "hullwhite")
_DICTIONARY_COLUMNS = ("track", "op", "unit")
# The engine reads these, and only these, event column types.
_TIME_TYPE = ("timestamp", "ms", "UTC")


def _single_function(model: str):
    import _kestrum

    return {
        "fixed": _kestrum.fixed_price,
        "blackscholes": _kestrum.fd_blackscholes_price,
        "hullwhite": _kestrum.fd_hullwhite_price,
    }[model]


def _check_model(model: Any) -> str:
    if not isinstance(model, str) or model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, got {model!r}")
    return model


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _check_threads(threads: Any) -> int:
    if threads is None:
        return _cores()
    if isinstance(threads, bool):
        raise TypeError(f"threads must be an int or None, got {threads!r}")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}") from None
    if count < 1:
        raise ValueError(f"threads must be at least 1, got {count}")
    return count


# --- the events as one record batch ---------------------------------------------------


class _Exported:
    """Capsules already made, offered to pyarrow under the protocol's name."""

    def __init__(self, method: str, capsules):
        setattr(self, method, lambda requested_schema=None: capsules)


def _record_batch(events: Any):
    """One pyarrow.RecordBatch of everything in events, each dictionary
    column under a single dictionary."""
    import pyarrow as pa

    if isinstance(events, pa.RecordBatch):
        return events
    if not isinstance(events, pa.Table):
        # pyarrow trusts every pointer of a foreign export and would crash
        # on a broken one: the structs are checked natively first, and the
        # buffers' contents (offsets, keys, UTF-8) by pyarrow's full
        # validation before anything else reads them.
        if hasattr(events, "__arrow_c_stream__"):
            events = pa.table(_Exported("__arrow_c_stream__", _checked_stream(events)))
            events.validate(full=True)
        elif hasattr(events, "__arrow_c_array__"):
            batch = pa.record_batch(_Exported("__arrow_c_array__", _checked_array(events)))
            batch.validate(full=True)
            return batch
        else:
            raise TypeError(
                "events must be a pyarrow Table or RecordBatch, or an object with __arrow_c_stream__ "
                f"or __arrow_c_array__, not {type(events).__name__}"
            )
    # Chunks may carry different dictionaries; one dictionary per column
    # lets the key and the dictionary columns be read as single arrays.
    table = events.unify_dictionaries().combine_chunks()
    batches = table.to_batches()
    if len(batches) == 1:
        return batches[0]
    if not batches:
        return pa.RecordBatch.from_arrays([pa.array([], f.type) for f in table.schema], schema=table.schema)
    raise AssertionError("combine_chunks left several batches")  # pragma: no cover


# --- contract ids -------------------------------------------------------------------


def _is_supported_key(dtype) -> bool:
    import pyarrow as pa

    if pa.types.is_dictionary(dtype):
        value = dtype.value_type
        return pa.types.is_string(value) or pa.types.is_large_string(value) or pa.types.is_integer(value)
    return pa.types.is_string(dtype) or pa.types.is_large_string(dtype) or pa.types.is_integer(dtype)


def _key_column(batch, by: str):
    names = batch.schema.names
    if by not in names:
        raise KeyError(f"the events have no contract key column {by!r}; their columns are {', '.join(map(repr, names))}")
    column = batch.column(names.index(by))
    if not _is_supported_key(column.type):
        raise TypeError(
            f"contract key column {by!r} has type {column.type}; supported: string, large_string, "
            "integers, and dictionaries of strings or integers"
        )
    return column


def _contract_ids(key) -> tuple[np.ndarray, Any, int]:
    """Number the contracts of a key array in order of first appearance.

    Returns (ids, keys, null_at): ids an int64 array giving each row its
    contract (-1 where the key is null), keys the distinct non-null keys in
    order, and null_at the place of the null key among the distinct keys in
    order of first appearance (-1 when no key is null).
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(key.type):
        # The dictionary may repeat a value: code rows by distinct values.
        distinct = pc.dictionary_encode(key.dictionary)
        codes = pc.take(distinct.indices, key.indices)
        ids, keys = _encode_runs(codes)
        keys = pc.take(distinct.dictionary, keys)
    else:
        ids, keys = _encode_runs(key)
    null_at = -1
    if keys.null_count:
        null_at = int(np.flatnonzero(keys.is_null().to_numpy(zero_copy_only=False))[0])
        ids = np.where(ids == null_at, -1, ids - (ids > null_at))
        keys = keys.filter(keys.is_valid())
    return np.ascontiguousarray(ids), keys, null_at


def _encode_runs(key) -> tuple[np.ndarray, Any]:
    """dictionary_encode(key, null_encoding="encode") as (int64 indices,
    dictionary), hashing one row per run of equal keys: a book usually
    holds each contract's rows together."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if len(key) < 2:
        encoded = pc.dictionary_encode(key, null_encoding="encode")
        return encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64), encoded.dictionary
    # A run ends where the key changes, or where a null meets a value.
    changed = pc.fill_null(pc.not_equal(key[1:], key[:-1]), True)
    if key.null_count:
        both_null = pc.and_(pc.is_null(key[1:]), pc.is_null(key[:-1]))
        changed = pc.and_not(changed, both_null)
    starts = np.flatnonzero(np.concatenate(([True], changed.to_numpy(zero_copy_only=False))))
    encoded = pc.dictionary_encode(key.take(pa.array(starts)), null_encoding="encode")
    run_ids = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
    lengths = np.diff(np.append(starts, len(key)))
    return np.repeat(run_ids, lengths), encoded.dictionary


def _null_key_error(rows: int) -> str:
    return f"{rows} rows have no contract key" if rows != 1 else "1 row has no contract key"


def _result(keys, prices: np.ndarray, errors: list, null_at: int, null_rows: int):
    """The output table: one row per contract, the null key's row placed
    where those rows first appear."""
    import pyarrow as pa

    contract = keys
    error = pa.array(errors, pa.string())
    failed = error.is_valid().to_numpy(zero_copy_only=False) if error.null_count < len(error) else None
    price = pa.array(prices, pa.float64(), mask=failed)
    if null_at >= 0:
        contract = pa.concat_arrays([keys[:null_at], pa.nulls(1, keys.type), keys[null_at:]])
        price = pa.concat_arrays([price[:null_at], pa.nulls(1, pa.float64()), price[null_at:]])
        error = pa.concat_arrays([error[:null_at], pa.array([_null_key_error(null_rows)]), error[null_at:]])
    return pa.table({"contract": contract, "price": price, "error": error})


# --- progress bar -----------------------------------------------------------------------


def _clock(seconds: float) -> str:
    seconds = int(seconds)
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes:02d}:{seconds:02d}"


class ProgressBar:
    """A terminal progress bar, drawn only when the work lasts longer than
    ``delay`` seconds, redrawn at most every ``interval`` seconds:

      42%|████▏     | 42000/100000 [00:01<00:02, 35000 contracts/s]

    Call it with the count done so far; ``close()`` ends the line.
    """

    _PARTS = " ▏▎▍▌▋▊▉"

    def __init__(self, total: int, *, unit: str = "contracts", stream=None, delay: float = 2.0,
                 interval: float = 0.1, width: int = 10, clock: Callable[[], float] = time.monotonic):
        self.total = total
        self.unit = unit
        self.stream = stream if stream is not None else sys.stderr
        self.delay = delay
        self.interval = interval
        self.width = width
        self.clock = clock
        self.start = clock()
        self.drawn_at: float | None = None
        self.done = 0

    def line(self, done: int, elapsed: float) -> str:
        fraction = done / self.total if self.total else 1.0
        eighths = int(fraction * self.width * 8)
        full, part = divmod(eighths, 8)
        bar = "█" * full + (self._PARTS[part] if full < self.width else "")
        rate = done / elapsed if elapsed > 0 else 0.0
        remaining = _clock((self.total - done) / rate) if rate > 0 else "?"
        rate_text = f"{rate:.0f}" if rate >= 100 else f"{rate:.3g}"
        return (f"{fraction * 100:4.0f}%|{bar:<{self.width}}| {done}/{self.total} "
                f"[{_clock(elapsed)}<{remaining}, {rate_text} {self.unit}/s]")

    def _draw(self, now: float) -> None:
        self.stream.write("\r" + self.line(self.done, now - self.start))
        self.stream.flush()
        self.drawn_at = now

    def __call__(self, done: int) -> None:
        self.done = done
        now = self.clock()
        if now - self.start < self.delay:
            return
        if self.drawn_at is not None and now - self.drawn_at < self.interval:
            return
        self._draw(now)

    def close(self) -> None:
        """Draw the last count and end the line, if the bar was ever shown."""
        if self.drawn_at is not None:
            self._draw(self.clock())
            self.stream.write("\n")
            self.stream.flush()


# --- pricing -----------------------------------------------------------------------------


def price(events: Any, dataset: Mapping, *, model: str, by: str = "contract", expressions: Mapping | None = None,
          threads: int | None = None, progress: bool = False):
    """Price every contract of a book; one row per contract.

    ``events``: a pyarrow Table or RecordBatch, or any object exporting
    ``__arrow_c_stream__`` or ``__arrow_c_array__``, with the five timetable
    columns (time, track, op, quantity, unit, as ``kestrum.timetable`` makes
    them) and a contract key column named ``by``: strings, integers, or a
    dictionary of either. Rows of one contract keep their relative order;
    contracts may be interleaved. Another producer's export is checked
    whole before anything reads it (ValueError, pyarrow.ArrowInvalid or,
    for a stream that fails, OSError otherwise).

    ``model``: ``"fixed"``, ``"blackscholes"`` or ``"hullwhite"``, for
    ``fixed_price``, ``fd_blackscholes_price`` and ``fd_hullwhite_price``.
    ``threads``: worker threads, every core the process may use when None.
    ``progress``: draw a progress bar on stderr if the book takes longer
    than two seconds.

    Returns a pyarrow Table with, per contract in order of first
    appearance, ``contract`` (the key; a dictionary key's value type),
    ``price`` (float64, null where the contract failed) and ``error``
    (the text the single-contract call would raise, null where it priced).
    Rows with a null key are not priced: they make one row of their own,
    with a null contract and an error counting them.

    Failures of the whole book (missing or mistyped event columns, a bad
    dataset or expressions) raise as the single-contract call would.
    """
    model = _check_model(model)
    threads = _check_threads(threads)
    expressions = {} if expressions is None else expressions
    engine = _price_contracts
    if engine is None:
        raise ImportError(
            "kestrum.book.price needs the extension module _kestrum_book, which this installation lacks; "
            "reinstall kestrum to build it"
        )
    batch = _record_batch(events)
    ids, keys, null_at = _contract_ids(_key_column(batch, by))
    n_contracts = len(keys)
    bar = ProgressBar(n_contracts) if progress else None
    try:
        prices, errors = engine(batch, ids, n_contracts, dataset, model, expressions, threads, bar)
    finally:
        if bar is not None:
            bar.close()
    null_rows = int(np.count_nonzero(ids < 0)) if null_at >= 0 else 0
    return _result(keys, prices, errors, null_at, null_rows)


# --- the reference: one single-contract call per contract ----------------------------------


def _narrowed(batch):
    """The batch with each dictionary column's dictionary cut to the entries
    its rows use, in dictionary order."""
    import pyarrow as pa

    arrays = []
    for name, column in zip(batch.schema.names, batch.columns):
        if name in _DICTIONARY_COLUMNS and pa.types.is_dictionary(column.type):
            indices = column.indices.to_numpy(zero_copy_only=False)
            valid = column.indices.is_valid().to_numpy(zero_copy_only=False)
            used = np.unique(indices[valid])
            keys = np.searchsorted(used, np.where(valid, indices, used[0] if used.size else 0))
            column = pa.DictionaryArray.from_arrays(
                pa.array(keys.astype(np.int64), pa.int64(), mask=~valid).cast(column.type.index_type),
                column.dictionary.take(pa.array(used, pa.int64())),
            )
        arrays.append(column)
    return pa.RecordBatch.from_arrays(arrays, schema=batch.schema)


def _price_contracts_python(batch, contract_ids, n_contracts, dataset, model, expressions, threads, progress):
    """What ``_kestrum_book.price_contracts`` does, one contract at a time in
    Python: the reference the tests hold the native book to. Not for users:
    ``price`` refuses to run without the native module."""
    single = _single_function(model)
    events = batch.select([name for name in COLUMNS if name in batch.schema.names])
    # The whole book's failures come before any contract: an empty
    # timetable is parsed like every contract's but fails only in the model.
    try:
        single(_narrowed(events.slice(0, 0)), None, dataset, expressions)
    except RuntimeError as error:
        if not str(error).startswith("Error during model evaluation"):
            raise
    ids = np.asarray(contract_ids)
    order = np.argsort(ids, kind="stable")
    starts = np.searchsorted(ids[order], np.arange(n_contracts + 1))
    prices = np.full(n_contracts, np.nan)
    errors: list[str | None] = [None] * n_contracts
    last = time.monotonic()
    for c in range(n_contracts):
        rows = order[starts[c]:starts[c + 1]]
        try:
            prices[c] = single(_narrowed(events.take(rows)), None, dataset, expressions)
        except Exception as error:  # one contract's failure is its own
            errors[c] = str(error)
        if progress is not None and time.monotonic() - last >= 0.1:
            progress(c + 1)
            last = time.monotonic()
    return prices, errors


# --- Dask ------------------------------------------------------------------------------------

_ROW = "__kestrum_row"


def _event_types():
    """The type of each event column, as kestrum.timetable makes them."""
    from kestrum.events import timetable

    return dict(zip(COLUMNS, timetable([]).schema.types))


def _array(series):
    import pyarrow as pa

    array = pa.array(series, from_pandas=True)
    # Columns that pandas keeps in arrow come back chunked.
    return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array


def _arrow_column(series, target):
    """A pandas column as the engine's arrow type: dictionary<int64, string>
    for track, op and unit (categories keep their order; plain text is
    numbered in order of first appearance), timestamp[ms, UTC] for time
    (naive means UTC), float64 for quantity."""
    import pyarrow as pa
    import pyarrow.compute as pc

    array = _array(series)
    if pa.types.is_dictionary(target):
        if not pa.types.is_dictionary(array.type):
            if pa.types.is_null(array.type):
                array = array.cast(pa.string())
            array = pc.dictionary_encode(array)
        return array.cast(target)
    if pa.types.is_timestamp(target) and pa.types.is_timestamp(array.type) and array.type.tz is None:
        array = array.cast(pa.timestamp(array.type.unit, tz="UTC"))
    return array.cast(target)


def _arrow_key(series):
    """A pandas key column as arrow; text always as string, so that every
    partition's key has the same type."""
    import pyarrow as pa

    array = _array(series)
    value = array.type.value_type if pa.types.is_dictionary(array.type) else array.type
    if pa.types.is_null(value) or pa.types.is_large_string(value) or pa.types.is_string_view(value):
        target = pa.string()
        array = array.cast(pa.dictionary(array.type.index_type, target) if pa.types.is_dictionary(array.type) else target)
    return array


def _partition_events(frame, by: str):
    """A pandas partition as the record batch that ``price`` takes."""
    import pyarrow as pa

    if by not in frame.columns and frame.index.name == by:
        frame = frame.reset_index()
    if _ROW in frame.columns:
        # Put each contract's rows back in their order after the shuffle.
        frame = frame.sort_values(_ROW, kind="stable")
    arrays, names = [], []
    for name, target in _event_types().items():
        if name in frame.columns:
            arrays.append(_arrow_column(frame[name], target))
            names.append(name)
    if by in frame.columns:
        arrays.append(_arrow_key(frame[by]))
        names.append(by)
    return pa.RecordBatch.from_arrays(arrays, names=names)


def _to_pandas(table):
    import pandas as pd

    return table.to_pandas(types_mapper=pd.ArrowDtype)


def _price_partition(frame, by, dataset, model, expressions, price_kw):
    return _to_pandas(price(_partition_events(frame, by), dataset, model=model, by=by, expressions=expressions,
                            **price_kw))


def _number_rows(frame, partition_info=None):
    number = partition_info["number"] if partition_info else 0
    return frame.assign(**{_ROW: (number << 40) + np.arange(len(frame), dtype=np.int64)})


def _merge_null_rows(table):
    """Partitions each report their own null-key rows: one row for them all,
    where the first stood."""
    import pyarrow as pa
    import pyarrow.compute as pc

    nulls = np.flatnonzero(table.column("contract").is_null().to_numpy(zero_copy_only=False))
    if nulls.size < 2:
        return table
    errors = table.column("error").to_pylist()
    rows = sum(int(errors[i].split(" ", 1)[0]) for i in nulls)
    keep = np.ones(table.num_rows, dtype=bool)
    keep[nulls[1:]] = False
    error = pc.if_else(pa.array(np.arange(table.num_rows) == nulls[0]), _null_key_error(rows), table.column("error"))
    return table.set_column(2, "error", error).filter(pa.array(keep))


def price_dask(events: Any, dataset: Mapping, *, model: str, by: str = "contract",
               expressions: Mapping | None = None, repartition: bool = False, **price_kw):
    """Price a book held by Dask, partition by partition, each partition by
    ``price``, on the cluster of the current ``dask.distributed`` client (or
    Dask's default scheduler when there is none).

    ``events``: a Dask DataFrame with the five timetable columns and the key
    column ``by`` (or with ``by`` as its index), or the path of a directory
    of Parquet files, read with ``dask.dataframe.read_parquet``. Each
    partition is converted to the engine's column types: track, op and unit
    to dictionaries (a categorical column keeps its category order, which
    decides each contract's priced track; plain text is numbered in order
    of first appearance in the partition), time to timestamp[ms, UTC]
    (naive times are UTC).

    Every contract's rows must be in one partition: a contract met in two
    raises ValueError. ``repartition=True`` shuffles the rows by contract
    first, each contract's rows keeping their order. (Dask's ``set_index``
    on the key would group them too but reorders rows of equal keys, and
    with them same-time events.)

    ``price_kw`` goes to ``price``; ``threads`` defaults to 1, as Dask runs
    the partitions in parallel itself.

    Returns a pyarrow Table like ``price``'s, the partitions' rows one after
    the other (so in order of first appearance within each partition).
    Needs the ``dask`` extra: ``pip install 'kestrum[dask]'``.
    """
    try:
        import dask.dataframe as dd
    except ImportError:
        raise ImportError(
            "kestrum.book.price_dask needs dask with its dataframe and distributed parts: "
            "pip install 'kestrum[dask]'"
        ) from None
    import pandas as pd
    import pyarrow as pa

    model = _check_model(model)
    expressions = {} if expressions is None else dict(expressions)
    price_kw = {"threads": 1, **price_kw}
    _check_threads(price_kw["threads"])
    if isinstance(events, (str, os.PathLike)):
        frame = dd.read_parquet(os.fspath(events))
    elif isinstance(events, dd.DataFrame):
        frame = events
    else:
        raise TypeError(f"events must be a Dask DataFrame or a directory of Parquet files, not {type(events).__name__}")
    if by not in frame.columns and frame.index.name != by:
        raise KeyError(
            f"the events have no contract key column {by!r}; their columns are {', '.join(map(repr, frame.columns))}"
        )

    # The empty partition Dask keeps as a sample: pricing it checks the key
    # type, the columns, the dataset and the expressions here, before any
    # work is sent out, and gives the output's types.
    empty = _price_partition(frame._meta, by, dataset, model, expressions, price_kw)

    if repartition:
        if by not in frame.columns:
            frame = frame.reset_index()
        frame = frame.map_partitions(_number_rows, meta=_number_rows(frame._meta))
        frame = frame.shuffle(on=by)
    priced = frame.map_partitions(_price_partition, by, dataset, model, expressions, price_kw, meta=empty,
                                  enforce_metadata=False)
    result = priced.compute()
    table = pa.Table.from_pandas(pd.DataFrame(result), preserve_index=False)
    if table.schema != pa.Table.from_pandas(empty, preserve_index=False).schema:  # pragma: no cover
        table = table.cast(pa.Table.from_pandas(empty, preserve_index=False).schema)

    keys = table.column("contract")
    valid = keys.filter(keys.is_valid())
    if len(valid) != len(valid.unique()):
        counts = valid.value_counts()
        split = [c["values"].as_py() for c in counts if c["counts"].as_py() > 1]
        more = f" (and {len(split) - 1} more)" if len(split) > 1 else ""
        raise ValueError(
            f"contract {split[0]!r}{more} has rows in more than one partition, and a partition must hold whole "
            f"contracts: pass repartition=True to shuffle the rows by {by!r} first (each contract's rows keep "
            "their order), or write each contract's rows into one partition. Setting the index on the key "
            "would place them too, but Dask's set_index does not keep the order of rows with equal keys"
        )
    return _merge_null_rows(table)

"""``price_dask``: a book held by Dask priced partition by partition, each
partition by ``price`` on the worker that holds it."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.book.pricing import _check_model, _check_threads, _null_key_error, price
from kestrum.events import _event_types

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["price_dask"]

_ROW = "__kestrum_row"


def _array(series: pd.Series[Any]) -> pa.Array:
    import pyarrow as pa

    array = pa.array(series, from_pandas=True)
    # Columns that pandas keeps in arrow come back chunked.
    return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array


def _arrow_column(series: pd.Series[Any], target: pa.DataType) -> pa.Array:
    """A pandas column as the engine's arrow type: dictionary<int64, string>
    for track, op and unit (categories keep their order; plain text is
    numbered in order of first appearance), timestamp[ms, UTC] for time
    and end (naive means UTC), float64 for quantity."""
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


def _arrow_key(series: pd.Series[Any]) -> pa.Array:
    """A pandas key column as arrow; text always as string, so that every
    partition's key has the same type."""
    import pyarrow as pa

    array = _array(series)
    value = array.type.value_type if pa.types.is_dictionary(array.type) else array.type
    if pa.types.is_null(value) or pa.types.is_large_string(value) or pa.types.is_string_view(value):
        target = pa.string()
        array = array.cast(pa.dictionary(array.type.index_type, target) if pa.types.is_dictionary(array.type) else target)
    return array


def _partition_events(frame: pd.DataFrame, by: str) -> pa.RecordBatch:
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


def _to_pandas(table: pa.Table) -> pd.DataFrame:
    import pandas as pd

    frame: pd.DataFrame = table.to_pandas(types_mapper=pd.ArrowDtype)
    return frame


def _price_partition(frame: pd.DataFrame, by: str, dataset: dict[str, Any], model: str,
                     expressions: dict[str, Any], price_kw: Mapping[str, Any]) -> pd.DataFrame:
    return _to_pandas(price(_partition_events(frame, by), dataset, model=model, by=by, expressions=expressions,
                            **price_kw))


def _number_rows(frame: pd.DataFrame, partition_info: Mapping[str, Any] | None = None) -> pd.DataFrame:
    number = partition_info["number"] if partition_info else 0
    return frame.assign(**{_ROW: (number << 40) + np.arange(len(frame), dtype=np.int64)})


def _merge_null_rows(table: pa.Table) -> pa.Table:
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


def _dask() -> Any:
    """The dask module, untyped: its delayed and compute carry no types."""
    import importlib

    return importlib.import_module("dask")


def _parquet_files(path: str | os.PathLike[str]) -> list[str]:
    """The Parquet files of a directory (or the one file), in the order
    Dask reads them: by name."""
    import pyarrow.dataset as ds

    return sorted(ds.dataset(os.fspath(path), format="parquet").files)


def _read_file(path: str, by: str) -> pa.RecordBatch:
    """A Parquet file as the record batch ``price`` takes, read and
    converted with Arrow alone: the event columns to the engine's types
    (``kestrum.conform``: dictionaries in their order, plain text numbered
    in order of first appearance, times to milliseconds in UTC), the key
    as ``_partition_events`` keeps it, and nothing else."""
    import pyarrow.parquet as pq

    from kestrum.events import conform

    wanted = [name for name in _event_types() if name in pq.read_schema(path).names]
    # Each worker runs one task at a time: the file is mapped and read on its thread.
    table = pq.read_table(path, columns=[*wanted, by] if by in pq.read_schema(path).names else wanted,
                          use_threads=False, memory_map=True)
    batch = conform(table)
    if by in batch.schema.names:
        at = batch.schema.names.index(by)
        batch = batch.set_column(at, by, _arrow_key_array(batch.column(at)))
    return batch


def _arrow_key_array(array: pa.Array) -> pa.Array:
    """A key column as ``_arrow_key`` makes it: text always as string."""
    import pyarrow as pa

    value = array.type.value_type if pa.types.is_dictionary(array.type) else array.type
    if pa.types.is_null(value) or pa.types.is_large_string(value) or pa.types.is_string_view(value):
        target = pa.string()
        array = array.cast(pa.dictionary(array.type.index_type, target) if pa.types.is_dictionary(array.type) else target)
    return array


def _price_file(path: str, by: str, dataset: dict[str, Any], model: str, expressions: dict[str, Any],
                price_kw: Mapping[str, Any]) -> pa.Table:
    return price(_read_file(path, by), dataset, model=model, by=by, expressions=expressions, **price_kw)


def _partitions(events: Any, by: str, repartition: bool = False) -> list[Any]:
    """The book's partitions as Dask delayed record batches, each converted
    on the worker that reads it: a Parquet directory file by file with
    Arrow alone, a Dask DataFrame partition by partition
    (``_partition_events``). Raises as ``price_dask`` does."""
    import dask.dataframe as dd

    dask = _dask()
    if isinstance(events, (str, os.PathLike)) and not repartition:
        files = _parquet_files(events)
        if not files:
            raise ValueError(f"no Parquet files in {os.fspath(events)!r}")
        return [dask.delayed(_read_file, pure=True)(path, by) for path in files]
    frame = dd.read_parquet(os.fspath(events)) if isinstance(events, (str, os.PathLike)) else events
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"events must be a Dask DataFrame or a directory of Parquet files, not {type(events).__name__}")
    if by not in frame.columns and frame.index.name != by:
        raise KeyError(
            f"the events have no contract key column {by!r}; their columns are {', '.join(map(repr, frame.columns))}"
        )
    if repartition:
        if by not in frame.columns:
            frame = frame.reset_index()
        frame = frame.map_partitions(_number_rows, meta=_number_rows(frame._meta))
        frame = frame.shuffle(on=by)
    return [dask.delayed(_partition_events, pure=True)(part, by) for part in frame.to_delayed()]


def _whole_contracts(table: pa.Table, by: str) -> None:
    """Raises ValueError when a contract's rows came from two partitions."""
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


def _price_parquet(path: str | os.PathLike[str], dataset: dict[str, Any], model: str, by: str,
                   expressions: dict[str, Any], price_kw: Mapping[str, Any]) -> pa.Table:
    """price_dask of a Parquet directory: a task per file, each read and
    converted with Arrow on the worker, the dataset sent once."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    dask = _dask()
    files = _parquet_files(path)
    if not files:
        raise ValueError(f"no Parquet files in {os.fspath(path)!r}")
    schema = pq.read_schema(files[0])
    if by not in schema.names:
        raise KeyError(f"the events have no contract key column {by!r}; their columns are "
                       f"{', '.join(map(repr, schema.names))}")
    # The first file's empty table checks the columns, the dataset and the
    # expressions here, before any work is sent out.
    price(_read_file_schema(schema, by), dataset, model=model, by=by, expressions=expressions, **price_kw)
    shared = dask.delayed(dataset, pure=True)
    tasks = [dask.delayed(_price_file, pure=True)(f, by, shared, model, expressions, dict(price_kw)) for f in files]
    table = pa.concat_tables(dask.compute(*tasks))
    _whole_contracts(table, by)
    return _merge_null_rows(table.combine_chunks())


def _read_file_schema(schema: pa.Schema, by: str) -> pa.RecordBatch:
    from kestrum.events import conform

    wanted = [name for name in (*_event_types(), by) if name in schema.names]
    return conform(schema.empty_table().select(wanted))


def price_dask(events: Any, dataset: dict[str, Any], *, model: str, by: str = "contract",
               expressions: Mapping[str, Any] | None = None, repartition: bool = False,
               **price_kw: Any) -> pa.Table:
    """Price a book held by Dask, partition by partition, each partition by
    ``price``, on the cluster of the current ``dask.distributed`` client (or
    Dask's default scheduler when there is none).

    ``events``: a Dask DataFrame with the five timetable columns (and
    ``end`` when rows on an index need it) and the key column ``by`` (or
    with ``by`` as its index), or the path of a directory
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
    Raises TypeError for ``events`` of another kind, KeyError for a missing
    key column, and what ``price`` raises for the whole book. Needs the
    ``dask`` extra: ``pip install 'kestrum[dask]'`` (ImportError otherwise).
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
    exprs = {} if expressions is None else dict(expressions)
    price_kw = {"threads": 1, **price_kw}
    _check_threads(price_kw["threads"])
    if isinstance(events, (str, os.PathLike)) and not repartition:
        return _price_parquet(events, dataset, model, by, exprs, price_kw)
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
    empty = _price_partition(frame._meta, by, dataset, model, exprs, price_kw)

    if repartition:
        if by not in frame.columns:
            frame = frame.reset_index()
        frame = frame.map_partitions(_number_rows, meta=_number_rows(frame._meta))
        frame = frame.shuffle(on=by)
    priced = frame.map_partitions(_price_partition, by, dataset, model, exprs, price_kw, meta=empty,
                                  enforce_metadata=False)
    result = priced.compute()
    table = pa.Table.from_pandas(pd.DataFrame(result), preserve_index=False)
    if table.schema != pa.Table.from_pandas(empty, preserve_index=False).schema:  # pragma: no cover
        table = table.cast(pa.Table.from_pandas(empty, preserve_index=False).schema)

    _whole_contracts(table, by)
    return _merge_null_rows(table)

"""Sensitivities and scenarios on a Dask cluster: the book split by
partitions (whole contracts each, as ``kestrum.book.price_dask`` splits
it), the scenarios by blocks; each partition is read once on a worker, and
each task values every contract of its partition under every dataset of
its block in one pass. The figures are the local run's to the bit: each
contract's are its own rows' under the same datasets."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.risk import moves

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.curves import Curve

__all__ = ["scenarios_dask", "sensitivities_dask"]


def _aligned(batch: pa.RecordBatch) -> pa.RecordBatch:
    """The batch with every buffer on an 8-byte boundary, as the engine
    reads it: a batch that came from another worker may hold its columns
    at any offset of the message it came in, and is copied then."""
    import pyarrow as pa

    def fine(array: pa.Array) -> bool:
        parts = [array.indices, array.dictionary] if pa.types.is_dictionary(array.type) else [array]
        return all(b is None or b.address % 8 == 0 for part in parts for b in part.buffers())

    if all(fine(column) for column in batch.columns):
        return batch
    # An Arrow stream pads every buffer to 8 bytes: written and read back
    # from one new allocation, each lands on its boundary.
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return pa.ipc.open_stream(sink.getvalue()).read_next_batch()


def _scenario_task(batch: pa.RecordBatch, by: str, datasets: list[dict[str, Any]], model: str,
                   expressions: dict[str, Any], threads: int, vols: Any,
                   ) -> tuple[pa.Array, np.ndarray, dict[tuple[int, int], str]]:
    """One partition under one block of datasets: (the contract column,
    prices by row and dataset, failures)."""
    from kestrum.book.pricing import _Numbered, _price_matrix

    rows = _Numbered(_aligned(batch), by)
    prices, failures = _price_matrix(rows, datasets, model, expressions, threads, vols)
    return moves._contracts(rows, prices.shape[0]), prices, failures


def scenarios_dask(events: Any, dataset: dict[str, Any], scenarios: Sequence[moves.Scenario], *, model: str,
                   by: str = "contract", expressions: dict[str, Any] | None = None,
                   curves: Curve | Sequence[Curve] | None = None, layout: str = "wide", block: int = moves.BLOCK,
                   repartition: bool = False, threads: int = 1) -> pa.Table:
    """``scenarios`` of a book held by Dask, on the cluster of the current
    ``dask.distributed`` client (Dask's default scheduler when there is
    none).

    ``events``: a Dask DataFrame or a directory of Parquet files, as
    ``kestrum.book.price_dask`` takes them (a Parquet file is read and
    converted with Arrow on the worker; every contract's rows in one
    partition, or ``repartition=True``). The scenarios' datasets are made
    here and sent once, a block at a time; a task prices one partition
    under one block (the first block with the base too), each contract's
    rows read once for the whole block. ``threads``: for each task (1: Dask
    runs the tasks in parallel).

    Returns the table of ``scenarios``, the partitions' contracts one after
    the other: for a book whose contracts lie in partition order, the local
    run's table to the bit. Rows without a key make a row per partition
    that has them. Raises what ``scenarios`` and ``price_dask`` raise.
    """
    import pyarrow as pa

    from kestrum.book.dask import _dask, _partitions
    from kestrum.book.pricing import _check_dicts, _check_model, _check_threads

    model = _check_model(model)
    if model == "montecarlo":
        raise ValueError("scenarios are priced on the fixed model and the grids, not 'montecarlo'")
    threads = _check_threads(threads)
    _check_dicts(dataset, expressions)
    if layout not in moves.LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, moves.LAYOUTS))}, got {layout!r}")
    if isinstance(block, bool) or not isinstance(block, (int, np.integer)) or block < 1:
        raise ValueError(f"block must be a whole number of scenarios, 1 or more; got {block!r}")
    chosen = moves._check_scenarios(scenarios)
    market = moves._Market(dataset, curves)
    exprs = {} if expressions is None else expressions
    dask = _dask()
    parts = _partitions(events, by, repartition)
    blocks = []
    for start in range(0, len(chosen), int(block)):
        datasets = [market.apply(s) for s in chosen[start:start + int(block)]]
        blocks.append(dask.delayed([dataset, *datasets] if start == 0 else datasets, pure=True))
    tasks = [[dask.delayed(_scenario_task, pure=True)(part, by, b, model, exprs, threads, None) for b in blocks]
             for part in parts]
    results = dask.compute(*tasks)
    contracts, bases, pnls = [], [], []
    base_errors: dict[int, str] = {}
    errors_at: list[tuple[int, int, str]] = []
    offset = 0
    for part_results in results:
        contract, first, failures = part_results[0]
        base = first[:, 0].copy()
        mine = {c: text for (c, d), text in failures.items() if d == 0}
        base_errors.update({offset + c: text for c, text in mine.items()})
        blocks_pnl = [first[:, 1:] - base[:, None]]
        errors_at += [(offset + c, d - 1, text) for (c, d), text in failures.items() if d > 0 and c not in mine]
        start = first.shape[1] - 1
        for _, prices, failures in part_results[1:]:
            blocks_pnl.append(prices - base[:, None])
            errors_at += [(offset + c, start + d, text) for (c, d), text in failures.items() if c not in mine]
            start += prices.shape[1]
        contracts.append(contract)
        bases.append(base)
        pnls.append(np.hstack(blocks_pnl))
        offset += len(base)
    contract = pa.concat_arrays([c.cast(contracts[0].type) for c in contracts])
    keys = contract.filter(contract.is_valid())
    if len(keys) != len(keys.unique()):
        from kestrum.book.dask import _whole_contracts

        _whole_contracts(pa.table({"contract": contract}), by)
    return moves._pnl_table(contract, np.concatenate(bases), np.vstack(pnls), base_errors, errors_at,
                            [s.name for s in chosen], layout)


def sensitivities_dask(events: Any, dataset: dict[str, Any], *, model: str, by: str = "contract",
                       repartition: bool = False, **options: Any) -> pa.Table:
    """``sensitivities`` of a book held by Dask: each partition's on the
    worker that reads it (``events`` as ``scenarios_dask`` takes them), the
    dataset sent once, the tables one after the other; ``options`` go to
    ``sensitivities`` (``threads`` 1 unless given). For a book whose
    contracts lie in partition order, the local table to the bit. Not for
    ``"montecarlo"``, whose state factory would go to every worker.
    """
    import pyarrow as pa

    from kestrum.book.dask import _dask, _partitions
    from kestrum.risk.repricing import sensitivities

    if model == "montecarlo":
        raise ValueError("sensitivities_dask takes the fixed model and the grids, not 'montecarlo'")
    dask = _dask()
    options = {"threads": 1, **options}
    run: Callable[..., pa.Table] = sensitivities
    shared = dask.delayed(dataset, pure=True)
    tasks = [dask.delayed(run, pure=True)(dask.delayed(_aligned, pure=True)(part), shared, model=model, by=by, **options)
             for part in _partitions(events, by, repartition)]
    tables = dask.compute(*tasks)
    table = pa.concat_tables([t.cast(tables[0].schema) for t in tables]).combine_chunks()
    # Each partition's contracts: a contract in two partitions is split.
    keys = pa.concat_arrays([t.column("contract").combine_chunks().drop_null().unique().cast(tables[0].schema.field(
        "contract").type) for t in tables])
    if len(keys) != len(keys.unique()):
        from kestrum.book.dask import _whole_contracts

        _whole_contracts(pa.table({"contract": keys}), by)
    return table

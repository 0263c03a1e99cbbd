"""Value at risk and expected shortfall from a table of scenario P&L.

Losses are positive: a scenario's loss is minus its P&L. Of n scenarios,
the tail at confidence ``level`` is the k = ceil(n (1 - level)) largest
losses (at least one; of equal losses, the earlier scenario first). VaR is
the k-th largest loss, the smallest in the tail; expected shortfall the
mean of the tail's losses. A contract's contribution to the book's
expected shortfall is the mean of its own loss over the book's tail
scenarios, so the contributions add up to the book's expected shortfall
(to rounding: the same numbers summed in another order). A contract's own
VaR and expected shortfall are those of its P&L alone, over its own tail.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["tail_size", "var"]


def tail_size(n: int, level: float) -> int:
    """The scenarios in the tail: ceil(n (1 - level)), at least 1. The
    product is rounded to 1e-9 first, so that 100 scenarios at 0.99 make a
    tail of 1, not of 2 for 1 - 0.99 being a little above 0.01."""
    return max(1, math.ceil(round(n * (1.0 - level), 9)))


def _levels(levels: Any) -> list[float]:
    if isinstance(levels, (int, float)) and not isinstance(levels, bool):
        levels = [levels]
    if isinstance(levels, (str, bytes)) or not isinstance(levels, Sequence) or not levels:
        raise TypeError(f"levels must be a confidence level or a non-empty sequence of them, not {levels!r}")
    out = []
    for level in levels:
        if isinstance(level, bool) or not isinstance(level, (int, float, np.floating)):
            raise TypeError(f"a confidence level must be a number, not {type(level).__name__}")
        if not 0.0 < float(level) < 1.0:
            raise ValueError(f"a confidence level must lie strictly between 0 and 1, got {level!r}")
        out.append(float(level))
    return out


def _matrix(pnl: Any) -> tuple[pa.Array, list[str], np.ndarray]:
    """(contracts, scenario names, P&L by contract and scenario) of a table
    in either layout of ``scenarios``."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not isinstance(pnl, pa.Table):
        raise TypeError(f"pnl must be a pyarrow Table as risk.scenarios returns it, not {type(pnl).__name__}")
    names = pnl.column_names
    if "contract" not in names:
        raise ValueError("pnl has no 'contract' column: give the table risk.scenarios returns")
    contract = pnl.column("contract").combine_chunks()
    if {"scenario", "pnl"} <= set(names):  # long
        scenario = pnl.column("scenario").combine_chunks()
        if pa.types.is_dictionary(scenario.type):
            scenario = scenario.dictionary_decode()
        c_codes = pc.dictionary_encode(contract, null_encoding="encode")
        s_codes = pc.dictionary_encode(scenario)
        rows = c_codes.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        cols = s_codes.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        keys, scenario_names = c_codes.dictionary, s_codes.dictionary.to_pylist()
        values = pnl.column("pnl").combine_chunks()
        matrix = np.full((len(keys), len(scenario_names)), np.nan)
        seen = np.zeros(matrix.shape, dtype=bool)
        matrix[rows, cols] = values.to_numpy(zero_copy_only=False)
        seen[rows, cols] = True
        if not seen.all():
            c, s = np.argwhere(~seen)[0]
            raise ValueError(f"pnl has no row for contract {keys[int(c)].as_py()!r} in scenario "
                             f"{scenario_names[int(s)]!r}: every contract needs a P&L in every scenario")
        return keys, [str(n) for n in scenario_names], matrix
    scenario_names = [n for n in names if n not in ("contract", "error")]
    if not scenario_names:
        raise ValueError("pnl has no scenario columns")
    matrix = np.column_stack([pnl.column(n).to_numpy().astype(np.float64) for n in scenario_names])
    return contract, scenario_names, matrix


def var(pnl: pa.Table, levels: float | Sequence[float] = (0.95, 0.99)) -> pa.Table:
    """VaR and expected shortfall of a book and of each contract, from the
    P&L table of ``kestrum.risk.scenarios`` (either layout), at each
    confidence level in ``levels``; losses positive (see the module for
    the tail's rule).

    Returns a pyarrow Table with columns ``contract`` (null for the book),
    ``level``, ``var``, ``es`` (float64), ``es_contribution`` (the
    contract's share of the book's expected shortfall: the mean of its loss
    over the book's tail; the book's own expected shortfall on the book's
    rows) and ``tail`` (the number of scenarios in the tail): the book's
    rows first, one per level, then each contract's, contract by contract.

    Raises ValueError for a P&L that is null (a contract that failed in a
    scenario: leave it out of the table, or price it right, first) and for
    a level outside (0, 1).

    >>> import pyarrow as pa
    >>> pnl = pa.table({"contract": ["a", "b"], "s1": [-1.0, -2.0], "s2": [1.0, 0.5], "s3": [-4.0, 1.0]})
    >>> var(pnl, 0.6).select(["contract", "var", "es", "es_contribution"]).to_pylist()[:2]
    [{'contract': None, 'var': 3.0, 'es': 3.0, 'es_contribution': 3.0}, {'contract': 'a', 'var': 1.0, 'es': 2.5, 'es_contribution': 2.5}]
    """
    import pyarrow as pa

    chosen = _levels(levels)
    contracts, names, matrix = _matrix(pnl)
    bad = np.isnan(matrix)
    if bad.any():
        c, s = np.argwhere(bad)[0]
        raise ValueError(f"contract {contracts[int(c)].as_py()!r} has no P&L in scenario {names[int(s)]!r} "
                         f"(it failed there): leave it out of the table, or price it right, first")
    losses = -matrix
    n_contracts, n = losses.shape
    book = losses.sum(axis=0)
    order = np.argsort(-book, kind="stable")
    own = -np.sort(-losses, axis=1)  # each contract's losses, largest first
    level_col, var_col, es_col, share_col, tail_col = [], [], [], [], []
    for level in chosen:
        k = tail_size(n, level)
        tail = order[:k]
        level_col.append(level)
        var_col.append(float(book[tail[-1]]))
        es_col.append(float(book[tail].mean()))
        share_col.append(float(book[tail].mean()))
        tail_col.append(k)
    per_level = []
    for level in chosen:
        k = tail_size(n, level)
        tail = order[:k]
        per_level.append((np.full(n_contracts, level), own[:, k - 1], own[:, :k].mean(axis=1),
                          losses[:, tail].mean(axis=1), np.full(n_contracts, k)))
    levels_n = len(chosen)
    stacked = [np.column_stack([p[i] for p in per_level]).reshape(-1) for i in range(5)]
    index = np.repeat(np.arange(n_contracts, dtype=np.int64), levels_n)
    out_contract = [pa.nulls(levels_n, contracts.type), contracts.take(pa.array(index))]
    return pa.table({
        "contract": pa.concat_arrays(out_contract),
        "level": pa.array(np.concatenate([level_col, stacked[0]]), pa.float64()),
        "var": pa.array(np.concatenate([var_col, stacked[1]]), pa.float64()),
        "es": pa.array(np.concatenate([es_col, stacked[2]]), pa.float64()),
        "es_contribution": pa.array(np.concatenate([share_col, stacked[3]]), pa.float64()),
        "tail": pa.array(np.concatenate([tail_col, stacked[4]]).astype(np.int64), pa.int64()),
    })

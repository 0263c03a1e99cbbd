"""A book's rows a day later, for theta: the past rows left out, and the
fixings of the past day kept.

A row before the new pricing time is past: what it paid is not part of
the value a day later. A snapper row is different: it stores what later
rows read (an Asian option's running total), and left out it would leave
them reading a snap that no longer exists. So a snapper row of the past
day moves to the new pricing time, and reads what it read when it ran:
each asset among its inputs (directly or through phrases) becomes an
asset of its own whose forward is held at the asset's forward for the
row's time, which is what the fixing was with every curve held in
calendar time.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["rows_a_day_later"]

_MS_PER_YEAR = 3.1536e10


def _names(value: Any) -> list[str]:
    if isinstance(value, str) or not isinstance(value, Sequence):
        return []
    return [name for name in value if isinstance(name, str)]


class _Fixings:
    """Renamed copies of the expressions that past fixings run, reading held
    values, and the held assets they read."""

    def __init__(self, today: Mapping[str, Any], later: dict[str, Any], expressions: Mapping[str, Any]) -> None:
        self.today = today
        self.data = {**later, "ASSETS": dict(later["ASSETS"])}
        self.expressions = dict(expressions)
        self.snaps = {name for spec in expressions.values() if isinstance(spec, Mapping)
                      and spec.get("type") == "snapper" for name in _names(spec.get("out"))}
        self.copies: dict[tuple[str, int], str] = {}

    def _fresh(self, name: str) -> str:
        while name in self.expressions or name in self.data["ASSETS"] or name in self.snaps:
            name += "'"
        return name

    def renamed(self, name: str, at_ms: int) -> str:
        """``name`` as an input read at ``at_ms``: a phrase becomes a copy
        reading held values, an asset one held at its forward for that
        time; a snap stays (it is stored by the fixings moved before it),
        and so do the base asset and names that are neither."""
        from kestrum.market import forward_value

        stamp = datetime.fromtimestamp(at_ms / 1000, timezone.utc).isoformat(timespec="milliseconds")
        spec = self.expressions.get(name)
        if isinstance(spec, Mapping) and spec.get("type") == "phrase":
            return self._copy(name, spec, at_ms, stamp)
        if name in self.snaps or name == self.today["BASE"]:
            return name
        try:
            value = float(forward_value(self.today, name, (at_ms - int(self.today["PRICING_TS"])) / _MS_PER_YEAR))
        except (KeyError, ValueError, TypeError):
            return name  # the pricing reports it, as it would have
        held = self._fresh(f"{name} held at {stamp}")
        self.data["ASSETS"][held] = ("FORWARDS", np.array([[0.0, 1.0], [value, value]]))
        return held

    def _copy(self, name: str, spec: Mapping[str, Any], at_ms: int, stamp: str) -> str:
        copy = self.copies.get((name, at_ms))
        if copy is None:
            copy = self.copies[name, at_ms] = self._fresh(f"{name} at {stamp}")
            self.expressions[copy] = {}  # taken before the inputs, which may name it again
            self.expressions[copy] = {**spec, "inp": [self.renamed(i, at_ms) for i in _names(spec.get("inp"))]}
        return copy

    def snapper(self, name: str, at_ms: int) -> str:
        stamp = datetime.fromtimestamp(at_ms / 1000, timezone.utc).isoformat(timespec="milliseconds")
        return self._copy(name, self.expressions[name], at_ms, stamp)


def rows_a_day_later(batch: pa.RecordBatch, from_ms: int, today: Mapping[str, Any], later: dict[str, Any],
                     expressions: Mapping[str, Any], by: str | None = None,
                     ) -> tuple[pa.RecordBatch, dict[str, Any], Mapping[str, Any]]:
    """The rows, dataset and expressions that value ``batch`` at
    ``from_ms``, the day-later dataset ``later`` being today's ``today``
    held in calendar time: rows before ``from_ms`` left out, except the
    snapper rows from today's pricing time on, which move to ``from_ms``
    (ahead of the rows there, in their order) reading held values. A
    contract (rows of one key in the column ``by``; the whole batch when
    None) left with no row from ``from_ms`` on keeps none: it is worth 0."""
    import pyarrow as pa
    import pyarrow.compute as pc

    names = batch.schema.names
    time = batch.column(names.index("time")).cast(pa.int64())
    times = time.fill_null(from_ms).to_numpy(zero_copy_only=False)
    kept = batch.filter(pc.fill_null(pc.greater_equal(time, from_ms), True))
    snappers = {name for name, spec in expressions.items() if isinstance(spec, Mapping) and spec.get("type") == "snapper"}
    window = np.flatnonzero((times >= int(today["PRICING_TS"])) & (times < from_ms))
    if not snappers or window.size == 0:
        return kept, later, expressions
    units = batch.column(names.index("unit")).take(pa.array(window)).to_pylist()
    fixing = [(int(row), unit) for row, unit in zip(window, units) if unit in snappers]
    if by is None:
        fixing = fixing if kept.num_rows else []
    elif fixing:
        live = set(kept.column(names.index(by)).to_pylist())
        keys = batch.column(names.index(by)).take(pa.array([row for row, _ in fixing])).to_pylist()
        fixing = [f for f, key in zip(fixing, keys) if key in live and key is not None]
    if not fixing:
        return kept, later, expressions
    held = _Fixings(today, later, expressions)
    moved_units = [held.snapper(unit, int(times[row])) for row, unit in fixing]
    moved = batch.take(pa.array([row for row, _ in fixing]))
    unit_type = batch.schema.field("unit").type
    time_type = batch.schema.field("time").type
    new_units = pa.array(moved_units, pa.string())
    columns = list(moved.columns)
    columns[names.index("unit")] = (new_units.dictionary_encode().cast(unit_type) if pa.types.is_dictionary(unit_type)
                                    else new_units.cast(unit_type))
    columns[names.index("time")] = pa.array(np.full(len(fixing), from_ms, np.int64)).cast(time_type)
    moved = pa.RecordBatch.from_arrays(columns, schema=batch.schema)
    rows = pa.Table.from_batches([moved, kept]).unify_dictionaries().combine_chunks().to_batches()
    return rows[0], held.data, held.expressions

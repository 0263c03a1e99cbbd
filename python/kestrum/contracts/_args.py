"""Argument checks shared by the builders; each error names the argument it
refuses."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from datetime import datetime
from typing import TYPE_CHECKING, Any, Union

from kestrum._checks import finite_float
from kestrum._time import to_millis
from kestrum.events import timetable

if TYPE_CHECKING:
    import pyarrow as pa

Date = Union[datetime, int]
Row = tuple[int, str, str, float, str]


def kind_of(kind: Any, allowed: tuple[str, ...]) -> str:
    if not isinstance(kind, str) or kind not in allowed:
        raise ValueError(f"kind must be {' or '.join(map(repr, allowed))}, got {kind!r}")
    return kind


def name_of(value: Any, what: str) -> str:
    if not isinstance(value, str) or not value:
        raise TypeError(f"{what} must be a non-empty str, got {value!r}")
    return value


def positive(value: Any, what: str) -> float:
    out = finite_float(value, what)
    if out <= 0.0:
        raise ValueError(f"{what} must be positive, got {out!r}")
    return out


def same_asset_message(asset: str, where: str = "") -> str:
    return f"the asset and the base{where} are both {asset!r}: the option would exchange the base for itself"


def asset_and_base(asset: Any, base: Any) -> tuple[str, str]:
    asset, base = name_of(asset, "asset"), name_of(base, "base")
    if asset == base:
        raise ValueError(same_asset_message(asset))
    return asset, base


def date_of(value: Any, what: str) -> int:
    return to_millis(value, what)


def optional_date(value: Any, what: str) -> int | None:
    return None if value is None else to_millis(value, what)


def dates_of(values: Any, what: str) -> list[int]:
    """Strictly increasing millisecond times, at least one."""
    if isinstance(values, (str, bytes, datetime)) or not isinstance(values, Iterable):
        raise TypeError(f"{what} must be a sequence of dates, not {type(values).__name__}")
    out = [to_millis(v, what) for v in values]
    if not out:
        raise ValueError(f"{what} must not be empty")
    for n, (a, b) in enumerate(zip(out, out[1:])):
        if b <= a:
            raise ValueError(
                f"{what} must be strictly increasing: entry {n + 1} ({b} ms) is not after entry {n} ({a} ms)"
            )
    return out


def batch(rows: list[Row], tracks: Sequence[str]) -> pa.RecordBatch:
    # A stable sort: rows of one time keep the order they were listed in,
    # which is what puts each choice before the rows it competes with.
    return timetable(sorted(rows, key=lambda row: row[0]), tracks=list(tracks), time_unit="ms")

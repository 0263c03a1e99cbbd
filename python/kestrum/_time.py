"""Millisecond timestamps, the engine's time unit, and the units an integer
time may count in."""

from __future__ import annotations

import operator
from datetime import datetime, timedelta, timezone

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)

# What an integer time may count since 1970 UTC, to milliseconds:
# (multiply, floor-divide). Floored: towards the past, as datetimes are.
TIME_UNITS = {"s": (1000, 1), "ms": (1, 1), "us": (1, 1000), "ns": (1, 1_000_000)}


def unit_scale(unit: object) -> tuple[int, int]:
    """(multiply, floor-divide) for a ``time_unit``; ValueError for a unit
    that is not one of ``TIME_UNITS``."""
    if not isinstance(unit, str) or unit not in TIME_UNITS:
        raise ValueError(f"time_unit must be 's', 'ms', 'us' or 'ns', not {unit!r}")
    return TIME_UNITS[unit]


def unit_not_said(subject: str, carriers: str) -> TypeError:
    """The refusal of integer times without a ``time_unit``: ``subject``
    says what holds them, ``carriers`` what the caller may give instead."""
    return TypeError(
        f"{subject}, whose unit is not said: epoch seconds read as milliseconds would land in January 1970; "
        f"pass time_unit='s', 'ms', 'us' or 'ns', or give {carriers}, which carry their unit"
    )


def to_millis(when: datetime | int, what: str = "time", unit: str | None = "ms") -> int:
    """Milliseconds since 1970-01-01 UTC from a ``datetime`` (naive means
    UTC) or an int counting ``unit`` (``TIME_UNITS``) since then.
    Sub-millisecond parts are dropped towards the past. With ``unit`` None
    no unit is said, and an int is refused (TypeError) rather than guessed.

    >>> to_millis(datetime(1970, 1, 1, 0, 0, 1)), to_millis(1, unit="s")
    (1000, 1000)
    """
    if isinstance(when, datetime):
        if when.tzinfo is None:
            when = when.replace(tzinfo=timezone.utc)
        delta = when - _EPOCH
        # Integer arithmetic: a float of the seconds would lose milliseconds
        # far from 1970.
        return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000
    scale, divide = (0, 1) if unit is None else unit_scale(unit)
    kinds = "a datetime, or an int with a time_unit" if unit is None else f"a datetime or int {_UNIT_NAMES[unit]}"
    if isinstance(when, bool):
        raise TypeError(f"{what} must be {kinds}, not bool")
    try:
        count = operator.index(when)
    except TypeError:
        raise TypeError(f"{what} must be {kinds}, not {type(when).__name__}") from None
    if unit is None:
        raise unit_not_said(f"{what} is the integer {count}", "datetimes")
    return count * scale // divide


_UNIT_NAMES = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds"}


def shown(ms: int) -> str:
    """A timestamp for a message: UTC to the millisecond."""
    try:
        return (_EPOCH + timedelta(milliseconds=ms)).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
    except OverflowError:
        return f"{ms} ms"

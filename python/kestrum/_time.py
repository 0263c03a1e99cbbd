"""Millisecond timestamps, the engine's time unit."""

from __future__ import annotations

import operator
from datetime import datetime, timezone

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def to_millis(when: datetime | int, what: str = "time") -> int:
    """Milliseconds since 1970-01-01 UTC from a ``datetime`` (naive means
    UTC) or an int. Sub-millisecond parts are dropped towards the past.

    >>> to_millis(datetime(1970, 1, 1, 0, 0, 1))
    1000
    """
    if isinstance(when, datetime):
        if when.tzinfo is None:
            when = when.replace(tzinfo=timezone.utc)
        delta = when - _EPOCH
        # Integer arithmetic: a float of the seconds would lose milliseconds
        # far from 1970.
        return (delta.days * 86_400 + delta.seconds) * 1000 + delta.microseconds // 1000
    if isinstance(when, bool):
        raise TypeError(f"{what} must be a datetime or int milliseconds, not bool")
    try:
        return operator.index(when)
    except TypeError:
        raise TypeError(f"{what} must be a datetime or int milliseconds, not {type(when).__name__}") from None

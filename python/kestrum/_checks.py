"""Argument checks shared by the package's builders; each error names the
argument it refuses."""

from __future__ import annotations

import math
from typing import Any


def finite_float(value: Any, what: str) -> float:
    """``value`` as a finite float. Numbers only: bools and text are refused
    although ``float`` would take them, since a flag or a string in a
    numeric argument is a mistake rather than a value."""
    if isinstance(value, (bool, str, bytes)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    try:
        out = float(value)
    except TypeError:
        raise TypeError(f"{what} must be a number, not {type(value).__name__}") from None
    except OverflowError:  # an int beyond the float range
        raise ValueError(f"{what} must be finite, got an int of {value.bit_length()} bits") from None
    if not math.isfinite(out):
        raise ValueError(f"{what} must be finite, got {out!r}")
    return out

"""The terms of a book of contracts, as arrays, and the book's events table.

A book builder takes each term as a keyword (one value for every contract,
or one per contract) or as a column of a table of terms, and checks every
entry; an error names the term and, for a term given per contract, the
entry: ``coupon[3] must be finite, got nan``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from datetime import date, datetime
from numbers import Number
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from kestrum._checks import finite_float
from kestrum._time import to_millis
from kestrum.events import COLUMNS, END

if TYPE_CHECKING:
    import pyarrow as pa

MS_PER_DAY = 86_400_000
# Milliseconds per tick of each time unit; a negative number divides.
_MS_PER_UNIT = {"s": 1000, "ms": 1, "us": -1000, "ns": -1_000_000, "D": MS_PER_DAY}

# A text term as codes into its distinct texts: one code for every contract, or one per contract.
Codes = Union[int, np.ndarray]


def _is_scalar(value: Any) -> bool:
    return isinstance(value, (str, bytes, datetime, date, Number, np.generic)) or (
        isinstance(value, np.ndarray) and value.ndim == 0
    )


def _arrow(value: Any) -> pa.Array | None:
    """value as one pyarrow Array, or None when pyarrow cannot read it."""
    import pyarrow as pa

    if isinstance(value, pa.ChunkedArray):
        return value.combine_chunks() if value.num_chunks != 1 else value.chunk(0)
    if isinstance(value, pa.Array):
        return value
    try:
        return pa.array(value)
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        return None


def _int64(millis: int, what: str) -> int:
    if not -2**63 <= millis < 2**63:
        raise ValueError(f"{what} ({millis} ms) is beyond the 64-bit milliseconds of the event times")
    return millis


def first_of(mask: np.ndarray) -> int:
    """The index of the first True."""
    return int(np.flatnonzero(mask)[0])


def _no_nulls(array: pa.Array, what: str) -> None:
    if array.null_count:
        raise ValueError(f"{what}[{first_of(array.is_null().to_numpy(zero_copy_only=False))}] is missing")


class Terms:
    """The terms given to a book builder, by name, and the number of
    contracts: the common length of the terms given per contract (one when
    every term is a single value)."""

    def __init__(self, builder: str, terms: Any, given: Mapping[str, Any], by: Any, ids: Any):
        if not isinstance(by, str) or not by:
            raise TypeError(f"by must be a non-empty str, got {by!r}")
        if by in (*COLUMNS, END):
            raise ValueError(f"by must not be an event column ({', '.join((*COLUMNS, END))}), got {by!r}")
        columns = self._columns(terms)
        unknown = [name for name in columns if name not in given and name != by]
        if unknown:
            raise ValueError(
                f"terms has columns {builder} does not take: {', '.join(map(repr, unknown))}; "
                f"it takes {', '.join(map(repr, [*given, by]))}"
            )
        self.values: dict[str, Any] = {}
        for name, value in given.items():
            if name in columns:
                if value is not None:
                    raise TypeError(f"{name} is given twice: as a keyword and as a column of terms")
                value = columns[name]
            self.values[name] = value
        if by in columns:
            if ids is not None:
                raise TypeError(f"the ids are given twice: as ids= and as the column {by!r} of terms")
            ids = columns[by]
        if ids is not None and _is_scalar(ids):
            raise TypeError(f"ids must be a sequence, one id per contract, not {type(ids).__name__}")
        lengths: dict[str, int] = {}
        for name, value in [*self.values.items(), ("ids", ids)]:
            if value is None or _is_scalar(value):
                continue
            if not hasattr(value, "__len__") or not hasattr(value, "__iter__"):
                raise TypeError(f"{name} must be one value or a sequence of one per contract, "
                                f"not {type(value).__name__}")
            lengths[name] = len(value)
        if len(set(lengths.values())) > 1:
            raise ValueError("the terms differ in length: " + ", ".join(f"{k} {n}" for k, n in lengths.items()))
        self.n: int = next(iter(lengths.values()), 1)
        self.ids, self.by = ids, by

    @staticmethod
    def _columns(terms: Any) -> dict[str, Any]:
        if terms is None:
            return {}
        if isinstance(terms, Mapping):
            return dict(terms)
        import pyarrow as pa

        if not isinstance(terms, (pa.Table, pa.RecordBatch)):
            try:
                terms = pa.table(terms)
            except (pa.ArrowException, TypeError, ValueError):
                raise TypeError(
                    "terms must be a mapping of columns, a pyarrow Table or RecordBatch, or a table pyarrow "
                    f"reads (such as a pandas DataFrame), not {type(terms).__name__}"
                ) from None
        return {name: terms.column(name) for name in terms.schema.names}

    def _value(self, name: str, default: Any) -> Any:
        value = self.values[name]
        if value is None:
            if default is None:
                raise TypeError(f"{name} is missing: give it as a keyword or a column of terms")
            value = default
        return value

    # --- numbers -----------------------------------------------------------------------

    def floats(self, name: str, default: float | None = None, *, positive: bool = False) -> np.ndarray:
        """A float64 array of the term, finite (and positive if asked)."""
        value = self._value(name, default)
        if _is_scalar(value):
            one = finite_float(value.item() if isinstance(value, np.generic) else value, name)
            if positive and one <= 0.0:
                raise ValueError(f"{name} must be positive, got {one!r}")
            return np.full(self.n, one)
        out = self._float_array(value, name) if len(value) else np.zeros(0)
        bad = ~np.isfinite(out)
        if bad.any():
            i = first_of(bad)
            raise ValueError(f"{name}[{i}] must be finite, got {float(out[i])!r}")
        if positive:
            bad = out <= 0.0
            if bad.any():
                i = first_of(bad)
                raise ValueError(f"{name}[{i}] must be positive, got {float(out[i])!r}")
        return out

    def optional_floats(self, name: str) -> np.ndarray | None:
        """The term as float64, NaN where a contract has none (a None, a
        null or a NaN); None when the term is not given at all."""
        value = self.values[name]
        if value is None:
            return None
        if _is_scalar(value):
            one = finite_float(value.item() if isinstance(value, np.generic) else value, name)
            return np.full(self.n, one)
        import pyarrow as pa

        array = _arrow(value)
        if array is not None and pa.types.is_null(array.type):
            return np.full(len(array), np.nan)
        if array is not None and (pa.types.is_integer(array.type) or pa.types.is_floating(array.type)
                                  or pa.types.is_decimal(array.type)):
            out: np.ndarray = array.cast(pa.float64()).fill_null(np.nan).to_numpy(zero_copy_only=False)
        else:
            out = np.array([np.nan if item is None else finite_float(item, f"{name}[{i}]")
                            for i, item in enumerate(value)], np.float64)
        bad = np.isinf(out)
        if bad.any():
            i = first_of(bad)
            raise ValueError(f"{name}[{i}] must be finite, got {float(out[i])!r}")
        return out

    def where(self, name: str, i: int) -> str:
        """How an error names the term's entry for contract i: the bare name
        for a term given once for every contract."""
        value = self.values.get(name)
        return name if value is None or _is_scalar(value) else f"{name}[{i}]"

    @staticmethod
    def _float_array(value: Any, name: str) -> np.ndarray:
        import pyarrow as pa

        if isinstance(value, np.ndarray):
            if value.dtype.kind in "iuf":
                return value.astype(np.float64, copy=False).reshape(-1)
        else:
            array = _arrow(value)
            if array is not None and (pa.types.is_integer(array.type) or pa.types.is_floating(array.type)
                                      or pa.types.is_decimal(array.type)):
                _no_nulls(array, name)
                floats: np.ndarray = array.cast(pa.float64()).to_numpy(zero_copy_only=False)
                return floats
        # Name the first entry that is no number.
        for i, item in enumerate(value):
            finite_float(item, f"{name}[{i}]")
        raise TypeError(f"{name} must hold numbers")

    # --- dates ----------------------------------------------------------------------------

    def dates(self, name: str) -> np.ndarray:
        """An int64 array of the term's times in ms since 1970 UTC."""
        out = self.optional_dates(name)
        if out is None:
            raise TypeError(f"{name} is missing: give it as a keyword or a column of terms")
        return out

    def optional_dates(self, name: str) -> np.ndarray | None:
        """dates(), or None when the term is not given."""
        value = self.values[name]
        if value is None:
            return None
        if isinstance(value, np.datetime64):
            value = np.array(value)
        if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind == "M":
            return np.full(self.n, self._numpy_dates(value.reshape(1), name)[0])
        if _is_scalar(value):
            one = value.item() if isinstance(value, np.generic) else value
            return np.full(self.n, _int64(to_millis(one, name), name), np.int64)
        if not len(value):
            return np.zeros(0, np.int64)
        if isinstance(value, np.ndarray) and value.dtype.kind == "O":
            value = value.tolist()
        if isinstance(value, np.ndarray):
            if value.dtype.kind == "M":
                return self._numpy_dates(value.reshape(-1), name)
            if value.dtype.kind in "iu" and (value.dtype.kind == "i" or value.max() < 2**63):
                return value.astype(np.int64).reshape(-1)
        elif isinstance(value, (list, tuple)) and any(isinstance(item, (int, np.integer)) for item in value):
            # Ints among datetimes would be read by pyarrow as its own ticks
            # (microseconds): each entry is read on its own instead.
            pass
        else:
            array = _arrow(value)
            if array is not None:
                out = self._arrow_dates(array, name)
                if out is not None:
                    return out
        # Entry by entry, naming the first that is no date.
        return np.array([_int64(to_millis(item, f"{name}[{i}]"), f"{name}[{i}]") for i, item in enumerate(value)],
                        np.int64)

    @staticmethod
    def _scale(ticks: np.ndarray, per: int) -> np.ndarray:
        scaled: np.ndarray = ticks * per if per > 0 else ticks // -per
        return scaled

    @classmethod
    def _numpy_dates(cls, value: np.ndarray, name: str) -> np.ndarray:
        missing = np.isnat(value)
        if missing.any():
            raise ValueError(f"{name}[{first_of(missing)}] is missing (NaT)")
        unit = np.datetime_data(value.dtype)[0]
        if unit not in _MS_PER_UNIT:
            value, unit = value.astype("datetime64[ms]"), "ms"
        return cls._scale(value.view(np.int64), _MS_PER_UNIT[unit])

    @classmethod
    def _arrow_dates(cls, array: pa.Array, name: str) -> np.ndarray | None:
        import pyarrow as pa

        kind = array.type
        if pa.types.is_timestamp(kind):
            per = _MS_PER_UNIT[kind.unit]
        elif pa.types.is_date32(kind):
            per = MS_PER_DAY
        elif pa.types.is_date64(kind) or pa.types.is_integer(kind):
            per = 1
        else:
            return None
        _no_nulls(array, name)
        ticks = array.cast(pa.int32() if pa.types.is_date32(kind) else pa.int64())
        return cls._scale(ticks.to_numpy(zero_copy_only=False).astype(np.int64), per)

    # --- names --------------------------------------------------------------------------

    def names(self, name: str, default: str | None = None, *, optional: bool = False) -> tuple[Codes, list[str]]:
        """The term's texts as (codes, distinct texts): codes an int64
        array indexing the texts, or 0 when one text serves every contract;
        with ``optional``, a contract may have none (a None or a null),
        coded -1."""
        value = self._value(name, default)
        if _is_scalar(value):
            if not isinstance(value, str) or not value:
                raise TypeError(f"{name} must be a non-empty str, got {value!r}")
            return 0, [value]
        if not len(value):
            return np.zeros(0, np.int64), []
        import pyarrow as pa
        import pyarrow.compute as pc

        array = _arrow(value)
        if array is not None and pa.types.is_dictionary(array.type):
            array = array.dictionary_decode()
        if optional and array is not None and pa.types.is_null(array.type):
            return np.full(len(array), -1, np.int64), []
        if array is None or not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)):
            for i, item in enumerate(value):
                if not isinstance(item, str) and not (optional and item is None):
                    raise TypeError(f"{name}[{i}] must be a non-empty str, got {item!r}")
            raise TypeError(f"{name} must hold strings")
        if not optional:
            _no_nulls(array, name)
        encoded = pc.dictionary_encode(array)
        texts: list[str] = encoded.dictionary.to_pylist()
        codes: np.ndarray = encoded.indices.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
        if "" in texts:
            raise TypeError(f"{name}[{first_of(codes == texts.index(''))}] must be a non-empty str, got ''")
        return (0 if len(texts) == 1 else codes), texts

    def choice(self, name: str, allowed: Sequence[str], default: str | None = None, *,
               case_insensitive: bool = False, optional: bool = False) -> Codes:
        """Indices into ``allowed`` of the term's texts; -1 where a contract
        has none, with ``optional``."""
        codes, texts = self.names(name, default, optional=optional)
        found = []
        for text in texts:
            key = text.upper() if case_insensitive else text
            if key not in allowed:
                where = name if isinstance(codes, int) else f"{name}[{first_of(codes == texts.index(text))}]"
                raise ValueError(f"{where} must be one of {', '.join(map(repr, allowed))}, got {text!r}")
            found.append(allowed.index(key))
        if isinstance(codes, int):
            return found[0]
        chosen: np.ndarray = np.append(np.array(found, np.int64), -1)[codes]  # -1 takes the -1 appended
        return chosen

    # --- contract ids ---------------------------------------------------------------------

    def id_array(self) -> pa.Array | None:
        """The contract ids as a pyarrow array, checked, or None when not given."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if self.ids is None:
            return None
        array = _arrow(self.ids)
        if array is not None and pa.types.is_dictionary(array.type):
            array = array.dictionary_decode()
        if array is None or not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)
                                 or pa.types.is_integer(array.type)):
            found = type(self.ids).__name__ if array is None else array.type
            raise TypeError(f"ids must be strings or integers, not {found}")
        _no_nulls(array, "ids")
        counts = pc.value_counts(array)
        repeated = pc.filter(counts, pc.greater(counts.field("counts"), 1))
        if len(repeated):
            first = repeated[0].as_py()
            raise ValueError(f"ids must be distinct: {first['values']!r} is given {first['counts']} times")
        return array


# An end that is null, in the int64 milliseconds of events_table's ``end``.
NO_END = np.iinfo(np.int64).min


def events_table(time_ms: np.ndarray, track: tuple[Codes, list[str]], op: tuple[Codes, list[str]],
                 quantity: np.ndarray, unit: tuple[Codes, list[str]], contract: np.ndarray, terms: Terms,
                 end_ms: np.ndarray | None = None) -> pa.Table:
    """The book's events: the five timetable columns typed as
    ``kestrum.timetable`` types them, the ``end`` column after them when
    ``end_ms`` is given (NO_END where a row has none), and the contract ids
    under the column ``terms.by``. ``contract`` gives each row's contract
    index; each dictionary column comes as (int64 codes, or one code for
    every row; dictionary)."""
    import pyarrow as pa

    rows = len(time_ms)
    same: dict[int, pa.Array] = {}  # one array of keys for all the columns whose rows hold one code

    def dictionary(codes: Codes, values: list[str]) -> pa.DictionaryArray:
        if isinstance(codes, int):
            if codes not in same:
                same[codes] = pa.array(np.full(rows, codes, np.int64))
            keys = same[codes]
        else:
            keys = pa.array(codes, pa.int64())
        return pa.DictionaryArray.from_arrays(keys, pa.array(values, pa.string()))

    ids = terms.id_array()
    key = pa.array(contract, pa.int64()) if ids is None else ids.take(pa.array(contract))
    columns = {
        "time": pa.array(time_ms, pa.timestamp("ms", tz="UTC")),
        "track": dictionary(*track),
        "op": dictionary(*op),
        "quantity": pa.array(quantity, pa.float64()),
        "unit": dictionary(*unit),
    }
    if end_ms is not None:
        columns[END] = pa.array(end_ms, pa.timestamp("ms", tz="UTC"), mask=end_ms == NO_END)
    columns[terms.by] = key
    return pa.table(columns)

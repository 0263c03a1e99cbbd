"""``price``: every contract of one events table valued on every core by
the extension module ``_kestrum_book``, and the one-call-per-contract
reference that the tests hold it to."""

from __future__ import annotations

import operator
import os
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

import numpy as np

from kestrum._grids import GRID_MODELS, past_rows_text, pricing_time, row_times
from kestrum.events import COLUMNS, END, foreign_arrow

if TYPE_CHECKING:
    import pyarrow as pa
    from numpy.typing import NDArray
    from tqdm.std import tqdm as Tqdm

    Progress: TypeAlias = Callable[[int], object]
    # The native entry, and the reference with the same arguments: (batch,
    # run_starts, run_ids, n_contracts, dataset, model, expressions,
    # threads, progress, states, vols) -> (prices, errors).
    PriceContracts: TypeAlias = Callable[
        [pa.RecordBatch, NDArray[np.int64], NDArray[np.int64], int, Any, str, dict[str, Any], int,
         Progress | None, list[Any] | None, Any],
        tuple[NDArray[np.float64], list[str | None]],
    ]

try:
    import _kestrum_book
except ImportError:  # an older build: importing kestrum must still work
    _price_contracts: PriceContracts | None = None
else:
    _price_contracts = _kestrum_book.price_runs

__all__ = ["price", "price_many"]

MODELS = ("fixed", "blackscholes", "hullwhite", "montecarlo")
_DICTIONARY_COLUMNS = ("track", "op", "unit")
# Seconds a book prices before its progress bar appears: a quick book draws nothing.
_PROGRESS_DELAY = 2.0


def _single_function(model: str) -> Callable[[Any, Any, dict[str, Any], dict[str, Any]], float]:
    import _kestrum

    return {
        "fixed": _kestrum.fixed_price,
        "blackscholes": _kestrum.fd_blackscholes_price,
        "hullwhite": _kestrum.fd_hullwhite_price,
        "montecarlo": _kestrum.mc_price,
    }[model]


def _check_model(model: Any) -> str:
    if not isinstance(model, str) or model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, got {model!r}")
    return model


def _check_dicts(dataset: Any, expressions: Any) -> None:
    """The engine's own check says only "dataset and expressions must be
    dicts": this one names the argument and what it takes."""
    if not isinstance(dataset, dict):
        raise TypeError(f"dataset must be a dict, as kestrum.dataset(base, assets, pricing_ts, ...) makes it, "
                        f"not {type(dataset).__name__}")
    if expressions is not None and not isinstance(expressions, dict):
        raise TypeError(f"expressions must be a dict of expressions by name, or None for none, "
                        f"not {type(expressions).__name__}")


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


def _record_batch(events: Any) -> pa.RecordBatch:
    """One pyarrow.RecordBatch of everything in events, each dictionary
    column under a single dictionary."""
    import pyarrow as pa

    if isinstance(events, pa.RecordBatch):
        return events
    if not isinstance(events, pa.Table):
        read = foreign_arrow(events)
        if read is None:
            raise TypeError(
                "events must be a pyarrow Table or RecordBatch, or an object with __arrow_c_stream__ "
                f"or __arrow_c_array__, not {type(events).__name__}"
            )
        if isinstance(read, pa.RecordBatch):
            return read
        events = read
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


def _is_supported_key(dtype: pa.DataType) -> bool:
    import pyarrow as pa

    if pa.types.is_dictionary(dtype):
        value = dtype.value_type
        return bool(pa.types.is_string(value) or pa.types.is_large_string(value) or pa.types.is_integer(value))
    return bool(pa.types.is_string(dtype) or pa.types.is_large_string(dtype) or pa.types.is_integer(dtype))


def _key_column(batch: pa.RecordBatch, by: str) -> pa.Array:
    names = batch.schema.names
    if by not in names:
        raise KeyError(f"the events have no contract key column {by!r}; their columns are "
                       f"{', '.join(map(repr, names))}: name the key column with by=..., or pass by=None to take the "
                       f"whole table as one contract")
    column = batch.column(names.index(by))
    if not _is_supported_key(column.type):
        raise TypeError(
            f"contract key column {by!r} has type {column.type}; supported: string, large_string, "
            "integers, and dictionaries of strings or integers"
        )
    return column


def _contract_runs(key: pa.Array) -> tuple[NDArray[np.int64], NDArray[np.int64], pa.Array, int]:
    """Number the contracts of a key array in order of first appearance, by
    runs of rows with equal keys (a book usually holds each contract's rows
    together, so there are about as many runs as contracts).

    Returns (starts, run_ids, keys, null_at): run k is the rows from
    starts[k] up to the next start, all of contract run_ids[k] (-1 where
    the key is null); keys the distinct non-null keys in order, and null_at
    the place of the null key among the distinct keys in order of first
    appearance (-1 when no key is null).
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(key.type):
        # The dictionary may repeat a value: code rows by distinct values.
        distinct = pc.dictionary_encode(key.dictionary)
        codes = pc.take(distinct.indices, key.indices)
        starts, run_ids, keys = _runs(codes)
        keys = pc.take(distinct.dictionary, keys)
    else:
        starts, run_ids, keys = _runs(key)
    null_at = -1
    if keys.null_count:
        null_at = int(np.flatnonzero(keys.is_null().to_numpy(zero_copy_only=False))[0])
        run_ids = np.where(run_ids == null_at, -1, run_ids - (run_ids > null_at))
        keys = keys.filter(keys.is_valid())
    return np.ascontiguousarray(starts, np.int64), np.ascontiguousarray(run_ids, np.int64), keys, null_at


def _contract_ids(key: pa.Array) -> tuple[NDArray[np.int64], pa.Array, int]:
    """_contract_runs with one id per row: (ids, keys, null_at)."""
    starts, run_ids, keys, null_at = _contract_runs(key)
    return _row_ids(starts, run_ids, len(key)), keys, null_at


def _row_ids(starts: NDArray[np.int64], run_ids: NDArray[np.int64], rows: int) -> NDArray[np.int64]:
    return np.repeat(run_ids, np.diff(np.append(starts, rows)))


def _runs(key: pa.Array) -> tuple[NDArray[np.int64], NDArray[np.int64], pa.Array]:
    """The runs of equal keys (a null equal to a null) and their numbers
    under dictionary_encode(key, null_encoding="encode"): (starts, run_ids,
    dictionary), hashing one row per run."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if len(key) < 2:
        encoded = pc.dictionary_encode(key, null_encoding="encode")
        ids = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        return np.arange(len(key), dtype=np.int64), ids, encoded.dictionary
    if pa.types.is_integer(key.type) and not key.null_count:
        # The common case, read in place: where an integer key changes.
        values = key.to_numpy(zero_copy_only=True)
        starts = np.flatnonzero(values[1:] != values[:-1]) + 1
        starts = np.concatenate((np.zeros(1, starts.dtype), starts))
        run_keys = values[starts]
        if bool(np.all(run_keys[1:] > run_keys[:-1])):
            # Keys rising run by run, as books are usually numbered: every
            # run is a contract of its own, in order, with nothing to hash.
            return starts.astype(np.int64), np.arange(len(starts), dtype=np.int64), pa.array(run_keys, key.type)
    else:
        # A run ends where the key changes, or where a null meets a value.
        changed = pc.fill_null(pc.not_equal(key[1:], key[:-1]), True)
        if key.null_count:
            both_null = pc.and_(pc.is_null(key[1:]), pc.is_null(key[:-1]))
            changed = pc.and_not(changed, both_null)
        starts = np.flatnonzero(np.concatenate(([True], changed.to_numpy(zero_copy_only=False))))
    encoded = pc.dictionary_encode(key.take(pa.array(starts)), null_encoding="encode")
    return starts.astype(np.int64), encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64), encoded.dictionary


def _encode_runs(key: pa.Array) -> tuple[NDArray[np.int64], pa.Array]:
    """dictionary_encode(key, null_encoding="encode") as (int64 indices,
    dictionary), hashing one row per run of equal keys."""
    starts, run_ids, dictionary = _runs(key)
    return _row_ids(starts, run_ids, len(key)), dictionary


def _null_key_error(rows: int) -> str:
    return f"{rows} rows have no contract key" if rows != 1 else "1 row has no contract key"


def _result(keys: pa.Array, prices: NDArray[np.float64], errors: list[str | None], null_at: int,
            null_rows: int) -> pa.Table:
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


# --- progress -------------------------------------------------------------------------------


class _ProgressBar:
    """A tqdm bar counting contracts (or another `unit`; a widget in a
    notebook), shown once the work has taken ``_PROGRESS_DELAY`` seconds.
    The engine calls it with the count done so far; tqdm counts in steps, so
    each call adds the difference."""

    def __init__(self, total: int, unit: str = "contract") -> None:
        from tqdm.auto import tqdm

        self._bar: Tqdm[Any] = tqdm(total=total, unit=unit, delay=_PROGRESS_DELAY)
        self._done = 0

    def __call__(self, done: int) -> None:
        self._bar.update(done - self._done)
        self._done = done

    def close(self) -> None:
        """Ends the bar; it stays on screen if it was ever shown."""
        self._bar.close()


# --- pricing -----------------------------------------------------------------------------


def price(events: Any, dataset: dict[str, Any], *, model: str, by: str | None = "contract",
          expressions: dict[str, Any] | None = None, threads: int | None = None, progress: bool = False,
          state: Callable[[dict[str, Any]], Any] | None = None, vols: Any = None) -> pa.Table:
    """Price every contract of a book; one row per contract.

    ``events``: a pyarrow Table or RecordBatch, or any object exporting
    ``__arrow_c_stream__`` or ``__arrow_c_array__``, with the five timetable
    columns (time, track, op, quantity, unit, as ``kestrum.timetable`` makes
    them, or ``kestrum.conform`` casts them; and ``end`` when rows on an
    index need it) and a contract key column named
    ``by``: strings, integers, or a dictionary of either. Rows of one
    contract keep their relative order; contracts may be interleaved.
    Another producer's export is checked whole before anything reads it
    (ValueError, pyarrow.ArrowInvalid or, for a stream that fails, OSError
    otherwise).

    ``dataset`` and ``expressions``: as the single-contract functions take
    them, dicts (``kestrum.dataset``; no expressions when None).
    ``model``: ``"fixed"``, ``"blackscholes"``, ``"hullwhite"`` or
    ``"montecarlo"``, for ``fixed_price``, ``fd_blackscholes_price``,
    ``fd_hullwhite_price`` and ``mc_price``.
    ``state``: for ``"montecarlo"`` only, and needed there: a factory
    ``state(dataset)`` of path states, called once per contract in order
    of first appearance, before any is priced (so every state lives until
    the book is done). Each contract is priced on its own state, to the bit
    as ``mc_price`` of its rows on that state would. Contracts on a
    ready-made state (``LognormalPaths``, ``HullWhitePaths``) run on the
    worker threads; a state written in Python, a contract whose
    expressions call Python, and states that share an object or a
    ``numpy.random.Generator`` with another contract's run on the calling
    thread, in contract order. With one seed for every contract (the
    dataset's ``MC`` ``SEED``, say) the contracts see the same paths: the
    book's prices are then consistent with each other and their sum is the
    price of the whole book on one set of scenarios. For independent errors
    give each state a seed of its own (children of one
    ``numpy.random.SeedSequence``).
    ``vols``: on the grids (``"blackscholes"``, ``"hullwhite"``) only, one
    volatility per contract, in order of first appearance, that stands for
    the dataset's ``BS`` or ``HW`` ``VOL`` in that contract's pricing (a
    sequence or array of floats; ValueError for another count or model).
    ``threads``: worker threads, every core the process may use when None;
    never more than those cores (more would only take turns), and when the
    system refuses some threads the book goes on with those it granted
    (RuntimeError only when it grants none).
    ``progress``: show a ``tqdm`` progress bar counting contracts (on
    stderr, or a widget in a notebook) if the book takes longer than two
    seconds.

    Returns a pyarrow Table with, per contract in order of first
    appearance, ``contract`` (the key; a dictionary key's value type),
    ``price`` (float64, null where the contract failed) and ``error``
    (the text the single-contract call would raise, null where it priced).
    Rows with a null key are not priced: they make one row of their own,
    with a null contract and an error counting them.

    On the grids (``"blackscholes"``, ``"hullwhite"``) a contract with rows
    before the dataset's ``PRICING_TS`` gets an error naming them (counted
    within the contract, as its own timetable numbers them) instead of a
    price: the grid functions would roll back to those rows and return the
    contract's value as of the earliest (``kestrum.fd_blackscholes_price``
    warns of it), where the forward models refuse such a row, and a book
    has no warning per contract. A contract built for an older pricing date
    is the usual cause; the bond builders leave out past payments with
    ``after=``.

    Failures of the whole book (missing or mistyped event columns, a bad
    dataset or expressions) raise as the single-contract call would; a
    missing key column raises KeyError, a key of another type TypeError, a
    ``dataset`` or ``expressions`` that is not a dict TypeError, a
    bad ``model`` or ``threads`` ValueError or TypeError, and an
    installation without ``_kestrum_book`` ImportError.
    """
    model, threads, vols = _checked("price", model, threads, [dataset], expressions, state, vols)
    return _priced(_Numbered(events, by), dataset, model, {} if expressions is None else expressions, threads,
                   progress, state, vols)


def _checked(function: str, model: Any, threads: Any, datasets: list[dict[str, Any]], expressions: Any,
             state: Any, vols: Any) -> tuple[str, int, Any]:
    """The arguments price and price_many share, checked: the model, the
    thread count and the vols (as an array) as the engine takes them."""
    # The package's name, not this module's: it is the one callers and the
    # tests replace to run another engine.
    from kestrum import book

    model = _check_model(model)
    threads = _check_threads(threads)
    for data in datasets:
        _check_dicts(data, expressions)
    if model == "montecarlo":
        if not callable(state):
            raise TypeError("model='montecarlo' needs state=, a factory of path states called as state(dataset)")
    elif state is not None:
        raise ValueError(f"state= is for model='montecarlo' only, not {model!r}")
    if vols is not None:
        if model not in GRID_MODELS:
            raise ValueError(f"vols= is for the grid models only, not {model!r}")
        vols = np.ascontiguousarray(vols, np.float64)
    if book._price_contracts is None:
        raise ImportError(
            f"kestrum.book.{function} needs the extension module _kestrum_book, which this installation lacks; "
            "reinstall kestrum to build it"
        )
    return model, threads, vols


class _Numbered:
    """A book's rows as the engine takes them, its contracts numbered once:
    a book priced on many datasets (a risk run's bumps) is numbered once."""

    def __init__(self, events: Any, by: str | None) -> None:
        self.batch = _record_batch(events)
        self.whole = by is None  # the whole table is one contract
        if by is None:
            import pyarrow as pa

            key = pa.array(np.zeros(self.batch.num_rows, np.int64))
        else:
            key = _key_column(self.batch, by)
        self.starts, self.run_ids, self.keys, self.null_at = _contract_runs(key)
        self._times: NDArray[np.int64] | None = None
        self._past: dict[int, dict[int, str]] = {}

    def past_rows(self, pricing: int) -> dict[int, str]:
        """contract -> the error of its rows before ``pricing`` (ms), for
        the contracts that have any."""
        found = self._past.get(pricing)
        if found is not None:
            return found
        if self._times is None:
            self._times = row_times(self.batch)
        found = {}
        times = self._times
        if times is not None and bool((times < pricing).any()):
            # Each row's place within its contract, as the contract's own
            # timetable numbers it (and the single-contract errors show it).
            ids = _row_ids(self.starts, self.run_ids, self.batch.num_rows)
            order = np.argsort(ids, kind="stable")
            grouped = ids[order]
            place = np.empty(len(ids), np.int64)
            place[order] = np.arange(len(ids)) - np.searchsorted(grouped, grouped)
            # The past rows of the keyed contracts, contract by contract in row order.
            past = order[(times[order] < pricing) & (grouped >= 0)]
            contracts, first = np.unique(ids[past], return_index=True)
            for c, rows in zip(contracts, np.split(past, first[1:])):
                found[int(c)] = past_rows_text(place[rows], times[rows], pricing)
        self._past[pricing] = found
        return found


def _priced(rows: _Numbered, dataset: dict[str, Any], model: str, expressions: dict[str, Any], threads: int,
            progress: bool, state: Callable[[dict[str, Any]], Any] | None, vols: Any = None) -> pa.Table:
    """price's result for rows already numbered, the arguments checked."""
    return _priced_many(rows, [dataset], model, expressions, threads, progress, state, vols, one=True)[0]


def _priced_many(rows: _Numbered, datasets: list[dict[str, Any]], model: str, expressions: dict[str, Any],
                 threads: int, progress: bool, state: Callable[[dict[str, Any]], Any] | None, vols: Any = None,
                 one: bool = False) -> list[pa.Table]:
    """price's result under each dataset, for rows already numbered, the
    arguments checked: one engine call, which reads the book once and values
    each contract under every dataset in turn. ``one``: the single dataset
    goes to the engine as a dict, as price has always passed it."""
    from kestrum import book

    engine = book._price_contracts
    assert engine is not None
    n_contracts, n_datasets = len(rows.keys), len(datasets)
    states = ([state(data) for _ in range(n_contracts) for data in datasets] if state is not None else None)
    bar = _ProgressBar(n_contracts) if progress else None
    try:
        prices, errors = engine(rows.batch, rows.starts, rows.run_ids, n_contracts,
                                datasets[0] if one else list(datasets), model, expressions, threads, bar, states, vols)
        if bar is not None:
            bar(n_contracts)  # the last count, which an engine need not report
    finally:
        if bar is not None:
            bar.close()
    prices = np.asarray(prices, np.float64).reshape(n_contracts, n_datasets)
    null_rows = 0
    if rows.null_at >= 0:
        null_rows = int(np.diff(np.append(rows.starts, rows.batch.num_rows))[rows.run_ids < 0].sum())
    out = []
    for d, dataset in enumerate(datasets):
        these, texts = prices[:, d].copy(), list(errors[d::n_datasets])
        pricing = pricing_time(dataset) if model in GRID_MODELS else None
        for c, text in ({} if pricing is None else rows.past_rows(pricing)).items():
            these[c], texts[c] = np.nan, text
        result = _result(rows.keys, these, texts, rows.null_at, null_rows)
        if rows.whole:
            import pyarrow as pa

            result = result.set_column(0, "contract", pa.nulls(result.num_rows, pa.string()))
        out.append(result)
    return out


def _price_matrix(rows: _Numbered, datasets: list[dict[str, Any]], model: str, expressions: dict[str, Any],
                  threads: int, vols: Any = None) -> tuple[NDArray[np.float64], dict[tuple[int, int], str]]:
    """What ``_priced_many``'s tables hold, as one array and the failures:
    (prices by output row and dataset, NaN where failed; {(row, dataset):
    error}), the rows being ``price``'s (the null key's in its place), for
    the fixed model and the grids. The same engine call, so the same bits;
    a risk run of many scenarios needs no table per dataset."""
    from kestrum import book

    engine = book._price_contracts
    assert engine is not None
    n_contracts, n_datasets = len(rows.keys), len(datasets)
    prices, errors = engine(rows.batch, rows.starts, rows.run_ids, n_contracts, list(datasets), model, expressions,
                            threads, None, None, vols)
    prices = np.asarray(prices, np.float64).reshape(n_contracts, n_datasets)
    failures: dict[tuple[int, int], str] = {}
    if errors.count(None) != len(errors):
        for item, text in enumerate(errors):
            if text is not None:
                failures[divmod(item, n_datasets)] = text
    if model in GRID_MODELS:
        for d, dataset in enumerate(datasets):
            pricing = pricing_time(dataset)
            for c, text in ({} if pricing is None else rows.past_rows(pricing)).items():
                failures[(c, d)] = text
    for c, d in failures:
        prices[c, d] = np.nan
    if rows.null_at >= 0:
        at = rows.null_at
        null_rows = int(np.diff(np.append(rows.starts, rows.batch.num_rows))[rows.run_ids < 0].sum())
        prices = np.insert(prices, at, np.nan, axis=0)
        failures = {(c + (c >= at), d): text for (c, d), text in failures.items()}
        for d in range(n_datasets):
            failures[(at, d)] = _null_key_error(null_rows)
    return prices, failures


def price_many(events: Any, datasets: Sequence[dict[str, Any]], *, model: str, by: str | None = "contract",
               expressions: dict[str, Any] | None = None, threads: int | None = None, progress: bool = False,
               state: Callable[[dict[str, Any]], Any] | None = None, vols: Any = None) -> list[pa.Table]:
    """``price`` of one book under each of several datasets (a base and its
    bumps, or scenarios), in one pass: the book's columns are read and its
    contracts grouped once, and each contract is valued under every dataset
    in turn while its rows are at hand. Returns one table per dataset, in
    order, each equal to the bit to ``price(events, dataset, ...)`` with the
    same arguments. The datasets are for the same model; a failure of one of
    them as a whole (a bad section, say) raises, naming its place in the
    list. ``state`` (Monte Carlo) is called once per contract and dataset,
    contract by contract, each contract's datasets in order.

    >>> from datetime import datetime
    >>> import kestrum
    >>> bonds = kestrum.contracts.zero_coupon_bonds(base="USD", maturity=[datetime(2026, 1, 2), datetime(2030, 1, 2)])
    >>> markets = [kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [r, r])}, datetime(2025, 1, 2))
    ...            for r in (0.03, 0.04)]
    >>> [t.column("price").to_pylist() == price(bonds, d, model="fixed").column("price").to_pylist()
    ...  for t, d in zip(price_many(bonds, markets, model="fixed"), markets)]
    [True, True]
    """
    datasets = list(datasets)
    if not datasets:
        raise ValueError("datasets is empty: give at least one dataset")
    model, threads, vols = _checked("price_many", model, threads, datasets, expressions, state, vols)
    return _priced_many(_Numbered(events, by), datasets, model, {} if expressions is None else expressions, threads,
                        progress, state, vols)


# --- the reference: one single-contract call per contract ----------------------------------


def _narrowed(batch: pa.RecordBatch) -> pa.RecordBatch:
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


def _price_contracts_python(batch: pa.RecordBatch, run_starts: NDArray[np.int64], run_ids: NDArray[np.int64],
                            n_contracts: int, dataset: Any, model: str, expressions: dict[str, Any],
                            threads: int, progress: Progress | None, states: list[Any] | None = None,
                            vols: Any = None) -> tuple[NDArray[np.float64], list[str | None]]:
    """What ``_kestrum_book.price_runs`` does, one contract at a time in
    Python: the reference the tests hold the native book to. Not for users:
    ``price`` refuses to run without the native module."""
    if isinstance(dataset, (list, tuple)):
        # Under several datasets: item c * datasets + d, each as alone.
        results = [_price_contracts_python(batch, run_starts, run_ids, n_contracts, data, model, expressions, threads,
                                           progress, None if states is None else states[d::len(dataset)], vols)
                   for d, data in enumerate(dataset)]
        return (np.column_stack([r[0] for r in results]).reshape(-1),
                [results[d][1][c] for c in range(n_contracts) for d in range(len(dataset))])
    single = _single_function(model)
    # The optional end column goes with them: rows on an index read it.
    events = batch.select([name for name in (*COLUMNS, END) if name in batch.schema.names])
    # The whole book's failures come before any contract: an empty
    # timetable is parsed like every contract's but fails only in the model.
    try:
        single(_narrowed(events.slice(0, 0)), None, dataset, expressions)
    except RuntimeError as error:
        if not str(error).startswith("Error during model evaluation"):
            raise
    ids = _row_ids(np.asarray(run_starts), np.asarray(run_ids), batch.num_rows)
    order = np.argsort(ids, kind="stable")
    starts = np.searchsorted(ids[order], np.arange(n_contracts + 1))
    prices = np.full(n_contracts, np.nan)
    errors: list[str | None] = [None] * n_contracts
    last = time.monotonic()
    if vols is not None and len(vols) != n_contracts:
        raise ValueError(f"vols has {len(vols)} values for {n_contracts} contracts")
    section = "BS" if model == "blackscholes" else "HW"
    for c in range(n_contracts):
        rows = order[starts[c]:starts[c + 1]]
        data = dataset if vols is None else {**dataset, section: {**dataset[section], "VOL": float(vols[c])}}
        try:
            prices[c] = single(_narrowed(events.take(rows)), None if states is None else states[c], data,
                               expressions)
        except Exception as error:  # one contract's failure is its own
            errors[c] = str(error)
        if progress is not None and time.monotonic() - last >= 0.1:
            progress(c + 1)
            last = time.monotonic()
    return prices, errors

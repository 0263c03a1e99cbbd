"""Types of the extension module ``_kestrum_book``: many contracts priced in
one call, and the checks of another producer's Arrow export."""

from collections.abc import Callable
from typing import Any, Protocol, type_check_only

import numpy as np
from numpy.typing import NDArray
from typing_extensions import CapsuleType

@type_check_only
class _RecordBatchExport(Protocol):
    """A record batch offered through the Arrow PyCapsule interface."""

    def __arrow_c_array__(self, requested_schema: object | None = None, /) -> tuple[object, object]: ...

@type_check_only
class _StreamExport(Protocol):
    """A stream of record batches offered through the Arrow PyCapsule interface."""

    def __arrow_c_stream__(self, requested_schema: object | None = None, /) -> object: ...

def price_contracts(
    batch: _RecordBatchExport,
    contract_ids: NDArray[np.int64],
    n_contracts: int,
    dataset: dict[str, Any] | list[dict[str, Any]],
    model: str,
    expressions: dict[str, Any],
    threads: int,
    progress: Callable[[int], object] | None,
    states: list[Any] | None = None,
    vols: Any = None,
    /,
) -> tuple[NDArray[np.float64], list[str | None]]:
    """Prices every contract of the batch (rows grouped by contract_ids, -1
    for none) with the model ('fixed', 'blackscholes', 'hullwhite' or 'montecarlo') on
    `threads` native threads; returns (prices, errors), NaN and the error
    text where a contract failed. progress(done) is called now and then if
    not None, with the count of contracts done so far. On the grids, vols
    (one float per contract) gives each contract its own VOL in place of the
    dataset's."""

def price_runs(
    batch: _RecordBatchExport,
    run_starts: NDArray[np.int64],
    run_ids: NDArray[np.int64],
    n_contracts: int,
    dataset: dict[str, Any] | list[dict[str, Any]],
    model: str,
    expressions: dict[str, Any],
    threads: int,
    progress: Callable[[int], object] | None,
    states: list[Any] | None = None,
    vols: Any = None,
    /,
) -> tuple[NDArray[np.float64], list[str | None]]:
    """price_contracts with the rows given as runs: run k is the rows from
    run_starts[k] up to the next start (the last to the batch's end), all of
    contract run_ids[k] (-1 for none). Starts begin at 0 and rise strictly.
    A contract whose rows form one run is read in place, without a list of
    its rows."""

def checked_array(producer: _RecordBatchExport, /) -> tuple[CapsuleType, CapsuleType]:
    """producer.__arrow_c_array__(), once every node of the export is
    present, unreleased and consistent (ValueError otherwise): safe to hand
    to a consumer that trusts the structs."""

def checked_stream(producer: _StreamExport, /) -> CapsuleType:
    """producer.__arrow_c_stream__() moved into a stream capsule that passes
    on each schema and array only once it has been checked as checked_array
    checks, and fails with the reason otherwise."""

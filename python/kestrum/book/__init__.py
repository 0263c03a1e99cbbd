"""Pricing a book: many contracts in one events table, one price each.

``price`` takes the five timetable columns (see ``kestrum.timetable``), and
the ``end`` column when rows on an index need it, plus a contract key
column, and values every contract exactly as the single-contract function
would value a timetable of that contract's own rows: the rows in their
order, and the track, op and unit dictionaries narrowed to the entries
those rows use, kept in dictionary order. So a contract's priced track is
the one of its tracks listed first in the book's track dictionary. The
contracts are priced in parallel by the extension module
``_kestrum_book``; a contract that fails gets its error text and no price,
and the others go on.

``price_dask`` does the same for a Dask DataFrame (or a directory of
Parquet files), partition by partition, on the current Dask cluster.

The pricing lives in ``kestrum.book.pricing``, the Dask partitioning in
``kestrum.book.dask``; both functions are here.

>>> import pyarrow as pa, kestrum
>>> from datetime import datetime
>>> from kestrum import book
>>> rows = kestrum.contracts.zero_coupon_bond("USD", datetime(2026, 1, 2))
>>> events = pa.Table.from_batches([rows]).append_column("contract", pa.array(["zero"]))
>>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.03])}, datetime(2025, 1, 2))
>>> book.price(events, data, model="fixed").column("price")[0].as_py() == kestrum.fixed_price(rows, None, data, {})
True
"""

from kestrum.book.dask import price_dask
from kestrum.book.pricing import MODELS as MODELS
from kestrum.book.pricing import _contract_ids as _contract_ids
from kestrum.book.pricing import _contract_runs as _contract_runs
from kestrum.book.pricing import _cores as _cores
from kestrum.book.pricing import _encode_runs as _encode_runs
from kestrum.book.pricing import _price_contracts as _price_contracts
from kestrum.book.pricing import _price_contracts_python as _price_contracts_python
from kestrum.book.pricing import _record_batch as _record_batch
from kestrum.book.pricing import price, price_many

# ``price`` reads ``_price_contracts`` from here at every call: replacing it
# on this module (as the tests do with the reference) changes the engine.

__all__ = ["price", "price_dask", "price_many"]

"""Timetables of common contracts, ready to price.

Each builder of one contract returns a ``pyarrow.RecordBatch`` with the
columns ``kestrum.timetable`` makes, whose track 0 holds the contract's
value, so it can be passed straight to a pricing function; the builders of
books (see "Books") return a table of many. The rows come back as mappings that
``kestrum.timetable`` accepts again with ``batch.to_pylist()``, e.g. to add
rows to a contract. ``american_exercise_dates`` and ``coupon_schedule`` are
the helpers that are not builders: they list the dates ``american_option``
exercises on and the coupon periods of a generated schedule.

Dates are ``datetime`` (naive means UTC) or int milliseconds since 1970;
amounts are paid in the ``base`` asset, the dataset's ``BASE``. A builder
refuses an option whose asset is its base.

Coupon schedules
----------------
``fixed_coupon_bond``, ``callable_bond`` and the fixed leg of
``bermudan_swaption`` take their payment dates listed, each period then
accruing 1 / frequency of a year, or generate them from an issue (start)
date and a maturity: periods of 12 / frequency months run back from the
maturity, so an odd period is a short first one; a date on a weekend rolls
to the Monday after (there are no holiday calendars); each coupon accrues
its period's year fraction under the day count, ``"30/360"`` (bond basis),
``"ACT/360"``, ``"ACT/365F"`` or ``"ACT/ACT ISDA"``. These are QuantLib's
``Schedule`` with the ``Backward`` rule and the ``Following`` convention
on ``WeekendsOnly()``, and its ``Thirty360(BondBasis)``, ``Actual360``,
``Actual365Fixed`` and ``ActualActual(ISDA)``.

Digitals, barriers and touches
------------------------------
``digital_option`` (cash-or-nothing, asset-or-nothing, gap),
``barrier_option`` (up, down or double; out or in; rebates at the hit or
at expiry; a vanilla or a digital payoff) and ``touch_option`` (one-touch,
no-touch) are written for ``fd_blackscholes_price``: a jump in a payoff is
an indicator track, a steep ramp in the asset clamped to [0, 1], and the
node at the jump holds the payoff's mean over its cell, so that the grid
converges at second order in its spacing. Without ``grid`` (the dataset)
the builders put a half on the level itself, that mean when a node is on
it (``kestrum.grid_settings(..., spot=, levels=[...])``); with it, each
node's share wherever the level falls. A barrier is monitored on given
dates, or continuously: checked at every step of ``grid`` from the node
``kestrum.market.barrier_node_offset`` puts inside it, which
``grid_settings(..., barriers=[...])`` places.

Calls, puts and notice
----------------------
``callable_bond`` takes ``put_dates`` too (``puttable_bond`` has them
alone), and clean prices (``prices="clean"``), to which the accrued
interest is added, on dates between coupon dates; ``bermudan_swaption``
takes a ``notice`` in business days between the decision and the swap's
start, and ``accrual="unadjusted"``.

Rates
-----
``swap``, ``overnight_index_swap``, ``floating_rate_note``,
``forward_rate_agreement`` and ``cap_floor`` pay floating rates on an
index of the dataset's ``INDICES`` (``kestrum.dataset(..., indices=...)``),
projected on the index's curve and discounted on the base curve. Their
timetables carry the ``end`` column: a floating coupon over [s, e] is
notional units of the index at s with end e, and -notional of the base at
e, worth notional x (P_I(s) / P_I(e) - 1) x P_d(e). Overnight compounding
in arrears telescopes to the same two rows. Their schedules are generated
as the bonds' are (each swap leg with its own frequency, day count,
calendar and convention), every payment at its period's end (no payment
lag). ``notional_steps`` amortise a contract; ``after`` leaves out what is
paid up to it, and a floating period under way then needs what is known of
it (``first_fixing``, or for an overnight swap ``accrued_factor``). The
index's value is fixed by today's curves, so the swaps, notes and FRAs
price the same way in every model; a cap's caplets are options at their
fixings, for the Hull-White grid (``fixed_price`` gives the intrinsic
value), and for Monte Carlo on ``kestrum.HullWhitePaths`` with
``strike_bonds`` (see ``cap_floor``).

Books
-----
``zero_coupon_bonds``, ``fixed_coupon_bonds``, ``callable_bonds``,
``puttable_bonds``, ``bermudan_swaptions``, ``european_options``, ``digital_options``,
``barrier_options``, ``touch_options``, ``swaps``, ``overnight_index_swaps``,
``floating_rate_notes``, ``forward_rate_agreements`` and ``caps_floors``
build a book of many contracts of one kind as a single ``pyarrow.Table``:
the five timetable columns (the rates books the ``end`` column too) and a
contract key column (``contract`` unless ``by`` names another), each
contract's rows
together and exactly the rows its single builder returns, so that
``kestrum.book.price(events, dataset, model=..., by=...)`` prices each as
the single builder's timetable would be priced. The terms come as keywords,
each one value for every contract or a sequence of one per contract
(lists, NumPy or pyarrow arrays), or as the columns of a table of terms
(a mapping of columns, a pyarrow Table or RecordBatch, or a pandas
DataFrame), named as the keywords. Dates there may also be NumPy
``datetime64`` or Arrow timestamps and dates. An error names the term and
the contract's place: ``coupon[3] must be finite, got nan``. The contracts
are keyed 0 to n - 1 in the order of the terms unless ``ids`` (or the key
column of the terms) gives distinct strings or integers; give ids to
books that are to be concatenated (``pyarrow.concat_tables``, with
``promote_options="default"`` to join books with and without the ``end``
column), or their keys collide.

>>> import pyarrow as pa, kestrum
>>> from datetime import datetime
>>> bonds = fixed_coupon_bonds(base="USD", coupon=[0.03, 0.05], issue_date=datetime(2025, 1, 2),
...                            maturity=[datetime(2030, 1, 2), datetime(2035, 1, 2)], ids=["5y", "10y"])
>>> puts = european_options(kind="put", asset="SPX", base="USD", strike=100.0, expiry=datetime(2026, 1, 2),
...                         ids=["put"])
>>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 10.0], [0.03, 0.04]),
...                                "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 130.0])}, datetime(2025, 1, 2))
>>> prices = kestrum.book.price(pa.concat_tables([bonds, puts]), data, model="fixed")
>>> prices.column("contract").to_pylist()
['5y', '10y', 'put']

Which model suits which contract
--------------------------------
The forward models (``fixed_price``, ``mc_price``) walk forward in time and
make every choice on the values of its own scenario: the fixed model has a
single, deterministic scenario, so its price of a contract with choices is
the best (or, for the issuer, worst) of the discounted forward values, with
no time value. Monte Carlo makes each choice path by path, knowing that
path's future: that is exact for a choice whose values are all fixed at the
choice's own time (a European option), but a choice that compares with
later cash flows (Bermudan exercise, a call right, a swaption's swap) sees
the future and is biased: up for the holder's choices, down for the
issuer's. With the dataset's ``MC`` ``EXERCISE`` ``"regression"`` such a
choice is decided instead by a least-squares estimate from what is known
at its time, fitted on training paths (Longstaff and Schwartz): the price
is then that of a policy a holder could follow, a little low for the
holder's choices and a little high for the issuer's, and the dual bound
(``UPPER_PATHS``) brackets it from the other side.

The grid models (``fd_blackscholes_price``, ``fd_hullwhite_price``) roll
every track back node by node, so a choice compares with the conditional
value of what follows it: the models for early exercise. They read a
track-reference row as quantity x the track, while the forward models copy
the track and ignore the quantity; only ``american_option`` depends on the
difference.

A grid finishes with one partial step at the pricing time when the
dataset's ``FD`` section has ``TO_PRICING_TS`` set, which
``kestrum.dataset(..., fd=...)`` does unless told otherwise; without it the
roll-back stops at the first regular time after the pricing time (the last
event less a whole number of ``TIMESTEP``), or at the earliest event if
that comes first, and the grid's price is the value there.

>>> batch = european_option("put", "SPX", "USD", 100.0, datetime(2026, 1, 2))
>>> batch.column("track").dictionary.to_pylist()
['option', 'exercise']
>>> [(r["track"], r["op"], r["quantity"], r["unit"]) for r in batch.to_pylist()]
[('option', '>', 1.0, 'exercise'), ('exercise', '+', 100.0, 'USD'), ('exercise', '+', -1.0, 'SPX')]
"""

from kestrum.contracts._barriers import (
    barrier_option,
    barrier_options,
    digital_option,
    digital_options,
    touch_option,
    touch_options,
)
from kestrum.contracts._bonds import (
    callable_bond,
    callable_bonds,
    fixed_coupon_bond,
    fixed_coupon_bonds,
    puttable_bond,
    puttable_bonds,
    zero_coupon_bond,
    zero_coupon_bonds,
)
from kestrum.contracts._options import (
    american_exercise_dates,
    american_option,
    bermudan_option,
    european_option,
    european_options,
)
from kestrum.contracts._rates import (
    bond_maturities,
    cap_floor,
    caps_floors,
    floating_rate_note,
    floating_rate_notes,
    forward_rate_agreement,
    forward_rate_agreements,
    overnight_index_swap,
    overnight_index_swaps,
    swap,
    swaps,
)
from kestrum.contracts._schedules import DAY_COUNTS, FREQUENCIES, coupon_schedule
from kestrum.contracts._swaptions import bermudan_swaption, bermudan_swaptions

__all__ = [
    "DAY_COUNTS",
    "FREQUENCIES",
    "american_exercise_dates",
    "american_option",
    "barrier_option",
    "barrier_options",
    "bermudan_option",
    "bermudan_swaption",
    "bermudan_swaptions",
    "bond_maturities",
    "callable_bond",
    "callable_bonds",
    "cap_floor",
    "caps_floors",
    "coupon_schedule",
    "digital_option",
    "digital_options",
    "european_option",
    "european_options",
    "fixed_coupon_bond",
    "fixed_coupon_bonds",
    "floating_rate_note",
    "floating_rate_notes",
    "forward_rate_agreement",
    "forward_rate_agreements",
    "overnight_index_swap",
    "overnight_index_swaps",
    "puttable_bond",
    "puttable_bonds",
    "swap",
    "swaps",
    "touch_option",
    "touch_options",
    "zero_coupon_bond",
    "zero_coupon_bonds",
]

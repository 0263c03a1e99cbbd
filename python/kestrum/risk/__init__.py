"""Sensitivities: how a book's value moves with the market and with time.

``sensitivities`` bumps the dataset (an asset's level, the base curve's
rates, all or one node at a time, the model's volatility, the pricing day)
and re-prices the whole book once per bump with ``kestrum.book.price`` on
every core, gathering one table of delta, gamma, vega, theta, dv01, the
key-rate ladder, for curves built from quotes (``kestrum.curves``) the
par-rate ladder and, for models fitted to quotes (``kestrum.calibration``),
each quote's vega, the model fitted again for every bump, for every
contract. ``grid_greeks`` reads delta and
gamma of one contract from the final values of a grid, at the cost of one
pricing, and its theta from a second pricing a day later.

The bumps live in ``kestrum.risk.bumps``, the book's re-pricing in
``kestrum.risk.repricing``, the curves' Jacobian in ``kestrum.risk.par``,
the rows a day later in ``kestrum.risk.later``, the refitted models in
``kestrum.risk.fits``, the grid's reading in ``kestrum.risk.grid``; the
functions are all here.

``scenarios`` prices a book under moves of the market (stresses a user
writes, or ``historical`` changes from a ``History``) and gives each
contract's P&L in each; ``var`` reads value at risk and expected
shortfall from them, and ``explain`` splits a day's P&L into what the
sensitivities predict and the rest (``kestrum.risk.moves``,
``kestrum.risk.tail``, ``kestrum.risk.attribution``); ``scenarios_dask``
and ``sensitivities_dask`` run them on a Dask cluster
(``kestrum.risk.cluster``).

>>> import kestrum
>>> from datetime import datetime
>>> from kestrum import contracts, risk
>>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.03])}, datetime(2025, 1, 2))
>>> bonds = contracts.zero_coupon_bonds(base="USD", maturity=datetime(2028, 1, 2), notional=100.0)
>>> table = risk.sensitivities(bonds, data, model="fixed", measures=["dv01"])
>>> table.column("factor").to_pylist(), round(table.column("value")[0].as_py(), 4)
(['USD'], -0.0274)
"""

from kestrum.risk.attribution import PARTS, explain
from kestrum.risk.cluster import scenarios_dask, sensitivities_dask
from kestrum.risk.grid import GridGreeks, grid_greeks
from kestrum.risk.repricing import MEASURES, MODELS, sensitivities
from kestrum.risk.moves import Scenario, Shift, absolute, apply, historical, relative, scenarios, twist
from kestrum.risk.tail import var

__all__ = ["MEASURES", "MODELS", "PARTS", "GridGreeks", "Scenario", "Shift", "absolute", "apply", "explain",
           "grid_greeks", "historical", "relative", "scenarios", "scenarios_dask", "sensitivities",
           "sensitivities_dask", "twist", "var"]

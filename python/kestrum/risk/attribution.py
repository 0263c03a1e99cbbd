"""P&L explain: a day's change of each contract's value split into what
its sensitivities predict and the rest.

The total is full revaluation: the contract's value under today's dataset
(its rows before today's pricing time left out, as theta leaves them out)
less its value under yesterday's. The parts are yesterday's sensitivities
(``sensitivities``) times the day's moves:

- ``theta``: theta times the days between the two pricing times;
- ``delta`` and ``gamma``, per asset: delta x dS and gamma x dS^2 / 2, dS
  the asset's level today less its level on yesterday's market rolled to
  today (each curve held in calendar time, as theta holds it);
- ``vega``: vega x the change of the model's volatility;
- ``key_rate``, per node of the base curve and of each index's: the key
  rate times the node's zero-rate move in basis points, the move read at
  the node's date on today's curve against yesterday's rolled one (which
  keeps the node's zero rate);
- ``rates_gamma``: the rates' convexity, d2V/dz2 of a parallel move (the
  second difference over +-1bp of every rate) times m^2 / 2, m the mean of
  the nodes' moves weighted by the contract's key rates;
- on a model with a volatility, ``vanna`` per asset, d2V/dS dsigma x dS x
  dsigma, and ``volga``, d2V/dsigma2 x dsigma^2 / 2 (second differences
  over the level's bump of delta and +-1e-3 of volatility);
- ``unexplained``: the total less all the parts.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.risk import bumps
from kestrum.risk.moves import _level

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["PARTS", "explain"]

PARTS = ("theta", "delta", "gamma", "vega", "key_rate", "rates_gamma", "vanna", "volga", "unexplained", "total")
_MS_PER_YEAR = 3.1536e10
# The volatility's step for volga and vanna: a second difference over
# 1e-4 (vega's step) would keep fewer digits, and the grids are smooth in it.
_VOL_STEP = 1e-3


def _rolled(data: Mapping[str, Any], to_ms: int) -> dict[str, Any]:
    """``data`` at pricing time ``to_ms``, each curve held in calendar time
    (its nodes keep their dates and values), as theta rolls it a day."""
    out = bumps._copy(data)
    step = (to_ms - int(data["PRICING_TS"])) / _MS_PER_YEAR
    out["PRICING_TS"] = to_ms
    for name in data["ASSETS"]:
        kind, array = bumps._entry(data, name)
        array[0] -= step
        out["ASSETS"][name] = (kind, array)
    if bumps.indices(data):
        out["INDICES"] = {}
        for name in bumps.indices(data):
            kind, array = bumps._entry(data, name, "INDICES")
            array[0] -= step
            out["INDICES"][name] = (kind, array)
    return out


def _log_discount(data: Mapping[str, Any], place: str, t: float) -> float:
    """I(t) = z(t) t of the base curve (``place`` the base) or an index's."""
    from kestrum.market import _LogCurve

    entry = data["ASSETS"][place] if place == data["BASE"] else bumps.indices(data)[place]
    return _LogCurve(place, entry).eval(t)


def _rate_move(yesterday: Mapping[str, Any], rolled: Mapping[str, Any], today: Mapping[str, Any], place: str,
               years: float) -> float:
    """The zero-rate move of a node yesterday ``years`` out, read at the
    node's date: today's zero rate there less the rolled curve's."""
    step = (int(today["PRICING_TS"]) - int(yesterday["PRICING_TS"])) / _MS_PER_YEAR
    u = years - step
    if u <= 0.0:
        return 0.0  # the node's date has passed
    return (_log_discount(today, place, u) - _log_discount(rolled, place, u)) / u


def _vol_move(yesterday: Mapping[str, Any], today: Mapping[str, Any], factor: str) -> float:
    section = factor.split("/")[0]
    return float(today[section]["VOL"]) - float(yesterday[section]["VOL"])


def _second_order(batch: Any, yesterday: dict[str, Any], today: dict[str, Any], model: str, by: str,
                  expressions: dict[str, Any] | None, threads: int | None, base: np.ndarray,
                  deltas: dict[str, list[int]], vol_factor: str | None, level_move: Callable[[str], float],
                  rate_move: np.ndarray) -> list[tuple[str, str, Sequence[int], np.ndarray]]:
    """The second-order parts beyond gamma, from yesterday's market bumped
    (in one pass of the book): the rates' convexity under a parallel move
    of the ladder's mean move, and for a model with a volatility vanna and
    volga. Returns (part, factor, slots, value by slot) for each."""
    from kestrum import book
    from kestrum.risk.repricing import _level_factors

    h_rate, h_vol = bumps.RATE_BUMP, _VOL_STEP
    datasets = [bumps.shift_rates(yesterday, None, h_rate), bumps.shift_rates(yesterday, None, -h_rate)]
    plan: list[tuple[str, float, float]] = []
    section = None if vol_factor is None else vol_factor.split("/")[0]
    if section is not None:
        datasets += [bumps.shift_vol(yesterday, section, h_vol), bumps.shift_vol(yesterday, section, -h_vol)]
        for name in deltas:
            up, down = _level_factors(yesterday, model, name, bumps.SPOT_BUMP)
            spot = _level(yesterday, name)
            plan.append((name, (up - 1.0) * spot, (1.0 - down) * spot))
            for factor in (up, down):
                scaled = bumps.scale_asset(yesterday, name, factor)
                datasets += [bumps.shift_vol(scaled, section, h_vol), bumps.shift_vol(scaled, section, -h_vol)]
    tables = book.price_many(batch, datasets, model=model, by=by, expressions=expressions, threads=threads)
    v = [t.column("price").to_numpy(zero_copy_only=False).astype(np.float64) for t in tables]
    everyone = range(len(base))
    convexity = (v[0] - 2.0 * base + v[1]) / (h_rate * h_rate)
    out: list[tuple[str, str, Sequence[int], np.ndarray]] = [
        ("rates_gamma", yesterday["BASE"], everyone, 0.5 * convexity * rate_move ** 2)]
    if section is not None and vol_factor is not None:
        vol_move = _vol_move(yesterday, today, vol_factor)
        volga = (v[2] - 2.0 * base + v[3]) / (h_vol * h_vol)
        out.append(("volga", vol_factor, everyone, 0.5 * volga * vol_move ** 2))
        for k, (name, h_up, h_down) in enumerate(plan):
            uu, ud, du, dd = v[4 + 4 * k: 8 + 4 * k]
            vanna = (uu - ud - du + dd) / ((h_up + h_down) * 2.0 * h_vol)
            out.append(("vanna", name, deltas[name], vanna * level_move(name) * vol_move))
    return out


def explain(events: Any, yesterday: dict[str, Any], today: dict[str, Any], *, model: str,
            by: str | None = "contract", expressions: dict[str, Any] | None = None,
            threads: int | None = None) -> pa.Table:
    """The P&L of every contract from ``yesterday``'s dataset to
    ``today``'s, by full revaluation, split into the parts yesterday's
    sensitivities predict (see the module) and the unexplained rest.

    ``model``: the fixed model or a grid (``"blackscholes"``,
    ``"hullwhite"``); ``events``, ``by``, ``expressions``, ``threads``: as
    for ``sensitivities``. Today's pricing time must not be before
    yesterday's.

    Returns a pyarrow Table, contract by contract in the book's order, with
    ``contract``, ``part`` (one of ``PARTS``), ``factor`` (the asset of a
    delta or gamma, the node of a key rate, ``"PRICING_TS"`` for theta, the
    volatility for vega; null for ``unexplained`` and ``total``), ``value``
    (float64) and ``error`` (null when the row is sound). Every part but
    ``total`` adds up to ``total``. A contract whose sensitivities or
    prices fail gets the first failure on each of its rows, and no values.
    """
    import pyarrow as pa

    from kestrum.book.pricing import _check_dicts, _check_model, _Numbered, _record_batch
    from kestrum.risk.repricing import _ONE_CONTRACT, _price_book, _Scenario, sensitivities

    model = _check_model(model)
    if model == "montecarlo":
        raise ValueError("P&L explain takes the fixed model and the grids, not 'montecarlo'")
    _check_dicts(yesterday, expressions)
    _check_dicts(today, expressions)
    start, end = int(yesterday["PRICING_TS"]), int(today["PRICING_TS"])
    if end < start:
        raise ValueError(f"today's pricing time ({end} ms) is before yesterday's ({start} ms)")
    batch = _record_batch(events)
    if by is None:
        by = _ONE_CONTRACT
        batch = batch.append_column(by, pa.array(np.zeros(batch.num_rows, np.int64)))
    measures = ["delta", "gamma", "theta", "key_rate"] + ([] if model == "fixed" else ["vega"])
    sens = sensitivities(batch, yesterday, model=model, measures=measures, by=by, expressions=expressions,
                         threads=threads)

    numbered = _Numbered(batch, by)
    null_at = numbered.null_at
    n_slots = len(numbered.keys) + (null_at >= 0)
    base = _price_book(numbered, by, _Scenario("yesterday", yesterday), n_slots, model, expressions, threads)
    moved = _price_book(numbered, by, _Scenario("today", today, from_ms=end), n_slots, model, expressions,
                        threads, yesterday)
    rolled = _rolled(yesterday, end)
    days = (end - start) / bumps.DAY_MS
    level_moves: dict[str, float] = {}

    def level_move(name: str) -> float:
        if name not in level_moves:
            level_moves[name] = _level(today, name) - _level(rolled, name)
        return level_moves[name]

    rows = sens.to_pydict()
    contract_of = rows["contract"]
    # The sensitivities' rows come contract by contract, in slot order: each
    # contract's run of rows.
    slots = np.zeros(len(contract_of), np.int64)
    if contract_of:
        change = [0] + [i for i in range(1, len(contract_of)) if contract_of[i] != contract_of[i - 1]]
        for k, first in enumerate(change):
            slots[first:] = k
    out_slot: list[int] = []
    out_part: list[str] = []
    out_factor: list[str | None] = []
    out_value: list[float] = []
    out_error: list[str | None] = []
    first_error: dict[int, str] = {}
    explained = np.zeros(n_slots)
    # Each contract's key rates, and their sum weighted by the nodes' moves:
    # the ladder's mean move, for the rates' convexity.
    ladder, ladder_move = np.zeros(n_slots), np.zeros(n_slots)
    deltas: dict[str, list[int]] = {}
    vol_factor: str | None = None
    for i, (measure, factor, years, value, error) in enumerate(zip(rows["measure"], rows["factor"], rows["years"],
                                                                 rows["value"], rows["error"])):
        slot = int(slots[i])
        if error is not None:
            first_error.setdefault(slot, error)
        v = np.nan if value is None else float(value)
        if measure == "theta":
            part = v * days
        elif measure == "delta":
            part = v * level_move(factor)
            deltas.setdefault(factor, []).append(slot)
        elif measure == "gamma":
            part = 0.5 * v * level_move(factor) ** 2
        elif measure == "vega":
            vol_factor = factor
            part = v * _vol_move(yesterday, today, factor)
        else:  # key_rate, per basis point
            place = factor.rsplit("@", 1)[0]
            node_move = _rate_move(yesterday, rolled, today, place, float(years))
            part = v * node_move / bumps.RATE_BUMP
            ladder[slot] += v
            ladder_move[slot] += v * node_move
        explained[slot] += part
        out_slot.append(slot)
        out_part.append(measure)
        out_factor.append(factor)
        out_value.append(part)
        out_error.append(error)
    def add(slot: int, part_name: str, factor: str, value: float) -> None:
        explained[slot] += value
        out_slot.append(slot)
        out_part.append(part_name)
        out_factor.append(factor)
        out_value.append(value)
        out_error.append(None)

    for part_name, factor, slots_of, values in _second_order(
            batch, yesterday, today, model, by, expressions, threads, base[0], deltas, vol_factor, level_move,
            np.divide(ladder_move, ladder, out=np.zeros(n_slots), where=ladder != 0.0)):
        for slot in slots_of:
            add(int(slot), part_name, factor, float(values[slot]))
    total = moved[0] - base[0]
    for slot in range(n_slots):
        text = base[1][slot] or moved[1][slot]
        if text is not None:
            first_error.setdefault(slot, text)
        for rest, value in (("unexplained", total[slot] - explained[slot]), ("total", total[slot])):
            out_slot.append(slot)
            out_part.append(rest)
            out_factor.append(None)
            out_value.append(float(value))
            out_error.append(None)
    slot_arr = np.array(out_slot, np.int64)
    order = np.argsort(slot_arr, kind="stable")
    errors = [first_error.get(int(s)) for s in slot_arr]
    values = np.array(out_value)
    failed = np.array([e is not None for e in errors]) | np.isnan(values)
    contracts = numbered.keys if null_at < 0 else pa.concat_arrays(
        [numbered.keys[:null_at], pa.nulls(1, numbered.keys.type), numbered.keys[null_at:]])
    if by == _ONE_CONTRACT:
        contracts = pa.nulls(n_slots, pa.string())
    take = pa.array(order)
    return pa.table({
        "contract": contracts.take(pa.array(slot_arr[order])),
        "part": pa.array(out_part, pa.string()).take(take),
        "factor": pa.array(out_factor, pa.string()).take(take),
        "value": pa.array(values, pa.float64(), mask=failed).take(take),
        "error": pa.array(errors, pa.string()).take(take),
    })

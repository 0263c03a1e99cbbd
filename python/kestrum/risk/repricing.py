"""``sensitivities``: a book's risk as bumped re-pricings, one pass of the
book per bump, gathered into one table."""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from functools import partial
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum._grids import row_times
from kestrum.risk import bumps, later, par
from kestrum.risk import fits as fit_risk

if TYPE_CHECKING:
    import pyarrow as pa
    from numpy.typing import NDArray

    from kestrum.book.pricing import _Numbered
    from kestrum.curves import Curve

__all__ = ["MEASURES", "MODELS", "sensitivities"]

MEASURES = ("delta", "gamma", "vega", "theta", "dv01", "key_rate", "par_rate", "quote_vega")
MODELS = ("fixed", "blackscholes", "hullwhite", "montecarlo")
# The section whose VOL vega bumps, by model.
_VOL_FACTOR = {"blackscholes": "BS/VOL", "hullwhite": "HW/VOL", "montecarlo": "state/vol"}
# The key column added when the whole events table is one contract.
_ONE_CONTRACT = "__kestrum_risk_contract"
_STDERR = "_stderr"


@dataclass
class _Scenario:
    """One re-pricing: a bumped dataset (or why it could not be built) and
    the volatility bump handed to a Monte Carlo state factory."""

    label: str
    data: dict[str, Any] | None
    failure: str | None = None
    vol_bump: float = 0.0
    # Rows before this time (ms) are left out: they are past.
    from_ms: int | None = None


@dataclass
class _Figure:
    """One measure for one factor: sum of weight x price over scenarios,
    for the contracts where ``used`` is true (all when None)."""

    measure: str
    factor: str
    weights: dict[int, float]
    used: NDArray[np.bool_] | None = None
    stderr: bool = field(default=False)
    years: float | None = None  # a key rate's node time


def _scenario(label: str, build: Callable[[], dict[str, Any]], vol_bump: float = 0.0) -> _Scenario:
    try:
        return _Scenario(label, build(), vol_bump=vol_bump)
    except (ValueError, KeyError, TypeError) as error:  # a bump the data cannot take is that bump's error
        return _Scenario(label, None, failure=str(error).strip("'\""), vol_bump=vol_bump)


def _check_measures(measures: Any, model: str, curves: bool, fitted: bool = False) -> list[str]:
    if measures is None:
        return [m for m in MEASURES if not (m == "vega" and model == "fixed") and (curves or m != "par_rate")
                and (fitted or m != "quote_vega")]
    if isinstance(measures, str):
        measures = [measures]
    out: list[str] = []
    for m in measures:
        if m not in MEASURES:
            raise ValueError(f"unknown measure {m!r}; measures are {', '.join(map(repr, MEASURES))}")
        if m == "vega" and model == "fixed":
            raise ValueError("the fixed model has no volatility: it has no vega")
        if m == "par_rate" and not curves:
            raise ValueError("par_rate needs the curves the quotes built: pass curves=[...] (kestrum.curves.bootstrap)")
        if m == "quote_vega" and not fitted:
            raise ValueError("quote_vega needs the fitted models: pass fits=[...] (kestrum.calibration."
                             "calibrate_hull_white or fit_implied_volatility)")
        if m not in out:
            out.append(m)
    return out


# --- which contract uses which asset --------------------------------------------


def _slots(ids: NDArray[np.int64], null_at: int) -> NDArray[np.int64]:
    """Each row's place among the output's contracts: the book's order, the
    rows without a key at the place of their own row."""
    if null_at < 0:
        return ids
    return np.where(ids < 0, null_at, ids + (ids >= null_at))


def _inputs(spec: Any) -> list[str]:
    """An expression's input names (none for an entry the engine would
    refuse, which the base pricing reports)."""
    names = spec.get("inp") if isinstance(spec, Mapping) else None
    if isinstance(names, str) or not isinstance(names, Sequence):
        return []
    return [name for name in names if isinstance(name, str)]


def _reach(expressions: Mapping[str, Any], names: Sequence[str]) -> Callable[[str], frozenset[str]]:
    """text -> the assets of ``names`` that a unit or op of that text reads:
    the asset itself, or through a phrase, a snapper or a snap (the outputs
    of every snapper that stores it) the assets among their inputs, at any
    depth. A text that names several of these reads them all."""
    assets = frozenset(names)
    writers: dict[str, list[str]] = {}
    for name, spec in expressions.items():
        if isinstance(spec, Mapping) and spec.get("type") == "snapper":
            outputs = spec.get("out")
            if isinstance(outputs, Sequence) and not isinstance(outputs, str):
                for output in outputs:
                    if isinstance(output, str):
                        writers.setdefault(output, []).append(name)
    known: dict[str, frozenset[str]] = {}

    def reach(text: str) -> frozenset[str]:
        if text in known:
            return known[text]
        known[text] = frozenset()  # a cycle reads nothing more
        found = set(assets & {text})
        spec = expressions.get(text)
        if isinstance(spec, Mapping) and spec.get("type") in ("phrase", "snapper"):
            for name in _inputs(spec):
                found |= reach(name)
        for writer in writers.get(text, ()):
            found |= reach(writer)
        known[text] = frozenset(found)
        return known[text]

    return reach


def _assets_used(batch: pa.RecordBatch, slots: NDArray[np.int64], n_slots: int, names: Sequence[str],
                 expressions: Mapping[str, Any]) -> dict[str, NDArray[np.bool_]]:
    """asset name -> which contracts read that asset, for the assets of
    ``names`` that some contract reads: in a row's unit, or in its op (a
    condition), directly or through the expressions they name."""
    import pyarrow as pa

    reach = _reach(expressions, names)
    rows_of: dict[str, NDArray[np.bool_]] = {}
    for column_name in ("unit", "op"):
        if column_name not in batch.schema.names:
            continue
        column = batch.column(batch.schema.names.index(column_name))
        if not pa.types.is_dictionary(column.type):
            column = column.dictionary_encode()
        indices = column.indices.fill_null(-1).to_numpy(zero_copy_only=False)
        for code, text in enumerate(column.dictionary.to_pylist()):
            if not isinstance(text, str):
                continue
            for name in reach(text):
                rows = indices == code
                rows_of[name] = rows if name not in rows_of else rows_of[name] | rows
    used: dict[str, NDArray[np.bool_]] = {}
    for name in names:  # in the dataset's order
        rows = rows_of.get(name)
        if rows is not None and rows.any():
            mask = np.zeros(n_slots, dtype=bool)
            mask[slots[rows]] = True
            used[name] = mask
    return used


# --- the scenarios and what each measure makes of them ----------------------------


def _plan(data: Mapping[str, Any], model: str, measures: list[str], used: dict[str, NDArray[np.bool_]],
          spot_bump: float, curves: list[Curve] | None = None, given: Sequence[Curve] = (),
          fitted: Sequence[fit_risk.Fit] = ()) -> tuple[list[_Scenario], list[_Figure]]:
    from kestrum.market import forward_value

    scenarios = [_Scenario("base", dict(data))]
    figures: list[_Figure] = []

    def add(label: str, build: Callable[[], dict[str, Any]], vol_bump: float = 0.0) -> int:
        scenarios.append(_scenario(label, build, vol_bump))
        return len(scenarios) - 1

    def shared(label: str, build: Callable[[], dict[str, Any]]) -> int:
        """A bump that another measure may have made already (key rates' and par rates')."""
        for s, scenario in enumerate(scenarios):
            if scenario.label == label:
                return s
        return add(label, build)

    for measure in measures:
        if measure in ("delta", "gamma"):
            for name, mask in used.items():
                up_factor, down_factor = _level_factors(data, model, name, spot_bump)
                up_label, down_label = f"{name} x {up_factor!r}", f"{name} x {down_factor!r}"
                labels = [s.label for s in scenarios]
                if up_label in labels:  # delta and gamma share their bumps
                    up, down = labels.index(up_label), labels.index(down_label)
                else:
                    up = add(up_label, partial(bumps.scale_asset, data, name, up_factor))
                    down = add(down_label, partial(bumps.scale_asset, data, name, down_factor))
                try:
                    # The level scaled: today's value, or the first node's
                    # forward on a curve that ramps from 1 up to its first node.
                    spot = float(forward_value(data, name, max(0.0, float(bumps._entry(data, name)[1][0, 0]))))
                except (ValueError, KeyError) as error:
                    scenarios[up] = _Scenario(up_label, None, failure=str(error).strip("'\""))
                    spot = 1.0
                hu, hd = (up_factor - 1.0) * spot, (1.0 - down_factor) * spot
                if measure == "delta":
                    weights = {up: 1 / (hu + hd), down: -1 / (hu + hd)}
                else:  # the second difference on the two unequal sides
                    weights = {up: 2 / (hu * (hu + hd)), 0: -2 / (hu * hd), down: 2 / (hd * (hu + hd))}
                figures.append(_Figure(measure, name, weights, mask))
        elif measure == "vega":
            factor = _VOL_FACTOR[model]
            if model == "montecarlo":
                up = add(f"{factor} + {bumps.VOL_BUMP!r}", lambda: dict(data), bumps.VOL_BUMP)
                down = add(f"{factor} - {bumps.VOL_BUMP!r}", lambda: dict(data), -bumps.VOL_BUMP)
            else:
                section = factor.split("/")[0]
                up = add(f"{factor} + {bumps.VOL_BUMP!r}", lambda: bumps.shift_vol(data, section, bumps.VOL_BUMP))
                down = add(f"{factor} - {bumps.VOL_BUMP!r}",
                           lambda: bumps.shift_vol(data, section, -bumps.VOL_BUMP))
            figures.append(_Figure(measure, factor, {up: 0.5 / bumps.VOL_BUMP, down: -0.5 / bumps.VOL_BUMP}))
        elif measure == "theta":
            on_nodes = bumps.next_day_on_nodes(data) if model == "blackscholes" else None
            if on_nodes is None:
                placed = [(0, partial(bumps.next_day, data))]
                reads = [1.0]
            else:
                placed = [(j, partial(dict, moved)) for j, moved in on_nodes[0]]
                reads = on_nodes[1]
            reading: dict[int, float] = {}
            for (j, build), w in zip(placed, reads):
                day = add("one day later" + _centred(j), build)
                moved = scenarios[day].data
                if moved is not None:
                    scenarios[day].from_ms = int(moved["PRICING_TS"])
                reading[day] = w
            reading[0] = -1.0
            figures.append(_Figure(measure, "PRICING_TS", reading))
        elif measure == "dv01":
            base = data["BASE"]
            up = add(f"{base} rates + 1bp", lambda: bumps.shift_rates(data, None, bumps.RATE_BUMP))
            down = add(f"{base} rates - 1bp", lambda: bumps.shift_rates(data, None, -bumps.RATE_BUMP))
            figures.append(_Figure(measure, base, {up: 0.5, down: -0.5}))
        elif measure == "key_rate":  # the base curve's nodes, then each index's
            base = data["BASE"]
            ladders: list[tuple[str, str | None, list[float]]] = [(base, None, _base_times(data))]
            for name, entry in bumps.indices(data).items():
                ladders.append((name, name, _curve_times(entry, f"index {name!r}")))
            for name, index, times in ladders:
                for node, (t, tenor) in enumerate(zip(times, _tenors(times))):
                    factor = f"{name}@{tenor}"
                    up = shared(f"{factor} + 1bp", partial(bumps.shift_rates, data, node, bumps.RATE_BUMP, index))
                    down = shared(f"{factor} - 1bp",
                                  partial(bumps.shift_rates, data, node, -bumps.RATE_BUMP, index))
                    figures.append(_Figure(measure, factor, {up: 0.5, down: -0.5}, years=t))
        elif measure == "par_rate":
            assert curves is not None
            figures += _par_figures(data, curves, given, shared)
        else:  # quote_vega: each quote up and down, the model fitted again
            for quote in fit_risk.quotes(data, fitted):
                up = add(f"{quote.factor} quote + {quote.shown}", partial(fit_risk.bumped, data, quote, quote.bump))
                down = add(f"{quote.factor} quote - {quote.shown}", partial(fit_risk.bumped, data, quote, -quote.bump))
                figures.append(_Figure(measure, quote.factor, {up: quote.scale, down: -quote.scale},
                                       years=quote.years))
    return scenarios, figures


# The weights of the key-rate bumps of +-1bp and +-2bp that give a node's
# derivative per basis point to the fourth order (Richardson's combination
# of the two central differences): the par rows are derivatives, as the
# Jacobian is, and the +-1bp difference alone would add its own curvature
# term, (bump x years)^2 / 6 of the figure (1.5e-6 at thirty years).
_RICHARDSON = ((1, 2.0 / 3.0), (-1, -2.0 / 3.0), (2, -1.0 / 12.0), (-2, 1.0 / 12.0))


def _par_figures(data: Mapping[str, Any], curves: list[Curve], given: Sequence[Curve],
                 shared: Callable[[str, Callable[[], dict[str, Any]]], int]) -> list[_Figure]:
    """One par-rate figure per quote of the curves: the key-rate bumps of
    every node of every curve, at each of the curve's places in the
    dataset, weighted by dz/dq."""
    at = par.places(data, curves, given)
    moved = par.nodes_by_quote(curves)
    base = data["BASE"]
    # Each node's derivative per basis point as weights on its bumps.
    node_weights: list[dict[int, float]] = []
    for curve, where in zip(curves, at):
        # The key rates' names of the nodes at each place: their bumps are shared.
        tenors = {index: _tenors(curve.times.tolist()) for index in where}
        for node in range(len(curve.times)):
            weights: dict[int, float] = {}
            for index in where:
                factor = f"{base if index is None else index}@{tenors[index][node]}"
                for steps, w in _RICHARDSON:
                    bump = steps * bumps.RATE_BUMP
                    label = f"{factor} {'+' if steps > 0 else '-'} {abs(steps)}bp"
                    s = shared(label, partial(bumps.shift_rates, data, node, bump, index))
                    weights[s] = weights.get(s, 0.0) + w
            node_weights.append(weights)
    figures = []
    column = 0
    for curve in curves:
        for instrument, t in zip(curve.instruments, curve.times):
            weights = {}
            for row, bumped in enumerate(node_weights):
                scale = float(moved[row, column])
                if scale != 0.0:
                    for s, w in bumped.items():
                        weights[s] = weights.get(s, 0.0) + scale * w
            figures.append(_Figure("par_rate", f"{curve.name}@{instrument.label}", weights, years=float(t)))
            column += 1
    return figures


def _centred(j: int) -> str:
    """A theta scenario's label suffix: where its grid is centred."""
    return "" if j == 0 else f", grid centre {j:+d} node{'s' if abs(j) > 1 else ''}"


def _level_factors(data: Mapping[str, Any], model: str, name: str, bump: float) -> tuple[float, float]:
    """The factors an asset's forwards are scaled by for delta and gamma.
    The Black-Scholes grid is centred on its asset's level: moved by
    exactly one node spacing, every bumped grid has the base grid's nodes,
    one place along, so the payoff's kinks keep their places between nodes
    and the differences read the contract, not the interpolation error that
    a smaller move would shift."""
    bs = data.get("BS")
    if model == "blackscholes" and isinstance(bs, Mapping) and bs.get("ASSET") == name:
        try:
            dx = float(data["FD"]["MAX_X"]) / int(data["FD"]["N_X"])
        except (KeyError, TypeError, ValueError, ZeroDivisionError):
            pass  # the base pricing reports a bad FD section
        else:
            if math.isfinite(dx) and dx > 0.0:
                return math.exp(dx), math.exp(-dx)
    return 1.0 + bump, 1.0 - bump


def _base_times(data: Mapping[str, Any]) -> list[float]:
    return _curve_times(data["ASSETS"].get(data["BASE"]), f"the base asset {data['BASE']!r}")


def _curve_times(entry: Any, what: str) -> list[float]:
    if not isinstance(entry, tuple) or len(entry) < 2:
        raise ValueError(f"key rates need {what} as a (type, array) entry of the dataset")
    return [float(t) for t in np.asarray(entry[1], dtype=np.float64)[0]]


# Days that a node's time may differ from a whole number of months (of
# 365/12 days) and still be read as that tenor: calendar months run 28 to
# 31 days, and a date rolled off a weekend moves up to two more.
_TENOR_DAYS = 4.0


def _tenor(t: float) -> str:
    """A node time in years as a tenor: "1Y", "18M", "2W", "3D"; a time
    that is none of these, by its years ("0.3Y")."""
    days = t * 365.0
    months = round(t * 12.0)
    if months >= 1 and abs(days - months * 365.0 / 12.0) <= _TENOR_DAYS:
        return f"{months // 12}Y" if months % 12 == 0 else f"{months}M"
    whole = round(days)
    if 0 <= whole < 31 and abs(days - whole) < 1e-6:
        return f"{whole // 7}W" if whole % 7 == 0 and whole else f"{whole}D"
    return f"{t:.6g}Y"


def _tenors(times: Sequence[float]) -> list[str]:
    """Each node's tenor; nodes that would share one are told apart by
    their days, then by their exact years."""
    labels = [_tenor(t) for t in times]
    finer: list[Callable[[float], str]] = [lambda t: f"{t * 365.0:.6g}D", lambda t: f"{t!r}Y"]
    for label_of in finer:
        shared = {label for label in labels if labels.count(label) > 1}
        labels = [label_of(t) if label in shared else label for t, label in zip(times, labels)]
    return labels


# --- pricing the scenarios ------------------------------------------------------------


def _price_book(numbered: _Numbered, by: str, scenario: _Scenario, n_slots: int, model: str,
                expressions: dict[str, Any] | None, threads: int | None,
                today: Mapping[str, Any] | None = None) -> tuple[NDArray[np.float64], list[str | None]]:
    """One pass of the book: prices and errors per contract, in the order
    of the output's contracts. Every pass but theta's prices the same rows,
    numbered once; theta's prices the rows a day later (``later``), from
    today's dataset ``today``."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from kestrum import book
    from kestrum.book.pricing import _check_threads, _priced

    if scenario.data is None:
        return np.full(n_slots, np.nan), [scenario.failure] * n_slots
    try:
        if scenario.from_ms is None:
            table = _priced(numbered, scenario.data, model, expressions or {}, _check_threads(threads), False, None)
        else:
            # The grids run no snappers: only the fixed model has fixings to keep.
            fixings = (expressions or {}) if model == "fixed" else {}
            batch, data, moved = later.rows_a_day_later(numbered.batch, scenario.from_ms, today or scenario.data,
                                                        scenario.data, fixings, by)
            table = book.price(batch, data, model=model, by=by, expressions={**(expressions or {}), **moved},
                               threads=threads)
    except (RuntimeError, ValueError, TypeError, OverflowError) as error:  # the whole book fails under this bump
        return np.full(n_slots, np.nan), [str(error)] * n_slots
    prices = table.column("price").to_numpy(zero_copy_only=False).astype(np.float64)
    column = table.column("error")
    errors: list[str | None] = [None] * len(column) if column.null_count == len(column) else column.to_pylist()
    if scenario.from_ms is None:
        return prices, errors  # the same rows: the same contracts in the same order
    # Left-out rows may leave a contract with nothing (it is worth 0) or
    # change the order in which contracts first appear: place by key.
    out = np.zeros(n_slots)
    out_errors: list[str | None] = [None] * n_slots
    contract = table.column("contract").combine_chunks()
    if pa.types.is_dictionary(contract.type):
        contract = contract.dictionary_decode()
    keys, null_at = numbered.keys, numbered.null_at
    at = pc.index_in(contract, value_set=keys).to_numpy(zero_copy_only=False)
    for row, found in enumerate(at):
        if np.isnan(found):  # the rows without a key
            slot = null_at
        else:
            slot = int(found) + int(0 <= null_at <= int(found))
        out[slot], out_errors[slot] = prices[row], errors[row]
    return out, out_errors


def _price_together(numbered: _Numbered, scenarios: list[_Scenario], n_slots: int, model: str,
                    expressions: dict[str, Any] | None, threads: int | None,
                    ) -> list[tuple[NDArray[np.float64], list[str | None]]]:
    """The passes of ``_price_book`` for scenarios that price today's rows,
    in one pass of the book under all their datasets; each equal to the bit
    to its own pass. A dataset that fails as a whole fails its scenario
    alone: the scenarios are then priced one by one."""
    from kestrum.book.pricing import _check_threads, _priced_many

    try:
        tables = _priced_many(numbered, [s.data for s in scenarios if s.data is not None], model, expressions or {},
                              _check_threads(threads), False, None)
    except (RuntimeError, ValueError, TypeError, OverflowError):
        return [_price_book(numbered, "", scenario, n_slots, model, expressions, threads) for scenario in scenarios]
    out: list[tuple[NDArray[np.float64], list[str | None]]] = []
    for table in tables:
        column = table.column("error")
        out.append((table.column("price").to_numpy(zero_copy_only=False).astype(np.float64),
                    [None] * len(column) if column.null_count == len(column) else column.to_pylist()))
    return out


def _refuse_the_past(numbered: _Numbered, by: str, dataset: dict[str, Any], scenarios: list[_Scenario],
                     prices: NDArray[np.float64], errors: list[list[str | None]], slot_of_row: NDArray[np.int64],
                     n_slots: int, expressions: dict[str, Any] | None, threads: int | None) -> None:
    """The grids value a row before the pricing time as of that earlier
    time, where the forward models refuse it. A contract with such a row
    gets, in every pass that prices its rows from today, the error the
    fixed model gives it, so that its figures are error rows under every
    model (a day later, its past rows are left out as any others)."""
    times = row_times(numbered.batch)
    if times is None:
        return  # not the engine's time column: every pass reports it
    early = times < int(dataset["PRICING_TS"])
    if not early.any():
        return
    _, refused = _price_book(numbered, by, _Scenario("rows before the pricing time", dict(dataset)), n_slots,
                             "fixed", expressions, threads)
    for slot in np.unique(slot_of_row[early]):
        text = refused[slot] or "a row before the pricing time, which a grid would value as of that earlier time"
        for s, scenario in enumerate(scenarios):
            if scenario.from_ms is None:
                prices[s, slot] = np.nan
                errors[s][slot] = text


def _with_pv_vec(data: dict[str, Any]) -> dict[str, Any]:
    out = dict(data)
    mc = dict(out.get("MC") or {})
    flags = mc.get("FLAGS", 0)
    mc["FLAGS"] = flags | 1 if isinstance(flags, int) and not isinstance(flags, bool) else flags
    out["MC"] = mc
    return out


def _price_montecarlo(batch: pa.RecordBatch, ids: NDArray[np.int64], n_contracts: int,
                      scenarios: list[_Scenario], figures: list[_Figure], slot_of: NDArray[np.int64],
                      expressions: dict[str, Any], factory: Callable[[dict[str, Any], float], Any],
                      progress: Callable[[int], object] | None,
                      ) -> tuple[NDArray[np.float64], list[list[str | None]], NDArray[np.float64]]:
    """Each contract under every scenario on the calling thread, a fresh
    state per price. Returns prices and errors per (scenario, contract) and
    the standard error of every figure per contract, from the per-path
    values (``PV_VEC``) that the states keep in their ``stats``."""
    import _kestrum

    from kestrum.book.pricing import _narrowed
    from kestrum.events import COLUMNS, END

    events = batch.select([name for name in (*COLUMNS, END) if name in batch.schema.names])
    data = [None if s.data is None else _with_pv_vec(s.data) for s in scenarios]
    prices = np.full((len(scenarios), n_contracts), np.nan)
    errors: list[list[str | None]] = [[s.failure] * n_contracts for s in scenarios]
    stderr = np.full((len(figures), n_contracts), np.nan)
    today = scenarios[0].data
    assert today is not None  # the base scenario is the dataset itself
    moved: Mapping[str, Any]
    order = np.argsort(ids, kind="stable")
    starts = np.searchsorted(ids[order], np.arange(n_contracts + 1))
    for c in range(n_contracts):
        rows = events.take(order[starts[c]:starts[c + 1]])
        paths: list[NDArray[np.float64] | None] = [None] * len(scenarios)
        mirrored = [False] * len(scenarios)
        policy: Any = None  # the base's exercise policy, which every bump of the contract applies
        for s, scenario in enumerate(scenarios):
            bumped = data[s]
            if bumped is None:
                continue
            kept, moved = rows, expressions
            if scenario.from_ms is not None:  # a day later: past rows out, past fixings kept
                kept, bumped, moved = later.rows_a_day_later(rows, scenario.from_ms, today, bumped, expressions)
            if kept.num_rows == 0:  # everything is past: worth nothing
                prices[s, c] = 0.0
                continue
            if policy is not None and kept.num_rows == rows.num_rows:
                # The same exercise decisions in every bump: the difference is
                # the market's, not a policy fitted again on other paths.
                bumped = {**bumped, "MC": {**bumped["MC"], "POLICY": policy}}
            try:
                state = factory(bumped, scenario.vol_bump)
                prices[s, c] = _kestrum.mc_price(_narrowed(kept), state, bumped, dict(moved))
            except Exception as error:  # one contract's failure under one bump is its own
                errors[s][c] = str(error)
                continue
            stats = getattr(state, "stats", None)
            if s == 0 and isinstance(stats, Mapping):
                exercise = stats.get("EXERCISE")
                policy = exercise.get("policy") if isinstance(exercise, Mapping) else None
            pv = stats.get("PV_VEC") if isinstance(stats, Mapping) else None
            if pv is not None:
                paths[s] = np.asarray(pv, dtype=np.float64)
                mirrored[s] = getattr(state, "antithetic", False) is True
        slot = slot_of[c]
        for f, figure in enumerate(figures):
            if figure.used is not None and not figure.used[slot]:
                continue
            combined = None
            for s, w in figure.weights.items():
                pv = paths[s]
                if pv is None or (combined is not None and combined.shape != pv.shape):
                    combined = None
                    break
                combined = w * pv if combined is None else combined + w * pv
            if combined is not None:
                stderr[f, c] = _standard_error(combined, all(mirrored[s] for s in figure.weights))
        if progress is not None:
            progress(c + 1)
    return prices, errors, stderr


def _standard_error(values: NDArray[np.float64], mirrored: bool) -> float:
    """The standard error of the mean of per-path values. Antithetic paths
    come in mirrored pairs (2i, 2i + 1) that are not independent: each
    pair's mean is one independent draw."""
    if mirrored and values.size % 2 == 0:
        values = values.reshape(-1, 2).mean(axis=1)
    if values.size < 2:
        return math.nan
    return float(np.std(values, ddof=1)) / math.sqrt(values.size)


# --- the result ---------------------------------------------------------------------------


def _to_slots(values: NDArray[np.float64], null_at: int, n_slots: int) -> NDArray[np.float64]:
    """Per-contract values placed among the output's contracts (NaN for the
    rows without a key)."""
    if null_at < 0:
        return values
    return np.insert(values, null_at, np.nan, axis=-1)


def _placed(prices: NDArray[np.float64], errors: list[list[str | None]], ids: NDArray[np.int64], null_at: int,
            n_slots: int) -> tuple[NDArray[np.float64], list[list[str | None]]]:
    """Per-contract prices and errors of every scenario placed among the
    output's contracts, the rows without a key getting their error."""
    from kestrum.book.pricing import _null_key_error

    if null_at < 0:
        return prices, errors
    missing = _null_key_error(int(np.count_nonzero(ids < 0)))
    return _to_slots(prices, null_at, n_slots), [[*e[:null_at], missing, *e[null_at:]] for e in errors]


def _table(contracts: pa.Array, figures: list[_Figure], values: list[NDArray[np.float64]],
           errors: list[list[str | None]]) -> pa.Table:
    import pyarrow as pa

    n = len(contracts)
    slot_parts, figure_parts, value_parts, error_parts = [], [], [], []
    for f, figure in enumerate(figures):
        rows = np.arange(n) if figure.used is None else np.flatnonzero(figure.used)
        slot_parts.append(rows)
        figure_parts.append(np.full(rows.size, f))
        value_parts.append(values[f][rows])
        texts = errors[f]
        error_parts.append(pa.nulls(rows.size, pa.string()) if texts.count(None) == len(texts)
                           else pa.array(texts, pa.string()).take(pa.array(rows)))
    slot = np.concatenate(slot_parts) if slot_parts else np.empty(0, np.int64)
    fig = np.concatenate(figure_parts) if figure_parts else np.empty(0, np.int64)
    # Contract by contract, each contract's figures in the order made.
    order = np.lexsort((fig, slot))
    slot, fig = slot[order], fig[order]
    value = np.concatenate(value_parts)[order] if value_parts else np.empty(0)
    error_array = (pa.concat_arrays(error_parts).take(pa.array(order)) if error_parts
                   else pa.array([], pa.string()))
    measure_names = sorted({fg.measure for fg in figures})
    factor_names = sorted({fg.factor for fg in figures})
    measure_index = np.array([measure_names.index(fg.measure) for fg in figures], dtype=np.int32)
    factor_index = np.array([factor_names.index(fg.factor) for fg in figures], dtype=np.int32)

    def strings(index: NDArray[np.int32], names: list[str]) -> pa.Array:
        return pa.DictionaryArray.from_arrays(pa.array(index[fig] if fig.size else np.empty(0, np.int32)),
                                              pa.array(names, pa.string())).cast(pa.string())

    failed = error_array.is_valid().to_numpy(zero_copy_only=False)
    node_years = np.array([np.nan if fg.years is None else fg.years for fg in figures])[fig]
    return pa.table({
        "contract": contracts.take(pa.array(slot, pa.int64())),
        "measure": strings(measure_index, measure_names),
        "factor": strings(factor_index, factor_names),
        "years": pa.array(node_years, pa.float64(), mask=np.isnan(node_years)),
        "value": pa.array(value, pa.float64(), mask=failed | np.isnan(value)),
        "error": error_array,
    })


def _combine(figure: _Figure, prices: NDArray[np.float64], errors: list[list[str | None]],
             scenarios: list[_Scenario]) -> tuple[NDArray[np.float64], list[str | None]]:
    value = np.zeros(prices.shape[1])
    for s, w in figure.weights.items():
        value += w * prices[s]
    out: list[str | None] = [None] * prices.shape[1]
    for s in figure.weights:  # the first failing bump names the error
        if errors[s].count(None) == len(errors[s]):
            continue
        for c, text in enumerate(errors[s]):
            if text is not None and out[c] is None:
                out[c] = f"{figure.measure} {figure.factor} ({scenarios[s].label}): {text}"
    return value, out


def _check_book(batch: pa.RecordBatch, dataset: dict[str, Any], model: str, by: str,
                expressions: dict[str, Any] | None) -> None:
    """Raises the failures of the whole book under the unbumped data (a bad
    dataset, columns or expressions), as book.price does: on no contract."""
    if model != "montecarlo":
        from kestrum import book

        book.price(batch.slice(0, 0), dataset, model=model, by=by, expressions=expressions, threads=1)
        return
    import _kestrum

    from kestrum.events import COLUMNS, END

    empty = batch.select([name for name in (*COLUMNS, END) if name in batch.schema.names]).slice(0, 0)
    try:
        _kestrum.mc_price(empty, None, dataset, expressions or {})
    except RuntimeError as error:  # an empty timetable fails only in the model
        if not str(error).startswith("Error during model evaluation"):
            raise


# --- the entry ------------------------------------------------------------------------------


def sensitivities(events: Any, dataset: dict[str, Any], *, model: str, measures: Sequence[str] | None = None,
                  by: str | None = "contract", expressions: dict[str, Any] | None = None,
                  threads: int | None = None, progress: bool = False,
                  state: Callable[[dict[str, Any], float], Any] | None = None,
                  curves: Curve | Sequence[Curve] | None = None,
                  fits: fit_risk.Fit | Sequence[fit_risk.Fit] | None = None) -> pa.Table:
    """The sensitivities of every contract of a book, by bumping and re-pricing.

    Every bump is a dataset of its own, priced with ``kestrum.book.price``
    (one pass of the book on every core; under ``"montecarlo"`` contract by
    contract with ``mc_price`` on the calling thread), so n bumps cost about
    n prices of the book. Measures, in natural units:

    - ``"delta"``, ``"gamma"``: dV/dS and d2V/dS2 for every asset a contract
      reads (``factor`` is the asset): named in a row's unit or op, or
      among the inputs of the phrases, snappers and snaps they name, at
      any depth; S the asset's value at the pricing time (for a curve
      whose first node lies after it, the forward at that node); its
      whole forward curve is scaled by 1 +- h, h = 1e-3 (1e-2 under Monte
      Carlo), central differences over +-hS.
      On the Black-Scholes grid the grid's own asset moves by one node
      instead, by exp(+-dx) with dx = ``MAX_X`` / ``N_X``: each bumped grid
      then has the base grid's nodes, one place along, and the payoff's
      kinks keep their places between nodes.
    - ``"vega"``: dV/dsigma for the model's volatility (``factor``
      ``"BS/VOL"``, ``"HW/VOL"``, or ``"state/vol"`` for the state
      factory's), sigma as a fraction; central over +-1e-4. The fixed model
      has no volatility and no vega.
    - ``"theta"``: V one day later less V, per day (``factor``
      ``"PRICING_TS"``): ``PRICING_TS`` plus one day, every curve held in
      calendar time (each node keeps its date and value), and the events
      before the new pricing time left out: they are past, and what they
      paid is not part of the value a day later. A snapper of the past
      day runs at the new pricing time instead, reading each asset at its
      forward for the snapper's own time (the fixing with the curves
      held). On the Black-Scholes grid the day later is priced with the
      grid's centre on today's spot and a node either side of it (the
      model asset's curve scaled by whole nodes), every grid on today's
      nodes, and read at the new spot by the parabola through the three:
      a grid centred on the new spot would move the payoff's kink against
      the nodes, and theta would read that instead of the day.
    - ``"dv01"``: the change of V for +1bp on every zero rate of the base
      curve, (V(+1bp) - V(-1bp)) / 2 (``factor`` the base asset).
    - ``"key_rate"``: the same for one node of the base curve at a time,
      one row per node: ``factor`` is the base and the node's tenor
      (``"USD@6M"``, ``"USD@2Y"``), and ``years`` its exact time in years
      from the pricing time; the rows sum to ``"dv01"`` up to second order.
      A node within 4 days of a whole number of months (of 365/12 days) is
      that many months, in years where they are whole (``"1Y"``, ``"18M"``);
      a shorter one a whole number of weeks or days (``"1W"``, ``"3D"``);
      any other its years (``"0.3Y"``). Nodes that would share a tenor are
      told apart by their days (``"365D"``, ``"366D"``).

    A rate bump carries every other asset's forward curve with it (its
    spot and own carry held), so the dv01 of an option on an asset is the
    Black-Scholes rho per basis point.

    - ``"par_rate"``: with ``curves``, the curves of the dataset that
      ``kestrum.curves.bootstrap`` built, one row per quote they were built
      from (and per quote of the curves those were discounted on): the
      change of V for +1bp on the quote, the curves rebuilt to reprice the
      moved quote (``factor`` the curve's name and the instrument's label,
      ``"SOFR@5Y"``, ``"USD-3M@3x6"``; ``years`` the instrument's node
      time). A future's basis point is one of its rate, 100 - price: its
      price falls by 0.01. No curve is built again: the nodes move with
      the quotes as dz/dq = -(dV_instruments/dz)^-1 dV_instruments/dq (the
      curves' Jacobian), and the figure is the contract's derivative by
      each node's zero rate times dz/dq, summed over the places the curve
      has in the dataset (the base's curve, an index's, or both). The
      derivative by a node is the key-rate bumps' central differences
      over +-1bp and +-2bp combined as Richardson's, exact to the fourth
      order: the rows are the first-order change, which a central
      difference of rebuilt curves over +-1bp approaches to its own
      second-order term. A curve is found in the dataset by its nodes.
    - ``"quote_vega"``: with ``fits``, the models of the dataset fitted to
      quotes, one row per quote: the quote moved up and down, the model
      fitted again to the moved quotes on the dataset (its other quotes
      and its settings as they were) and the book priced on it, central
      differences. A Hull-White fit (``calibrate_hull_white``, under
      ``"hullwhite"`` or ``"montecarlo"``) gives a row per swaption,
      ``factor`` ``"swaption 1Yx9Y"`` (its expiry and its swap's length),
      ``years`` its expiry; a Black-Scholes volatility implied from a
      quoted price (``fit_implied_volatility``, under ``"blackscholes"``
      or ``"montecarlo"``) one row, ``factor`` its label. The units are
      the quotes': per basis point (1e-4) of a normal volatility, per
      point (0.01) of a lognormal one, each moved by +-1e-4; per unit of
      a quoted price, moved by +-1e-4 of itself. A fit is found in the
      dataset by its parameters (the ``HW`` section, the ``BS`` ``VOL``)
      and must come back, fitted again at its own quotes on the dataset.

    Arguments:
        events: the book, as for ``kestrum.book.price``: the five timetable
            columns and a contract key column named ``by``; with
            ``by=None`` the whole table is one contract.
        dataset: the market data and model settings (``kestrum.dataset``).
        model: ``"fixed"``, ``"blackscholes"``, ``"hullwhite"`` or
            ``"montecarlo"``.
        measures: a sequence of the measure names above; every measure of
            the model when None.
        expressions, threads: as for ``kestrum.book.price``.
        progress: show a ``tqdm`` bar counting the bumps (contracts under
            Monte Carlo) once the work takes longer than two seconds.
        state: with ``"montecarlo"`` only, and required there: a factory
            ``state(dataset, vol_bump)`` returning a fresh path state for
            that dataset with ``vol_bump`` added to its volatility (0.0
            except for vega), e.g.
            ``lambda ds, dv: kestrum.LognormalPaths(ds, {"SPX": 0.2 + dv})``.
            It is called once per contract and bump; the ready-made states
            take their seed from the dataset's ``MC`` ``SEED``, so every
            bump sees the same random numbers.
        curves: for ``"par_rate"``, which needs it and which comes by
            default when it is given: a curve from
            ``kestrum.curves.bootstrap`` or a sequence of them, each the
            dataset's base curve or an index's.
        fits: for ``"quote_vega"``, which needs it and which comes by
            default when it is given: a ``HullWhiteFit`` or an
            ``ImpliedVolatilityFit`` (``kestrum.calibration``), or a
            sequence of at most one of each, held by the dataset. Under
            Monte Carlo the state factory must build its state from the
            dataset's section (``HW`` ``MEANREV`` and ``VOL``, ``BS``
            ``VOL``), which the bumps change.

    Returns:
        A pyarrow Table, one row per contract, measure and factor, contract
        by contract in the book's order: ``contract`` (the key; null with
        ``by=None`` and for rows without a key), ``measure``, ``factor``
        (strings), ``years`` (float64: a key rate's or a par rate's node
        time, a quoted swaption's expiry; null for the other measures),
        ``value`` (float64) and ``error`` (string, null when the figure is
        sound; else naming the measure, factor and bump, with the engine's
        message). Under Monte Carlo every figure is followed by a
        row of measure ``"<measure>_stderr"`` (``"delta_stderr"``, ...)
        holding its standard error, from the per-path differences of the
        bumped prices (``PV_VEC``, which the states keep in ``stats``; a
        state without it gives a null standard error); on antithetic
        paths (a state whose ``antithetic`` is true) from the means of the
        mirrored pairs, each pair one independent draw.

    A contract with a row before the pricing time gets every figure as an
    error row, with the error the fixed model gives it, under every model
    (the grids would value it as of that earlier time). Grids with early
    exercise need finer nodes for bumped figures than for a price:
    ``kestrum.grid_settings(..., risk=True)``.

    Failures of the whole book raise as ``kestrum.book.price`` does; a bad
    ``model`` or ``measures`` raises ValueError, a ``state`` missing under
    Monte Carlo or given to another model ValueError, ``"par_rate"``
    without ``curves``, a curve the dataset does not hold and two curves
    of one name ValueError; so do ``"quote_vega"`` without ``fits``, a
    fit the model does not price with, one the dataset does not hold and
    one that does not come back on it.
    """
    import pyarrow as pa

    from kestrum.book.pricing import _Numbered, _ProgressBar, _record_batch, _row_ids

    if not isinstance(model, str) or model not in MODELS:
        raise ValueError(f"model must be one of {', '.join(map(repr, MODELS))}, got {model!r}")
    if (model == "montecarlo") != (state is not None):
        raise ValueError("model='montecarlo' needs a state factory, state(dataset, vol_bump)"
                         if state is None else f"state is a factory for model='montecarlo' only, not {model!r}")
    chosen = _check_measures(measures, model, curves is not None, fits is not None)
    ordered: list[Curve] | None = None
    given: list[Curve] = []
    if "par_rate" in chosen:
        ordered = par.curve_set(curves)
        given = list(curves) if isinstance(curves, Sequence) else [] if curves is None else [curves]
    batch = _record_batch(events)
    if by is None:
        by = _ONE_CONTRACT
        batch = batch.append_column(by, pa.array(np.zeros(batch.num_rows, np.int64)))
    # Numbered once: the per-row ids here, and the runs every bump's pass prices.
    numbered = _Numbered(batch, by)
    keys, null_at = numbered.keys, numbered.null_at
    ids = _row_ids(numbered.starts, numbered.run_ids, batch.num_rows)
    _check_book(batch, dataset, model, by, expressions)
    fitted: list[fit_risk.Fit] = []
    if "quote_vega" in chosen:
        fitted = fit_risk.fit_set(fits)
        fit_risk.check(dataset, model, fitted)
    n_contracts = len(keys)
    n_slots = n_contracts + (null_at >= 0)
    contracts = keys if null_at < 0 else pa.concat_arrays(
        [keys[:null_at], pa.nulls(1, keys.type), keys[null_at:]])
    if by == _ONE_CONTRACT:
        contracts = pa.nulls(n_slots, pa.string())
    slot_of_row = _slots(ids, null_at)
    names = [name for name in dataset["ASSETS"] if name != dataset["BASE"]]
    used = {}
    if {"delta", "gamma"} & set(chosen):
        used = _assets_used(batch, slot_of_row, n_slots, names, expressions or {})
    spot_bump = bumps.SPOT_BUMP_MONTECARLO if model == "montecarlo" else bumps.SPOT_BUMP
    scenarios, figures = _plan(dataset, model, chosen, used, spot_bump, ordered, given, fitted)

    stderr: NDArray[np.float64] | None = None
    if model == "montecarlo":
        assert state is not None
        slot_of = np.arange(n_contracts) + (np.arange(n_contracts) >= null_at) * (null_at >= 0)
        bar = _ProgressBar(n_contracts, "contract") if progress else None
        try:
            per_contract, mc_errors, per_stderr = _price_montecarlo(
                batch, ids, n_contracts, scenarios, figures, slot_of, expressions or {}, state, bar)
        finally:
            if bar is not None:
                bar.close()
        prices, errors = _placed(per_contract, mc_errors, ids, null_at, n_slots)
        stderr = _to_slots(per_stderr, null_at, n_slots)
    else:
        prices = np.empty((len(scenarios), n_slots))
        errors = [[] for _ in scenarios]
        bar = _ProgressBar(len(scenarios), "bump") if progress else None
        try:
            # The bumps that price today's rows go through the book together,
            # each contract valued under all of them while its rows are at hand.
            together = [s for s, scenario in enumerate(scenarios) if scenario.data is not None
                        and scenario.from_ms is None]
            done = 0
            if together:
                for s, (these, found) in zip(together, _price_together(
                        numbered, [scenarios[s] for s in together], n_slots, model, expressions, threads)):
                    prices[s], errors[s] = these, found
                done = len(together)
                if bar is not None:
                    bar(done)
            for s, scenario in enumerate(scenarios):
                if s in together:
                    continue
                prices[s], errors[s] = _price_book(numbered, by, scenario, n_slots, model, expressions, threads,
                                                   dataset)
                done += 1
                if bar is not None:
                    bar(done)
        finally:
            if bar is not None:
                bar.close()
        if model != "fixed":  # the fixed model refuses such rows itself
            _refuse_the_past(numbered, by, dataset, scenarios, prices, errors, slot_of_row, n_slots, expressions,
                             threads)

    out_figures: list[_Figure] = []
    values: list[NDArray[np.float64]] = []
    texts: list[list[str | None]] = []
    for f, figure in enumerate(figures):
        value, text = _combine(figure, prices, errors, scenarios)
        out_figures.append(figure)
        values.append(value)
        texts.append(text)
        if stderr is not None:
            out_figures.append(_Figure(figure.measure + _STDERR, figure.factor, {}, figure.used, True, figure.years))
            values.append(stderr[f])
            texts.append(text)
    return _table(contracts, out_figures, values, texts)

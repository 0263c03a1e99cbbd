"""Scenarios: a book's P&L under moves of the market, each a dataset of its
own, priced with the base in one pass of the book (``book.price_many``).

A scenario names the factors it moves as ``sensitivities`` names them:

- ``"USD@2Y"``: the zero rate of the base curve's node of that tenor (or
  an index's, ``"SOFR@5Y"``); with ``curves=``, a name of a curve built
  from quotes and an instrument's label (``"SOFR@5Y"``, ``"EUR6M@6x12"``)
  moves that quote instead, and the curves are rebuilt from the moved
  quotes (``kestrum.curves.bootstrap``: exact, not through the Jacobian);
- ``"USD"`` (the base asset): every zero rate of the base curve and of
  every index's curve, as dv01's bump;
- an asset's name, ``"SPX"``: its level, the whole forward curve scaled;
- ``"BS/VOL"``, ``"HW/VOL"``: the model's volatility (each piece of a
  volatility by time too).

A move is a number or ``absolute(x)`` / ``relative(x)``. A plain number is
absolute for rates, quotes and volatilities (0.0025 is 25bp, 0.05 five vol
points) and relative for asset levels (-0.3 is down 30 %). A relative move
of a rate multiplies it by 1 + x; an absolute move of a level adds x to
its value today, the curve scaled by (S + x) / S.

A base curve's move carries every other asset's forward curve with it
(their spots and own carry held), as the rate bumps of ``sensitivities``
do; an asset's own move comes after, and scales the carried curve.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

import numpy as np

from kestrum.risk import bumps, par

if TYPE_CHECKING:
    import pyarrow as pa

    from kestrum.book.pricing import _Numbered
    from kestrum.curves import Curve
    from kestrum.history import History

__all__ = ["LAYOUTS", "Scenario", "Shift", "absolute", "apply", "historical", "relative", "scenarios", "twist"]

LAYOUTS = ("wide", "long")
# The model's volatility factors, by section.
VOL_FACTORS = {"BS/VOL": "BS", "HW/VOL": "HW"}
# Scenarios priced in one pass: enough to read the book once per many
# scenarios, few enough that the datasets and results stay small.
BLOCK = 64
_RESERVED = ("contract", "error")


@dataclass(frozen=True)
class Shift:
    """A move of one factor: ``value`` added (``relative`` false) or the
    factor multiplied by 1 + ``value``."""

    value: float
    relative: bool


def _finite(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, got {number!r}")
    return number


def absolute(value: float) -> Shift:
    """A move that adds ``value`` to the factor: a rate's or a quote's
    change as a fraction, a volatility's, or an asset level's change in the
    asset's units."""
    return Shift(_finite(value, "an absolute move"), False)


def relative(value: float) -> Shift:
    """A move that multiplies the factor by 1 + ``value``: -0.3 takes 30 %
    off."""
    return Shift(_finite(value, "a relative move"), True)


@dataclass(frozen=True)
class Scenario:
    """A named move of the market: ``moves`` maps factor names (see the
    module) to moves, each a number or ``absolute(x)`` / ``relative(x)``.

    >>> Scenario("equity -30%", {"SPX": -0.3, "BS/VOL": 0.05}).moves["SPX"]
    -0.3
    """

    name: str
    moves: Mapping[str, float | Shift] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise TypeError(f"a scenario's name must be a non-empty str, got {self.name!r}")
        if not isinstance(self.moves, Mapping):
            raise TypeError(f"scenario {self.name!r}: moves must be a mapping of factor names to moves, "
                            f"not {type(self.moves).__name__}")
        for factor, move in self.moves.items():
            if not isinstance(factor, str):
                raise TypeError(f"scenario {self.name!r}: factor names must be str, not {type(factor).__name__}")
            if not isinstance(move, Shift):
                _finite(move, f"scenario {self.name!r}: the move of {factor!r}")


# --- the market a scenario makes -------------------------------------------------------------


def _node_tenors(entry: Any, what: str) -> tuple[np.ndarray, list[str]]:
    from kestrum.risk.repricing import _tenors

    if not isinstance(entry, tuple) or len(entry) < 2 or entry[0] != "ZERO_RATES":
        raise ValueError(f"{what} must have a ZERO_RATES curve for its rates to move")
    array = np.array(entry[1], dtype=np.float64)
    return array, _tenors([float(t) for t in array[0]])


def _moved(value: float, move: Shift) -> float:
    return value * (1.0 + move.value) if move.relative else value + move.value


def _shift_of(move: float | Shift, relative_default: bool) -> Shift:
    return move if isinstance(move, Shift) else Shift(float(move), relative_default)


def _log_shift(times: Sequence[float], deltas: np.ndarray) -> Callable[[float], float]:
    """The change of the base curve's I(t) = z(t) t when its node zero rates
    move by ``deltas``: linear in I between nodes (as the engine reads the
    curve), a line from the origin before the first node, and the last
    node's rate held beyond the last."""
    t_nodes = np.asarray(times, dtype=np.float64)
    at_nodes = deltas * t_nodes
    first, last = float(deltas[0]), float(deltas[-1])

    def shift(t: float) -> float:
        if t <= t_nodes[0]:
            return first * t
        if t >= t_nodes[-1]:
            return last * t
        return float(np.interp(t, t_nodes, at_nodes))

    return shift


def _rebuilt(curves: list[Curve], quote_moves: dict[str, dict[int, Shift]]) -> dict[str, Curve]:
    """The curves whose quotes moved, or whose discount curve was rebuilt,
    bootstrapped again (discount curves first, as ``curve_set`` orders
    them): name -> new curve."""
    from kestrum.curves import bootstrap

    out: dict[str, Curve] = {}
    for curve in curves:
        moves = quote_moves.get(curve.name, {})
        discount = curve.discount
        if not moves and (discount is None or discount.name not in out):
            continue
        instruments = list(curve.instruments)
        for i, move in moves.items():
            inst = instruments[i]
            rate = _moved(inst.rate, move)
            # A future moves by its rate: its price falls as the rate rises.
            quote = inst.quote - 100.0 * (rate - inst.rate) if inst.kind == "future" else rate
            instruments[i] = inst.with_quote(quote)
        out[curve.name] = bootstrap(instruments, curve.pricing_ms, name=curve.name, time_unit="ms",
                                    discount=None if discount is None else out.get(discount.name, discount))
    return out


class _Market:
    """What ``apply`` needs of a dataset and its curves, worked out once for
    many scenarios."""

    def __init__(self, dataset: Mapping[str, Any], curves: Curve | Sequence[Curve] | None) -> None:
        self.data = dataset
        self.base = dataset["BASE"]
        self.base_rates, self.base_tenors = _node_tenors(dataset["ASSETS"].get(self.base),
                                                         f"the base asset {self.base!r}")
        self.indices = bumps.indices(dataset)
        self.index_nodes = {name: _node_tenors(entry, f"index {name!r}") for name, entry in self.indices.items()}
        self.forwards = [name for name, entry in dataset["ASSETS"].items()
                         if name != self.base and isinstance(entry, tuple) and len(entry) >= 2
                         and entry[0] == "FORWARDS"]
        self.curves: list[Curve] = []
        self.places: list[list[str | None]] = []
        if curves is not None:
            self.curves = par.curve_set(curves)
            given = list(curves) if isinstance(curves, Sequence) else [curves]
            self.places = par.places(dataset, self.curves, given)
        self.curve_names = {curve.name: c for c, curve in enumerate(self.curves)}
        self.vols = {factor: section for factor, section in VOL_FACTORS.items()
                     if isinstance(dataset.get(section), Mapping) and "VOL" in dataset[section]}

    def factors(self) -> list[str]:
        """Every factor a scenario may move on this market, in order: the
        base curve's nodes, each index's, the quotes, the base's parallel
        move, the assets and the volatilities."""
        out = [f"{self.base}@{tenor}" for tenor in self.base_tenors]
        for name, (_, tenors) in self.index_nodes.items():
            if name not in self.curve_names:
                out += [f"{name}@{tenor}" for tenor in tenors]
        for curve in self.curves:
            out += [f"{curve.name}@{inst.label}" for inst in curve.instruments]
        return [*out, self.base, *self.forwards, *self.vols]

    def known(self) -> str:
        names = self.factors()
        return ", ".join(map(repr, names[:30])) + (", ..." if len(names) > 30 else "")

    def apply(self, scenario: Scenario) -> dict[str, Any]:
        data = self.data
        base_delta = np.zeros(self.base_rates.shape[1])
        index_delta = {name: np.zeros(array.shape[1]) for name, (array, _) in self.index_nodes.items()}
        quote_moves: dict[str, dict[int, Shift]] = {}
        levels: dict[str, Shift] = {}
        vols: dict[str, Shift] = {}
        for factor, move in scenario.moves.items():
            where = f"scenario {scenario.name!r}: factor {factor!r}"
            if factor in self.forwards:
                levels[factor] = _shift_of(move, True)
                continue
            shift = _shift_of(move, False)
            if factor in self.vols:
                vols[self.vols[factor]] = shift
            elif factor == self.base:  # every rate, as dv01 moves them
                base_delta += self.base_rates[1] * shift.value if shift.relative else shift.value
                for name, (array, _) in self.index_nodes.items():
                    index_delta[name] += array[1] * shift.value if shift.relative else shift.value
            elif "@" in factor:
                place, tenor = factor.rsplit("@", 1)
                if place in self.curve_names:
                    curve = self.curves[self.curve_names[place]]
                    labels = [inst.label for inst in curve.instruments]
                    if tenor not in labels:
                        raise ValueError(f"{where}: curve {place!r} has no quote {tenor!r}; its quotes are "
                                         f"{', '.join(map(repr, labels))}")
                    quote_moves.setdefault(place, {})[labels.index(tenor)] = shift
                    continue
                if place == self.base:
                    array, tenors, delta = self.base_rates, self.base_tenors, base_delta
                elif place in self.index_nodes:
                    (array, tenors), delta = self.index_nodes[place], index_delta[place]
                else:
                    raise ValueError(f"{where} is not a factor of the dataset; its factors are {self.known()}")
                if tenor not in tenors:
                    raise ValueError(f"{where}: {place!r} has no node {tenor!r}; its nodes are "
                                     f"{', '.join(map(repr, tenors))}")
                node = tenors.index(tenor)
                delta[node] += array[1, node] * shift.value if shift.relative else shift.value
            else:
                raise ValueError(f"{where} is not a factor of the dataset; its factors are {self.known()}")

        out = bumps._copy(data)
        moved_indices = dict(self.indices)
        base_array = self.base_rates.copy()
        # The quotes first: the curves rebuilt, each put where it stands.
        for curve_name, curve in _rebuilt(self.curves, quote_moves).items():
            for at in self.places[self.curve_names[curve_name]]:
                if at is None:
                    base_array = np.array(curve.entry[1], dtype=np.float64)
                else:
                    moved_indices[at] = curve.entry
        base_array[1] += base_delta
        for name, delta in index_delta.items():
            if delta.any():
                entry = moved_indices[name]
                array = np.array(entry[1], dtype=np.float64)
                array[1] += delta
                moved_indices[name] = (entry[0], array)
        change = base_array[1] - self.base_rates[1]
        if change.any() or base_array is not self.base_rates:
            out["ASSETS"][self.base] = ("ZERO_RATES", base_array)
        if change.any():
            times = [float(t) for t in self.base_rates[0]]
            shift_of_i = _log_shift(times, change)
            for name in self.forwards:
                out["ASSETS"][name] = bumps._carried(name, data["ASSETS"][name], times, shift_of_i)
        if self.indices:
            out["INDICES"] = moved_indices
        for asset, move in levels.items():
            scale = 1.0 + move.value
            if not move.relative:
                spot = _level(data, asset)
                scale = (spot + move.value) / spot
            out = bumps.scale_asset(out, asset, scale)
        for section, move in vols.items():
            settings = dict(out[section])
            settings["VOL"] = _moved(float(settings["VOL"]), move)
            if "VOLS" in settings:
                settings["VOLS"] = [_moved(float(v), move) for v in settings["VOLS"]]
            out[section] = settings
        return out


def _level(data: Mapping[str, Any], name: str) -> float:
    """An asset's level as delta reads it: today's forward, or the first
    node's on a curve that ramps up to its first node."""
    from kestrum.market import forward_value

    return float(forward_value(data, name, max(0.0, float(bumps._entry(data, name)[1][0, 0]))))


def apply(dataset: dict[str, Any], scenario: Scenario, *, curves: Curve | Sequence[Curve] | None = None,
          ) -> dict[str, Any]:
    """The dataset under ``scenario``: a new dataset sharing nothing mutable
    with ``dataset``. ``curves``: the curves built from quotes that the
    dataset holds (``kestrum.curves.bootstrap``), for moves of their
    quotes. Raises ValueError for a factor the dataset does not have
    (naming the scenario, the factor and the factors it has).

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.035])}, datetime(2025, 1, 2))
    >>> moved = apply(data, Scenario("up", {"USD@5Y": 0.01}))
    >>> moved["ASSETS"]["USD"][1][1].round(6).tolist()
    [0.03, 0.045]
    """
    if not isinstance(scenario, Scenario):
        raise TypeError(f"scenario must be a kestrum.risk.Scenario, not {type(scenario).__name__}")
    return _Market(dataset, curves).apply(scenario)


def twist(dataset: Mapping[str, Any], short: float, long: float, *, curve: str | None = None,
          ) -> dict[str, float]:
    """Moves of the base curve's node zero rates (an index's with ``curve``)
    from ``short`` at the first node to ``long`` at the last, linear in the
    node's time between: a steepener with ``short`` < ``long``. The moves
    are keyed by the nodes' factor names, ready to go into a scenario.

    >>> from datetime import datetime
    >>> import kestrum
    >>> data = kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 3.0, 5.0], [0.03] * 3)}, datetime(2025, 1, 2))
    >>> {k: round(v, 6) for k, v in twist(data, -0.001, 0.001).items()}
    {'USD@1Y': -0.001, 'USD@3Y': 0.0, 'USD@5Y': 0.001}
    """
    short, long = _finite(short, "short"), _finite(long, "long")
    name = dataset["BASE"] if curve is None else curve
    if curve is None:
        entry = dataset["ASSETS"].get(name)
    else:
        entry = bumps.indices(dataset).get(name)
        if entry is None:
            raise ValueError(f"curve {name!r} is not an index of the dataset")
    array, tenors = _node_tenors(entry, f"curve {name!r}")
    times = array[0]
    span = times[-1] - times[0]
    weights = (times - times[0]) / span if span > 0 else np.zeros(len(times))
    return {f"{name}@{tenor}": float(short + (long - short) * w) for tenor, w in zip(tenors, weights)}


# --- scenarios from history ---------------------------------------------------------------------


def _day(ms: int) -> str:
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).strftime("%Y-%m-%d")


def historical(history: History, dataset: dict[str, Any], *, window: int = 250, horizon: int = 1,
               end: datetime | int | None = None, factors: Sequence[str] | None = None,
               curves: Curve | Sequence[Curve] | None = None, relative: Sequence[str] | None = None,
               time_unit: str | None = None) -> list[Scenario]:
    """Scenarios from history: the changes of the market's factors over
    ``horizon`` observation days (overlapping), for the last ``window`` days
    up to ``end`` (the dataset's pricing time when None), each a scenario
    to apply to today's market.

    ``history``'s asset names are factor names (``"USD@2Y"`` a zero rate by
    tenor, ``"SOFR@5Y"`` a quote with ``curves=``, ``"SPX"`` a level,
    ``"BS/VOL"`` a volatility); ``factors`` picks some (every factor of the
    dataset that the history holds when None). The observation days are the
    times at which any of them was observed; a factor's value on a day is
    its last observation at or before it (``History.get_value``). A change
    is the value at the day less the value ``horizon`` days before
    (absolute), or their ratio less 1 for the factors in ``relative`` (the
    asset levels when None). Each scenario is named by its day
    (``"2024-03-15"``), oldest first.

    Raises ValueError when the history holds none of the factors, has
    fewer than ``window + horizon`` observation days up to ``end``, or a
    factor of ``factors`` is not the dataset's; HistoryLookupError for a
    factor without an observation before the window's first day.
    """
    from kestrum._time import to_millis
    from kestrum.history import History

    if not isinstance(history, History):
        raise TypeError(f"history must be a kestrum.history.History, not {type(history).__name__}")
    for what, value in (("window", window), ("horizon", horizon)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
            raise ValueError(f"{what} must be a whole number of days, 1 or more; got {value!r}")
    market = _Market(dataset, curves)
    offered = market.factors()
    if factors is None:
        chosen = [name for name in offered if name in history.assets]
        if not chosen:
            raise ValueError(f"the history holds none of the dataset's factors ({market.known()}); "
                             f"it holds {', '.join(map(repr, history.assets[:20]))}")
    else:
        chosen = list(factors)
        for name in chosen:
            if name not in offered:
                raise ValueError(f"factor {name!r} is not a factor of the dataset; its factors are {market.known()}")
            if name not in history.assets:
                raise ValueError(f"the history has no observations of factor {name!r}")
    by_ratio = set(market.forwards if relative is None else relative)
    last = int(dataset["PRICING_TS"]) if end is None else to_millis(end, "end", time_unit)
    days = np.unique(np.concatenate([np.asarray(history.series(name)[0], np.int64) for name in chosen]))
    days = days[days <= last]
    if len(days) < window + horizon:
        raise ValueError(f"the history has {len(days)} observation days up to {_day(last)}, and a window of "
                         f"{window} changes over {horizon} day{'s' if horizon > 1 else ''} needs {window + horizon}")
    days = days[len(days) - window - horizon:]
    values = {name: np.array([history.get_value(name, int(t)) for t in days]) for name in chosen}
    out = []
    for k in range(horizon, len(days)):
        moves: dict[str, float | Shift] = {}
        for name in chosen:
            before, after = values[name][k - horizon], values[name][k]
            moves[name] = Shift(after / before - 1.0, True) if name in by_ratio else Shift(after - before, False)
        out.append(Scenario(_day(int(days[k])), moves))
    return out


# --- pricing -------------------------------------------------------------------------------------


def _check_scenarios(scenarios: Any) -> list[Scenario]:
    if isinstance(scenarios, Scenario):
        scenarios = [scenarios]
    if isinstance(scenarios, (str, bytes, Mapping)) or not isinstance(scenarios, Sequence):
        raise TypeError(f"scenarios must be a sequence of kestrum.risk.Scenario, not {type(scenarios).__name__}")
    if not scenarios:
        raise ValueError("scenarios is empty: give at least one scenario")
    seen: set[str] = set()
    for n, scenario in enumerate(scenarios):
        if not isinstance(scenario, Scenario):
            raise TypeError(f"scenarios[{n}] must be a kestrum.risk.Scenario, not {type(scenario).__name__}")
        if scenario.name in seen:
            raise ValueError(f"two scenarios are named {scenario.name!r}: each names a column of the result")
        if scenario.name in _RESERVED:
            raise ValueError(f"a scenario may not be named {scenario.name!r}, a column of the result")
        seen.add(scenario.name)
    return list(scenarios)


def scenarios(events: Any, dataset: dict[str, Any], scenarios: Sequence[Scenario], *, model: str,
              by: str | None = "contract", expressions: dict[str, Any] | None = None, threads: int | None = None,
              curves: Curve | Sequence[Curve] | None = None, layout: str = "wide", block: int = BLOCK,
              progress: bool = False, vols: Any = None) -> pa.Table:
    """The P&L of every contract of a book in every scenario: its price
    under the scenario's market (``apply``) less its price under
    ``dataset``.

    The base and the scenarios are priced with ``kestrum.book.price_many``,
    ``block`` scenarios to a pass of the book (each contract valued under
    all of them while its rows are at hand), so that the datasets and the
    engine's results held at once stay bounded; every price is equal to the
    bit to ``kestrum.book.price`` of the book under that dataset.

    Arguments:
        events, model, by, expressions, threads, vols: as for
            ``kestrum.book.price`` (Monte Carlo, whose states are made per
            dataset, is not taken here).
        dataset: today's market and model settings.
        scenarios: a sequence of ``Scenario``, with names of their own
            (``historical`` makes them from history).
        curves: the curves built from quotes that the dataset holds, for
            scenarios that move quotes.
        layout: ``"wide"``: one row per contract, ``contract``, then one
            float64 column per scenario named by it, then ``error``;
            ``"long"``: one row per contract and scenario, contract by
            contract, each contract's scenarios in order, with columns
            ``contract``, ``scenario``, ``pnl`` and ``error``.
        block: scenarios to a pass of the book.
        progress: a ``tqdm`` bar counting the scenarios priced, once the
            work takes longer than two seconds.

    A contract that fails under the base or a scenario has a null P&L
    there, and the error names the scenario (in ``"wide"``, the contract's
    first failure). Rows without a contract key make one row of their own,
    with a null contract, as in ``book.price``.

    Raises what ``kestrum.book.price`` raises for the whole book, ValueError
    for an unknown layout, a factor the dataset lacks, scenarios of one
    name, an empty list, or ``model="montecarlo"``.
    """
    import pyarrow as pa

    from kestrum.book.pricing import _check_dicts, _check_model, _check_threads, _Numbered, _price_matrix, _ProgressBar

    model = _check_model(model)
    if model == "montecarlo":
        raise ValueError("scenarios are priced on the fixed model and the grids; under Monte Carlo price each "
                         "scenario's dataset (risk.apply) with book.price and a state of its own")
    threads_n = _check_threads(threads)
    _check_dicts(dataset, expressions)
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    if isinstance(block, bool) or not isinstance(block, (int, np.integer)) or block < 1:
        raise ValueError(f"block must be a whole number of scenarios, 1 or more; got {block!r}")
    chosen = _check_scenarios(scenarios)
    market = _Market(dataset, curves)
    # Every scenario's market is made before any pricing: a bad factor
    # fails the call at once.
    if vols is not None:
        vols = np.ascontiguousarray(vols, np.float64)
    rows = _Numbered(events, by)
    exprs = {} if expressions is None else expressions
    n_scen = len(chosen)
    pnl: np.ndarray | None = None
    base: np.ndarray | None = None
    base_errors: dict[int, str] = {}
    errors_at: list[tuple[int, int, str]] = []  # (contract row, scenario, text)
    bar = _ProgressBar(n_scen, "scenario") if progress else None
    try:
        for start in range(0, n_scen, int(block)):
            part = chosen[start:start + int(block)]
            datasets = [market.apply(s) for s in part]
            first = base is None
            if first:
                datasets.insert(0, dataset)
            prices, failures = _price_matrix(rows, datasets, model, exprs, threads_n, vols)
            if base is None:
                base = prices[:, 0].copy()
                prices = prices[:, 1:]
                pnl = np.empty((len(base), n_scen))
                base_errors = {c: text for (c, d), text in failures.items() if d == 0}
            assert pnl is not None
            pnl[:, start:start + len(part)] = prices - base[:, None]
            shift = 1 if first else 0
            errors_at += [(c, start + d - shift, text) for (c, d), text in failures.items()
                          if d >= shift and c not in base_errors]
            if bar is not None:
                bar(min(start + int(block), n_scen))
    finally:
        if bar is not None:
            bar.close()
    assert pnl is not None and base is not None
    return _pnl_table(_contracts(rows, len(base)), base, pnl, base_errors, errors_at,
                      [s.name for s in chosen], layout)


def _contracts(rows: _Numbered, n: int) -> pa.Array:
    """The output's contract column: the keys, the null key's row in its place."""
    import pyarrow as pa

    contract = rows.keys
    if rows.null_at >= 0:
        contract = pa.concat_arrays([rows.keys[:rows.null_at], pa.nulls(1, rows.keys.type),
                                     rows.keys[rows.null_at:]])
    if rows.whole:
        contract = pa.nulls(n, pa.string())
    return contract


def _pnl_table(contract: pa.Array, base: np.ndarray, pnl: np.ndarray, base_errors: dict[int, str],
               errors_at: list[tuple[int, int, str]], names: list[str], layout: str) -> pa.Table:
    """The P&L table in ``layout`` from the base prices, the P&L by contract
    and scenario and the failures."""
    import pyarrow as pa

    n_scen = len(names)
    failed = np.zeros(pnl.shape, dtype=bool)
    failed[np.isnan(base)] = True
    first_error: list[str | None] = [None] * len(base)
    for c, text in base_errors.items():
        first_error[c] = f"base: {text}"
    errors_at.sort()
    for c, s, text in errors_at:
        failed[c, s] = True
    if layout == "wide":
        for c, s, text in errors_at:
            if first_error[c] is None:
                first_error[c] = f"scenario {names[s]!r}: {text}"
        columns: dict[str, Any] = {"contract": contract}
        for s, name in enumerate(names):
            columns[name] = pa.array(pnl[:, s], pa.float64(), mask=failed[:, s])
        columns["error"] = pa.array(first_error, pa.string())
        return pa.table(columns)
    n = len(base)
    long_errors: list[str | None] | None = None
    if errors_at or base_errors:
        long_errors = [None] * (n * n_scen)
        for c, text in base_errors.items():
            for s in range(n_scen):
                long_errors[c * n_scen + s] = f"base: {text}"
        for c, s, text in errors_at:
            long_errors[c * n_scen + s] = f"scenario {names[s]!r}: {text}"
    scenario_column = pa.DictionaryArray.from_arrays(
        pa.array(np.tile(np.arange(n_scen, dtype=np.int32), n)), pa.array(names, pa.string()))
    return pa.table({
        "contract": contract.take(pa.array(np.repeat(np.arange(n, dtype=np.int64), n_scen))),
        "scenario": scenario_column,
        "pnl": pa.array(pnl.reshape(-1), pa.float64(), mask=failed.reshape(-1)),
        "error": (pa.nulls(n * n_scen, pa.string()) if long_errors is None
                  else pa.array(long_errors, pa.string())),
    })

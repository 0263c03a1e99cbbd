"""kestrum.risk scenarios, VaR and expected shortfall, and P&L explain:
scenario P&L against books priced one dataset at a time, the moved markets
against the bumps and the rebuilt curves, the tail figures against their
working by hand, and the explained P&L against full revaluation."""

import math
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import book, contracts, curves, risk
from kestrum.history import History, HistoryLookupError
from kestrum.risk import bumps

TODAY = datetime(2025, 1, 2)
DAY_MS = 86_400_000


def market(**sections):
    assets = {"USD": kestrum.zero_curve([0.5, 1.0, 2.0, 5.0, 10.0], [0.030, 0.031, 0.033, 0.035, 0.036]),
              "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 100.0 * math.exp(0.2)])}
    return kestrum.dataset("USD", assets, TODAY, **sections)


def grid_market(vol=0.2):
    return market(fd={"N_X": 300, "MAX_X": 1.5, "TIMESTEP": 1 / 100}, bs={"ASSET": "SPX", "VOL": vol})


def bond_book():
    return pa.concat_tables([
        contracts.fixed_coupon_bonds(base="USD", coupon=c, issue_date=TODAY, maturity=TODAY + timedelta(days=365 * y),
                                     notional=100.0, ids=[f"{y}y"])
        for c, y in ((0.03, 2), (0.04, 5), (0.045, 9))
    ]).unify_dictionaries()


def option_book():
    expiry = TODAY + timedelta(days=365)
    return pa.concat_tables([
        contracts.european_options(kind=kind, asset="SPX", base="USD", strike=k, expiry=expiry, ids=[f"{kind} {k}"])
        for kind, k in (("put", 90.0), ("put", 100.0), ("call", 110.0))
    ]).unify_dictionaries()


STRESSES = [
    risk.Scenario("parallel +50bp", {"USD": 0.005}),
    risk.Scenario("steepener", {"USD@1Y": -0.002, "USD@10Y": 0.003}),
    risk.Scenario("equity -30%, vol +10", {"SPX": -0.3, "BS/VOL": 0.1}),
    risk.Scenario("SPX -5 points", {"SPX": risk.absolute(-5.0), "USD@2Y": risk.relative(0.1)}),
]


# --- scenario P&L -------------------------------------------------------------------------


@pytest.mark.parametrize("model", ["fixed", "blackscholes"])
def test_pnl_is_each_scenarios_own_pricing_less_the_base(model):
    data = grid_market()  # the fixed model reads no BS section
    events = pa.concat_tables([bond_book(), option_book()]).unify_dictionaries()
    wide = risk.scenarios(events, data, STRESSES, model=model, block=3)
    base = book.price(events, data, model=model).column("price").to_numpy()
    assert wide.column_names == ["contract", *(s.name for s in STRESSES), "error"]
    assert wide.column("error").null_count == wide.num_rows
    for s in STRESSES:
        alone = book.price(events, risk.apply(data, s), model=model).column("price").to_numpy()
        assert np.array_equal(wide.column(s.name).to_numpy(), alone - base), s.name  # to the bit
    long = risk.scenarios(events, data, STRESSES, model=model, layout="long")
    assert long.column_names == ["contract", "scenario", "pnl", "error"]
    assert long.column("contract").to_pylist() == [c for c in wide.column("contract").to_pylist()
                                                    for _ in STRESSES]
    assert np.array_equal(long.column("pnl").to_numpy(),
                          np.column_stack([wide.column(s.name).to_numpy() for s in STRESSES]).reshape(-1))


def test_failures_name_the_scenario_and_leave_the_rest():
    events = pa.concat_tables([bond_book(), option_book()]).unify_dictionaries()
    data = market()
    # A curve that ends before a 9-year bond's last payment fails that bond alone.
    short = risk.Scenario("ok", {"USD": 0.001})
    wide = risk.scenarios(events, data, [short], model="fixed")
    assert wide.column("error").null_count == wide.num_rows
    data_short = {**data, "ASSETS": {**data["ASSETS"], "USD": kestrum.zero_curve([0.5, 5.0], [0.03, 0.035])}}
    wide = risk.scenarios(events, data_short, [short], model="fixed")
    rows = {r["contract"]: r for r in wide.to_pylist()}
    assert rows["9y"]["ok"] is None and rows["9y"]["error"] is not None
    assert rows["2y"]["ok"] is not None and rows["2y"]["error"] is None
    long = risk.scenarios(events, data_short, [short], model="fixed", layout="long").to_pylist()
    assert [r["error"] is None for r in long] == [r["contract"] != "9y" for r in long]
    assert next(r["error"] for r in long if r["contract"] == "9y").startswith("base: ")


@pytest.mark.parametrize("scenarios, error, match", [
    ([], ValueError, "empty"),
    ([risk.Scenario("a", {}), risk.Scenario("a", {})], ValueError, "two scenarios are named 'a'"),
    ([risk.Scenario("error", {})], ValueError, "may not be named 'error'"),
    ([risk.Scenario("x", {"EUR@2Y": 0.01})], ValueError, "factor 'EUR@2Y' is not a factor of the dataset"),
    ([risk.Scenario("x", {"USD@3Y": 0.01})], ValueError, "'USD' has no node '3Y'; its nodes are '6M', '1Y'"),
    ([risk.Scenario("x", {"HW/VOL": 0.01})], ValueError, "'HW/VOL' is not a factor"),
    (risk.Scenario("x", {}), None, None),
    ("x", TypeError, "sequence of kestrum.risk.Scenario"),
])
def test_bad_scenarios_are_refused_before_any_pricing(scenarios, error, match):
    if error is None:
        assert risk.scenarios(bond_book(), market(), scenarios, model="fixed").num_rows == 3
        return
    with pytest.raises(error, match=match):
        risk.scenarios(bond_book(), market(), scenarios, model="fixed")


@pytest.mark.parametrize("kwargs, match", [
    ({"model": "montecarlo"}, "not 'montecarlo'|fixed model and the grids"),
    ({"model": "fixed", "layout": "tall"}, "layout must be one of 'wide', 'long'"),
    ({"model": "fixed", "block": 0}, "block must be a whole number"),
])
def test_bad_arguments(kwargs, match):
    with pytest.raises(ValueError, match=match):
        risk.scenarios(bond_book(), market(), STRESSES[:1], **kwargs)


def test_a_scenario_checks_its_moves():
    with pytest.raises(TypeError, match="the move of 'SPX' must be a number"):
        risk.Scenario("x", {"SPX": "down"})
    with pytest.raises(ValueError, match="must be finite"):
        risk.Scenario("x", {"SPX": math.nan})
    with pytest.raises(TypeError, match="non-empty str"):
        risk.Scenario("", {})


# --- the markets scenarios make --------------------------------------------------------------


def test_rate_moves_are_the_sensitivities_bumps():
    data = market(indices={"SOFR": kestrum.zero_curve([1.0, 5.0], [0.032, 0.034])})
    for scenario, bumped in [
        (risk.Scenario("node", {"USD@2Y": 1e-4}), bumps.shift_rates(data, 2, 1e-4)),
        (risk.Scenario("all", {"USD": -1e-4}), bumps.shift_rates(data, None, -1e-4)),
        (risk.Scenario("index", {"SOFR@5Y": 1e-4}), bumps.shift_rates(data, 1, 1e-4, "SOFR")),
    ]:
        moved = risk.apply(data, scenario)
        for name in ("USD", "SPX"):
            assert np.array_equal(moved["ASSETS"][name][1], bumped["ASSETS"][name][1]), (scenario.name, name)
        assert np.array_equal(moved["INDICES"]["SOFR"][1], bumped["INDICES"]["SOFR"][1])
    assert np.array_equal(data["ASSETS"]["USD"][1][1], [0.030, 0.031, 0.033, 0.035, 0.036])  # untouched


def test_levels_and_volatilities_move_absolutely_or_relatively():
    data = grid_market(vol=0.2)
    moved = risk.apply(data, risk.Scenario("x", {"SPX": -0.3, "BS/VOL": 0.05}))
    assert np.allclose(moved["ASSETS"]["SPX"][1][1], 0.7 * data["ASSETS"]["SPX"][1][1], rtol=1e-15)
    assert moved["BS"]["VOL"] == 0.25 and data["BS"]["VOL"] == 0.2
    moved = risk.apply(data, risk.Scenario("x", {"SPX": risk.absolute(-5.0), "BS/VOL": risk.relative(0.5),
                                                  "USD@1Y": risk.relative(-0.5)}))
    assert kestrum.market.forward_value(moved, "SPX", 0.0) == pytest.approx(95.0, rel=1e-15)
    assert moved["BS"]["VOL"] == pytest.approx(0.3)
    assert moved["ASSETS"]["USD"][1][1][1] == pytest.approx(0.0155)


def test_quote_moves_rebuild_the_curves():
    sofr = curves.bootstrap([curves.deposit("6M", 0.043), curves.ois("2Y", 0.040), curves.ois("5Y", 0.038)], TODAY,
                            name="SOFR")
    libor = curves.bootstrap([curves.future(datetime(2025, 3, 19), 95.8), curves.swap("3Y", 0.041)], TODAY,
                             name="USD-3M", discount=sofr)
    data = kestrum.dataset("USD", {"USD": sofr.entry}, TODAY, indices={"SOFR": sofr.entry, "USD-3M": libor.entry})
    moved = risk.apply(data, risk.Scenario("x", {"SOFR@2Y": 0.001, "USD-3M@MAR25": 0.0005}), curves=[sofr, libor])
    sofr2 = curves.bootstrap([curves.deposit("6M", 0.043), curves.ois("2Y", 0.041), curves.ois("5Y", 0.038)], TODAY,
                             name="SOFR")
    libor2 = curves.bootstrap([curves.future(datetime(2025, 3, 19), 95.75), curves.swap("3Y", 0.041)], TODAY,
                              name="USD-3M", discount=sofr2)
    assert np.array_equal(moved["ASSETS"]["USD"][1], sofr2.entry[1])
    assert np.array_equal(moved["INDICES"]["SOFR"][1], sofr2.entry[1])
    assert np.allclose(moved["INDICES"]["USD-3M"][1], libor2.entry[1], rtol=0, atol=1e-15)
    # The projection curve is rebuilt on the moved discount curve, its own quotes held.
    moved = risk.apply(data, risk.Scenario("x", {"SOFR@5Y": 0.001}), curves=[sofr, libor])
    assert not np.array_equal(moved["INDICES"]["USD-3M"][1], libor.entry[1])
    with pytest.raises(ValueError, match="curve 'SOFR' has no quote '7Y'"):
        risk.apply(data, risk.Scenario("x", {"SOFR@7Y": 0.001}), curves=[sofr, libor])


def test_twist_is_linear_in_node_time():
    moves = risk.twist(market(), -0.001, 0.002)
    assert list(moves) == ["USD@6M", "USD@1Y", "USD@2Y", "USD@5Y", "USD@10Y"]
    assert moves["USD@6M"] == pytest.approx(-0.001) and moves["USD@10Y"] == pytest.approx(0.002)
    t = np.array([0.5, 1.0, 2.0, 5.0, 10.0])
    assert np.allclose(list(moves.values()), -0.001 + 0.003 * (t - 0.5) / 9.5)


# --- scenarios from history ------------------------------------------------------------------


def history(days=30, extra=None):
    """Daily observations of two nodes and SPX up to TODAY, at 18:00."""
    rng = np.random.default_rng(3)
    times = np.array([kestrum.market.to_millis(TODAY, "t") - (days - 1 - k) * DAY_MS for k in range(days)]) + 0
    values = {"USD@2Y": 0.033 + np.cumsum(rng.normal(0, 7e-4, days)),
              "USD@10Y": 0.036 + np.cumsum(rng.normal(0, 6e-4, days)),
              "SPX": 100 * np.exp(np.cumsum(rng.normal(0, 0.01, days))), **(extra or {})}
    rows = [(int(t), name, float(v[k])) for name, v in values.items() for k, t in enumerate(times)]
    table = pa.table({"time": pa.array([r[0] for r in rows], pa.timestamp("ms", tz="UTC")),
                      "asset": [r[1] for r in rows], "value": [r[2] for r in rows]})
    return History(table), times, values


def test_historical_changes_are_the_factors_moves_over_the_horizon():
    hist, times, values = history()
    scenarios = risk.historical(hist, market(), window=10, horizon=3)
    assert len(scenarios) == 10
    assert scenarios[-1].name == "2025-01-02" and scenarios[0].name == "2024-12-24"
    last = scenarios[-1].moves
    assert set(last) == {"USD@2Y", "USD@10Y", "SPX"}
    assert last["USD@2Y"] == risk.absolute(values["USD@2Y"][-1] - values["USD@2Y"][-4])
    assert last["SPX"] == risk.relative(values["SPX"][-1] / values["SPX"][-4] - 1.0)
    chosen = risk.historical(hist, market(), window=5, factors=["USD@2Y"], relative=["USD@2Y"])
    assert set(chosen[0].moves) == {"USD@2Y"} and chosen[0].moves["USD@2Y"].relative
    # Up to an earlier day.
    earlier = risk.historical(hist, market(), window=5, end=datetime(2024, 12, 31, 23))
    assert earlier[-1].name == "2024-12-31"


@pytest.mark.parametrize("kwargs, error, match", [
    ({"window": 30}, ValueError, "has 30 observation days up to 2025-01-02, and a window of 30 changes over 1 day "
                                 "needs 31"),
    ({"window": 0}, ValueError, "window must be a whole number"),
    ({"factors": ["USD@3Y"]}, ValueError, "factor 'USD@3Y' is not a factor of the dataset"),
    ({"factors": ["USD@5Y"]}, ValueError, "no observations of factor 'USD@5Y'"),
])
def test_historical_refuses(kwargs, error, match):
    hist, _, _ = history()
    with pytest.raises(error, match=match):
        risk.historical(hist, market(), **kwargs)


def test_history_series_and_its_error():
    hist, times, values = history(days=5)
    t, v = hist.series("SPX")
    assert t.tolist() == times.tolist() and v.tolist() == values["SPX"].tolist()
    with pytest.raises(HistoryLookupError, match="no history of asset 'EUR'"):
        hist.series("EUR")


# --- VaR and expected shortfall --------------------------------------------------------------


def one_at_a_time(events, data, scenarios):
    """Each contract priced alone, kestrum.fixed_price of its own rows, under
    the base and each scenario: P&L by contract and scenario."""
    out = []
    for key in ("2y", "5y", "9y"):
        rows = events.filter(pa.compute.equal(events.column("contract"), key))
        rows = pa.record_batch(rows.select(["time", "track", "op", "quantity", "unit"]).combine_chunks()
                               .unify_dictionaries().to_batches()[0])
        base = kestrum.fixed_price(rows, None, data, {})
        out.append([kestrum.fixed_price(rows, None, risk.apply(data, s), {}) - base for s in scenarios])
    return np.array(out)


def test_var_and_es_match_the_working_by_hand():
    hist, _, _ = history(days=60)
    data = market()
    events = bond_book()
    scenarios = risk.historical(hist, data, window=50)
    pnl = risk.scenarios(events, data, scenarios, model="fixed")
    by_hand = one_at_a_time(events, data, scenarios)
    assert np.allclose(np.column_stack([pnl.column(s.name).to_numpy() for s in scenarios]), by_hand,
                       rtol=0, atol=1e-12)
    figures = risk.var(pnl, [0.9, 0.95, 0.99])
    losses = -by_hand.sum(axis=0)
    worst = np.sort(losses)[::-1]
    for row, k in zip(figures.to_pylist()[:3], (5, 3, 1)):  # ceil(50 x 0.1), ceil(2.5), ceil(0.5)
        assert row["contract"] is None and row["tail"] == k
        assert row["var"] == pytest.approx(worst[k - 1], rel=1e-12, abs=1e-12)
        assert row["es"] == pytest.approx(worst[:k].mean(), rel=1e-12, abs=1e-12)
        shares = [r["es_contribution"] for r in figures.to_pylist()[3:] if r["level"] == row["level"]]
        assert sum(shares) == pytest.approx(row["es"], rel=1e-13)
    own = {(r["contract"], r["level"]): r for r in figures.to_pylist()[3:]}
    for c, key in enumerate(("2y", "5y", "9y")):
        mine = np.sort(-by_hand[c])[::-1]
        assert own[(key, 0.9)]["var"] == pytest.approx(mine[4], rel=1e-12, abs=1e-12)
        assert own[(key, 0.9)]["es"] == pytest.approx(mine[:5].mean(), rel=1e-12, abs=1e-12)
    long = risk.var(risk.scenarios(events, data, scenarios, model="fixed", layout="long"), [0.9, 0.95, 0.99])
    assert long.equals(figures)


@pytest.mark.parametrize("n, level, k", [(100, 0.99, 1), (250, 0.99, 3), (250, 0.975, 7), (1000, 0.999, 1),
                                         (3, 0.5, 2), (10, 0.999, 1)])
def test_the_tail_is_the_ceiling_of_n_times_one_less_the_level(n, level, k):
    from kestrum.risk.tail import tail_size

    assert tail_size(n, level) == k


def test_ties_take_the_earlier_scenario_and_failures_are_refused():
    pnl = pa.table({"contract": ["a", "b"], "s1": [-1.0, 0.0], "s2": [0.0, -1.0], "s3": [2.0, 2.0]})
    rows = risk.var(pnl, 0.6).to_pylist()  # a tail of 2 of 3; s1 and s2 lose 1 each: both in the tail
    assert rows[0]["es"] == 1.0 and [r["es_contribution"] for r in rows[1:]] == [0.5, 0.5]
    rows = risk.var(pnl, 0.9).to_pylist()  # a tail of 1: s1, the earlier
    assert [r["es_contribution"] for r in rows[1:]] == [1.0, 0.0]
    with pytest.raises(ValueError, match="contract 'b' has no P&L in scenario 's2'"):
        risk.var(pnl.set_column(2, "s2", pa.array([0.0, None], pa.float64())), 0.9)
    with pytest.raises(ValueError, match="strictly between 0 and 1"):
        risk.var(pnl, 1.0)


# --- P&L explain -------------------------------------------------------------------------------

# A day's standard deviations: rates 7bp, equity 1.2 %, volatility half a point.
SIGMA = {"rate": 7e-4, "spot": 0.012, "vol": 0.005}


def next_day_market(data, k, sign):
    """Today's market: yesterday's curves on today's dates, moved by k
    standard deviations (rates a little steeper at the long end)."""
    today = dict(data, PRICING_TS=data["PRICING_TS"] + DAY_MS)
    moves = {f"USD@{t}": sign * k * SIGMA["rate"] * w for t, w in
             (("6M", 0.8), ("1Y", 0.9), ("2Y", 1.0), ("5Y", 1.05), ("10Y", 1.1))}
    moves["SPX"] = -sign * k * SIGMA["spot"]
    if "BS" in data:
        moves["BS/VOL"] = sign * k * SIGMA["vol"]
    return risk.apply(today, risk.Scenario("day", moves))


# The largest unexplained share of the P&L measured over these moves
# (docs/risk.md states them): bonds 0.42 %, options 2.2 %.
@pytest.mark.parametrize("events, data, model, bound", [
    (bond_book(), market(), "fixed", 0.01),
    (option_book(), grid_market(), "blackscholes", 0.05),
])
def test_explain_leaves_little_unexplained(events, data, model, bound):
    worst = 0.0
    for k in (1, 2, 3):
        for sign in (1, -1):
            table = risk.explain(events, data, next_day_market(data, k, sign), model=model)
            assert table.column("error").null_count == table.num_rows
            for key in set(table.column("contract").to_pylist()):
                rows = [r for r in table.to_pylist() if r["contract"] == key]
                total = next(r["value"] for r in rows if r["part"] == "total")
                rest = next(r["value"] for r in rows if r["part"] == "unexplained")
                parts = sum(r["value"] for r in rows if r["part"] != "total")
                assert parts == pytest.approx(total, rel=1e-12, abs=1e-12)
                worst = max(worst, abs(rest) / abs(total))
    assert worst < bound


def test_explain_total_is_full_revaluation_with_past_rows_left_out():
    events = bond_book()
    data = market()
    today = next_day_market(data, 1, 1)
    table = risk.explain(events, data, today, model="fixed")
    totals = {r["contract"]: r["value"] for r in table.to_pylist() if r["part"] == "total"}
    before = {r["contract"]: r["price"] for r in book.price(events, data, model="fixed").to_pylist()}
    after = {r["contract"]: r["price"] for r in book.price(events, today, model="fixed").to_pylist()}
    assert totals == {key: after[key] - before[key] for key in before}
    parts = [r["part"] for r in table.to_pylist() if r["contract"] == "2y"]
    assert parts == ["theta", *["key_rate"] * 5, "rates_gamma", "unexplained", "total"]
    with pytest.raises(ValueError, match="before yesterday's"):
        risk.explain(events, today, data, model="fixed")


@pytest.mark.parametrize("module", ["kestrum.risk.moves", "kestrum.risk.tail", "kestrum.risk.attribution"])
def test_module_examples(module):
    import doctest
    import importlib

    assert doctest.testmod(importlib.import_module(module)).failed == 0


# --- on a Dask cluster -------------------------------------------------------------------------


def parquet_book(tmp_path, events, files):
    """The book written as Parquet files of whole contracts, in order."""
    import pyarrow.parquet as pq

    keys = list(dict.fromkeys(events.column("contract").to_pylist()))
    for n, chunk in enumerate(np.array_split(np.array(keys, dtype=object), files)):
        rows = events.filter(pa.compute.is_in(events.column("contract"), pa.array(list(chunk))))
        pq.write_table(rows, tmp_path / f"part{n:02d}.parquet")
    return tmp_path


@pytest.fixture
def synchronous():
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.mark.parametrize("layout", ["wide", "long"])
def test_scenarios_on_dask_are_the_local_run(layout, tmp_path, synchronous):
    events = pa.concat_tables([bond_book(), option_book()]).unify_dictionaries()
    data = grid_market()
    local = risk.scenarios(events, data, STRESSES, model="blackscholes", layout=layout)
    path = parquet_book(tmp_path, events, 3)
    assert risk.scenarios_dask(path, data, STRESSES, model="blackscholes", layout=layout, block=3).equals(local)
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.read_parquet(str(path))
    assert risk.scenarios_dask(frame, data, STRESSES, model="blackscholes", layout=layout).equals(local)


def test_sensitivities_on_dask_are_the_local_run(tmp_path, synchronous):
    events = pa.concat_tables([bond_book(), option_book()]).unify_dictionaries()
    data = grid_market()
    local = risk.sensitivities(events, data, model="blackscholes", measures=["delta", "vega", "key_rate"])
    path = parquet_book(tmp_path, events, 2)
    got = risk.sensitivities_dask(path, data, model="blackscholes", measures=["delta", "vega", "key_rate"])
    assert got.equals(local)


def test_a_contract_in_two_partitions_is_refused_on_dask(tmp_path, synchronous):
    import pyarrow.parquet as pq

    events = bond_book()
    pq.write_table(events.slice(0, 3), tmp_path / "a.parquet")
    pq.write_table(events.slice(3), tmp_path / "b.parquet")
    with pytest.raises(ValueError, match="contract '2y' has rows in more than one partition"):
        risk.scenarios_dask(tmp_path, market(), STRESSES[:2], model="fixed")
    with pytest.raises(ValueError, match="contract '2y' has rows in more than one partition"):
        risk.sensitivities_dask(tmp_path, market(), model="fixed", measures=["dv01"])


def test_scenarios_and_sensitivities_on_a_cluster_of_two_workers(tmp_path):
    distributed = pytest.importorskip("distributed")
    events = pa.concat_tables([bond_book(), option_book()]).unify_dictionaries()
    data = grid_market()
    path = parquet_book(tmp_path, events, 3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        pnl = risk.scenarios_dask(path, data, STRESSES, model="blackscholes", block=2)
        figures = risk.sensitivities_dask(path, data, model="blackscholes", measures=["delta", "key_rate"])
    assert pnl.equals(risk.scenarios(events, data, STRESSES, model="blackscholes"))
    assert figures.equals(risk.sensitivities(events, data, model="blackscholes", measures=["delta", "key_rate"]))

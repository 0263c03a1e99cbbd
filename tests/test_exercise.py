"""Monte Carlo exercise decided from what is known at the time (MC EXERCISE
'regression'): prices against the grids on the same exercise dates, the dual
bound's bracket, the setting's reach (several assets and tracks, snaps,
books, risk) and its errors."""

from __future__ import annotations

import math
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum.paths import ReferenceLognormalPaths

PRICING = datetime(2025, 1, 2)
RATE, STRIKE = 0.06, 40.0


def put_market(spot: float) -> dict:
    return {"USD": kestrum.zero_curve([0.0, 5.0], [RATE, RATE]),
            "SPX": kestrum.forward_curve([0.0, 5.0], [spot, spot * math.exp(RATE * 5)])}


def exercise_dates(years: int, per_year: int = 50) -> list[datetime]:
    return [PRICING + timedelta(days=365 * k / per_year) for k in range(1, per_year * years + 1)]


def bermudan_put(years: int, per_year: int = 50) -> pa.RecordBatch:
    return kestrum.contracts.bermudan_option("put", "SPX", "USD", STRIKE, exercise_dates(years, per_year))


def grid_price(contract: pa.RecordBatch, spot: float, vol: float, years: float) -> float:
    """The Black-Scholes grid on the contract's own dates, refined past its proposed settings."""
    fd = kestrum.grid_settings(years, vol, RATE)
    fd = {**fd, "N_X": 2 * fd["N_X"], "TIMESTEP": fd["TIMESTEP"] / 2}
    data = kestrum.dataset("USD", put_market(spot), PRICING, fd=fd, bs={"ASSET": "SPX", "VOL": vol})
    return kestrum.fd_blackscholes_price(contract, None, data, {})


def regression(spot: float, paths: int = 100_000, **mc: object) -> dict:
    return kestrum.dataset("USD", put_market(spot), PRICING,
                           mc={"PATHS": paths, "SEED": 1, "EXERCISE": "regression", **mc})


def priced(contract: pa.RecordBatch, data: dict, state: object) -> tuple[float, dict]:
    price = kestrum.mc_price(contract, state, data, {})
    return price, state.stats["EXERCISE"]  # type: ignore[attr-defined]


# Longstaff and Schwartz's Table 1: K 40, r 6 %, 50 exercise dates a year.
@pytest.mark.parametrize("spot, vol, years", [(36.0, 0.2, 1), (36.0, 0.4, 2), (40.0, 0.2, 2), (44.0, 0.4, 1)])
def test_american_puts_of_the_table_price_at_the_grid(spot, vol, years):
    contract = bermudan_put(years)
    data = regression(spot)
    price, stat = priced(contract, data, kestrum.LognormalPaths(data, {"SPX": vol}))
    grid = grid_price(contract, spot, vol, years)
    assert abs(price - grid) <= 2 * stat["stderr"] + 0.005 * grid
    # The last date is decided on its own values; every earlier one by the policy.
    assert stat["choices"] == 50 * years - 1 and stat["trained"]
    plain = kestrum.dataset("USD", put_market(spot), PRICING, mc={"PATHS": 100_000, "SEED": 1})
    assert kestrum.mc_price(contract, kestrum.LognormalPaths(plain, {"SPX": vol}), plain, {}) > grid + 0.05


@pytest.mark.parametrize("spot, vol", [(36.0, 0.2), (44.0, 0.2)])
def test_the_dual_bound_lies_within_one_percent_above_the_grid(spot, vol):
    contract = bermudan_put(1)
    data = regression(spot, UPPER_PATHS=200)
    price, stat = priced(contract, data, kestrum.LognormalPaths(data, {"SPX": vol}))
    grid = grid_price(contract, spot, vol, 1)
    bound = stat["bound"]
    # Above the value, in the mean; and above it by the branches' few paths.
    assert grid <= bound + 2 * stat["bound_stderr"]
    assert bound - grid <= 0.01 * grid
    assert price < bound and stat["bound_note"] is None


def rates(**mc: object) -> dict:
    market = {"USD": kestrum.zero_curve([0.0, 1.0, 5.0, 15.0], [0.03, 0.032, 0.036, 0.04])}
    return kestrum.dataset("USD", market, PRICING, mc={"PATHS": 100_000, "SEED": 3, "EXERCISE": "regression", **mc},
                           fd={"N_X": 400, "MAX_X": 0.25, "TIMESTEP": 1 / 365}, hw={"MEANREV": 0.05, "VOL": 0.01})


SWAPTION_DATES = [datetime(2026 + k, 1, 2) for k in range(9)]


@pytest.mark.parametrize("contract", [
    kestrum.contracts.bermudan_swaption("payer", "USD", 0.04, SWAPTION_DATES, start=datetime(2026, 1, 2),
                                        maturity=datetime(2036, 1, 2), frequency=1, notional=100.0),
    kestrum.contracts.bermudan_swaption("receiver", "USD", 0.035, SWAPTION_DATES, start=datetime(2026, 1, 2),
                                        maturity=datetime(2036, 1, 2), frequency=2, notional=100.0),
    kestrum.contracts.callable_bond("USD", 0.045, call_dates=[datetime(2028 + k, 1, 2) for k in range(7)],
                                    maturity=datetime(2035, 1, 2), issue_date=PRICING, frequency=1, notional=100.0),
], ids=["payer swaption", "receiver swaption", "callable bond"])
def test_rates_contracts_on_hull_white_paths_price_at_the_grid(contract):
    data = rates()
    price, stat = priced(contract, data, kestrum.HullWhitePaths(data, 0.05, 0.01))
    grid = kestrum.fd_hullwhite_price(contract, None, data, {})
    assert abs(price - grid) <= 2 * stat["stderr"] + 0.005 * grid
    assert stat["variables"][0] == ["r"]


@pytest.mark.parametrize("state", [kestrum.HullWhitePaths, kestrum.paths.ReferenceHullWhitePaths])
def test_training_paths_keep_a_volatility_by_time(state):
    # The training twin takes the pieces too: written as one piece, the
    # constant trains and prices the same to the bit.
    contract = kestrum.contracts.bermudan_swaption("payer", "USD", 0.04, SWAPTION_DATES[:4], start=datetime(2026, 1, 2),
                                                   maturity=datetime(2031, 1, 2), frequency=1, notional=100.0)
    data = rates(PATHS=4_000, TRAINING_PATHS=2_000)
    constant, _ = priced(contract, data, state(data, 0.05, 0.01))
    pieces, _ = priced(contract, data, state(data, 0.05, ([], [0.01])))
    assert pieces == constant
    lower, _ = priced(contract, data, state(data, 0.05, ([2.0], [0.01, 0.005])))
    assert lower < constant
    if state is kestrum.paths.ReferenceHullWhitePaths:
        twin = state(data, 0.05, ([2.0], [0.01, 0.005])).training_state(10, 1)
        assert (tuple(twin.vol_times), tuple(twin.vols)) == ((2.0,), (0.01, 0.005))


def test_the_issuers_choices_have_their_bound_below():
    bond = kestrum.contracts.callable_bond("USD", 0.045, call_dates=[datetime(2028 + k, 1, 2) for k in range(7)],
                                           maturity=datetime(2035, 1, 2), issue_date=PRICING, frequency=1,
                                           notional=100.0)
    data = rates(UPPER_PATHS=100, UPPER_INNER=200)
    price, stat = priced(bond, data, kestrum.HullWhitePaths(data, 0.05, 0.01))
    grid = kestrum.fd_hullwhite_price(bond, None, data, {})
    # The issuer's policy is a little worse for it than the best: the price is high, the bound low.
    assert stat["bound"] - 2 * stat["bound_stderr"] <= grid <= price + 2 * stat["stderr"]
    assert stat["bound"] < price


def test_puts_on_two_correlated_assets_on_tracks_of_their_own_add_up():
    market = {**put_market(40.0), "NDX": kestrum.forward_curve([0.0, 5.0], [38.0, 38.0 * math.exp(RATE * 5)])}
    dates = exercise_dates(1, 12)
    rows: list[tuple] = [(PRICING, "book", "+", 1.0, "put SPX"), (PRICING, "book", "+", 1.0, "put NDX")]
    for j, when in enumerate(dates):
        for asset in ("SPX", "NDX"):
            exercise = f"{asset} {j}"
            rows += [(when, f"put {asset}", ">", 1.0, exercise), (when, exercise, "+", STRIKE, "USD"),
                     (when, exercise, "+", -1.0, asset)]
    contract = kestrum.timetable(rows)
    data = kestrum.dataset("USD", market, PRICING, mc={"PATHS": 100_000, "SEED": 5, "EXERCISE": "regression"})
    state = kestrum.LognormalPaths(data, {"SPX": 0.3, "NDX": 0.25}, correlation=[[1.0, 0.5], [0.5, 1.0]])
    price, stat = priced(contract, data, state)
    assert stat["variables"][0] == ["SPX", "NDX"]
    grids = 0.0
    for asset, spot, vol in (("SPX", 40.0, 0.3), ("NDX", 38.0, 0.25)):
        alone = kestrum.contracts.bermudan_option("put", asset, "USD", STRIKE, dates)
        fd = kestrum.grid_settings(1.0, vol, RATE)
        one = kestrum.dataset("USD", market, PRICING, fd=fd, bs={"ASSET": asset, "VOL": vol})
        grids += kestrum.fd_blackscholes_price(alone, None, one, {})
    assert abs(price - grids) <= 2 * stat["stderr"] + 0.005 * grids


def test_a_snapped_average_is_among_what_the_choice_reads():
    # A put on the running average of monthly fixings, exercisable at each fixing after the third.
    dates = exercise_dates(1, 12)
    expressions = {
        "first": {"type": "snapper", "fn": lambda x: [x[0], np.ones_like(x[0])], "inp": ["SPX"],
                  "out": ["total", "count"]},
        "next": {"type": "snapper", "fn": lambda x: [x[0] + x[1], x[2] + 1.0], "inp": ["total", "SPX", "count"],
                 "out": ["total", "count"]},
        "average": {"type": "phrase", "fn": lambda x: [x[0] / x[1]], "inp": ["total", "count"]},
    }
    rows: list[tuple] = [(dates[0], "put", "+", 1.0, "first")]
    for j, when in enumerate(dates[1:], start=1):
        rows.append((when, "put", "+", 1.0, "next"))
        if j >= 3:
            rows += [(when, "put", ">", 1.0, f"exercise {j}"), (when, f"exercise {j}", "+", STRIKE, "USD"),
                     (when, f"exercise {j}", "+", -1.0, "average")]
    contract = kestrum.timetable(rows)
    data = regression(40.0, paths=50_000)
    state = kestrum.LognormalPaths(data, {"SPX": 0.3})
    price = kestrum.mc_price(contract, state, data, expressions)
    stat = state.stats["EXERCISE"]
    assert stat["variables"][0] == ["SPX", "count", "total"]
    plain = kestrum.dataset("USD", put_market(40.0), PRICING, mc={"PATHS": 50_000, "SEED": 1})
    foresight = kestrum.mc_price(contract, kestrum.LognormalPaths(plain, {"SPX": 0.3}), plain, expressions)
    # Exercised at the last fixing alone: a choice on values known then.
    at_the_end = kestrum.timetable([row for row in rows if row[2] != ">" or row[0] == dates[-1]])
    european = kestrum.mc_price(at_the_end, kestrum.LognormalPaths(plain, {"SPX": 0.3}), plain, expressions)
    assert european - 2 * stat["stderr"] <= price < foresight


def test_without_the_setting_and_without_open_choices_the_paths_choose_as_before():
    contract = bermudan_put(1, 12)
    plain = kestrum.dataset("USD", put_market(36.0), PRICING, mc={"PATHS": 10_000, "SEED": 2})
    pathwise = {**plain, "MC": {**plain["MC"], "EXERCISE": "pathwise"}}
    assert (kestrum.mc_price(contract, kestrum.LognormalPaths(plain, {"SPX": 0.2}), plain, {})
            == kestrum.mc_price(contract, kestrum.LognormalPaths(pathwise, {"SPX": 0.2}), pathwise, {}))
    # A European put: its one choice is made on values known then, path by path.
    european = kestrum.contracts.european_option("put", "SPX", "USD", STRIKE, PRICING + timedelta(days=365))
    data = {**plain, "MC": {**plain["MC"], "EXERCISE": "regression"}}
    state = kestrum.LognormalPaths(data, {"SPX": 0.2})
    assert kestrum.mc_price(european, state, data, {}) == kestrum.mc_price(
        european, kestrum.LognormalPaths(plain, {"SPX": 0.2}), plain, {})
    assert state.stats["EXERCISE"]["choices"] == 0 and state.stats["EXERCISE"]["policy"] is None


def test_a_policy_applies_again_to_the_same_contract_and_refuses_another():
    contract = bermudan_put(1, 12)
    data = regression(36.0, paths=20_000, TRAINING_SEED=9)
    price, stat = priced(contract, data, kestrum.LognormalPaths(data, {"SPX": 0.2}))
    again = {**data, "MC": {**data["MC"], "POLICY": stat["policy"]}}
    repeated, restat = priced(contract, again, kestrum.LognormalPaths(again, {"SPX": 0.2}))
    assert repeated == price and not restat["trained"]
    other_seed = {**data, "MC": {**data["MC"], "TRAINING_SEED": 10}}
    assert priced(contract, other_seed, kestrum.LognormalPaths(other_seed, {"SPX": 0.2}))[0] != price
    with pytest.raises(RuntimeError, match="fitted to another contract"):
        kestrum.mc_price(bermudan_put(1, 4), kestrum.LognormalPaths(again, {"SPX": 0.2}), again, {})


def test_a_state_written_in_python_trains_on_its_own_training_state():
    contract = bermudan_put(1, 12)
    data = regression(36.0, paths=40_000, UPPER_PATHS=10)
    price, stat = priced(contract, data, ReferenceLognormalPaths(data, {"SPX": 0.2}))
    grid = grid_price(contract, 36.0, 0.2, 1)
    assert abs(price - grid) <= 2 * stat["stderr"] + 0.005 * grid
    assert stat["bound"] is None and "cannot" in stat["bound_note"]

    class Untrainable:
        def __init__(self) -> None:
            self.inner = ReferenceLognormalPaths(data, {"SPX": 0.2})

        def advance(self, x: float) -> object:
            return self.inner.advance(x)

        def get_value(self, name: str) -> object:
            return self.inner.get_value(name)

        def set_stat(self, name: str, value: object) -> None:
            pass

    with pytest.raises(RuntimeError, match=r"training_state\(paths, seed\)"):
        kestrum.mc_price(contract, Untrainable(), data, {})


def test_a_given_basis_reads_phrases():
    contract = bermudan_put(1, 12)
    data = regression(36.0, BASIS_VARIABLES=["log moneyness"], BASIS_DEGREE=2, BASIS_PAYOFF=False)
    expressions = {"log moneyness": {"type": "phrase", "fn": lambda x: [np.log(x[0] / STRIKE)], "inp": ["SPX"]}}
    state = kestrum.LognormalPaths(data, {"SPX": 0.2})
    price = kestrum.mc_price(contract, state, data, expressions)
    stat = state.stats["EXERCISE"]
    grid = grid_price(contract, 36.0, 0.2, 1)
    assert stat["variables"][0] == ["log moneyness"]
    assert abs(price - grid) <= 2 * stat["stderr"] + 0.005 * grid


@pytest.mark.parametrize("mc, message", [
    ({"EXERCISE": "least squares"}, "must be 'pathwise' or 'regression'"),
    ({"TRAINING_PATHS": 1000}, "TRAINING_PATHS is read only with MC EXERCISE 'regression'"),
    ({"EXERCISE": "regression", "TRAINING_PATHS": 0}, "TRAINING_PATHS must be at least 1"),
    ({"EXERCISE": "regression", "BASIS_DEGREE": 21}, "BASIS_DEGREE must be from 1 to 20"),
    ({"EXERCISE": "regression", "BASIS_VARIABLES": "SPX"}, "BASIS_VARIABLES"),
    ({"EXERCISE": "regression", "BASIS_VARIABLES": ["SPX", "VIX"]}, "Asset 'VIX' not found"),
    ({"EXERCISE": "regression", "POLICY": "fitted"}, "POLICY"),
    ({"EXERCISE": "regression", "UPPER_INNER": 1}, "UPPER_INNER must be at least 2"),
    ({"EXERCISE": "regression", "BASIS_VARIABLES": ["SPX"] * 8, "BASIS_DEGREE": 20}, "more than 200 functions"),
])
def test_bad_settings_are_refused_with_the_key(mc, message):
    data = kestrum.dataset("USD", put_market(36.0), PRICING, mc={"PATHS": 1000, "SEED": 1, **mc})
    with pytest.raises(RuntimeError, match=message):
        kestrum.mc_price(bermudan_put(1, 4), kestrum.LognormalPaths(data, {"SPX": 0.2}), data, {})


def test_a_book_prices_each_contract_as_mc_price_would():
    puts = [bermudan_put(1, 12), kestrum.contracts.bermudan_option("put", "SPX", "USD", 44.0, exercise_dates(1, 4))]
    book = pa.concat_tables([pa.Table.from_batches([b]).append_column("contract", pa.array([i] * b.num_rows))
                             for i, b in enumerate(puts)])
    data = regression(40.0, paths=20_000)
    prices = kestrum.book.price(book, data, model="montecarlo",
                                state=lambda ds: kestrum.LognormalPaths(ds, {"SPX": 0.3}), threads=2)
    alone = [kestrum.mc_price(b, kestrum.LognormalPaths(data, {"SPX": 0.3}), data, {}) for b in puts]
    assert prices.column("price").to_pylist() == alone


def test_risk_holds_the_policy_of_the_base_across_bumps():
    contract = bermudan_put(1)
    book = pa.Table.from_batches([contract]).append_column("contract", pa.array([0] * contract.num_rows))
    data = regression(36.0)
    states: list = []

    def factory(ds: dict, vol_bump: float) -> kestrum.LognormalPaths:
        states.append(kestrum.LognormalPaths(ds, {"SPX": 0.2 + vol_bump}))
        return states[-1]

    mc = kestrum.risk.sensitivities(book, data, model="montecarlo", measures=["delta"], state=factory)
    assert [s.stats["EXERCISE"]["trained"] for s in states] == [True, False, False]
    fd = kestrum.grid_settings(1.0, 0.2, RATE)
    grid_data = kestrum.dataset("USD", put_market(36.0), PRICING, fd={**fd, "N_X": 2 * fd["N_X"]},
                                bs={"ASSET": "SPX", "VOL": 0.2})
    grid = kestrum.risk.sensitivities(book, grid_data, model="blackscholes", measures=["delta"])
    delta, stderr = mc.column("value").to_pylist()
    assert abs(delta - grid.column("value")[0].as_py()) <= 3 * stderr + 0.005

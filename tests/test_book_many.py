"""One book under many datasets in one pass: each equal to the bit to its own pricing."""

from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import book
from kestrum.risk import bumps

PT = datetime(2025, 1, 2)


def market(**sections):
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 2.0, 10.0, 30.0], [0.03, 0.032, 0.035, 0.036]),
                                   "SPX": kestrum.forward_curve([0.0, 30.0], [100.0, 100.0 * np.exp(0.6)])},
                           PT, **sections)


def bumped(data):
    return [data, *(bumps.shift_rates(data, n, s) for n in range(4) for s in (1e-4, -1e-4)),
            bumps.scale_asset(data, "SPX", 1.01)]


BONDS = kestrum.contracts.fixed_coupon_bonds(base="USD", coupon=[0.02, 0.05, 0.07], issue_date=PT,
                                             maturity=[datetime(2027, 1, 2), datetime(2035, 1, 2),
                                                       datetime(2045, 1, 2)])
PUTS = kestrum.contracts.european_options(kind="put", asset="SPX", base="USD", strike=[90.0, 110.0],
                                          expiry=PT + timedelta(days=365), ids=["p90", "p110"])


@pytest.mark.parametrize("model, events, sections", [
    ("fixed", BONDS, {}),
    ("blackscholes", PUTS, {"fd": {"N_X": 100, "MAX_X": 1.0, "TIMESTEP": 1 / 52}, "bs": {"ASSET": "SPX", "VOL": 0.2}}),
    ("hullwhite", BONDS, {"fd": {"N_X": 60, "MAX_X": 0.1, "TIMESTEP": 1 / 12}, "hw": {"MEANREV": 0.05, "VOL": 0.01}}),
])
@pytest.mark.parametrize("engine", ["native", "reference"])
def test_each_dataset_prices_as_alone(model, events, sections, engine, monkeypatch):
    if engine == "reference":
        monkeypatch.setattr(book, "_price_contracts", book._price_contracts_python)
    datasets = bumped(market(**sections))
    many = book.price_many(events, datasets, model=model)
    for table, data in zip(many, datasets, strict=True):
        alone = book.price(events, data, model=model)
        assert table.column("price").to_pylist() == alone.column("price").to_pylist()
        assert table.column("contract").to_pylist() == alone.column("contract").to_pylist()


def test_monte_carlo_gets_a_state_per_contract_and_dataset():
    data = market(mc={"PATHS": 2000, "SEED": 5})
    datasets = [data, bumps.scale_asset(data, "SPX", 1.01)]
    made = []

    def state(dataset):
        made.append(dataset["ASSETS"]["SPX"][1][1, 0])
        return kestrum.LognormalPaths(dataset, {"SPX": 0.2})

    many = book.price_many(PUTS, datasets, model="montecarlo", state=state)
    assert made == [100.0, 101.0, 100.0, 101.0]  # contract by contract, each one's datasets in order
    for table, dataset in zip(many, datasets):
        alone = book.price(PUTS, dataset, model="montecarlo", state=lambda d: kestrum.LognormalPaths(d, {"SPX": 0.2}))
        assert table.column("price").to_pylist() == alone.column("price").to_pylist()


def test_a_failing_dataset_is_named_and_contract_errors_stay_per_dataset():
    good = market()
    bad = {**good, "FIXED": {"FLAGS": 99}}
    with pytest.raises(RuntimeError) as error:
        book.price_many(BONDS, [good, bad], model="fixed")
    assert "in dataset 1 of the list" in "\n".join(getattr(error.value, "__notes__", []))
    short = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 5.0], [0.03, 0.03])}, PT)
    tables = book.price_many(BONDS, [good, short], model="fixed")
    assert tables[0].column("error").null_count == 3
    assert tables[1].column("error").to_pylist()[0] is None and tables[1].column("error")[2].as_py() is not None
    with pytest.raises(ValueError, match="datasets is empty"):
        book.price_many(BONDS, [], model="fixed")
    with pytest.raises(TypeError):
        book.price_many(pa.Table.from_batches([PUTS.to_batches()[0]]), [good, 3], model="fixed")


def _contract(key, rows):
    table = kestrum.timetable(rows, times_may_decrease=True)
    return pa.Table.from_batches([table]).append_column("contract", pa.array([key] * table.num_rows))


# Fixed-model contracts each dataset values from the rows read once, and
# those that leave that path: other tracks and ops, another asset, a row
# before the pricing time, times that go back.
PLANNED = pa.concat_tables([
    _contract("sum", [(PT + timedelta(days=d), "b", "+", q, "USD") for d, q in ((30, 1.0), (400, -2.5), (900, 3.0))]),
    _contract("tracks", [(PT + timedelta(days=100), "t", "+", 2.0, "USD"), (PT + timedelta(days=200), "u", "+", 1.0, "USD"),
                         (PT + timedelta(days=300), "t", ">", 0.5, "USD")]),
    _contract("spx", [(PT + timedelta(days=100), "s", "+", 1.0, "SPX"), (PT + timedelta(days=100), "s", "+", -90.0, "USD")]),
    _contract("past", [(PT - timedelta(days=1), "b", "+", 1.0, "USD"), (PT + timedelta(days=9), "b", "+", 1.0, "USD")]),
    _contract("back", [(PT + timedelta(days=9), "b", "+", 1.0, "USD"), (PT + timedelta(days=2), "b", "+", 1.0, "USD")]),
    _contract("long", [(PT + timedelta(days=365 * 20), "b", "+", 1.0, "USD")]),
], promote_options="permissive").unify_dictionaries()


def test_fixed_contracts_read_once_price_as_alone():
    data = market()
    other_base = dict(data, BASE="SPX")
    short = dict(data, ASSETS={**data["ASSETS"], "USD": kestrum.zero_curve([0.5, 2.0], [0.03, 0.032])})
    datasets = [*bumped(data), short, other_base, dict(data, PRICING_TS=data["PRICING_TS"] + 86_400_000 * 5)]
    many = book.price_many(PLANNED, datasets, model="fixed")
    for table, data in zip(many, datasets, strict=True):
        alone = book.price(PLANNED, data, model="fixed")
        assert table.column("price").to_pylist() == alone.column("price").to_pylist()
        assert table.column("error").to_pylist() == alone.column("error").to_pylist()
    errors = many[0].column("error").to_pylist()
    assert [e is None for e in errors] == [True, True, True, False, False, True]

"""Indices: projection curves in the dataset's INDICES, read by rows over a span (the `end` column)."""

import math
from datetime import datetime

import numpy as np
import pyarrow as pa
import pytest

import kestrum

PT = datetime(2025, 1, 2)
S, E = datetime(2026, 1, 2), datetime(2026, 7, 2)
BASE_CURVE = ([1.0, 5.0], [0.03, 0.035])
INDEX_CURVE = ([0.5, 5.0], [0.04, 0.045])
TS = pa.timestamp("ms", tz="UTC")
TEXT = pa.dictionary(pa.int64(), pa.string())


class Stats:
    def set_stat(self, name, value):
        pass


def rows(*events, end=True):
    """Events (time, unit, quantity, end) on one track."""
    columns = {
        "time": pa.array([e[0] for e in events], TS),
        "track": pa.array(["a"] * len(events)).cast(TEXT),
        "op": pa.array(["+"] * len(events)).cast(TEXT),
        "quantity": pa.array([float(e[2]) for e in events]),
        "unit": pa.array([e[1] for e in events]).cast(TEXT),
    }
    if end:
        columns["end"] = pa.array([e[3] for e in events], TS)
    return pa.RecordBatch.from_pydict(columns)


def dataset(**sections):
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve(*BASE_CURVE)}, PT,
                           indices={"LIB": kestrum.zero_curve(*INDEX_CURVE)}, **sections)


def years(when):
    return (when - PT).total_seconds() / (365 * 86400)


def discount(curve, t):
    times, rates = curve
    log = rates[0] * t if t <= times[0] else float(np.interp(t, times, np.multiply(times, rates)))
    return math.exp(-log)


# N (P_I(s) / P_I(e) - 1) P_d(e): the coupon fixed on the index's curve, discounted on the base.
COUPON = (discount(INDEX_CURVE, years(S)) / discount(INDEX_CURVE, years(E)) - 1.0) * discount(BASE_CURVE, years(E))
FLOATING = rows((S, "LIB", 1.0, E), (E, "USD", -1.0, None))


@pytest.mark.parametrize("model, tolerance", [
    ("fixed", 1e-15),
    ("hullwhite", 2e-6),   # the grid's own discounting from s to e
    ("montecarlo", 2e-4),  # the paths' discount at e; the index's value is the same on every path
])
def test_a_floating_coupon_is_the_index_forward_discounted_on_the_base(model, tolerance):
    data = dataset(fd={"N_X": 400, "MAX_X": 0.15, "TIMESTEP": 1 / 365}, hw={"MEANREV": 0.1, "VOL": 0.01},
                   mc={"PATHS": 100_000, "SEED": 3})
    if model == "fixed":
        price = kestrum.fixed_price(FLOATING, Stats(), data, {})
    elif model == "hullwhite":
        price = kestrum.fd_hullwhite_price(FLOATING, Stats(), data, {})
    else:
        paths = kestrum.HullWhitePaths(data, 0.1, 0.01, antithetic=True)
        price = kestrum.mc_price(FLOATING, paths, data, {})
    assert price == pytest.approx(COUPON, abs=tolerance)


def test_an_end_before_the_time_reads_the_growth_backwards():
    # An FRA settled at s: N P_d(s) - N (1 + tau K) P_d(s) P_I(e) / P_I(s), the second leg a row at e ending at s.
    k = 0.05
    fra = rows((S, "USD", 1.0, None), (E, "LIB", -(1 + 0.5 * k), S))
    expected = discount(BASE_CURVE, years(S)) * (
        1 - (1 + 0.5 * k) * discount(INDEX_CURVE, years(E)) / discount(INDEX_CURVE, years(S)))
    assert kestrum.fixed_price(fra, Stats(), dataset(), {}) == pytest.approx(expected, rel=1e-13)


def test_an_index_on_the_base_curve_is_worth_one_and_datasets_without_indices_ignore_end():
    same = kestrum.dataset("USD", {"USD": kestrum.zero_curve(*BASE_CURVE)}, PT,
                           indices={"LIB": kestrum.zero_curve(*BASE_CURVE)})
    single_curve = discount(BASE_CURVE, years(S)) - discount(BASE_CURVE, years(E))
    assert kestrum.fixed_price(FLOATING, Stats(), same, {}) == single_curve
    # Without INDICES the end column is one more ignored column, and LIB an unknown asset.
    plain = kestrum.dataset("USD", {"USD": kestrum.zero_curve(*BASE_CURVE)}, PT)
    bond = rows((E, "USD", 1.0, S))
    assert kestrum.fixed_price(bond, Stats(), plain, {}) == kestrum.fixed_price(
        rows((E, "USD", 1.0, None), end=False), Stats(), plain, {})
    with pytest.raises(RuntimeError, match="Asset 'LIB' not found"):
        kestrum.fixed_price(FLOATING, Stats(), plain, {})


def test_a_book_reads_the_end_column():
    book = pa.Table.from_batches([FLOATING]).append_column("contract", pa.array(["x", "x"]))
    prices = kestrum.book.price(book, dataset(), model="fixed")
    assert prices.column("price").to_pylist() == [kestrum.fixed_price(FLOATING, Stats(), dataset(), {})]


@pytest.mark.parametrize("batch, data, message", [
    (rows((S, "LIB", 1.0, None), end=False), None, "Index 'LIB' is valued from the row's time to its end, and the "
                                                    "batch has no 'end' column"),
    (rows((S, "LIB", 1.0, None)), None, "its end is null"),
    (rows((S, "LIB", 1.0, None), end=False).append_column("end", pa.array([1], pa.int64())), None,
     "its 'end' column is int64"),
    (rows((S, "LIB", 1.0, datetime(2031, 1, 2))), None, "Error in 'LIB' rate from time"),
    (FLOATING, {"INDICES": {"LIB": kestrum.forward_curve([0.0, 1.0], [1.0, 1.0])}},
     "Index 'LIB' needs a ZERO_RATES curve"),
    (FLOATING, {"INDICES": {"USD": kestrum.zero_curve([1.0], [0.01])}}, "'USD' is both in ASSETS (the BASE)"),
    (FLOATING, {"INDICES": [1]}, "Error in value of INDICES"),
])
def test_errors_name_the_index_and_the_cause(batch, data, message):
    data = {**dataset(), **(data or {})}
    with pytest.raises(RuntimeError) as error:
        kestrum.fixed_price(batch, Stats(), data, {})
    assert message in str(error.value)


def test_an_out_of_range_index_curve_is_named_in_its_section():
    with pytest.raises(RuntimeError) as error:
        kestrum.fixed_price(rows((S, "LIB", 1.0, datetime(2031, 1, 2))), Stats(), dataset(), {})
    assert "dataset['INDICES']['LIB'] covers times" in "\n".join(getattr(error.value, "__notes__", [])) + str(
        error.value)


def test_an_index_has_no_value_at_one_time():
    phrase = {"p": {"type": "phrase", "fn": lambda xs: [xs[0]], "inp": ["LIB"]}}
    with pytest.raises(RuntimeError, match="Index 'LIB' has no value at a single time"):
        kestrum.fixed_price(rows((S, "p", 1.0, None)), Stats(), dataset(), phrase)


@pytest.mark.parametrize("indices, message", [
    ({"USD": kestrum.zero_curve([1.0], [0.01])}, "'USD' is both an asset (the base) and an index"),
    ({"LIB": kestrum.forward_curve([0.0, 1.0], [1.0, 1.0])}, "index 'LIB' needs a zero curve"),
])
def test_the_dataset_builder_refuses_what_the_engine_would(indices, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        kestrum.dataset("USD", {"USD": kestrum.zero_curve(*BASE_CURVE)}, PT, indices=indices)


def test_risk_moves_index_curves_node_by_node_and_all_together():
    book = pa.Table.from_batches([FLOATING]).append_column("contract", pa.array(["x", "x"]))
    risk = kestrum.risk.sensitivities(book, dataset(), model="fixed", measures=["dv01", "key_rate", "theta"])
    figures = dict(zip(risk.column("factor").to_pylist(), risk.column("value").to_pylist()))
    assert set(figures) == {"USD", "USD@1Y", "USD@5Y", "LIB@6M", "LIB@5Y", "PRICING_TS"}
    # The ladder over both curves sums to the dv01, which moves them together.
    ladder = sum(v for k, v in figures.items() if "@" in k)
    assert ladder == pytest.approx(figures["USD"], rel=1e-6)
    # One index node by hand: its rate up and down 1bp.
    def priced(bump):
        data = dataset()
        kind, nodes = data["INDICES"]["LIB"]
        data["INDICES"] = {"LIB": (kind, nodes + np.array([[0.0, 0.0], [0.0, bump]]))}
        return kestrum.fixed_price(FLOATING, Stats(), data, {})
    assert figures["LIB@5Y"] == pytest.approx((priced(1e-4) - priced(-1e-4)) / 2, rel=1e-9)
    assert figures["LIB@5Y"] > 0 > figures["USD@5Y"]  # a higher forward pays more; a higher discount rate less

"""Book pricing: every contract of an events table valued as its own
timetable would be, whatever else shares the table."""

import itertools
import re
from datetime import datetime, timedelta

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import book
from kestrum.contracts import (
    american_option,
    bermudan_option,
    bermudan_swaption,
    callable_bond,
    european_option,
    fixed_coupon_bond,
    zero_coupon_bond,
)

NATIVE = book._price_contracts
# The entry taking one contract id per row, beside the runs the package sends.
NATIVE_IDS = None if NATIVE is None else __import__("_kestrum_book").price_contracts
PRICING = datetime(2025, 1, 2)
PRICING_MS = 1_735_776_000_000
TIMESTEP = 0.05
MARKET = {
    "USD": kestrum.zero_curve([0.25, 1.0, 3.0, 10.0], [0.041, 0.039, 0.037, 0.04]),
    "SPX": kestrum.forward_curve([0.0, 1.0, 10.0], [100.0, 104.0, 140.0]),
}
GRIDS = dict(fd={"N_X": 20, "MAX_X": 1.0, "TIMESTEP": TIMESTEP}, bs={"VOL": 0.2, "ASSET": "SPX"},
             hw={"MEANREV": 0.03, "VOL": 0.01})
DATASET = kestrum.dataset("USD", MARKET, PRICING, **GRIDS)
SINGLE = {"fixed": kestrum.fixed_price, "blackscholes": kestrum.fd_blackscholes_price,
          "hullwhite": kestrum.fd_hullwhite_price}


def years(n):
    return datetime(2025 + n, 1, 2)


def semiannual(n_years):
    return [datetime(2025 + (m + 1) // 2, 7 if m % 2 == 0 else 1, 2) for m in range(2 * n_years)]


@pytest.fixture(params=["native", "python"])
def engine(request, monkeypatch):
    """Runs the test on the native book and on the one-call-per-contract
    reference, which must agree with the single calls just the same."""
    if request.param == "native":
        if NATIVE is None:
            pytest.skip("_kestrum_book is not built")
    else:
        monkeypatch.setattr(book, "_price_contracts", book._price_contracts_python)
    return request.param


@pytest.fixture
def any_engine(monkeypatch):
    """The native book when built, else the reference: for what happens around it."""
    if NATIVE is None:
        monkeypatch.setattr(book, "_price_contracts", book._price_contracts_python)


def interleaved(contracts, key_type=pa.string()):
    """The contracts' rows dealt out one at a time in turn, so that every
    contract is spread over the table and keys first appear in the dict's order."""
    tables = [pa.Table.from_batches([rb]).append_column("contract", pa.array([key] * len(rb), key_type))
              for key, rb in contracts.items()]
    table = pa.concat_tables(tables).unify_dictionaries()
    starts = np.cumsum([0] + [len(rb) for rb in contracts.values()])
    order = [starts[c] + r for r in range(max(map(len, contracts.values())))
             for c in range(len(contracts)) if r < starts[c + 1] - starts[c]]
    return table.take(pa.array(order, pa.int64()))


def single(model, rb, dataset=DATASET, expressions=None):
    """(price, error) of the single-contract call."""
    try:
        return SINGLE[model](rb, None, dataset, expressions or {}), None
    except RuntimeError as error:
        return None, str(error)


def assert_book(result, expected):
    """result holds exactly the expected {key: (price, error)}, in order, prices to the bit."""
    assert result.schema.names == ["contract", "price", "error"]
    got = dict(zip(result.column("contract").to_pylist(),
                   zip(result.column("price").to_pylist(), result.column("error").to_pylist())))
    assert list(got) == list(expected)
    for key, (price, error) in expected.items():
        assert got[key][1] == error, key
        if price is None or not np.isnan(price):
            assert got[key][0] == price, key  # == on floats: the same bits
        else:
            assert np.isnan(got[key][0]), key


# --- each contract as its own timetable ------------------------------------------------


MIXED = {
    "bond 3%": fixed_coupon_bond("USD", 0.03, semiannual(5), 2.0, notional=100.0),
    "put 95": european_option("put", "SPX", "USD", 95.0, years(1)),
    "zero": zero_coupon_bond("USD", years(7), notional=1e6),
    "call 110": european_option("call", "SPX", "USD", 110.0, years(2), notional=3.0),
    "bermudan": bermudan_option("put", "SPX", "USD", 100.0, [years(1), years(2), years(3)]),
    "callable": callable_bond("USD", 0.05, semiannual(4), 2.0, [years(2), years(3)], 1.01),
    "bond 6%": fixed_coupon_bond("USD", 0.06, semiannual(3), 2.0),
    "swaption": bermudan_swaption("payer", "USD", 0.04, [years(1), years(2)], [years(n) for n in range(2, 6)], 1.0),
}


def test_mixed_book_prices_every_contract_as_its_own_timetable(engine):
    expected = {key: single("fixed", rb) for key, rb in MIXED.items()}
    assert all(error is None for _, error in expected.values())
    assert_book(book.price(interleaved(MIXED), DATASET, model="fixed"), expected)


@pytest.mark.parametrize("model", ["blackscholes", "hullwhite"])
def test_grid_book(engine, model):
    contracts = {
        "american": american_option("put", "SPX", "USD", 100.0, years(1), PRICING, TIMESTEP),
        "european": european_option("call", "SPX", "USD", 100.0, years(1)),
        "bond": fixed_coupon_bond("USD", 0.04, semiannual(2), 2.0),
        "callable": callable_bond("USD", 0.05, semiannual(2), 2.0, [years(1)]),
    }
    expected = {key: single(model, rb) for key, rb in contracts.items()}
    assert all(error is None for _, error in expected.values())
    assert_book(book.price(interleaved(contracts), DATASET, model=model), expected)


def test_dictionaries_narrow_to_the_contracts_own_rows_in_book_order(engine):
    t = years(1)
    hedge_first = [(t, "hedge", "+", 5.0, "USD")]
    # Its own timetable lists main first, but the book lists hedge first,
    # and the book's order decides the priced track: hedge.
    two_tracks = [(t, "main", "+", 100.0, "USD"), (t, "hedge", "+", 7.0, "SPX")]
    # "other" is a track of another contract only: here it names an asset,
    # which the dataset lacks.
    foreign = [(t, "main", "+", 1.0, "other")]
    other = [(t, "other", "+", 1.0, "USD")]
    contracts = {"a": kestrum.timetable(hedge_first), "b": kestrum.timetable(two_tracks, tracks=["main", "hedge"]),
                 "c": kestrum.timetable(foreign), "d": kestrum.timetable(other)}
    expected = {
        "a": single("fixed", contracts["a"]),
        "b": single("fixed", kestrum.timetable(two_tracks, tracks=["hedge", "main"])),
        "c": single("fixed", contracts["c"]),
        "d": single("fixed", contracts["d"]),
    }
    assert expected["b"][0] != single("fixed", contracts["b"])[0]
    assert "Asset 'other' not found" in expected["c"][1]
    assert_book(book.price(interleaved(contracts), DATASET, model="fixed"), expected)


def test_a_contract_with_many_tracks_and_units_narrows_in_book_order(engine):
    # More tracks and units than a contract usually has, first used in the
    # reverse of the book's order: track 0 is still t0.
    tracks = [f"t{k}" for k in range(20)]
    # t1 sums t2..t19 (the references come first, so they are applied last);
    # t0, listed first by the book, is written last.
    wide = [(PRICING + timedelta(days=1), "t1", "+", 1.0, f"t{k}") for k in range(2, 20)]
    wide += [(PRICING + timedelta(days=21 - k), f"t{k}", "+", float(k), "USD") for k in reversed(range(2, 20))]
    wide += [(PRICING + timedelta(days=30), "t0", "+", 1.0, "USD")]
    contracts = {"lister": kestrum.timetable([(years(1), name, "+", 1.0, "USD") for name in tracks]),
                 "wide": kestrum.timetable(wide)}
    expected = {"lister": single("fixed", contracts["lister"]),
                "wide": single("fixed", kestrum.timetable(wide, tracks=tracks))}
    assert expected["wide"][0] != single("fixed", contracts["wide"])[0]
    assert_book(book.price(interleaved(contracts), DATASET, model="fixed"), expected)


def test_failed_contracts_get_their_error_and_the_rest_are_priced(engine):
    t = years(1)
    contracts = {
        "good": MIXED["bond 3%"],
        "unknown asset": kestrum.timetable([(t, "main", "+", 1.0, "NOPE")]),
        "no track": kestrum.timetable([(t, None, "+", 1.0, "USD")]),
        "before pricing": kestrum.timetable([(datetime(2024, 1, 2), "main", "+", 1.0, "USD")]),
        "past the curve": zero_coupon_bond("USD", years(12)),
        # A NaN price is a price: no error.
        "nan": kestrum.timetable([(t, "main", "+", float("nan"), "USD")]),
        "unknown op": kestrum.timetable([(t, "main", "max", 1.0, "USD")]),
        "good too": MIXED["put 95"],
    }
    expected = {key: single("fixed", rb) for key, rb in contracts.items()}
    assert [key for key, (_, error) in expected.items() if error is None] == ["good", "nan", "good too"]
    assert_book(book.price(interleaved(contracts), DATASET, model="fixed"), expected)


@pytest.mark.parametrize("model", ["blackscholes", "hullwhite"])
def test_on_the_grids_a_contract_with_rows_before_the_pricing_time_is_an_error(engine, model):
    # Built for an older pricing date: two coupons are past. A grid would roll
    # back to them and price the bond as of its first, 2024-01-02.
    old = fixed_coupon_bond("USD", 0.04, maturity=years(2), issue_date=datetime(2023, 7, 3))
    contracts = {"current": fixed_coupon_bond("USD", 0.04, semiannual(2), 2.0), "old": old}
    with pytest.warns(UserWarning) as warned:
        expected = {"current": single(model, contracts["current"]), "old": (None, None)}
        # The single function prices it (the Black-Scholes grid fails reading
        # SPX's curve before the pricing time), and says why it should not.
        assert (single(model, old)[0] is not None) == (model == "hullwhite")
    text = str(warned[0].message)
    assert text == (
        "row 0 (2024-01-02 00:00:00.000) and 1 more row are before the pricing time (2025-01-02 00:00:00.000): a "
        "grid applies such rows like any other and ends its valuation at the earliest, 2024-01-02 00:00:00.000, so "
        "its price is the contract's value then, not at the pricing time. Rebuild the contract for this pricing date "
        "(the bond builders leave out the payments up to it with after=the pricing time), or leave out its past rows")
    expected["old"] = (None, text)
    # Interleaved, the old bond's rows are the book's 1 and 3: they are named as its own rows 0 and 1.
    assert_book(book.price(interleaved(contracts), DATASET, model=model), expected)
    # Risk gives such a contract the same error rows under every model: the fixed model's.
    risk = kestrum.risk.sensitivities(interleaved(contracts), DATASET, model=model, measures=["dv01"])
    fixed = kestrum.risk.sensitivities(interleaved(contracts), DATASET, model="fixed", measures=["dv01"])
    errors = [row["error"] for row in risk.to_pylist()]
    assert errors == [row["error"] for row in fixed.to_pylist()]
    assert errors[0] is None and "event time is earlier than the current time" in errors[1]


def test_phrase_expressions(engine):
    def half(xs):
        return [0.5 * xs[0][0]]

    expressions = {"half SPX": {"type": "phrase", "fn": half, "inp": ["SPX"]}}
    contracts = {
        "phrase": kestrum.timetable([(years(1), "main", "+", 2.0, "half SPX")]),
        "plain": kestrum.timetable([(years(1), "main", "+", 1.0, "SPX")]),
    }
    result = book.price(interleaved(contracts), DATASET, model="fixed", expressions=expressions)
    expected = {key: single("fixed", rb, expressions=expressions) for key, rb in contracts.items()}
    assert_book(result, expected)
    # 2 x half the forward is worth one unit of SPX.
    assert result.column("price")[0].as_py() == pytest.approx(result.column("price")[1].as_py(), rel=1e-15)


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
@pytest.mark.parametrize("model", ["fixed", "hullwhite"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_native_book_matches_the_reference_on_a_larger_book(model, threads):
    rng = np.random.default_rng(7)
    contracts = {}
    for n in range(120):
        kind = n % 4
        if kind == 0:
            contracts[n] = fixed_coupon_bond("USD", rng.uniform(0.01, 0.07), semiannual(int(rng.integers(1, 6))), 2.0)
        elif kind == 1:
            contracts[n] = european_option(rng.choice(["put", "call"]), "SPX", "USD", rng.uniform(80, 120),
                                           years(int(rng.integers(1, 4))))
        elif kind == 2:
            contracts[n] = callable_bond("USD", rng.uniform(0.02, 0.06), semiannual(3), 2.0, [years(1), years(2)])
        else:
            contracts[n] = kestrum.timetable([(years(1), "main", "+", 1.0, "NOPE" if n % 8 == 3 else "SPX")])
    events = interleaved(contracts, pa.int32())
    starts, run_ids, keys, _ = book._contract_runs(events.column("contract").combine_chunks())
    batch = book._record_batch(events)
    native = NATIVE(batch, starts, run_ids, len(keys), DATASET, model, {}, threads, None)
    reference = book._price_contracts_python(batch, starts, run_ids, len(keys), DATASET, model, {}, 1, None)
    ids, _, _ = book._contract_ids(events.column("contract").combine_chunks())
    assert NATIVE_IDS(batch, ids, len(keys), DATASET, model, {}, threads, None)[0].tobytes() == native[0].tobytes()
    assert reference[1] == native[1]
    assert reference[0].tobytes() == native[0].tobytes()


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
@pytest.mark.parametrize("threads", [1, 2])
def test_discount_factors_remembered_across_contracts_are_the_computed_ones(threads):
    """Payment times shared by many contracts, and more distinct times than
    the workers remember, so that remembered ones collide and are replaced."""
    rng = np.random.default_rng(3)
    shared = PRICING_MS + rng.integers(1, 10 * 365 * 86_400_000, size=1500)
    times = np.concatenate([shared, rng.choice(shared, 1500)])
    rows = kestrum.timetable([(datetime(2025, 1, 2) + timedelta(milliseconds=int(t - PRICING_MS)), "main", "+",
                               float(n + 1), "USD") for n, t in enumerate(times)], contract=np.arange(len(times)))
    events = pa.Table.from_batches([rows])
    starts, run_ids, keys, _ = book._contract_runs(events.column("contract").combine_chunks())
    batch = book._record_batch(events)
    native = NATIVE(batch, starts, run_ids, len(keys), DATASET, "fixed", {}, threads, None)
    reference = book._price_contracts_python(batch, starts, run_ids, len(keys), DATASET, "fixed", {}, 1, None)
    ids, _, _ = book._contract_ids(events.column("contract").combine_chunks())
    assert NATIVE_IDS(batch, ids, len(keys), DATASET, "fixed", {}, threads, None)[0].tobytes() == native[0].tobytes()
    assert native[1] == [None] * len(times)
    assert reference[0].tobytes() == native[0].tobytes()


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
@pytest.mark.parametrize("ids, n, outcome", [
    ([0, 1, 1], 2, [1.0, 5.0]),             # one after the other
    ([0, 2, 2], 3, [1.0, None, 5.0]),       # ascending, contract 1 without rows
    ([1, -1, 0], 2, [3.0, 1.0]),            # interleaved, a row of no contract
    ([0, 2, 1], 2, "contract id 2 at row 1 is outside [-1, 2)"),
    ([1, 0, -2], 2, "contract id -2 at row 2 is outside [-1, 2)"),
])
def test_native_grouping_of_ids(ids, n, outcome):
    batch = book._record_batch(keyed(["a", "b", "c"]))
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=re.escape(outcome)):
            NATIVE_IDS(batch, np.array(ids), n, DATASET, "fixed", {}, 1, None)
        return
    prices, errors = NATIVE_IDS(batch, np.array(ids), n, DATASET, "fixed", {}, 1, None)
    assert [None if e else p / DF1 for p, e in zip(prices, errors)] == pytest.approx(outcome)
    assert [e is None for e in errors] == [x is not None for x in outcome]


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
@pytest.mark.parametrize("starts, run_ids, n, outcome", [
    ([0, 1], [0, 1], 2, [1.0, 5.0]),             # each contract one run, read in place
    ([0, 2], [1, 0], 2, [3.0, 3.0]),             # in place, in any contract order
    ([0, 1, 2], [0, -1, 0], 2, [4.0, None]),     # one contract in two runs; contract 1 without rows
    ([0, 1, 2], [1, 0, 1], 2, [2.0, 4.0]),
    ([], [], 1, "the first run must start at row 0"),
    ([1], [0], 1, "the first run must start at row 0"),
    ([0, 2, 2], [0, 1, 0], 2, "run 2 starts at row 2: starts must rise strictly, from 0, below the batch's 3 rows"),
    ([0, 3], [0, 1], 2, "run 1 starts at row 3: starts must rise strictly"),
    ([0, 1], [0], 2, "run_starts has 2 values and run_ids 1"),
    ([0, 1], [0, 2], 2, "contract id 2 at run 1 is outside [-1, 2)"),
])
def test_native_grouping_of_runs(starts, run_ids, n, outcome):
    batch = book._record_batch(keyed(["a", "b", "c"]))
    call = lambda: NATIVE(batch, np.array(starts, np.int64), np.array(run_ids, np.int64), n, DATASET,  # noqa: E731
                          "fixed", {}, 1, None)
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=re.escape(outcome)):
            call()
        return
    prices, errors = call()
    assert [None if e else p / DF1 for p, e in zip(prices, errors)] == pytest.approx(outcome)


# --- keys -------------------------------------------------------------------------


@pytest.mark.parametrize("values, dtype", [
    ([3, 3, 1, 1, 1, None, None, 3, 2, None, 2, 2, 1], pa.int64()),
    (["b", "b", None, "a", "a", None, None, "b", "c", "c"], pa.string()),
    ([None, None, 7], pa.int8()),
    ([5], pa.uint32()),
    ([-4, 1, 1, 2, 9, 9], pa.int64()),  # rising run by run: numbered without hashing
    ([2, 2, 7, 1, 7], pa.int16()),       # without nulls but not rising
    ([], pa.string()),
])
def test_contract_numbering_by_runs_is_dictionary_encoding(values, dtype):
    import pyarrow.compute as pc

    rng = np.random.default_rng(len(values))
    for key in (pa.array(values, dtype), pa.array([values[i] for i in np.repeat(np.arange(len(values)),
                                                                               rng.integers(1, 5, len(values)))],
                                                  dtype)):
        ids, dictionary = book._encode_runs(key)
        expected = pc.dictionary_encode(key, null_encoding="encode")
        assert ids.dtype == np.int64
        assert ids.tolist() == expected.indices.to_pylist()
        assert dictionary.equals(expected.dictionary)



def keyed(keys, key_array=None):
    """One one-row contract per entry of keys (None: a row without a key),
    each worth a different amount: 1 USD at one year times its row number + 1."""
    rows = [(years(1), "main", "+", float(n + 1), "USD") for n in range(len(keys))]
    table = pa.Table.from_batches([kestrum.timetable(rows)])
    return table.append_column("contract", key_array if key_array is not None else pa.array(keys, pa.string()))


DF1 = single("fixed", kestrum.timetable([(years(1), "main", "+", 1.0, "USD")]))[0]


def test_null_keys_make_one_row_where_they_first_appear(any_engine):
    result = book.price(keyed(["a", None, "b", None, "a"]), DATASET, model="fixed")
    # a's rows pay 1 and 5 USD, b's 3.
    assert result.to_pylist() == [
        {"contract": "a", "price": pytest.approx(6.0 * DF1, rel=1e-15), "error": None},
        {"contract": None, "price": None, "error": "2 rows have no contract key"},
        {"contract": "b", "price": pytest.approx(3.0 * DF1, rel=1e-15), "error": None},
    ]


@pytest.mark.parametrize("keys, rows", [([None], ["1 row has no contract key"]),
                                        ([None, "a"], ["1 row has no contract key", None]),
                                        (["a", None, None], [None, "2 rows have no contract key"])])
def test_null_key_row_placement(any_engine, keys, rows):
    assert book.price(keyed(keys), DATASET, model="fixed").column("error").to_pylist() == rows


def dictionary(indices, values, index_type=pa.int32()):
    return pa.DictionaryArray.from_arrays(pa.array(indices, index_type), values)


@pytest.mark.parametrize(
    "key_array, contracts",
    [
        (pa.array(["x", "y", "x", "z"]), ["x", "y", "z"]),
        (pa.array(["x", "y", "x", "z"], pa.large_string()), ["x", "y", "z"]),
        *[(pa.array([-3, 5, -3, 0], t), [-3, 5, 0]) for t in (pa.int8(), pa.int16(), pa.int32(), pa.int64())],
        *[(pa.array([3, 5, 3, 0], t), [3, 5, 0]) for t in (pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64())],
        # The dictionary repeats "x" and holds an unused entry: rows are keyed by value.
        (dictionary([0, 1, 3, 1], pa.array(["x", "y", "unused", "x"])), ["x", "y"]),
        (dictionary([2, 0, 2, None], pa.array([10, 20, 30], pa.int64()), pa.int8()), [30, 10, None]),
    ],
    ids=lambda v: str(v.type) if isinstance(v, pa.Array) else None,
)
def test_key_types(any_engine, key_array, contracts):
    table = keyed([None] * len(key_array), key_array)
    result = book.price(table, DATASET, model="fixed")
    value_type = key_array.type.value_type if pa.types.is_dictionary(key_array.type) else key_array.type
    assert result.schema.field("contract").type == value_type
    assert result.column("contract").to_pylist() == contracts
    # Row n pays n + 1 USD: each contract is priced on the rows of its key value.
    units = {}
    for n, key in enumerate(key_array.to_pylist()):
        units[key] = units.get(key, 0.0) + n + 1
    expected = [None if key is None else pytest.approx(units[key] * DF1, rel=1e-15) for key in contracts]
    assert result.column("price").to_pylist() == expected


def test_chunks_with_different_dictionaries_are_one_book(any_engine):
    first = keyed(["a", "b"], dictionary([0, 1], pa.array(["a", "b"])))
    second = keyed(["b", "c"], dictionary([0, 1], pa.array(["b", "c"])))
    table = pa.concat_tables([first, second])
    assert table.column("contract").num_chunks == 2
    result = book.price(table, DATASET, model="fixed")
    assert result.column("contract").to_pylist() == ["a", "b", "c"]
    # b's rows come from both chunks: 2 + 1 units.
    assert result.column("price")[1].as_py() == pytest.approx(3.0 * DF1, rel=1e-15)


@pytest.mark.parametrize(
    "key_array",
    [pa.array([1.0]), pa.array([0], pa.timestamp("ms")), pa.array([{"a": 1}]), pa.array([True]),
     dictionary([0], pa.array([1.5])), pa.array([b"x"])],
    ids=lambda v: str(v.type),
)
def test_unsupported_key_types(any_engine, key_array):
    with pytest.raises(TypeError, match=re.escape(f"'contract' has type {key_array.type}")):
        book.price(keyed([None], key_array), DATASET, model="fixed")


def test_with_by_none_the_whole_table_is_one_contract(any_engine):
    bond = MIXED["bond 3%"]
    result = book.price(bond, DATASET, model="fixed", by=None)
    assert_book(result, {None: single("fixed", bond)})
    assert result.schema.field("contract").type == pa.string()


def test_missing_key_column_names_the_columns_present(any_engine):
    with pytest.raises(KeyError) as info:
        book.price(keyed(["a"]), DATASET, model="fixed", by="trade")
    assert "'trade'" in str(info.value)
    assert "'time', 'track', 'op', 'quantity', 'unit', 'contract'" in str(info.value)


# --- inputs ----------------------------------------------------------------------------


class Stream:
    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


class Array:
    def __init__(self, batch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__(requested_schema)


@pytest.mark.parametrize(
    "wrap",
    [lambda t: t, lambda t: t.combine_chunks().to_batches()[0], Stream, lambda t: Array(t.combine_chunks().to_batches()[0]),
     lambda t: pa.Table.from_batches(t.to_batches(max_chunksize=1))],
    ids=["table", "record batch", "stream", "array", "one-row chunks"],
)
def test_inputs(any_engine, wrap):
    events = interleaved({k: MIXED[k] for k in ("bond 3%", "put 95", "zero")})
    expected = book.price(events, DATASET, model="fixed")
    assert book.price(wrap(events), DATASET, model="fixed").equals(expected)


try:
    import _kestrum_testing as testing
except ImportError:  # built without the test hooks
    testing = None


class Exported:
    """A foreign producer handing over whatever make() returns."""

    def __init__(self, method, make):
        setattr(self, method, lambda requested_schema=None: make())


@pytest.fixture
def held():
    """Batches kept by the test hooks, to export again: a book of three
    one-row contracts, and the same rows without a key column."""
    if testing is None or NATIVE is None:
        pytest.skip("needs _kestrum_book and the test hooks")
    events = keyed(["a", "b", "c"]).combine_chunks().to_batches()[0]
    return testing.import_batch(events), testing.import_batch(events.drop_columns(["contract"]))


def schema(batch):
    return testing.reexport(batch)[0]


def array(batch):
    return testing.reexport(batch)[1]


@pytest.mark.parametrize("method, make, error, message", [
    # Faults pyarrow would follow a null pointer into: refused before it sees them.
    ("__arrow_c_array__", lambda b, _: testing.reexport_broken(b, "no buffer list", "contract"), ValueError,
     "column 'contract' has no buffer list"),
    ("__arrow_c_array__", lambda b, _: testing.reexport_broken(b, "dictionary no format", "op"), ValueError,
     "column 'op' dictionary has no format"),
    ("__arrow_c_stream__", lambda b, _: testing.stream_of(
        [schema(b), schema(b)], [testing.reexport_broken(b, "missing child", "unit")[1]]),
     pa.ArrowInvalid, "column 'unit' is missing"),
    ("__arrow_c_stream__", lambda b, _: testing.stream_of([testing.reexport_broken(b, "no format", "time")[0]], []),
     ValueError, "column 'time' has no format"),
    # Contents pyarrow would read out of bounds: its full validation comes first.
    ("__arrow_c_array__", lambda b, _: testing.reexport_broken(b, "key out of range", "unit"), pa.ArrowInvalid,
     "out of bounds"),
    # Streams that fail, or change their schema, on the way.
    ("__arrow_c_stream__", lambda b, _: testing.stream_of([], []), ValueError,
     r"the stream's get_schema failed \(code 5\)"),
    ("__arrow_c_stream__", lambda b, _: testing.stream_of([schema(b), schema(b)], [None]), OSError,
     "the stream's get_next failed"),
    ("__arrow_c_stream__", lambda b, unkeyed: testing.stream_of([schema(b), schema(unkeyed)], []), pa.ArrowInvalid,
     "unlike its first one"),
    ("__arrow_c_stream__", lambda b, unkeyed: testing.stream_of([schema(b), schema(b)], [array(unkeyed)]),
     pa.ArrowInvalid, "6 fields in its schema and 5 children in its array"),
    ("__arrow_c_stream__", lambda b, _: 3, TypeError, "returned int, expected a capsule named 'arrow_array_stream'"),
], ids=["no buffer list", "dictionary without format", "stream: missing child", "stream: schema without format",
        "key out of range", "no schema", "get_next fails", "schema changes", "array unlike schema", "not a capsule"])
def test_broken_foreign_exports_raise_before_pyarrow_reads_them(held, method, make, error, message):
    with pytest.raises(error, match=message):
        book.price(Exported(method, lambda: make(*held)), DATASET, model="fixed")
    # The same producer, whole: two batches of the three contracts.
    events = Exported("__arrow_c_stream__",
                      lambda: testing.stream_of([schema(held[0]), schema(held[0])], [array(held[0]), array(held[0])]))
    assert book.price(events, DATASET, model="fixed").column("price").to_pylist() == pytest.approx(
        [2 * n * np.exp(-0.039) for n in (1, 2, 3)], rel=1e-3)


def test_not_arrow_input(any_engine):
    with pytest.raises(TypeError, match="not list"):
        book.price([], DATASET, model="fixed")


def test_empty_book(any_engine):
    result = book.price(keyed([], pa.array([], pa.int16())), DATASET, model="fixed")
    assert result.num_rows == 0
    assert result.schema == pa.schema([("contract", pa.int16()), ("price", pa.float64()), ("error", pa.string())])


# --- arguments and failures of the whole book -----------------------------------------------


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("2", TypeError),
                                            (True, TypeError)])
def test_threads(threads, error):
    with pytest.raises(error, match="threads"):
        book.price(keyed(["a"]), DATASET, model="fixed", threads=threads)


@pytest.mark.parametrize("model", ["mc", "Fixed", None])
def test_model_names(model):
    with pytest.raises(ValueError, match="'fixed', 'blackscholes', 'hullwhite'"):
        book.price(keyed(["a"]), DATASET, model=model)


@pytest.mark.parametrize(
    "change",
    [
        lambda t: (t, {"BASE": "USD"}, "fixed", {}),
        lambda t: (t, kestrum.dataset("USD", MARKET, PRICING), "hullwhite", {}),  # no FD section
        lambda t: (t.drop_columns(["unit"]), DATASET, "fixed", {}),
        lambda t: (t.set_column(1, "track", pa.array(["main"] * len(t))), DATASET, "fixed", {}),
        lambda t: (t, DATASET, "fixed", {"p": 1}),
    ],
    ids=["dataset", "grid settings", "missing column", "track as plain text", "expressions"],
)
def test_whole_book_failures_raise_once_as_the_single_call_would(engine, change):
    events, dataset, model, expressions = change(interleaved({k: MIXED[k] for k in ("bond 3%", "put 95")}))
    with pytest.raises(RuntimeError) as single_call:
        SINGLE[model](events.drop_columns(["contract"]).to_batches()[0], None, dataset, expressions)
    with pytest.raises(RuntimeError) as whole_book:
        book.price(events, dataset, model=model, expressions=expressions)
    assert str(whole_book.value) == str(single_call.value)


def test_without_the_native_module_price_says_so(monkeypatch):
    monkeypatch.setattr(book, "_price_contracts", None)
    with pytest.raises(ImportError, match="_kestrum_book"):
        book.price(keyed(["a"]), DATASET, model="fixed")


# --- progress ---------------------------------------------------------------------------


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def slow_engine(monkeypatch):
    """An engine taking a second per contract on the progress bar's clock
    (nothing really waits), reporting the count done after each; it raises
    after the last when its `fail` is set."""
    import tqdm.std

    clock = Clock()
    monkeypatch.setattr(tqdm.std, "time", clock)

    def engine(batch, starts, run_ids, n_contracts, dataset, model, expressions, threads, progress, states, vols):
        for done in range(1, n_contracts + 1):
            clock.now += 1.0
            if progress is not None:
                progress(done)
        if engine.fail:
            raise RuntimeError("the engine gave up")
        return np.zeros(n_contracts), [None] * n_contracts

    engine.fail = False
    monkeypatch.setattr(book, "_price_contracts", engine)
    return engine


def frames(stderr):
    """The lines a terminal bar drew, each redraw starting with a carriage return."""
    return [frame.strip() for frame in stderr.split("\r") if frame.strip()]


def test_a_book_slower_than_two_seconds_shows_a_bar_counting_contracts(slow_engine, capsys):
    book.price(keyed(["a", "b", "c", "d"]), DATASET, model="fixed", progress=True)
    err = capsys.readouterr().err
    drawn = frames(err)
    # Nothing before two seconds; then the counts as reported, not summed.
    assert drawn[0].startswith("50%") and " 2/4 " in drawn[0]
    assert " 4/4 " in drawn[-1] and "contract/s" in drawn[-1]
    assert err.endswith("\n"), "closed, ending its line"


def test_the_bar_is_closed_when_pricing_raises(slow_engine, capsys):
    slow_engine.fail = True
    with pytest.raises(RuntimeError, match="the engine gave up"):
        book.price(keyed(["a", "b", "c"]), DATASET, model="fixed", progress=True)
    err = capsys.readouterr().err
    assert " 3/3 " in frames(err)[-1] and err.endswith("\n")


def test_without_progress_nothing_is_drawn_however_long(slow_engine, capsys):
    book.price(keyed(["a", "b", "c"]), DATASET, model="fixed")
    assert capsys.readouterr().err == ""


def test_a_quick_book_draws_no_bar(any_engine, capsys):
    book.price(keyed(["a", "b"]), DATASET, model="fixed", progress=True)
    assert capsys.readouterr().err == ""


def long_book():
    """Long enough a book for progress reports on the way: copies of one
    American put. The native entry's arguments."""
    put = american_option("put", "SPX", "USD", 100.0, years(1), PRICING, 0.002)
    contracts = 300
    events = pa.RecordBatch.from_arrays([pa.concat_arrays([column] * contracts) for column in put.columns],
                                        names=put.schema.names)
    ids = np.repeat(np.arange(contracts, dtype=np.int64), len(put))
    data = kestrum.dataset("USD", MARKET, PRICING, **{**GRIDS, "fd": {"N_X": 200, "MAX_X": 1.0, "TIMESTEP": 0.002}})
    return events, ids, contracts, data


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
def test_native_book_reports_progress_on_the_calling_thread():
    import threading

    calls = []

    def progress(done):
        calls.append((done, threading.get_ident()))

    events, ids, contracts, data = long_book()
    NATIVE_IDS(events, ids, contracts, data, "blackscholes", {}, 1, progress)
    assert len(calls) >= 2, "one report on the way, at least, and the last"
    assert {thread for _, thread in calls} == {threading.get_ident()}
    counts = [done for done, _ in calls]
    assert counts == sorted(counts) and counts[-1] == contracts


@pytest.mark.parametrize("threads", [1, 2])
def test_the_pool_stops_asking_once_its_wait_has_failed(threads):
    """The wait runs the progress callback and the signal handlers: once it
    has failed, with an exception set, no Python code may run again (the
    callback once ran 10 more times and the call ended in SystemError)."""
    testing = pytest.importorskip("_kestrum_testing")
    calls, done = testing.run_pool_waits(4 * threads, threads, 0.3, 2)
    assert calls == 2
    assert done == threads, "the contracts running finish; the rest are skipped"
    assert testing.run_pool_waits(4, threads, 0.05, 0)[1] == 4


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
@pytest.mark.parametrize("margin_mib, outcome", [(40, "priced"), (1, "refused")])
def test_threads_the_system_refuses(run_child, margin_mib, outcome):
    """Under an address-space limit, threads=1000 prices on the threads that
    could start, and says plainly when none could."""
    child = run_child(f"""
        import resource
        from datetime import datetime
        import numpy as np, pyarrow as pa
        import kestrum, _kestrum_book
        ds = kestrum.dataset("USD", {{"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.03])}}, datetime(2025, 1, 2))
        bond = kestrum.timetable([(datetime(2026, 1, 2), "A", "+", 1.0, "USD")])
        events = pa.RecordBatch.from_arrays([pa.concat_arrays([c] * 50) for c in bond.columns], names=bond.schema.names)
        ids = np.arange(50, dtype=np.int64)
        expected = kestrum.fixed_price(bond, None, ds, {{}})
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + {margin_mib} * 2**20, resource.RLIM_INFINITY))
        try:
            prices, errors = _kestrum_book.price_contracts(events, ids, 50, ds, "fixed", {{}}, 1000, None)
            assert (prices == expected).all() and errors == [None] * 50
            print("priced")
        except (RuntimeError, MemoryError) as error:
            print("refused:", type(error).__name__, error)
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith(outcome), child.stdout


@pytest.mark.parametrize("kind, outcome", [
    # The error's text cannot be copied under the memory limit: an
    # allocation failure in the handler once ended the process.
    pytest.param("text", "MemoryError: the contract's arrays cannot be allocated",
                 marks=pytest.mark.allocation_failure),
    ("other", "InternalError: unknown internal failure"),
])
def test_a_worker_failure_is_recorded_whatever_it_throws(run_child, kind, outcome):
    pytest.importorskip("_kestrum_testing")
    child = run_child(f"""
        import resource
        import _kestrum_testing
        text = b"x" * (256 << 20)
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        print(_kestrum_testing.book_failure({kind!r}, text))
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == outcome


# --- Dask ------------------------------------------------------------------------------------


def dask_frame(events, partitions):
    """A Dask DataFrame of the events cut into partitions at the given row offsets."""
    dd = pytest.importorskip("dask.dataframe")
    frame = events.to_pandas()
    bounds = [0, *partitions, len(frame)]
    return dd.concat([dd.from_pandas(frame.iloc[a:b], npartitions=1, sort=False)
                      for a, b in itertools.pairwise(bounds)])


def contiguous(contracts):
    tables = [pa.Table.from_batches([rb]).append_column("contract", pa.array([key] * len(rb)))
              for key, rb in contracts.items()]
    return pa.concat_tables(tables).unify_dictionaries()


@pytest.fixture
def synchronous():
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="synchronous"):
        yield


def test_dask_partition_splitting_a_contract_is_refused(any_engine, synchronous):
    events = contiguous({k: MIXED[k] for k in ("bond 3%", "put 95", "zero")})
    with pytest.raises(ValueError, match=r"contract 'bond 3%' has rows in more than one partition.*repartition=True"):
        book.price_dask(dask_frame(events, [5]), DATASET, model="fixed")


def test_dask_repartition_keeps_each_contracts_rows_in_order(any_engine, synchronous):
    # Same-time rows whose order matters (the later one is applied first),
    # split over partitions, with rows of other contracts and null keys between.
    t = years(1)
    choice = [(t, "main", ">", 1.0, "SPX"), (t, "main", "+", 100.0, "USD"), (t, "main", ">", 90.0, "USD")]
    contracts = {"choice": kestrum.timetable(choice), **{k: MIXED[k] for k in ("bond 3%", "put 95", "callable")}}
    events = interleaved(contracts)
    events = pa.concat_tables([events, keyed([None, None]).cast(events.schema)]).unify_dictionaries()
    events = events.take(pa.array([*range(0, 10), len(events) - 1, *range(10, len(events) - 1)]))
    serial = book.price(events, DATASET, model="fixed")
    assert serial.column("error").to_pylist().count(None) == 4
    assert serial.column("contract").null_count == 1
    frame = dask_frame(events, [3, 9, 20, 31])
    result = book.price_dask(frame, DATASET, model="fixed", repartition=True)
    assert result.schema == serial.schema
    by_key = lambda table: {row["contract"]: (row["price"], row["error"]) for row in table.to_pylist()}  # noqa: E731
    assert by_key(result) == by_key(serial)
    assert result.num_rows == serial.num_rows


def test_dask_without_repartition_prices_partition_by_partition(any_engine, synchronous, tmp_path):
    import pyarrow.parquet as pq

    pytest.importorskip("dask.dataframe")
    parts = [{k: MIXED[k] for k in ("bond 3%", "put 95")}, {k: MIXED[k] for k in ("callable", "swaption")}]
    for n, part in enumerate(parts):
        pq.write_table(interleaved(part), tmp_path / f"part{n}.parquet")
    result = book.price_dask(tmp_path, DATASET, model="fixed")
    assert_book(result, {key: single("fixed", rb) for part in parts for key, rb in part.items()})


def test_dask_rows_without_a_key_in_several_partitions_make_one_row(any_engine, synchronous):
    events = keyed(["a", None, "b", None, None])
    result = book.price_dask(dask_frame(events, [2]), DATASET, model="fixed")
    assert result.equals(book.price(events, DATASET, model="fixed"))
    assert result.column("error").to_pylist() == [None, "3 rows have no contract key", None]


def test_dask_missing_key_column(any_engine, synchronous):
    events = contiguous({"zero": MIXED["zero"]})
    with pytest.raises(KeyError, match="'trade'"):
        book.price_dask(dask_frame(events, []), DATASET, model="fixed", by="trade")


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
def test_dask_cluster_of_two_worker_processes(tmp_path):
    distributed = pytest.importorskip("distributed")
    contracts = {f"{key} {n}": rb for n in range(3) for key, rb in MIXED.items()}
    events = contiguous(contracts)
    serial = book.price(events, DATASET, model="fixed")
    # Four partitions of six whole contracts each.
    frame = dask_frame(events, np.cumsum([sum(len(rb) for rb in list(contracts.values())[i:i + 6])
                                          for i in range(0, 18, 6)]).tolist())
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        result = book.price_dask(frame, DATASET, model="fixed")
    assert result.equals(serial)


# --- the demo's book ------------------------------------------------------------------------


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
def test_demo_book_throughput(capsys):
    import pyarrow.compute as pc

    from kestrum import _demo_book

    priced = _demo_book.book_throughput(bonds=300, options=100)
    out = capsys.readouterr().out
    assert out.startswith("Book of 400 contracts (300 bonds, 100 SPX options;")
    assert re.search(r"priced in [\d.,]+ ms: [\d,]+ contracts a second", out)
    assert "failed" not in out and priced.column("error").null_count == 400
    events = _demo_book.generated_book(300, 100)
    data = kestrum.dataset("USD", _demo_book.MARKET, _demo_book.PRICING)
    for n in (0, 299, 300, 399):
        key = priced.column("contract")[n]
        rows = events.filter(pc.equal(events.column("contract"), key)).drop_columns(["contract"]).to_pylist()
        assert priced.column("price")[n].as_py() == kestrum.fixed_price(kestrum.timetable(rows), None, data, {})


# --- Monte Carlo books ---------------------------------------------------------------------


MC_DATASET = kestrum.dataset("USD", MARKET, PRICING, mc={"PATHS": 2_000, "SEED": 9})
MC_CONTRACTS = {
    "call 100": european_option("call", "SPX", "USD", 100.0, years(1)),
    "put 95": european_option("put", "SPX", "USD", 95.0, years(2)),
    "bermudan": bermudan_option("put", "SPX", "USD", 100.0, [years(1), years(2), years(3)]),
    "zero": zero_coupon_bond("USD", years(3), notional=100.0),
}


class PythonPaths:
    """A state written in Python over a ready-made one: valued on the calling thread."""

    def __init__(self, inner):
        self.inner = inner

    def advance(self, x):
        return self.inner.advance(x)

    def get_value(self, name):
        return self.inner.get_value(name)

    def set_stat(self, name, value):
        pass


def lognormal(dataset, **kw):
    return kestrum.LognormalPaths(dataset, {"SPX": 0.25}, **kw)


# name -> factory of factories: each call starts the streams afresh.
MC_FACTORIES = {
    "same seed": lambda: lognormal,
    "seed per contract": lambda: (lambda seeds: lambda d: lognormal(d, seed=next(seeds)))(
        iter(np.random.SeedSequence(4).spawn(len(MC_CONTRACTS)))),
    "hull-white": lambda: lambda d: kestrum.HullWhitePaths(d, 0.05, 0.01, antithetic=True),
    "written in Python": lambda: lambda d: PythonPaths(lognormal(d)),
    "one shared generator": lambda: (lambda rng: lambda d: lognormal(d, seed=rng))(np.random.default_rng(4)),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("kind", MC_FACTORIES)
def test_monte_carlo_book_prices_each_contract_on_its_own_state(engine, kind, threads):
    factory = MC_FACTORIES[kind]()
    expected = {}
    for key, rb in MC_CONTRACTS.items():  # in contract order: a shared stream is drawn in that order
        expected[key] = (kestrum.mc_price(rb, factory(MC_DATASET), MC_DATASET, {}), None)
    result = book.price(interleaved(MC_CONTRACTS), MC_DATASET, model="montecarlo", state=MC_FACTORIES[kind](),
                        threads=threads)
    assert_book(result, expected)


def test_monte_carlo_book_contracts_calling_python_and_failing(engine):
    contracts = {
        "snapped": kestrum.timetable([(years(1), "A", "+", 0.0, "fix"), (years(2), "A", "+", 1.0, "S")]),
        "no curve": european_option("call", "GOLD", "USD", 100.0, years(1)),
        "call": MC_CONTRACTS["call 100"],
    }
    expressions = {"fix": {"type": "snapper", "fn": lambda xs: xs, "inp": ["SPX"], "out": ["S"]}}
    expected = {}
    for key, rb in contracts.items():
        try:
            expected[key] = (kestrum.mc_price(rb, lognormal(MC_DATASET), MC_DATASET, expressions), None)
        except RuntimeError as error:
            expected[key] = (None, str(error))
    assert expected["no curve"][1] is not None
    assert_book(book.price(interleaved(contracts), MC_DATASET, model="montecarlo", state=lognormal,
                           expressions=expressions, threads=2), expected)


def test_monte_carlo_book_refuses_one_state_for_every_contract(any_engine):
    shared = lognormal(MC_DATASET)
    result = book.price(interleaved(MC_CONTRACTS), MC_DATASET, model="montecarlo", state=lambda d: shared)
    errors = result.column("error").to_pylist()
    assert errors[0] is None
    assert all(re.match(r"this LognormalPaths has already moved to [\d.]+ years: a path state serves one", e)
               for e in errors[1:])


@pytest.mark.parametrize("model, state, error, match", [
    ("montecarlo", None, TypeError, "needs state=, a factory"),
    ("montecarlo", lognormal(MC_DATASET), TypeError, "needs state=, a factory"),
    ("fixed", lognormal, ValueError, "for model='montecarlo' only"),
])
def test_monte_carlo_book_state_argument(any_engine, model, state, error, match):
    with pytest.raises(error, match=match):
        book.price(interleaved(MC_CONTRACTS), MC_DATASET, model=model, state=state)


def weekly_fixings(weeks):
    """A contract of many small steps: a long valuation on a ready-made state."""
    return [(PRICING + timedelta(weeks=k), "A", "+", 1.0, "SPX") for k in range(1, weeks + 1)]


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
def test_a_state_moved_after_the_book_chose_it_gets_the_moved_error():
    """A worker checks a state's clock when it takes it: the progress report
    moves the second contract's state while the first contract waits for its
    generator, which another thread holds until that report."""
    import threading

    rng = np.random.default_rng(9)
    held, report = threading.Event(), threading.Event()

    def hold():
        with rng.bit_generator.lock:
            held.set()
            report.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    rows = [(years(1), "A", "+", 1.0, "SPX")]
    first, second = lognormal(MC_DATASET, seed=rng), lognormal(MC_DATASET)

    def progress(done):
        if second.time == 0.0:
            second.advance(0.5)
        report.set()

    try:
        prices, errors = NATIVE_IDS(kestrum.timetable(rows * 2), np.arange(2, dtype=np.int64), 2, MC_DATASET,
                                    "montecarlo", {}, 1, progress, [first, second])
    finally:
        report.set()
        holder.join()
    assert errors[0] is None and np.isnan(prices[1])
    assert errors[1].startswith("this LognormalPaths has already moved to 0.5 years: a path state serves one")
    assert second.time == 0.5


class SlowPaths(PythonPaths):
    """Valued on the calling thread, a little at a time."""

    def advance(self, x):
        import time

        time.sleep(0.03)
        return super().advance(x)


@pytest.mark.skipif(NATIVE is None, reason="_kestrum_book is not built")
def test_progress_never_falls_when_contracts_wait_for_the_calling_thread():
    """Contracts the workers leave for the calling thread are counted when
    they are valued, not when they are left (counts once ran 10, 10, 2, 3)."""
    ds = kestrum.dataset("USD", MARKET, PRICING, mc={"PATHS": 20_000, "SEED": 9})
    quick, slow = [(years(1), "A", "+", 1.0, "SPX")], weekly_fixings(300)
    events = kestrum.timetable(quick * 10 + slow, times_may_decrease=True)
    ids = np.repeat(np.arange(11, dtype=np.int64), [1] * 10 + [len(slow)])
    states = [SlowPaths(lognormal(ds)) for _ in range(10)] + [lognormal(ds)]
    counts = []
    prices, errors = NATIVE_IDS(events, ids, 11, ds, "montecarlo", {}, 2, counts.append, states)
    assert errors == [None] * 11
    assert len(counts) >= 3, counts
    assert counts == sorted(counts) and counts[-1] == 11, counts

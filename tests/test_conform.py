"""kestrum.conform: the event columns users commonly hold, cast to the
engine's exact types, and refused where a cast would change a value."""

from datetime import date, datetime, timezone

import pyarrow as pa
import pytest

import kestrum
from kestrum import conform

T0 = datetime(2026, 1, 2, tzinfo=timezone.utc)
T0_MS = 1_767_312_000_000
EXACT = kestrum.timetable([]).schema
DATASET = kestrum.dataset(
    "USD",
    {"USD": kestrum.zero_curve([1.0, 5.0], [0.03, 0.035]), "SPX": kestrum.forward_curve([0.0, 5.0], [95.0, 110.0])},
    datetime(2025, 1, 2),
)
ROWS = [(T0, "deal", ">", 1.0, "SPX"), (T0, "deal", "+", 100.0, "USD"), (T0, "hedge", "+", 7.0, "USD")]


def one_column(name, array):
    return conform(pa.record_batch({name: array})).column(0)


def dictionary(keys, values, index_type=pa.int32(), value_type=pa.string(), ordered=False):
    return pa.DictionaryArray.from_arrays(pa.array(keys, index_type), pa.array(values, value_type), ordered=ordered)


MS_UTC = pa.timestamp("ms", tz="UTC")


def plain_table():
    """What pa.table makes of the rows, times in milliseconds and the text
    columns then dictionary-encoded the usual way, which gives int32 indices."""
    columns = dict(zip(["time", "track", "op", "quantity", "unit"], map(list, zip(*ROWS))))
    table = pa.table({**columns, "time": pa.array(columns["time"], MS_UTC)})
    for name in ("track", "op", "unit"):
        table = table.set_column(table.schema.get_field_index(name), name, table.column(name).dictionary_encode())
    return table


def test_a_dictionary_encoded_table_prices_once_conformed():
    table = plain_table()
    assert table.schema.field("track").type == pa.dictionary(pa.int32(), pa.string())
    with pytest.raises(RuntimeError, match="Couldn't convert column 'track', likely incorrect type"):
        kestrum.fixed_price(table.to_batches()[0], None, DATASET, {})
    batch = conform(table)
    assert isinstance(batch, pa.RecordBatch) and batch.schema == EXACT
    assert batch.equals(kestrum.timetable(ROWS))
    assert kestrum.fixed_price(batch, None, DATASET, {}) == kestrum.fixed_price(kestrum.timetable(ROWS), None,
                                                                               DATASET, {})


# For text columns the expected value is (dictionary, values).
@pytest.mark.parametrize(
    "name, array, expected",
    [
        ("time", pa.array([T0_MS // 1000, None], pa.timestamp("s")), [T0_MS, None]),
        ("time", pa.array([T0_MS * 1000 + 5000], pa.timestamp("us", tz="America/New_York")), [T0_MS + 5]),
        ("time", pa.array([-T0_MS * 1_000_000], pa.timestamp("ns", tz="+05:30")), [-T0_MS]),
        ("time", pa.array([T0_MS], pa.timestamp("ms", tz="Asia/Tokyo")), [T0_MS]),
        ("time", pa.array([T0_MS], pa.timestamp("ms")), [T0_MS]),
        ("time", pa.array([date(2026, 1, 2), None], pa.date32()), [T0_MS, None]),
        ("time", pa.array([T0_MS], pa.date64()), [T0_MS]),
        ("time", pa.nulls(2), [None, None]),
        ("end", pa.array([T0_MS * 1000, None], pa.timestamp("us", tz="Europe/Paris")), [T0_MS, None]),
        ("end", pa.array([date(2026, 1, 2)], pa.date32()), [T0_MS]),
        ("track", dictionary([1, None, 0], ["b", "a"], pa.int8()), (["b", "a"], ["a", None, "b"])),
        ("track", dictionary([0, 1], ["x", "y"], pa.uint64(), pa.large_string(), ordered=True),
         (["x", "y"], ["x", "y"])),
        ("op", dictionary([0], ["+"], pa.uint16(), pa.string_view()), (["+"], ["+"])),
        ("unit", pa.array(["USD", None, "SPX", "USD"]), (["USD", "SPX"], ["USD", None, "SPX", "USD"])),
        ("unit", pa.array(["SPX", "USD"], pa.large_string()), (["SPX", "USD"], ["SPX", "USD"])),
        ("unit", pa.array(["SPX"], pa.string_view()), (["SPX"], ["SPX"])),
        ("quantity", pa.array([1.5, None], pa.float32()), [1.5, None]),
        ("quantity", pa.array([0.25], pa.float16()), [0.25]),
        ("quantity", pa.array([-(2**31), 7], pa.int32()), [-(2.0**31), 7.0]),
        ("quantity", pa.array([2**53, -(2**63), 2**60, None], pa.int64()), [2.0**53, -(2.0**63), 2.0**60, None]),
        ("quantity", pa.array([2**64 - 2**11], pa.uint64()), [2.0**64 - 2.0**11]),
    ],
    ids=["s", "us zoned", "ns before 1970", "ms zoned", "ms naive", "date32", "date64", "null time", "end us",
         "end date32",
         "int8 indices", "uint64 indices, large_string, ordered", "string_view values", "string", "large_string",
         "string_view", "float32", "float16", "int32", "int64 exact", "uint64 exact"],
)
def test_nearby_types_become_the_exact_ones(name, array, expected):
    column = one_column(name, array)
    assert column.type == (MS_UTC if name == "end" else EXACT.field(name).type)
    if name in ("time", "end"):
        assert column.cast(pa.int64()).to_pylist() == expected
    elif name == "quantity":
        assert column.to_pylist() == expected
    else:
        # A dictionary keeps its order, and with it track 0; plain text is
        # numbered in order of first appearance, as kestrum.timetable does.
        assert (column.dictionary.to_pylist(), column.to_pylist()) == expected


@pytest.mark.parametrize(
    "name, array, message",
    [
        ("time", pa.array([T0_MS * 1000, None, T0_MS * 1000 + 1], pa.timestamp("us", tz="UTC")),
         "column 'time' of type timestamp[us, tz=UTC] cannot be converted to timestamp[ms, tz=UTC] without changing "
         f"it: row 2 holds {T0_MS * 1000 + 1} us, which is not a whole number of milliseconds"),
        ("time", pa.array([-1, 999_999, 7], pa.timestamp("ns")),
         "column 'time' of type timestamp[ns] cannot be converted to timestamp[ms, tz=UTC] without changing it: "
         "row 0 holds -1 ns, which is not a whole number of milliseconds (2 more rows like it)"),
        ("time", pa.array([0, -(2**62)], pa.timestamp("s")),
         "column 'time' of type timestamp[s] cannot be converted to timestamp[ms, tz=UTC] without changing it: "
         f"row 1 holds {-(2**62)} s, beyond the int64 range of milliseconds"),
        ("quantity", pa.array([1, 2**53 + 1, 2**63 - 1], pa.int64()),
         "column 'quantity' of type int64 cannot be converted to double without changing it: row 1 holds "
         "9007199254740993, which float64 would round to 9007199254740992.0 (1 more row like it)"),
        ("quantity", pa.array([2**64 - 1], pa.uint64()),
         "column 'quantity' of type uint64 cannot be converted to double without changing it: row 0 holds "
         "18446744073709551615, which float64 would round to 1.8446744073709552e+19"),
    ],
    ids=["sub-millisecond us", "sub-millisecond ns", "seconds overflow", "int64 rounds", "uint64 rounds"],
)
def test_a_cast_that_would_change_a_value_is_refused(name, array, message):
    with pytest.raises(ValueError) as info:
        one_column(name, array)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name, array, message",
    [
        ("time", pa.array([T0_MS], pa.int64()),
         "column 'time' has type int64, which conform cannot convert to timestamp[ms, tz=UTC]; it converts "
         "timestamps of any unit and time zone, date32 and date64"),
        ("track", pa.array([1]), "column 'track' has type int64, which conform cannot convert to "
         "dictionary<values=string, indices=int64, ordered=0>; it converts dictionaries of text with any integer "
         "indices, and plain text columns"),
        ("unit", dictionary([0], [1], value_type=pa.int64()), "column 'unit' has type "
         "dictionary<values=int64, indices=int32, ordered=0>, which conform cannot convert to"),
        ("quantity", pa.array(["1.0"]), "column 'quantity' has type string, which conform cannot convert to double; "
         "it converts floating point of any width and integers"),
        ("quantity", pa.array([True]), "column 'quantity' has type bool, which conform cannot convert"),
    ],
    ids=["integer times", "integer track", "dictionary of integers", "text quantity", "bool quantity"],
)
def test_a_type_it_cannot_convert_is_a_type_error(name, array, message):
    with pytest.raises(TypeError) as info:
        one_column(name, array)
    assert str(info.value).startswith(message)


def test_other_columns_pass_through_in_place():
    other = pa.array([[1, 2]], pa.list_(pa.int64()))
    batch = pa.RecordBatch.from_arrays(
        [pa.array(["k"]), pa.array([T0_MS], pa.timestamp("us")), other, pa.array([1.0], pa.float32())],
        schema=pa.schema([("contract", pa.string()), ("time", pa.timestamp("us")), ("Quantity", other.type),
                          ("quantity", pa.float32())], metadata={"source": "desk"}),
    )
    out = conform(batch)
    assert out.schema.names == ["contract", "time", "Quantity", "quantity"]
    assert out.column(0).equals(batch.column(0))
    assert out.column(2).equals(other)  # names are case-sensitive: not the quantity
    assert out.schema.field("time").type == MS_UTC and out.schema.field("quantity").type == pa.float64()
    assert out.schema.metadata == {b"source": b"desk"}


def test_an_exact_batch_is_returned_equal():
    batch = kestrum.timetable(ROWS)
    assert conform(batch).equals(batch)


def test_a_table_of_chunks_with_their_own_dictionaries_is_one_batch_with_one_dictionary():
    first, second = (pa.table({"track": dictionary([0, 0], [name]), "unit": [unit, unit]})
                     for name, unit in (("b", "USD"), ("a", "SPX")))
    table = pa.concat_tables([first, second])
    assert table.column("track").num_chunks == 2
    batch = conform(table)
    assert batch.column("track").dictionary.to_pylist() == ["b", "a"]
    assert batch.column("track").to_pylist() == ["b", "b", "a", "a"]
    # Text is encoded across the chunks, in order of first appearance in the table.
    assert batch.column("unit").dictionary.to_pylist() == ["USD", "SPX"]


def test_an_empty_table_without_chunks_is_an_empty_batch_of_the_exact_types():
    table = pa.table({name: pa.chunked_array([], kind) for name, kind in
                      zip(EXACT.names, [pa.timestamp("ns"), pa.string(), pa.string(), pa.int64(), pa.string()])})
    batch = conform(table)
    assert batch.num_rows == 0 and batch.schema == EXACT


@pytest.mark.skipif(kestrum.book._price_contracts is None, reason="_kestrum_book is not built")
def test_a_book_prices_once_conformed():
    table = plain_table().append_column("contract", pa.array(["one", "one", "two"]))
    priced = kestrum.book.price(conform(table), DATASET, model="fixed")
    assert priced.column("error").to_pylist() == [None, None]


@pytest.mark.parametrize("events", [[{"time": T0}], pa.array([1]), pa.chunked_array([[1]]), None])
def test_only_tables_batches_and_frames(events):
    with pytest.raises(TypeError, match="events must be a pyarrow Table or RecordBatch, a pandas or polars "
                                        "DataFrame, or an object with __arrow_c_stream__ or __arrow_c_array__, not "):
        conform(events)


# --- frames ------------------------------------------------------------------------


class Stream:
    """Another producer's data: nothing but the Arrow stream export."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def frame_columns():
    """The rows as a frame holds them: plain text, microsecond times in UTC,
    and a contract key."""
    columns = dict(zip(["time", "track", "op", "quantity", "unit"], map(list, zip(*ROWS))))
    return {**columns, "contract": ["one", "one", "two"]}


def pandas_frame():
    pandas = pytest.importorskip("pandas")
    # Rows from two frames: an index that is not a range, which is not an event column.
    columns = frame_columns()
    frames = [pandas.DataFrame({name: values[part] for name, values in columns.items()})
              for part in (slice(0, 2), slice(2, 3))]
    return pandas.concat(frames)


def polars_frame():
    return pytest.importorskip("polars").DataFrame(frame_columns())


def stream():
    columns = frame_columns()
    return Stream(pa.table({**columns, "time": pa.array(columns["time"], pa.timestamp("us", tz="UTC"))}))


@pytest.mark.parametrize("make", [pandas_frame, polars_frame, stream])
def test_frames_are_conformed(make):
    batch = conform(make())
    assert batch.schema.names == [*EXACT.names, "contract"]
    assert batch.select(EXACT.names).equals(kestrum.timetable(ROWS))
    assert batch.column("contract").to_pylist() == ["one", "one", "two"]


@pytest.mark.skipif(kestrum.book._price_contracts is None, reason="_kestrum_book is not built")
def test_a_book_in_a_pandas_frame_prices_as_its_error_advises():
    frame = pandas_frame()
    with pytest.raises(RuntimeError) as info:
        kestrum.book.price(frame, DATASET, model="fixed")
    assert "convert it with `kestrum.conform`" in info.value.__notes__[0]
    priced = kestrum.book.price(conform(frame), DATASET, model="fixed")
    table = pa.Table.from_batches([kestrum.timetable(ROWS)]).append_column("contract", pa.array(["one", "one", "two"]))
    assert priced.to_pylist() == kestrum.book.price(table, DATASET, model="fixed").to_pylist()

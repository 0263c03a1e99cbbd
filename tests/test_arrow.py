"""Importing record batches through the Arrow C Data Interface and reading
their columns; building timetables with the right column types."""

import ctypes
import datetime as dt
import gc

import pyarrow as pa
import pytest

from kestrum.events import timetable

_testing = pytest.importorskip("_kestrum_testing")
read_column = _testing.read_column
import_batch = _testing.import_batch

MISMATCH = "type mismatch"


def dictionary(keys, values, key_type=pa.int64(), safe=True):
    return pa.DictionaryArray.from_arrays(pa.array(keys, key_type), values, safe=safe)


def sample_batch():
    return pa.record_batch(
        {
            "time": pa.array([0, None, 1_704_067_200_000, -1], pa.timestamp("ms", tz="UTC")),
            "track": dictionary([0, 1, None, 0], pa.array(["main", "hedge"])),
            "op": dictionary([0, None, 1, 0], pa.array(["+", ">"])),
            "quantity": pa.array([1.5, None, -2.0, 0.0]),
            "unit": dictionary([None, 0, 1, 1], pa.array(["USD", None])),
        }
    )


SAMPLE = {
    "time": [0, None, 1_704_067_200_000, -1],
    "track": ([0, 1, None, 0], ["main", "hedge"]),
    "op": ([0, None, 1, 0], ["+", ">"]),
    "quantity": [1.5, None, -2.0, 0.0],
    "unit": ([None, 0, 1, 1], ["USD", None]),
}
KINDS = {"time": "timestamp", "track": "dictionary", "op": "dictionary", "quantity": "float64", "unit": "dictionary"}


def read_all(batch):
    return {name: read_column(batch, name, kind) for name, kind in KINDS.items()}


class Exporter:
    """Any producer of the PyCapsule interface, wrapping what it is given."""

    def __init__(self, exported):
        self.exported = exported

    def __arrow_c_array__(self, requested_schema=None):
        return self.exported.__arrow_c_array__()


class Returns:
    """An __arrow_c_array__ that returns a fixed value (or raises it)."""

    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


# --- reading through the producers ------------------------------------------


def arro3_batch(rb):
    arro3 = pytest.importorskip("arro3.core")
    return arro3.RecordBatch.from_arrow(rb)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda rb: rb, id="pyarrow"),
        pytest.param(arro3_batch, id="arro3"),
        pytest.param(lambda rb: Exporter(rb.to_struct_array()), id="struct-array"),
        pytest.param(lambda rb: import_batch(rb, True), id="pyarrow-without-capsules"),
    ],
)
def test_reads_every_column_type_from_each_producer(make):
    assert read_all(make(sample_batch())) == SAMPLE


def test_time_zone_annotation_is_irrelevant():
    for tz in (None, "UTC", "Europe/Paris", "+05:30"):
        rb = pa.record_batch({"time": pa.array([5, None], pa.timestamp("ms", tz=tz))})
        assert read_column(rb, "time", "timestamp") == [5, None]


def test_zero_rows():
    rb = sample_batch().slice(4, 0)
    assert _testing.num_rows(rb) == 0
    assert read_all(rb) == {
        "time": [],
        "track": ([], ["main", "hedge"]),
        "op": ([], ["+", ">"]),
        "quantity": [],
        "unit": ([], ["USD", None]),
    }


# --- offsets ----------------------------------------------------------------

ROWS = 19  # over two bitmap bytes, so slices cross byte boundaries


def long_batch():
    def null_every(k):
        return [None if i % k == 0 else i for i in range(ROWS)]

    names = pa.array(["x", None, "yy", "", "zzz"]).slice(1)  # a dictionary with its own offset
    return pa.record_batch(
        {
            "time": pa.array(null_every(3), pa.timestamp("ms")),
            "quantity": pa.array([None if v is None else v / 4 for v in null_every(5)], pa.float64()),
            "track": dictionary([None if v is None else v % 4 for v in null_every(7)], names),
        }
    )


def expected_columns(rb):
    track = rb.column("track")
    return {
        "time": rb.column("time").cast(pa.int64()).to_pylist(),
        "quantity": rb.column("quantity").to_pylist(),
        "track": (track.indices.to_pylist(), track.dictionary.to_pylist()),
    }


@pytest.mark.parametrize("offset, length", [(0, ROWS), (1, 2), (5, 12), (8, 8), (13, 6), (ROWS, 0)])
@pytest.mark.parametrize(
    "producer",
    [
        pytest.param(lambda rb, o, n: rb.slice(o, n), id="sliced-batch"),
        # the struct's own offset carries into its children
        pytest.param(lambda rb, o, n: Exporter(rb.to_struct_array().slice(o, n)), id="sliced-struct"),
        # child offsets and a struct offset on top of them
        pytest.param(lambda rb, o, n: Exporter(rb.slice(o // 2).to_struct_array().slice(o - o // 2, n)), id="both"),
    ],
)
def test_slices_read_the_right_rows_and_null_bits(producer, offset, length):
    rb = long_batch()
    got = {name: read_column(producer(rb, offset, length), name, KINDS[name]) for name in ("time", "quantity", "track")}
    assert got == expected_columns(rb.slice(offset, length))
    assert got["track"][1] == [None, "yy", "", "zzz"]


def test_keys_are_checked_only_inside_the_batch_window():
    rb = pa.record_batch({"track": dictionary([0, 7, 1], pa.array(["a", "b"]), safe=False)})
    with pytest.raises(ValueError):
        read_column(rb, "track", "dictionary")
    assert read_column(rb.slice(2), "track", "dictionary") == ([1], ["a", "b"])
    assert read_column(Exporter(rb.to_struct_array().slice(0, 1)), "track", "dictionary") == ([0], ["a", "b"])


# --- columns nobody asked for, and types that are not the ones read ---------


def test_extra_columns_of_any_type_are_ignored_and_the_first_name_wins():
    rb = pa.RecordBatch.from_arrays(
        [
            pa.array([[1], None], pa.list_(pa.int64())),
            pa.array([{"a": 1}, {"a": 2}]),
            pa.array([None, None], pa.null()),
            pa.array(["x", "y"], pa.large_string()).dictionary_encode(),
            pa.array([1.0, 2.0]),
            pa.array([3.0, 4.0]),
        ],
        names=["comment", "nested", "nothing", "label", "quantity", "quantity"],
    )
    assert read_column(rb, "quantity", "float64") == [1.0, 2.0]


@pytest.mark.parametrize(
    "array, kind",
    [
        (pa.array([1], pa.timestamp("us")), "timestamp"),
        (pa.array([1], pa.timestamp("s", tz="UTC")), "timestamp"),
        (pa.array([1], pa.int64()), "timestamp"),
        (pa.array([1], pa.date64()), "timestamp"),
        (pa.array([1.0], pa.float32()), "float64"),
        (pa.array([1], pa.int64()), "float64"),
        (pa.array(["a"]), "dictionary"),
        (pa.array([1], pa.int64()), "dictionary"),
        (pa.array(["a"]).dictionary_encode(), "dictionary"),  # int32 keys
        (dictionary([0], pa.array(["a"]), pa.uint64()), "dictionary"),
        (dictionary([0], pa.array([1.0])), "float64"),
    ],
    ids=lambda v: str(v.type) if isinstance(v, pa.Array) else v,
)
def test_other_concrete_types_are_a_mismatch(array, kind):
    assert read_column(pa.record_batch({"c": array}), "c", kind) == MISMATCH


@pytest.mark.parametrize(
    "values",
    [pa.array(["a"], pa.large_string()), pa.array([1], pa.int64()), pa.array(["a"], pa.string_view())],
    ids=str,
)
def test_dictionary_values_other_than_utf8_are_reported_as_absent(values):
    rb = pa.record_batch({"c": dictionary([0, None], values)})
    assert read_column(rb, "c", "dictionary") == ([0, None], None)


# --- dictionary keys are never trusted --------------------------------------


@pytest.mark.parametrize(
    "keys, text",
    [
        ([0, 2], "column 'track' has key 2 at row 1, outside its dictionary of length 2"),
        ([1, -1, 0], "column 'track' has key -1 at row 1, outside its dictionary of length 2"),
        ([2**63 - 1], "column 'track' has key 9223372036854775807 at row 0, outside its dictionary of length 2"),
    ],
)
def test_keys_outside_the_dictionary_are_rejected(keys, text):
    rb = pa.record_batch({"track": dictionary(keys, pa.array(["a", "b"]), safe=False)})
    with pytest.raises(ValueError) as info:
        read_column(rb, "track", "dictionary")
    assert str(info.value) == text


def test_keys_under_nulls_are_not_read():
    # row 1 is null but stores 99; an empty dictionary with only null keys is fine too
    keys = pa.Array.from_buffers(pa.int64(), 2, [pa.py_buffer(b"\x01"), pa.array([0, 99], pa.int64()).buffers()[1]])
    rb = pa.record_batch({"a": dictionary(keys, pa.array(["x"])), "b": dictionary([None, None], pa.array([], pa.string()))})
    assert read_column(rb, "a", "dictionary") == ([0, None], ["x"])
    assert read_column(rb, "b", "dictionary") == ([None, None], [])


def test_decreasing_string_offsets_are_rejected():
    offsets = pa.array([0, 3, 1], pa.int32()).buffers()[1]
    values = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"abc")])
    rb = pa.record_batch({"op": dictionary([0, 1], values, safe=False)})
    with pytest.raises(ValueError, match="^column 'op' dictionary has decreasing string offsets 3 and 1 at entry 1$"):
        read_column(rb, "op", "dictionary")


# --- what is not a record batch ---------------------------------------------


class Failing(Exception):
    pass


class NoProtocol:
    __arrow_c_array__ = None


@pytest.mark.parametrize("value", [1, "batch", None, {"time": [1]}, NoProtocol()], ids=repr)
def test_objects_that_are_not_batches_raise_type_error(value):
    with pytest.raises(TypeError) as info:
        _testing.num_rows(value)
    assert str(info.value) == (
        "expected an Arrow record batch (an object with __arrow_c_array__), got " + type(value).__name__
    )


def test_a_raising_export_passes_its_exception_on():
    error = Failing("no export today")
    with pytest.raises(Failing) as info:
        _testing.num_rows(Returns(error))
    assert info.value is error


def capsules():
    return sample_batch().__arrow_c_array__()


@pytest.mark.parametrize(
    "result",
    [
        pytest.param(42, id="int"),
        pytest.param((), id="empty"),
        pytest.param(lambda: capsules()[:1], id="one-capsule"),
        pytest.param(lambda: capsules()[::-1], id="swapped"),
        pytest.param(lambda: capsules() + (None,), id="three"),
        pytest.param(lambda: list(capsules()), id="list"),
        pytest.param(lambda: (pa.int64().__arrow_c_schema__(), "x"), id="string"),
    ],
)
def test_garbage_from_the_export_raises_type_error(result):
    result = result() if callable(result) else result
    with pytest.raises(TypeError) as info:
        _testing.num_rows(Returns(result))
    assert str(info.value) == (
        f"Returns.__arrow_c_array__() returned {type(result).__name__}, "
        "expected a tuple of two capsules named 'arrow_schema' and 'arrow_array'"
    )


@pytest.mark.parametrize(
    "exported, text",
    [
        (pa.array([1, 2]), "record batch has format 'l', expected a struct '+s'"),
        (
            pa.StructArray.from_arrays([pa.array([1, 2, 3])], names=["x"], mask=pa.array([False, True, False])),
            "record batch has null count 1 at the struct level, expected 0",
        ),
    ],
    ids=["not-a-struct", "struct-nulls"],
)
def test_malformed_top_levels_raise_value_error(exported, text):
    with pytest.raises(ValueError) as info:
        _testing.num_rows(Exporter(exported))
    assert str(info.value) == text


def test_a_consumed_capsule_pair_cannot_be_imported_twice():
    producer = Returns(capsules())
    assert _testing.num_rows(producer) == 4
    with pytest.raises(ValueError, match="^record batch schema is missing or already released$"):
        _testing.num_rows(producer)


# --- ownership --------------------------------------------------------------


def test_imported_buffers_live_as_long_as_the_batch():
    gc.collect()
    start = pa.total_allocated_bytes()
    rb = pa.record_batch({"quantity": pa.array([1.0, 2.0, 3.0] * 1000)})
    held = import_batch(rb)
    del rb
    gc.collect()
    assert pa.total_allocated_bytes() > start
    assert read_column(held, "quantity", "float64") == [1.0, 2.0, 3.0] * 1000
    del held
    gc.collect()
    assert pa.total_allocated_bytes() == start


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: pa.record_batch({"q": pa.array([1.0] * 100)}), id="read"),
        pytest.param(lambda: pa.record_batch({"q": pa.array([1] * 100)}), id="mismatch"),
        pytest.param(lambda: pa.record_batch({"q": dictionary([5] * 100, pa.array(["a"]), safe=False)}), id="bad-keys"),
        pytest.param(
            lambda: Exporter(pa.StructArray.from_arrays([pa.array([1.0] * 100)], names=["q"], mask=pa.array([True] * 100))),
            id="struct-nulls",
        ),
        pytest.param(lambda: import_batch(pa.record_batch({"q": pa.array([1.0] * 100)}), True), id="via-pyarrow"),
    ],
)
def test_every_path_releases_the_batch(make):
    gc.collect()
    start = pa.total_allocated_bytes()
    for kind in ("float64", "dictionary"):
        try:
            read_column(make(), "q", kind)
        except ValueError:
            pass
    gc.collect()
    assert pa.total_allocated_bytes() == start


# --- structs built by hand, for layouts no library will produce -------------


class CSchema(ctypes.Structure):
    pass


class CArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(CArray))
CSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(CSchema))),
    ("dictionary", ctypes.POINTER(CSchema)),
    ("release", SCHEMA_RELEASE),
    ("private_data", ctypes.c_void_p),
]
CArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(CArray))),
    ("dictionary", ctypes.POINTER(CArray)),
    ("release", ARRAY_RELEASE),
    ("private_data", ctypes.c_void_p),
]
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
SCHEMA_NAME, ARRAY_NAME = b"arrow_schema", b"arrow_array"


class Handmade:
    """A producer whose structs a test may bend. pyarrow exports each column;
    the batch and editable copies of the column structs are built here, and
    the batch's release callbacks count their calls and release the exports."""

    def __init__(self, **columns):
        self.released = {"schema": 0, "array": 0}
        self.exports, self.fields, self.arrays, self.buffers = [], [], [], []
        for name, column in columns.items():
            schema, array = CSchema(), CArray()
            column._export_to_c(ctypes.addressof(array), ctypes.addressof(schema))
            self.exports.append((schema, array))
            self.fields.append(CSchema.from_buffer_copy(schema))
            self.fields[-1].name = name.encode()
            copy, buffers = self.editable(array)
            self.arrays.append(copy)
            self.buffers.append(buffers)
        n = len(columns)
        self.names = list(columns)
        self._keep = [
            (ctypes.POINTER(CSchema) * n)(*map(ctypes.pointer, self.fields)),
            (ctypes.POINTER(CArray) * n)(*map(ctypes.pointer, self.arrays)),
            (ctypes.c_void_p * 1)(None),
            SCHEMA_RELEASE(self._release_schema),
            ARRAY_RELEASE(self._release_array),
        ]
        self.schema = CSchema(b"+s", None, None, 0, n, self._keep[0], None, self._keep[3], None)
        length = len(columns[self.names[0]]) if n else 0
        self.array = CArray(length, 0, 0, 1, n, self._keep[2], self._keep[1], None, self._keep[4], None)

    @staticmethod
    def editable(array):
        copy = CArray.from_buffer_copy(array)
        buffers = (ctypes.c_void_p * array.n_buffers)(*array.buffers[: array.n_buffers])
        copy.buffers = buffers
        return copy, buffers

    def column(self, name):
        return self.arrays[self.names.index(name)]

    def column_buffers(self, name):
        return self.buffers[self.names.index(name)]

    def _release_schema(self, schema):
        self.released["schema"] += 1
        for export, _ in self.exports:
            export.release(ctypes.byref(export))
        schema.contents.release = SCHEMA_RELEASE()

    def _release_array(self, array):
        self.released["array"] += 1
        for _, export in self.exports:
            export.release(ctypes.byref(export))
        array.contents.release = ARRAY_RELEASE()

    def __arrow_c_array__(self):
        return (
            _capsule_new(ctypes.addressof(self.schema), SCHEMA_NAME, None),
            _capsule_new(ctypes.addressof(self.array), ARRAY_NAME, None),
        )


def with_nulls():
    return Handmade(
        time=pa.array([1, 2, None], pa.timestamp("ms")),
        quantity=pa.array([1.0, None, 3.0]),
        track=dictionary([0, None, 0], pa.array(["a"])),
    )


def bend_array(attr, value, column=None):
    def bend(h):
        setattr(h.column(column) if column else h.array, attr, value)

    return bend


def bend_buffer(column, index):
    def bend(h):
        h.column_buffers(column)[index] = None

    return bend


def bend_schema(attr, value):
    def bend(h):
        setattr(h.schema, attr, value)

    return bend


@pytest.mark.parametrize(
    "bend, read, text",
    [
        (bend_schema("format", b"+l"), None, "record batch has format '+l', expected a struct '+s'"),
        (bend_array("n_buffers", 2), None, "record batch has 2 buffers, expected 1"),
        (bend_array("length", -1), None, "record batch has negative length -1"),
        (bend_array("offset", -2), None, "record batch has negative offset -2"),
        (bend_array("offset", 2**63 - 2), None, "record batch has offset 9223372036854775806 and length 3 out of range"),
        (bend_array("null_count", -7), None, "record batch has negative null count -7"),
        (bend_array("n_children", 2), None, "record batch has 3 fields in its schema and 2 children in its array"),
        (bend_array("offset", 1), None, "column 'time' has length 3, expected at least 4"),
        (bend_array("length", 2, "quantity"), None, "column 'quantity' has length 2, expected at least 3"),
        (bend_array("offset", -1, "track"), None, "column 'track' has negative offset -1"),
        (bend_array("n_buffers", 3, "time"), "time", "column 'time' has 3 buffers, expected 2"),
        (bend_buffer("time", 0), "time", "column 'time' has null count 1 but no validity buffer"),
        (bend_buffer("quantity", 1), "quantity", "column 'quantity' has no data buffer"),
        (bend_array("null_count", 4, "quantity"), "quantity", "column 'quantity' has null count 4 above its length 3"),
        (bend_array("n_buffers", 1, "track"), "track", "column 'track' has 1 buffers, expected 2"),
        (bend_buffer("track", 1), "track", "column 'track' has no data buffer"),
        # Values at element 2**62 and on would lie past any address: never read.
        (bend_array("offset", 2**62, "quantity"), "quantity",
         "column 'quantity' reaches element 4611686018427387907, beyond what an address can hold"),
        (bend_array("n_children", 3, "quantity"), "quantity", "column 'quantity' has 3 children, expected 0"),
        (bend_array("n_children", 1, "track"), "track", "column 'track' has 1 children, expected 0"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_inconsistent_layouts_are_rejected_and_released(bend, read, text):
    producer = with_nulls()
    bend(producer)
    with pytest.raises(ValueError) as info:
        if read is None:
            _testing.num_rows(producer)
        else:
            read_column(producer, read, KINDS[read])
    assert str(info.value) == text
    assert producer.released == {"schema": 1, "array": 1}


def test_a_missing_dictionary_array_is_rejected():
    producer = with_nulls()
    producer.column("track").dictionary = None
    with pytest.raises(ValueError, match="^column 'track' dictionary is missing from the array$"):
        read_column(producer, "track", "dictionary")


class Refaulted:
    """The sample batch re-exported by the test hook with one named fault."""

    def __init__(self, fault, column):
        self.held = import_batch(sample_batch())
        self.fault, self.column = fault, column

    def __arrow_c_array__(self, requested_schema=None):
        return _testing.reexport_broken(self.held, self.fault, self.column)


@pytest.mark.parametrize(
    "fault, column, text",
    [
        # Values are read in place: a misaligned buffer would be read misaligned.
        ("misaligned", "time", "column 'time' has a data buffer not aligned to 8 bytes"),
        ("misaligned", "quantity", "column 'quantity' has a data buffer not aligned to 8 bytes"),
        ("misaligned", "op", "column 'op' has a data buffer not aligned to 8 bytes"),
        ("dictionary misaligned offsets", "unit", "column 'unit' dictionary has an offsets buffer not aligned to 4 bytes"),
        # A released child was moved out of the batch by someone else.
        ("released", "quantity", "record batch child 3 is released"),
        ("schema released", "track", "record batch child 1 is released"),
        ("dictionary released", "op", "column 'op' dictionary is released"),
        # Bytes from the producer that are not UTF-8 still make a message.
        ("format garbage", None, "record batch has format '\ufffd\x01z', expected a struct '+s'"),
    ],
)
def test_buffers_the_reader_cannot_trust_are_refused(fault, column, text):
    producer = Refaulted(fault, column)
    with pytest.raises(ValueError) as info:
        read_column(producer, column, KINDS[column]) if column else _testing.num_rows(producer)
    assert str(info.value) == text


@pytest.mark.parametrize("validity, ok", [(b"\xff", True), (b"\xfd", False), (None, True)])
def test_an_unknown_struct_null_count_reads_the_bitmap(validity, ok):
    producer = with_nulls()
    keep = ctypes.create_string_buffer(validity) if validity else None
    producer.array.null_count = -1
    producer.array.buffers[0] = ctypes.addressof(keep) if keep else None
    if ok:
        assert read_column(producer, "quantity", "float64") == [1.0, None, 3.0]
    else:
        with pytest.raises(ValueError, match="^record batch has null count 1 at the struct level, expected 0$"):
            _testing.num_rows(producer)
    assert producer.released == {"schema": 1, "array": 1}


def test_a_child_null_count_of_zero_means_no_bitmap_is_read():
    producer = with_nulls()
    producer.column("quantity").null_count = 0
    assert read_column(producer, "quantity", "float64")[1] is not None


# --- building timetables ----------------------------------------------------

TIMETABLE_SCHEMA = pa.schema(
    [
        ("time", pa.timestamp("ms", tz="UTC")),
        ("track", pa.dictionary(pa.int64(), pa.string())),
        ("op", pa.dictionary(pa.int64(), pa.string())),
        ("quantity", pa.float64()),
        ("unit", pa.dictionary(pa.int64(), pa.string())),
    ]
)


def test_timetable_from_rows_and_from_columns():
    when = dt.datetime(2024, 1, 1)
    rows = [
        (when, "hedge", "+", 1, "X"),
        {"time": when.replace(tzinfo=dt.timezone(dt.timedelta(hours=1))), "track": "main", "op": None,
         "quantity": 2.5, "unit": None},
        (-1, None, ">", None, "USD"),
    ]
    by_rows = timetable(rows, times_may_decrease=True, time_unit="ms")
    by_columns = timetable(
        time=[r[0] if isinstance(r, tuple) else r["time"] for r in rows],
        track=["hedge", "main", None],
        op=["+", None, ">"],
        quantity=[1, 2.5, None],
        unit=["X", None, "USD"],
        times_may_decrease=True,
        time_unit="ms",
    )
    assert by_rows.schema == TIMETABLE_SCHEMA
    assert by_rows.equals(by_columns)
    assert read_all(by_rows) == {
        "time": [1_704_067_200_000, 1_704_063_600_000, -1],
        "track": ([0, 1, None], ["hedge", "main"]),
        "op": ([0, None, 1], ["+", ">"]),
        "quantity": [1.0, 2.5, None],
        "unit": ([0, None, 1], ["X", "USD"]),
    }


def test_timetable_track_order_can_be_fixed():
    rb = timetable(
        time=[0, 0], track=["hedge", "main"], op=["+", "+"], quantity=[1.0, 1.0], unit=["X", "X"],
        tracks=["main", "spare", "hedge"],
        time_unit="ms",
    )
    assert read_column(rb, "track", "dictionary") == ([2, 0], ["main", "spare", "hedge"])


BACKWARDS = ("row 2 ({}) is earlier than row 1 (2024-01-02 00:00:00.000): the models apply rows in order, and a grid "
             "would apply the later event at the earlier time; ")


@pytest.mark.parametrize(
    "times, contract, message",
    [
        ([0, 86_400_000, 86_399_999], None, BACKWARDS.format("2024-01-01 23:59:59.999") + "sort the rows by time, give "
         "contract=... (one key per row) for a book of several contracts, or pass times_may_decrease=True if the "
         "order is meant"),
        ([0, 86_400_000, 0], ["a", "b", "b"], BACKWARDS.format("2024-01-01 00:00:00.000").replace(
            "row 2", "row 2 of contract 'b'") + "sort each contract's rows by time, or pass times_may_decrease=True "
         "if the order is meant"),
        ([0, 86_400_000, 0], [1, 2], "contract has 2 keys for 3 rows; give one key per row"),
    ],
)
def test_timetable_refuses_rows_that_go_back_in_time(times, contract, message):
    base = dt.datetime(2024, 1, 1)
    rows = [(base + dt.timedelta(milliseconds=t), "x", "+", 1.0, "U") for t in times]
    with pytest.raises(ValueError) as info:
        timetable(rows, contract=contract)
    assert str(info.value) == message
    if len(times) == len(contract or times):
        assert timetable(rows, contract=contract, times_may_decrease=True).num_rows == 3


def test_a_book_restarts_its_times_per_contract_and_carries_the_keys():
    rows = [(t, "x", "+", 1.0, "U") for t in (5, 9, None, 1, 1, 7)]
    rb = timetable(rows, contract=["a", "a", "a", "b", "b", "b"], time_unit="ms")
    assert rb.schema.names == ["time", "track", "op", "quantity", "unit", "contract"]
    assert rb.column("contract").to_pylist() == ["a", "a", "a", "b", "b", "b"]
    assert timetable(rows[3:], time_unit="ms").equals(
        timetable(rows[3:], contract=[0, 0, 0], time_unit="ms").drop_columns(["contract"]))


def test_timetable_takes_an_end_by_row_by_key_or_as_a_column():
    start, end = dt.datetime(2026, 1, 2), dt.datetime(2026, 4, 2)
    rows = [(start, "c", "+", 1.0, "LIB", end), {"time": end, "track": "c", "op": "+", "quantity": -1.0,
                                                 "unit": "USD", "end": None}, (end, "c", "+", 0.25, "USD")]
    rb = timetable(rows)
    assert rb.schema == TIMETABLE_SCHEMA.append(pa.field("end", pa.timestamp("ms", tz="UTC")))
    assert rb.column("end").cast(pa.int64()).to_pylist() == [1_775_088_000_000, None, None]
    assert rb.equals(timetable(time=[start, end, end], track=["c"] * 3, op=["+"] * 3, quantity=[1.0, -1.0, 0.25],
                               unit=["LIB", "USD", "USD"], end=[end, None, None]))
    assert timetable(rb.to_pylist()).equals(rb)
    # Without an end anywhere, the five columns alone; an end counts the time's unit.
    assert timetable([row for row in rows if isinstance(row, tuple) and len(row) == 5]).schema == TIMETABLE_SCHEMA
    assert timetable([(0, "c", "+", 1.0, "LIB", 2)], time_unit="s").column("end").cast(pa.int64())[0].as_py() == 2000
    with pytest.raises(TypeError, match="the end of row 1 must be a datetime"):
        timetable([(start, "c", "+", 1.0, "LIB", end), (end, "c", "+", 1.0, "LIB", 1.5)])


def test_timetable_without_rows_keeps_the_types():
    rb = timetable([])
    assert rb.num_rows == 0 and rb.schema == TIMETABLE_SCHEMA


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: timetable([(0, "x", "+", 1.0, "U")], tracks=["main"], time_unit="ms"), ValueError),
        (lambda: timetable([(0, "x", "+", 1.0, "U")], tracks=["x", "x"], time_unit="ms"), ValueError),
        (lambda: timetable([(0.5, "x", "+", 1.0, "U")]), TypeError),
        (lambda: timetable([(True, "x", "+", 1.0, "U")]), TypeError),
        (lambda: timetable([(0, 3, "+", 1.0, "U")], time_unit="ms"), TypeError),
        (lambda: timetable([(0, "x", "+", 1.0)]), ValueError),
        (lambda: timetable([(0, "x", "+", 1.0, "U", 0, 0)], time_unit="ms"), ValueError),
        (lambda: timetable([], time=[]), TypeError),
        (lambda: timetable([], end=[]), TypeError),
        (lambda: timetable(time=[0], track=["x"], op=["+"], quantity=[1.0], unit=[]), ValueError),
    ],
    ids=["unknown-track", "track-twice", "float-time", "bool-time", "non-text", "short-row", "long-row",
         "rows-and-columns", "rows-and-end", "lengths"],
)
def test_timetable_rejects_bad_input(call, error):
    with pytest.raises(error):
        call()

#include "timetable/arrow_c.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/try.hpp"

namespace kestrum::arrow {

namespace {

// A key read outside its dictionary, kept until the row is found.
constexpr std::int32_t kOutside = -2;

using Check = std::expected<void, std::string>;

std::string num(std::int64_t v) { return std::to_string(v); }

// LSB-first, as the columnar format lays bitmaps out.
bool bit_set(const std::uint8_t* bitmap, std::int64_t i) { return ((bitmap[i >> 3] >> (i & 7)) & 1) != 0; }

std::int64_t count_nulls(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) {
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < length; ++i) nulls += bit_set(bitmap, offset + i) ? 0 : 1;
  return nulls;
}

// What a message is about, put into words only when a check fails: a batch
// is read on every call, and its checks pass.
struct What {
  const char* text = nullptr;          // a fixed subject, or
  const ArrowSchema* field = nullptr;  // a column, by name or else by index
  std::size_t index = 0;
  const char* suffix = "";

  std::string str() const {
    std::string out;
    if (text != nullptr) {
      out = text;
    } else if (field->name == nullptr) {
      out = "column #" + std::to_string(index);
    } else {
      out = std::string("column '") + field->name + "'";
    }
    return out + suffix;
  }
  What with_suffix(const char* more) const {
    What out = *this;
    out.suffix = more;
    return out;
  }
};

std::string operator+(const What& what, const char* rest) { return what.str() + rest; }

What label(const ArrowSchema& field, std::size_t index) { return What{nullptr, &field, index, ""}; }

// Offset and length of any array (labelled by a What or a Place): non-negative, and their sum representable,
// so that every later offset sum stays in range.
template <class Label>
Check check_extent(const Label& what, const ArrowArray& a) {
  if (a.length < 0) return std::unexpected(what + " has negative length " + num(a.length));
  if (a.offset < 0) return std::unexpected(what + " has negative offset " + num(a.offset));
  std::int64_t end = 0;
  if (__builtin_add_overflow(a.offset, a.length, &end))
    return std::unexpected(what + " has offset " + num(a.offset) + " and length " + num(a.length) + " out of range");
  return {};
}

template <class Label>
Check check_null_count(const Label& what, const ArrowArray& a) {
  if (a.null_count < -1) return std::unexpected(what + " has negative null count " + num(a.null_count));
  if (a.null_count > a.length)
    return std::unexpected(what + " has null count " + num(a.null_count) + " above its length " + num(a.length));
  return {};
}

// Buffer count, and the validity buffer against the null count.
Check check_buffers(const What& what, const ArrowArray& a, std::int64_t n_buffers) {
  if (a.n_buffers != n_buffers)
    return std::unexpected(what + " has " + num(a.n_buffers) + " buffers, expected " + num(n_buffers));
  if (a.buffers == nullptr) return std::unexpected(what + " has no buffer list");
  KESTRUM_CHECK(check_null_count(what, a));
  if (a.null_count > 0 && a.buffers[0] == nullptr)
    return std::unexpected(what + " has null count " + num(a.null_count) + " but no validity buffer");
  return {};
}

// A null count of 0 is the producer's promise that no bit needs reading.
const std::uint8_t* validity_of(const ArrowArray& a) {
  if (a.null_count == 0) return nullptr;
  return static_cast<const std::uint8_t*>(a.buffers[0]);
}

// Values are read in place as the type they hold: a buffer the producer
// did not align for it (the interface recommends, but cannot enforce) is
// refused rather than read misaligned.
template <class T>
bool aligned(const void* buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer) % alignof(T) == 0;
}

// One flag per element of [start, start + length), 1 where the validity
// bitmap says null; null when the producer reports no nulls.
const std::uint8_t* null_flags(const ArrowArray& a, std::int64_t start, std::int64_t length, Arena& arena) {
  const std::uint8_t* validity = validity_of(a);
  if (validity == nullptr) return nullptr;
  auto* out = arena.allocate<std::uint8_t>(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) out[i] = bit_set(validity, start + i) ? 0 : 1;
  return out;
}

// The utf8 entries [offset, offset + length), copied: the offsets first,
// checked on the copy (non-negative, never decreasing), then the bytes they
// span, so that the bytes read are the ones the checked offsets bound.
std::expected<StringColumn, std::string> copy_utf8(const What& what, const ArrowArray& a, Arena& arena) {
  KESTRUM_CHECK(check_buffers(what, a, 3));
  if (static_cast<std::uint64_t>(a.offset + a.length) >= static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(std::int32_t))
    return std::unexpected(what + " reaches element " + num(a.offset + a.length) + ", beyond what an address can hold");
  const auto n = static_cast<std::size_t>(a.length);
  auto* offsets = arena.allocate<std::int32_t>(n + 1);
  StringColumn out;
  out.offsets = offsets;
  out.length = a.length;
  offsets[0] = 0;
  if (a.length == 0) return out;
  if (a.buffers[1] == nullptr) return std::unexpected(what + " has no offsets buffer");
  if (!aligned<std::int32_t>(a.buffers[1])) return std::unexpected(what + " has an offsets buffer not aligned to 4 bytes");
  const auto* source = static_cast<const std::int32_t*>(a.buffers[1]) + a.offset;
  std::copy_n(source, n + 1, offsets);
  if (offsets[0] < 0) return std::unexpected(what + " has negative string offset " + num(offsets[0]) + " at entry 0");
  for (std::size_t j = 0; j < n; ++j) {
    if (offsets[j + 1] < offsets[j])
      return std::unexpected(what + " has decreasing string offsets " + num(offsets[j]) + " and " +
                             num(offsets[j + 1]) + " at entry " + num(static_cast<std::int64_t>(j)));
  }
  const std::int32_t first = offsets[0];
  const std::int32_t last = offsets[n];
  if (a.buffers[2] == nullptr && last != first) return std::unexpected(what + " has no data buffer");
  auto* data = arena.allocate<char>(static_cast<std::size_t>(last - first));
  if (last != first) std::copy_n(static_cast<const char*>(a.buffers[2]) + first, last - first, data);
  out.data = data;
  for (std::size_t j = 0; j <= n; ++j) offsets[j] -= first;
  out.nulls = null_flags(a, a.offset, a.length, arena);
  return out;
}

}  // namespace

std::string_view StringColumn::value(std::int64_t j) const {
  const std::int32_t begin = offsets[j];
  const std::int32_t end = offsets[j + 1];
  if (end == begin) return {};
  return {data + begin, static_cast<std::size_t>(end - begin)};
}

namespace {

// The batch itself: a struct array without nulls of its own.
Check check_struct(const ArrowSchema& s, const ArrowArray& a) {
  if (s.format == nullptr || std::strcmp(s.format, "+s") != 0 || s.dictionary != nullptr) {
    const std::string format = s.format == nullptr ? "(none)" : s.format;
    return std::unexpected("record batch has format '" + format + "', expected a struct '+s'");
  }
  const What batch{"record batch"};
  KESTRUM_CHECK(check_extent(batch, a));
  if (a.n_buffers != 1) return std::unexpected("record batch has " + num(a.n_buffers) + " buffers, expected 1");
  if (a.buffers == nullptr) return std::unexpected("record batch has no buffer list");
  KESTRUM_CHECK(check_null_count(batch, a));
  std::int64_t nulls = a.null_count;
  if (nulls == -1 && a.buffers[0] != nullptr)
    nulls = count_nulls(static_cast<const std::uint8_t*>(a.buffers[0]), a.offset, a.length);
  if (nulls > 0)
    return std::unexpected("record batch has null count " + num(nulls) + " at the struct level, expected 0");
  return {};
}

// What every column must satisfy, read or not: it exists, has a format, and
// is long enough. The struct's offset carries into every child, so row i of
// the batch is element a.offset + i of each child.
Check check_children(const ArrowSchema& s, const ArrowArray& a) {
  if (s.n_children != a.n_children)
    return std::unexpected("record batch has " + num(s.n_children) + " fields in its schema and " +
                           num(a.n_children) + " children in its array");
  if (s.n_children < 0) return std::unexpected("record batch has negative child count " + num(s.n_children));
  if (s.n_children > 0 && (s.children == nullptr || a.children == nullptr))
    return std::unexpected("record batch has no child list");
  const std::int64_t rows_end = a.offset + a.length;
  for (std::int64_t k = 0; k < s.n_children; ++k) {
    const ArrowSchema* field = s.children[k];
    const ArrowArray* child = a.children[k];
    if (field == nullptr || child == nullptr) return std::unexpected("record batch child " + num(k) + " is missing");
    // A child whose release is null was moved out of the batch: it is no
    // longer the producer's to keep alive.
    if (field->release == nullptr || child->release == nullptr)
      return std::unexpected("record batch child " + num(k) + " is released");
    if (field->format == nullptr) return std::unexpected("record batch child " + num(k) + " has no format");
    const What what = label(*field, static_cast<std::size_t>(k));
    KESTRUM_CHECK(check_extent(what, *child));
    if (child->length < rows_end)
      return std::unexpected(what + " has length " + num(child->length) + ", expected at least " + num(rows_end));
  }
  return {};
}

}  // namespace

std::expected<RecordBatch, std::string> RecordBatch::import(ArrowSchema* schema, ArrowArray* array) {
  // Take both first, so that a failure below releases whatever was handed in.
  RecordBatch batch;
  if (schema != nullptr) {
    batch.schema_ = *schema;
    schema->release = nullptr;
  }
  if (array != nullptr) {
    batch.array_ = *array;
    array->release = nullptr;
  }
  if (batch.schema_.release == nullptr) return std::unexpected("record batch schema is missing or already released");
  if (batch.array_.release == nullptr) return std::unexpected("record batch array is missing or already released");
  KESTRUM_CHECK(check_struct(batch.schema_, batch.array_));
  KESTRUM_CHECK(check_children(batch.schema_, batch.array_));
  return batch;
}

RecordBatch::RecordBatch(RecordBatch&& other) noexcept : schema_(other.schema_), array_(other.array_) {
  other.schema_.release = nullptr;
  other.array_.release = nullptr;
}

RecordBatch& RecordBatch::operator=(RecordBatch&& other) noexcept {
  if (this != &other) {
    RecordBatch old(std::move(*this));
    schema_ = std::exchange(other.schema_, ArrowSchema{});
    array_ = std::exchange(other.array_, ArrowArray{});
  }
  return *this;
}

RecordBatch::~RecordBatch() {
  if (array_.release != nullptr) array_.release(&array_);
  if (schema_.release != nullptr) schema_.release(&schema_);
}

std::int64_t RecordBatch::num_rows() const { return array_.length; }

std::optional<std::size_t> RecordBatch::find_column(std::string_view name) const {
  for (std::int64_t k = 0; k < schema_.n_children; ++k) {
    const char* field_name = schema_.children[k]->name;
    if (field_name != nullptr && name == field_name) return static_cast<std::size_t>(k);
  }
  return std::nullopt;
}

namespace {

// The parts every column getter needs: its field, its array, a label for
// messages and the element index of batch row 0.
struct Child {
  const ArrowSchema* field;
  const ArrowArray* array;
  What what;
  std::int64_t start;
};

std::expected<Child, std::string> child_at(const ArrowSchema& schema, const ArrowArray& array, std::size_t column) {
  if (column >= static_cast<std::size_t>(schema.n_children))
    return std::unexpected("record batch has no column " + std::to_string(column));
  const ArrowSchema* field = schema.children[column];
  const ArrowArray* child = array.children[column];
  return Child{field, child, label(*field, column), child->offset + array.offset};
}

// A column of plain values has no children, in its schema or its array.
template <class Label>
Check check_no_children(const Label& what, const ArrowSchema& s, const ArrowArray& a) {
  if (s.n_children != 0) return std::unexpected(what + " has " + num(s.n_children) + " children in its schema, expected 0");
  if (a.n_children != 0) return std::unexpected(what + " has " + num(a.n_children) + " children, expected 0");
  return {};
}

// Elements [0, end) of values `width` bytes wide must lie within what an
// address can span; past that the producer's buffer cannot exist.
template <class Label>
Check check_addressable(const Label& what, std::int64_t end, std::size_t width) {
  if (static_cast<std::uint64_t>(end) > static_cast<std::uint64_t>(PTRDIFF_MAX) / width)
    return std::unexpected(what + " reaches element " + num(end) + ", beyond what an address can hold");
  return {};
}

// Fixed-width values of 8 bytes in buffer 1, as timestamps, float64 and
// int64 keys are laid out: the rows' values and null flags, copied.
// The rows' values in the producer's buffer, once it is there to be read.
template <class T>
std::expected<const T*, std::string> fixed_width_data(const Child& c, std::int64_t rows) {
  KESTRUM_CHECK(check_no_children(c.what, *c.field, *c.array));
  KESTRUM_CHECK(check_buffers(c.what, *c.array, 2));
  KESTRUM_CHECK(check_addressable(c.what, c.start + rows, sizeof(T)));
  if (!aligned<T>(c.array->buffers[1]))
    return std::unexpected(c.what + " has a data buffer not aligned to " + num(alignof(T)) + " bytes");
  const auto* data = static_cast<const T*>(c.array->buffers[1]);
  if (data == nullptr && rows > 0) return std::unexpected(c.what + " has no data buffer");
  return data == nullptr ? data : data + c.start;
}

template <class T>
std::expected<FixedColumn<T>, std::string> fixed_width_copy(const Child& c, std::int64_t rows, Arena& arena) {
  KESTRUM_TRY(const T* data, fixed_width_data<T>(c, rows));
  T* values = arena.allocate<T>(static_cast<std::size_t>(rows));
  if (rows > 0) std::copy_n(data, rows, values);
  FixedColumn<T> column;
  column.values = values;
  column.nulls = null_flags(*c.array, c.start, rows, arena);
  column.length = rows;
  return column;
}

}  // namespace

std::expected<std::optional<TimestampColumn>, std::string> RecordBatch::timestamp_ms(std::size_t column,
                                                                                    Arena& arena) const {
  KESTRUM_TRY(const Child c, child_at(schema_, array_, column));
  if (std::strncmp(c.field->format, "tsm:", 4) != 0 || c.field->dictionary != nullptr) return std::nullopt;
  return fixed_width_copy<std::int64_t>(c, array_.length, arena);
}

std::expected<std::optional<Float64Column>, std::string> RecordBatch::float64(std::size_t column, Arena& arena) const {
  KESTRUM_TRY(const Child c, child_at(schema_, array_, column));
  if (std::strcmp(c.field->format, "g") != 0 || c.field->dictionary != nullptr) return std::nullopt;
  return fixed_width_copy<double>(c, array_.length, arena);
}

std::expected<std::optional<DictionaryColumn>, std::string> RecordBatch::dictionary_int64(std::size_t column,
                                                                                          Arena& arena) const {
  KESTRUM_TRY(const Child c, child_at(schema_, array_, column));
  if (std::strcmp(c.field->format, "l") != 0 || c.field->dictionary == nullptr) return std::nullopt;
  const std::int64_t rows = array_.length;
  KESTRUM_TRY(const std::int64_t* source, fixed_width_data<std::int64_t>(c, rows));

  const ArrowSchema* value_schema = c.field->dictionary;
  const ArrowArray* values = c.array->dictionary;
  const What what = c.what.with_suffix(" dictionary");
  if (values == nullptr) return std::unexpected(what + " is missing from the array");
  if (values->release == nullptr || value_schema->release == nullptr) return std::unexpected(what + " is released");
  if (value_schema->format == nullptr) return std::unexpected(what + " has no format");
  KESTRUM_CHECK(check_extent(what, *values));
  if (values->length > DictionaryColumn::kMaxLength) {
    return std::unexpected(what + " has " + num(values->length) + " entries, more than the " +
                           num(DictionaryColumn::kMaxLength) + " a key column can index");
  }
  DictionaryColumn out;
  if (std::strcmp(value_schema->format, "u") == 0 && value_schema->dictionary == nullptr) {
    KESTRUM_CHECK(check_no_children(what, *value_schema, *values));
    KESTRUM_TRY(out.strings, copy_utf8(what, *values, arena));
  }

  // Keys come from outside; every one must land in the dictionary. Each is
  // checked as it is read and kept narrowed to 32 bits (the dictionary is
  // no longer), or as kOutside when it lands outside: what is read from now
  // on is what was checked. One pass that the compiler vectorises says
  // whether any is out; the loop below then finds which, null rows aside.
  const auto n = static_cast<std::size_t>(rows);
  auto* keys = arena.allocate<std::int32_t>(n);
  const auto bound = static_cast<std::uint64_t>(values->length);
  bool outside = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t key = source[i];
    const bool out_of_range = static_cast<std::uint64_t>(key) >= bound;
    outside |= out_of_range;
    keys[i] = out_of_range ? kOutside : static_cast<std::int32_t>(key);
  }
  const std::uint8_t* nulls = null_flags(*c.array, c.start, rows, arena);
  for (std::size_t i = 0; i < n && (outside || nulls != nullptr); ++i) {
    if (nulls != nullptr && nulls[i] != 0) {
      keys[i] = DictionaryColumn::kNull;
    } else if (keys[i] == kOutside) {
      // The key as the producer's buffer holds it now, for the message only.
      return std::unexpected(c.what + " has key " + num(source[i]) + " at row " + num(static_cast<std::int64_t>(i)) +
                             ", outside its dictionary of length " + num(values->length));
    }
  }
  out.keys = keys;
  out.length = rows;
  out.values_length = values->length;
  return out;
}

std::string describe_type(const ArrowSchema& field) {
  const std::string_view format = field.format == nullptr ? "" : field.format;
  if (field.dictionary != nullptr) {
    return "dictionary<values=" + describe_type(*field.dictionary) + ", indices=" +
           describe_type(ArrowSchema{field.format, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr}) + ">";
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"n", "null"},          {"b", "bool"},        {"c", "int8"},         {"C", "uint8"},       {"s", "int16"},
      {"S", "uint16"},        {"i", "int32"},       {"I", "uint32"},       {"l", "int64"},       {"L", "uint64"},
      {"e", "halffloat"},     {"f", "float"},       {"g", "double"},       {"z", "binary"},      {"Z", "large_binary"},
      {"u", "string"},        {"U", "large_string"}, {"vu", "string_view"}, {"tdD", "date32[day]"},
      {"tdm", "date64[ms]"},  {"+l", "list"},       {"+L", "large_list"},  {"+s", "struct"},
  };
  for (const auto& [code, name] : kNames) {
    if (format == code) return std::string(name);
  }
  // Timestamps: "ts" + unit + ":" + time zone (empty for none).
  if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':') {
    static constexpr std::string_view kUnits = "smun";
    static constexpr const char* kUnitNames[] = {"s", "ms", "us", "ns"};
    const auto unit = kUnits.find(format[2]);
    if (unit != std::string_view::npos) {
      std::string out = std::string("timestamp[") + kUnitNames[unit];
      if (format.size() > 4) out += ", tz=" + std::string(format.substr(4));
      return out + "]";
    }
  }
  return "'" + std::string(format) + "'";
}

// --- whole trees ---------------------------------------------------------------

namespace {

// Where a node sits in the tree, put into words only when a check fails.
struct Place {
  const Place* parent = nullptr;
  const ArrowSchema* field = nullptr;  // a column of the batch, by name or index
  const char* step = nullptr;          // or a step below the parent: "child", "dictionary"
  std::int64_t index = 0;

  std::string str() const {
    if (parent == nullptr) return "record batch";
    if (parent->parent == nullptr && field != nullptr) {
      if (field->name == nullptr) return "column #" + num(index);
      return std::string("column '") + field->name + "'";
    }
    std::string out = parent->str() + " " + step;
    if (std::strcmp(step, "child") == 0) out += " " + num(index);
    return out;
  }
};

std::string operator+(const Place& place, const char* rest) { return place.str() + rest; }

// Deeper than any event column nests; a producer's cycle ends here too.
constexpr int kMaxDepth = 64;

Check check_schema_node(const Place& at, const ArrowSchema& s, int depth) {
  if (depth > kMaxDepth) return std::unexpected(at + " nests deeper than " + num(kMaxDepth) + " levels");
  if (s.release == nullptr) return std::unexpected(at + " schema is released");
  if (s.format == nullptr) return std::unexpected(at + " has no format");
  if (s.n_children < 0) return std::unexpected(at + " has negative child count " + num(s.n_children));
  if (s.n_children > 0 && s.children == nullptr) return std::unexpected(at + " has no child list in its schema");
  for (std::int64_t k = 0; k < s.n_children; ++k) {
    const ArrowSchema* child = s.children[k];
    const Place below{&at, child, "child", k};
    if (child == nullptr) return std::unexpected(below + " is missing from the schema");
    KESTRUM_CHECK(check_schema_node(below, *child, depth + 1));
  }
  if (s.dictionary != nullptr) KESTRUM_CHECK(check_schema_node(Place{&at, nullptr, "dictionary"}, *s.dictionary, depth + 1));
  return {};
}

Check check_array_node(const Place& at, const ArrowSchema& s, const ArrowArray& a, int depth) {
  if (depth > kMaxDepth) return std::unexpected(at + " nests deeper than " + num(kMaxDepth) + " levels");
  if (a.release == nullptr) return std::unexpected(at + " is released");
  KESTRUM_CHECK(check_extent(at, a));
  KESTRUM_CHECK(check_null_count(at, a));
  if (a.n_buffers < 0) return std::unexpected(at + " has negative buffer count " + num(a.n_buffers));
  if (a.n_buffers > 0 && a.buffers == nullptr) return std::unexpected(at + " has no buffer list");
  if (a.n_children != s.n_children)
    return std::unexpected(at + " has " + num(s.n_children) + " fields in its schema and " + num(a.n_children) +
                           " children in its array");
  if (a.n_children > 0 && a.children == nullptr) return std::unexpected(at + " has no child list");
  for (std::int64_t k = 0; k < a.n_children; ++k) {
    const ArrowArray* child = a.children[k];
    const Place below{&at, s.children[k], "child", k};
    if (child == nullptr) return std::unexpected(below + " is missing");
    KESTRUM_CHECK(check_array_node(below, *s.children[k], *child, depth + 1));
  }
  if ((s.dictionary == nullptr) != (a.dictionary == nullptr))
    return std::unexpected(at + (s.dictionary == nullptr ? " has a dictionary its schema does not declare"
                                                          : " has no dictionary, though its schema declares one"));
  if (a.dictionary != nullptr)
    KESTRUM_CHECK(check_array_node(Place{&at, nullptr, "dictionary"}, *s.dictionary, *a.dictionary, depth + 1));
  return {};
}

}  // namespace

std::expected<void, std::string> check_schema_tree(const ArrowSchema& schema) {
  return check_schema_node(Place{}, schema, 0);
}

bool same_layout(const ArrowSchema& a, const ArrowSchema& b) {
  if (std::strcmp(a.format, b.format) != 0 || a.n_children != b.n_children) return false;
  for (std::int64_t k = 0; k < a.n_children; ++k)
    if (!same_layout(*a.children[k], *b.children[k])) return false;
  if ((a.dictionary == nullptr) != (b.dictionary == nullptr)) return false;
  return a.dictionary == nullptr || same_layout(*a.dictionary, *b.dictionary);
}

std::expected<void, std::string> check_array_tree(const ArrowSchema& schema, const ArrowArray& array) {
  return check_array_node(Place{}, schema, array, 0);
}

}  // namespace kestrum::arrow

// --- export ------------------------------------------------------------------

namespace kestrum::arrow {

namespace {

// What each exported struct owns; freed by its release callback.
struct ChildSchemaData {
  std::string name;
};

struct ParentSchemaData {
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> pointers;
};

struct ChildArrayData {
  std::variant<std::vector<std::uint64_t>, std::vector<double>> values;
  const void* buffers[2];
};

struct ParentArrayData {
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> pointers;
  const void* buffers[1] = {nullptr};
};

void release_child_schema(ArrowSchema* schema) {
  delete static_cast<ChildSchemaData*>(schema->private_data);
  schema->release = nullptr;
}

void release_parent_schema(ArrowSchema* schema) {
  auto* data = static_cast<ParentSchemaData*>(schema->private_data);
  // A child moved out by the consumer is marked released here and left alone.
  for (ArrowSchema& child : data->children) {
    if (child.release != nullptr) child.release(&child);
  }
  delete data;
  schema->release = nullptr;
}

void release_child_array(ArrowArray* array) {
  delete static_cast<ChildArrayData*>(array->private_data);
  array->release = nullptr;
}

void release_parent_array(ArrowArray* array) {
  auto* data = static_cast<ParentArrayData*>(array->private_data);
  for (ArrowArray& child : data->children) {
    if (child.release != nullptr) child.release(&child);
  }
  delete data;
  array->release = nullptr;
}

const char* format_of(const ExportColumn& column) {
  return std::holds_alternative<std::vector<std::uint64_t>>(column.values) ? "L" : "g";
}

std::int64_t length_of(const ExportColumn& column) {
  return std::visit([](const auto& values) { return static_cast<std::int64_t>(values.size()); }, column.values);
}

}  // namespace

void export_record_batch(std::vector<ExportColumn> columns, ArrowSchema* schema, ArrowArray* array) {
  const std::size_t n = columns.size();
  const std::int64_t rows = n == 0 ? 0 : length_of(columns[0]);
  // Everything that can throw happens before any struct is handed out.
  auto schema_data = std::make_unique<ParentSchemaData>();
  auto array_data = std::make_unique<ParentArrayData>();
  schema_data->children.resize(n);
  schema_data->pointers.resize(n);
  array_data->children.resize(n);
  array_data->pointers.resize(n);
  std::vector<std::unique_ptr<ChildSchemaData>> child_schemas(n);
  std::vector<std::unique_ptr<ChildArrayData>> child_arrays(n);
  for (std::size_t j = 0; j < n; ++j) {
    child_schemas[j] = std::make_unique<ChildSchemaData>(ChildSchemaData{std::move(columns[j].name)});
    child_arrays[j] = std::make_unique<ChildArrayData>();
  }
  for (std::size_t j = 0; j < n; ++j) {
    ArrowSchema& child_schema = schema_data->children[j];
    child_schema = ArrowSchema{format_of(columns[j]), child_schemas[j]->name.c_str(), nullptr, 0, 0, nullptr, nullptr,
                               release_child_schema, child_schemas[j].release()};
    schema_data->pointers[j] = &child_schema;

    ChildArrayData* data = child_arrays[j].release();
    data->values = std::move(columns[j].values);
    data->buffers[0] = nullptr;  // no validity bitmap: never null
    // Readers may insist on a data buffer even for no rows.
    static constexpr std::uint64_t kNoRows = 0;
    const void* values = std::visit([](const auto& v) -> const void* { return v.data(); }, data->values);
    data->buffers[1] = values != nullptr ? values : &kNoRows;
    ArrowArray& child_array = array_data->children[j];
    child_array = ArrowArray{rows, 0, 0, 2, 0, data->buffers, nullptr, nullptr, release_child_array, data};
    array_data->pointers[j] = &child_array;
  }
  *schema = ArrowSchema{"+s",    "", nullptr, 0, static_cast<std::int64_t>(n), schema_data->pointers.data(),
                        nullptr, release_parent_schema, schema_data.release()};
  auto* parent = array_data.release();
  *array = ArrowArray{rows, 0, 0, 1, static_cast<std::int64_t>(n), parent->buffers, parent->pointers.data(),
                      nullptr, release_parent_array, parent};
}

}  // namespace kestrum::arrow

#pragma once
// A small, strict reader of Arrow record batches received through the Arrow
// C Data Interface, and the writer of the batches the backtests hand back.
// The structs are the published ABI. Nothing read is trusted: formats,
// buffer and child counts, lengths, offsets, buffer alignment, released
// children and dictionary keys are checked before any value is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/arena.hpp"

namespace kestrum {

extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
#endif
}

namespace arrow {

// Columns as read: every value copied out of the producer's buffers, into
// the caller's arena, in the one pass that checks it. The producer's memory
// may be shared with Python code (a pyarrow array over a NumPy array) that
// runs later in the call, or with another thread; nothing it does
// afterwards can reach what was read. Row i is 0-based within the batch
// (the batch's and the child's offsets applied).
template <class T>
struct FixedColumn {
  const T* values = nullptr;
  const std::uint8_t* nulls = nullptr;  // 1 where null, one per row; null when none is
  std::int64_t length = 0;
  bool is_null(std::int64_t i) const { return nulls != nullptr && nulls[i] != 0; }
  T value(std::int64_t i) const { return values[i]; }
};
using TimestampColumn = FixedColumn<std::int64_t>;
using Float64Column = FixedColumn<double>;

// UTF-8 strings (format "u"), the offsets rebased to start at 0 and checked
// to be non-decreasing.
struct StringColumn {
  const std::int32_t* offsets = nullptr;  // length + 1 entries: entry j spans offsets[j]..offsets[j+1]
  const char* data = nullptr;
  const std::uint8_t* nulls = nullptr;  // as in FixedColumn
  std::int64_t length = 0;
  bool is_null(std::int64_t j) const { return nulls != nullptr && nulls[j] != 0; }
  // The stored bytes, whether or not the entry is null.
  std::string_view value(std::int64_t j) const;
};

// Dictionary-encoded column with 64-bit signed keys, each checked to lie in
// [0, dictionary length) or null.
struct DictionaryColumn {
  static constexpr std::int32_t kNull = -1;
  static constexpr std::int64_t kMaxLength = INT32_MAX;  // the longest dictionary a column may have
  const std::int32_t* keys = nullptr;  // kNull where null
  std::int64_t length = 0;
  std::int64_t values_length = 0;
  std::optional<StringColumn> strings;  // the dictionary's values when they are UTF-8 strings
  bool key_is_null(std::int64_t i) const { return keys[i] == kNull; }
  std::uint64_t key(std::int64_t i) const { return static_cast<std::uint64_t>(keys[i]); }
  std::int64_t dictionary_length() const { return values_length; }
  // The dictionary's values as UTF-8 strings, or null when they are of
  // another type (large strings, numbers, ...).
  const StringColumn* utf8_values() const { return strings ? &*strings : nullptr; }
};

// A record batch imported from a struct array. Owns the schema and array
// and releases them when destroyed.
class RecordBatch {
 public:
  // Moves the structs in (the sources are marked released). Fails when the
  // top level is not a struct array, has struct-level nulls, or is
  // inconsistent (child counts, lengths, offsets, buffer counts); whatever
  // was moved in is released before the error returns. Columns are checked
  // only when read.
  static std::expected<RecordBatch, std::string> import(ArrowSchema* schema, ArrowArray* array);

  RecordBatch(RecordBatch&& other) noexcept;
  RecordBatch& operator=(RecordBatch&& other) noexcept;
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  ~RecordBatch();

  std::int64_t num_rows() const;
  // Position of the first column of that name.
  std::optional<std::size_t> find_column(std::string_view name) const;

  // Typed access. nullopt: the column's concrete type is another one (the
  // caller reports that). An error text: the type matches but the column's
  // buffers are inconsistent (wrong buffer count, too short, keys outside
  // the dictionary, ...).
  // The values are copied into `arena`, which must outlive the column.
  std::expected<std::optional<TimestampColumn>, std::string> timestamp_ms(std::size_t column, Arena& arena) const;
  std::expected<std::optional<Float64Column>, std::string> float64(std::size_t column, Arena& arena) const;
  std::expected<std::optional<DictionaryColumn>, std::string> dictionary_int64(std::size_t column, Arena& arena) const;

  // The imported structs, still owned by the batch.
  const ArrowSchema& schema() const { return schema_; }
  const ArrowArray& array() const { return array_; }

 private:
  RecordBatch() = default;
  ArrowSchema schema_{};
  ArrowArray array_{};
};

// The whole tree of an export, as a consumer that imports every node must
// find it: every node present, unreleased and with a format; child and
// buffer lists wherever the counts say there are any; children counted
// alike in schema and array; a dictionary on both sides or on neither;
// lengths, offsets and null counts in range. No buffer is read. Nesting
// deeper than 64 levels is refused, so that a cycle cannot recurse forever.
// check_array_tree checks the array against a schema that has passed
// check_schema_tree (a stream's schema is checked once, its arrays each).
std::expected<void, std::string> check_schema_tree(const ArrowSchema& schema);
std::expected<void, std::string> check_array_tree(const ArrowSchema& schema, const ArrowArray& array);
// Formats, child counts and dictionaries alike, node for node, in two
// schemas that have passed check_schema_tree.
bool same_layout(const ArrowSchema& a, const ArrowSchema& b);

// A field's type as pyarrow prints it ("dictionary<values=string,
// indices=int32>", "timestamp[us, tz=UTC]"), or its format string quoted
// when it is none of the common ones.
std::string describe_type(const ArrowSchema& field);

// One column of a batch to export: never null, fixed width, its values
// owned by the export until the consumer releases it.
struct ExportColumn {
  std::string name;
  std::variant<std::vector<std::uint64_t>, std::vector<double>> values;  // formats "L" and "g"
};

// Fills `schema` and `array` with a record batch (a struct array) of the
// columns, which must have one length. The batch owns everything it points
// to; each child can be moved out and released on its own, as the interface
// allows. Throws std::bad_alloc only, leaving both structs untouched.
void export_record_batch(std::vector<ExportColumn> columns, ArrowSchema* schema, ArrowArray* array);

}  // namespace arrow
}  // namespace kestrum

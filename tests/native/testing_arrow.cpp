// Test hooks for the arrow area: import a batch, keep it, read its columns.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_module/arrow_capsules.hpp"
#include "python_module/arrow_import.hpp"
#include "testing_hooks.hpp"

namespace kestrum::testing {

namespace {

// Capsule name that marks a held batch: PyCapsule_IsValid and PyCapsule_GetPointer check it, so
// reexport and reexport_broken refuse other capsules, and batch_of imports any object without this
// name instead of reading it as held.
constexpr const char* kHeldName = "kestrum_testing.RecordBatch";

// Destructor of a held capsule, run when Python drops its last reference; it frees the RecordBatch
// that import_batch allocated, so copies from reexport, which borrow its buffers, have to be
// dropped first.
void delete_held(PyObject* capsule) {
  delete static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(capsule, kHeldName));
}

// Shallow copies of a held batch's structs: the nodes are new, every buffer
// is the held batch's. A producer whose export costs next to nothing, so
// that timings of a call can leave the producer out.
// Schemas and arrays are copied and released alike: the node, its
// children and its dictionary.
template <class Struct>
void release_copy(Struct* node) {
  // Each child is a copy_tree node, so its release is release_copy again and the walk goes down
  // the whole tree; only nodes are freed, while buffers, format and name stay with the held batch.
  for (std::int64_t i = 0; i < node->n_children; ++i) {
    node->children[i]->release(node->children[i]);
    delete node->children[i];
  }
  // The list came from new[] in copy_tree; for zero children it is null and delete[] does nothing.
  delete[] node->children;
  if (node->dictionary != nullptr) {
    node->dictionary->release(node->dictionary);
    delete node->dictionary;
  }
  // A null release marks the struct released, as the C data interface asks; the top node itself is
  // not deleted here but by whoever holds it (a capsule or a unique_ptr).
  node->release = nullptr;
}

template <class Struct>
Struct* copy_tree(const Struct& source) {
  // The copy constructor copies every field, so buffers, format and name still point into the held
  // batch; only children, dictionary, release and private_data are replaced below. A batch of
  // three columns, one of them a dictionary column, gives 1 + 3 + 1 = 5 new nodes.
  auto* out = new Struct(source);
  out->children = source.n_children > 0 ? new Struct*[static_cast<std::size_t>(source.n_children)] : nullptr;
  for (std::int64_t i = 0; i < source.n_children; ++i) out->children[i] = copy_tree(*source.children[i]);
  out->dictionary = source.dictionary != nullptr ? copy_tree(*source.dictionary) : nullptr;
  out->release = release_copy<Struct>;
  out->private_data = nullptr;
  return out;
}

// reexport(held) -> (schema capsule, array capsule) borrowing the held
// batch's buffers; the held capsule must outlive what is made of them.
PyObject* reexport(PyObject*, PyObject* held) {
  if (!PyCapsule_IsValid(held, kHeldName)) {
    PyErr_SetString(PyExc_TypeError, "reexport(held): expected a batch from import_batch");
    return nullptr;
  }
  const auto* batch = static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(held, kHeldName));
  // The schema capsule is made first; if the array capsule fails, the schema PyRef drops what was
  // already made.
  PyRef schema = PyRef::steal(PyCapsule_New(copy_tree(batch->schema()), kSchemaCapsule, delete_schema_capsule));
  if (!schema) return nullptr;
  PyRef array = PyRef::steal(PyCapsule_New(copy_tree(batch->array()), kArrayCapsule, delete_array_capsule));
  if (!array) return nullptr;
  // PyTuple_Pack takes its own references, so when the PyRefs let go the tuple holds the only
  // ones.
  return PyTuple_Pack(2, schema.get(), array.get());
}

// --- damaged copies --------------------------------------------------------
//
// reexport_broken(held, fault, column) is reexport with one named fault in
// the copy: what a careless or hostile producer could hand over. The node
// the fault changes is saved first and put back before the copy's own
// release runs, so the damage never reaches the freeing of the copy.
// Buffers the fault needs (bad keys, bad offsets, misplaced values) belong
// to the copy. Lying about a buffer's size is not among the faults: the
// interface gives no sizes, so no consumer could tell.

PyObject* value_error(const std::string& text);

template <class Struct>
struct Repair {
  // Null stands for the top level because a consumer may move the top-level struct to another
  // address, which release_repaired then reaches as `self`.
  Struct* node = nullptr;  // null: the top-level struct, wherever the consumer moved it
  // All fields of the damaged node before the change, restored before the plain release walks the
  // tree.
  Struct saved{};
  // Memory the fault put in place (keys, offsets, shifted values, buffer and child lists); it
  // lives in the Repair so it is freed only after the copy's release has stopped reading it.
  std::vector<std::unique_ptr<std::uint64_t[]>> buffers;
  std::vector<std::unique_ptr<const void*[]>> lists;
  std::vector<std::unique_ptr<Struct*[]>> children;
};

template <class Struct, void (*kRelease)(Struct*)>
void release_repaired(Struct* self) {
  // Restoring comes before the plain release so that release_copy walks the original children and
  // dictionary pointers: a child slot set to null or a shortened child count would otherwise leave
  // nodes of the copy unfreed or dereference null.
  auto* repair = static_cast<Repair<Struct>*>(self->private_data);
  if (repair->node != nullptr) {
    *repair->node = repair->saved;
  } else {
    *self = repair->saved;  // the saved top level is the plain copy's, release and all
  }
  // For a nested damaged node, self still carries release_repaired and the Repair pointer, so both
  // are reset before the plain release; for the top they were already restored from `saved`.
  self->release = kRelease;
  self->private_data = nullptr;
  kRelease(self);
  delete repair;
}

// One fault applied to fresh copies; an error text when it does not apply.
class Damage {
 public:
  // Keeps the tops of the fresh copies so array_node and schema_node can tell the top from nested
  // nodes.
  Damage(ArrowSchema* schema, ArrowArray* array) : schema_(schema), array_(array) {}

  // Saves the node before it changes: one node per fault.
  ArrowArray& array_node(ArrowArray* node) {
    // Each call replaces the earlier Repair, so a fault changes at most one array node and one
    // schema node; new_list and new_bytes store their memory in this Repair, so array_node has to
    // come before them.
    array_repair_ = std::make_unique<Repair<ArrowArray>>();
    array_repair_->node = node == array_ ? nullptr : node;
    array_repair_->saved = *node;
    return *node;
  }
  ArrowSchema& schema_node(ArrowSchema* node) {
    schema_repair_ = std::make_unique<Repair<ArrowSchema>>();
    schema_repair_->node = node == schema_ ? nullptr : node;
    schema_repair_->saved = *node;
    return *node;
  }

  // A buffer list of `n` entries, the first ones copied from `node`.
  const void** new_list(const ArrowArray& node, std::int64_t n) {
    auto list = std::make_unique<const void*[]>(static_cast<std::size_t>(n));
    // Entries past the node's n_buffers are null: for "buffer count long" on a two-buffer node, n
    // = 3 gives [validity, data, null]. A new list is needed because the copy's buffers pointer
    // still points at the held batch's list, which must not be written.
    for (std::int64_t i = 0; i < n; ++i) list[i] = i < node.n_buffers ? node.buffers[i] : nullptr;
    const void** out = list.get();
    array_repair_->lists.push_back(std::move(list));
    return out;
  }
  // The node's child list with child k missing.
  template <class Struct>
  Struct** without_child(Repair<Struct>& repair, Struct* const* children, std::int64_t n, std::int64_t k) {
    auto list = std::make_unique<Struct*[]>(static_cast<std::size_t>(n));
    // Restoring `saved` puts the full list back before release, so child k of the copy is still
    // released.
    for (std::int64_t i = 0; i < n; ++i) list[i] = i == k ? nullptr : children[i];
    Struct** out = list.get();
    repair.children.push_back(std::move(list));
    return out;
  }
  ArrowArray** array_without_child(const ArrowArray& node, std::int64_t k) {
    return without_child(*array_repair_, node.children, node.n_children, k);
  }
  ArrowSchema** schema_without_child(const ArrowSchema& node, std::int64_t k) {
    return without_child(*schema_repair_, node.children, node.n_children, k);
  }

  // Zeroed bytes owned by the copy, 8-aligned, plus one spare byte.
  std::uint8_t* new_bytes(std::size_t n) {
    // Value-initialised words are zero, which "struct nulls" relies on for an all-null bitmap. n /
    // 8 + 2 words is at least n + 9 bytes, enough for n bytes starting one byte in: n = 20 gives 4
    // words, 32 bytes.
    auto buffer = std::make_unique<std::uint64_t[]>(n / 8 + 2);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer.get());
    array_repair_->buffers.push_back(std::move(buffer));
    return out;
  }

  // Hands the damage over to the copies' release callbacks.
  void install() {
    // Only copies with a recorded change get release_repaired; an untouched copy keeps
    // release_copy.
    if (array_repair_) {
      array_->private_data = array_repair_.release();
      array_->release = release_repaired<ArrowArray, release_copy<ArrowArray>>;
    }
    if (schema_repair_) {
      schema_->private_data = schema_repair_.release();
      schema_->release = release_repaired<ArrowSchema, release_copy<ArrowSchema>>;
    }
  }

 private:
  ArrowSchema* schema_;
  ArrowArray* array_;
  std::unique_ptr<Repair<ArrowArray>> array_repair_;
  std::unique_ptr<Repair<ArrowSchema>> schema_repair_;
};

bool has_prefix(const char* format, std::string_view prefix) {
  return format != nullptr && std::string_view(format).starts_with(prefix);
}

bool is_eight_byte(const char* format) {
  // C data interface formats of eight-byte values: "ts" timestamps, "g" float64, "l" int64, "L"
  // uint64.
  return has_prefix(format, "ts") || has_prefix(format, "g") || has_prefix(format, "l") || has_prefix(format, "L");
}

using FaultResult = const char*;  // null when applied, else why it does not apply
// Null for success lets callers write `if (FaultResult why = ...)` and use the text as the error.
constexpr FaultResult kApplied = nullptr;

// The first key the batch reads that is not null, or -1.
std::int64_t first_read_key(const ArrowArray& batch, const ArrowArray& column) {
  // The bitmap is read whenever null_count is not zero, so a count of -1 (unknown) still consults
  // it.
  const auto* validity = column.null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(column.buffers[0]);
  for (std::int64_t i = 0; i < batch.length; ++i) {
    // Position in the key buffer: column offset 2, batch offset 1 and row 0 null give row 1 at 2 +
    // 1 + 1 = 4; the bit tested is bit (4 & 7) of byte 4 >> 3, least significant first.
    const std::int64_t at = column.offset + batch.offset + i;
    if (validity == nullptr || ((validity[at >> 3] >> (at & 7)) & 1) != 0) return at;
  }
  return -1;
}

FaultResult set_key(Damage& d, const ArrowArray& batch, ArrowArray* column, std::int64_t key) {
  // Only int64 key buffers in slot 1 are handled; a missing list or slot leaves nothing to change.
  if (column->n_buffers != 2 || column->buffers == nullptr || column->buffers[1] == nullptr) return "no key buffer";
  const std::int64_t at = first_read_key(batch, *column);
  if (at < 0) return "no key is read";
  ArrowArray& node = d.array_node(column);
  // Offset plus length keys are copied into a buffer of the copy (offset 0, length 3: 24 bytes),
  // since the held batch's keys must not change.
  const std::size_t count = static_cast<std::size_t>(node.offset + node.length);
  auto* keys = reinterpret_cast<std::int64_t*>(d.new_bytes(count * 8));
  std::memcpy(keys, node.buffers[1], count * 8);
  // Only the first key the batch reads is changed, so any consumer that reads keys meets the bad
  // one at once.
  keys[at] = key;
  node.buffers = d.new_list(node, node.n_buffers);
  node.buffers[1] = keys;
  return kApplied;
}

FaultResult damage_utf8_offsets(Damage& d, ArrowArray* values, std::int32_t first_offset_delta, bool decrease_last,
                                bool misalign = false) {
  // A string array has three buffers and offset + length + 1 int32 offsets.
  if (values->n_buffers != 3 || values->length < 1) return "not a non-empty string dictionary";
  ArrowArray& node = d.array_node(values);
  const std::size_t count = static_cast<std::size_t>(node.offset + node.length + 1);
  // With misalign the offsets start one byte past an 8-aligned start; new_bytes leaves room for
  // that byte.
  std::uint8_t* bytes = d.new_bytes(count * 4) + (misalign ? 1 : 0);
  std::memcpy(bytes, node.buffers[1], count * 4);
  node.buffers = d.new_list(node, node.n_buffers);
  node.buffers[1] = bytes;
  if (misalign) return kApplied;
  auto* offsets = reinterpret_cast<std::int32_t*>(bytes);
  if (decrease_last) {
    // With offsets [0, 3, 5] and offset 0, the last becomes 0 - 1 = -1, below the first; a delta
    // of -(1 << 20) instead makes the first -1048576.
    offsets[count - 1] = offsets[node.offset] - 1;
  } else {
    offsets[node.offset] += first_offset_delta;
  }
  return kApplied;
}

// Largest int64, used so that offset plus length overflows in any consumer adding them.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Applies `fault` to the column's nodes (or the batch's, for no column).
FaultResult apply_fault(Damage& d, std::string_view fault, ArrowSchema* schema, ArrowArray* array, ArrowSchema* field,
                        ArrowArray* column, std::int64_t k) {
  // The fault lands on the named column's field and array, or on the batch's top-level schema and
  // array when no column was given.
  ArrowSchema* s = field != nullptr ? field : schema;
  ArrowArray* a = column != nullptr ? column : array;
  const bool top = column == nullptr;
  // The batch's own layout.
  if (fault == "negative length") return d.array_node(a).length = -1, kApplied;
  if (fault == "huge length") return d.array_node(a).length = kMax, kApplied;
  // For the batch it becomes one longer than its columns; for a column, one shorter than the
  // batch's rows: batch offset 0, length 5 gives a column length of 4.
  if (fault == "length") {
    if (top) return d.array_node(a).length += 1, kApplied;  // longer than its columns
    if (array->offset + array->length == 0) return "no rows to cut";
    return d.array_node(a).length = array->offset + array->length - 1, kApplied;
  }
  if (fault == "negative offset") return d.array_node(a).offset = -1, kApplied;
  if (fault == "offset overflow") return d.array_node(a).offset = kMax, kApplied;
  if (fault == "null count high") return d.array_node(a).null_count = a->length + 1, kApplied;
  // -2 rather than -1, since the interface reads -1 as "not computed".
  if (fault == "null count negative") return d.array_node(a).null_count = -2, kApplied;
  if (fault == "no buffer list") return d.array_node(a).buffers = nullptr, kApplied;
  if (fault == "buffer count short") {
    if (a->n_buffers < 1) return "no buffers";
    // The list stays as it is; only the count drops, so the last buffer is no longer declared.
    return d.array_node(a).n_buffers -= 1, kApplied;
  }
  if (fault == "buffer count long") {
    ArrowArray& node = d.array_node(a);
    node.buffers = d.new_list(node, node.n_buffers + 1);
    node.n_buffers += 1;
    return kApplied;
  }
  if (fault == "no validity") {
    if (a->length < 1 || a->n_buffers < 1) return "no rows or no buffers";
    ArrowArray& node = d.array_node(a);
    node.buffers = d.new_list(node, node.n_buffers);
    // The interface allows a missing bitmap only when null_count is 0, so a count of 1 with no
    // bitmap contradicts itself.
    node.buffers[0] = nullptr;
    node.null_count = 1;
    return kApplied;
  }
  if (fault == "no data") {
    if (a->n_buffers < 2) return "no data buffer";
    ArrowArray& node = d.array_node(a);
    node.buffers = d.new_list(node, node.n_buffers);
    node.buffers[1] = nullptr;
    return kApplied;
  }
  if (fault == "misaligned") {
    if (top || a->n_buffers != 2 || a->buffers[1] == nullptr || !is_eight_byte(s->format)) return "not 8-byte values";
    ArrowArray& node = d.array_node(a);
    // Offset plus length eight-byte values are copied to an address one past an 8-aligned start,
    // values unchanged.
    const std::size_t bytes = static_cast<std::size_t>(node.offset + node.length) * 8;
    std::uint8_t* moved = d.new_bytes(bytes) + 1;
    std::memcpy(moved, node.buffers[1], bytes);
    node.buffers = d.new_list(node, node.n_buffers);
    node.buffers[1] = moved;
    return kApplied;
  }
  if (fault == "released") {
    if (top) return "the batch itself is released by 'released batch'";
    // A null release on a child makes it look released while its parent still lists it.
    return d.array_node(a).release = nullptr, kApplied;  // as if moved out of the batch
  }
  if (fault == "struct nulls" || fault == "struct nulls uncounted") {
    if (!top || a->length < 1) return "not a batch with rows";
    ArrowArray& node = d.array_node(a);
    node.buffers = d.new_list(node, node.n_buffers);
    // new_bytes is zeroed, so every row of the top-level struct is null; 10 rows need (10 + 7) / 8
    // = 2 bytes.
    node.buffers[0] = d.new_bytes(static_cast<std::size_t>((node.offset + node.length + 7) / 8));  // all null
    // "struct nulls uncounted" gives -1, the interface's "not computed".
    node.null_count = fault == "struct nulls" ? 1 : -1;
    return kApplied;
  }
  // Children of the batch.
  if (fault == "missing child" || fault == "missing field") {
    if (top) return "needs a column";
    if (fault == "missing child") {
      // Child slot k of the top-level array, or of the top-level schema below, is set to null; k
      // is the index found from the column name.
      ArrowArray& node = d.array_node(array);
      return node.children = d.array_without_child(node, k), kApplied;
    }
    ArrowSchema& node = d.schema_node(schema);
    return node.children = d.schema_without_child(node, k), kApplied;
  }
  if (fault == "child count") {
    if (array->n_children < 1) return "no children";
    // Applies to the top-level array whether or not a column was named; the last column then falls
    // out of view.
    return d.array_node(array).n_children -= 1, kApplied;
  }
  if (fault == "no child list") {
    if (array->n_children < 1) return "no children";
    return d.array_node(array).children = nullptr, kApplied;
  }
  // Schemas.
  if (fault == "no format") return d.schema_node(s).format = nullptr, kApplied;
  // The C data interface reads "i" as int32, "+l" as list and "+s" as struct: types that differ
  // from what the batch or column declared.
  if (fault == "format int32") return d.schema_node(s).format = "i", kApplied;
  if (fault == "format struct") return d.schema_node(s).format = top ? "+l" : "+s", kApplied;
  if (fault == "format empty") return d.schema_node(s).format = "", kApplied;
  if (fault == "format garbage") return d.schema_node(s).format = "\xfe\x01z", kApplied;
  if (fault == "no name") return d.schema_node(s).name = nullptr, kApplied;
  if (fault == "schema released") {
    if (top) return "the batch's schema is released by 'released batch'";
    return d.schema_node(s).release = nullptr, kApplied;
  }
  if (fault == "field count") {
    if (schema->n_children < 1) return "no fields";
    // The top-level schema then lists one field fewer than the array has children.
    return d.schema_node(schema).n_children -= 1, kApplied;
  }
  // Dictionaries.
  const bool dictionary = !top && a->dictionary != nullptr && s->dictionary != nullptr;
  if (fault == "no dictionary") {
    if (!dictionary) return "not a dictionary column";
    return d.array_node(a).dictionary = nullptr, kApplied;
  }
  if (fault == "no dictionary schema") {
    if (!dictionary) return "not a dictionary column";
    return d.schema_node(s).dictionary = nullptr, kApplied;
  }
  if (fault == "dictionary released") {
    if (!dictionary) return "not a dictionary column";
    return d.array_node(a->dictionary).release = nullptr, kApplied;
  }
  if (fault == "dictionary format") {
    if (!dictionary) return "not a dictionary column";
    return d.schema_node(s->dictionary).format = "z", kApplied;  // binary: laid out as strings
  }
  if (fault == "dictionary no format") {
    if (!dictionary) return "not a dictionary column";
    return d.schema_node(s->dictionary).format = nullptr, kApplied;
  }
  if (fault == "dictionary negative length") {
    if (!dictionary) return "not a dictionary column";
    return d.array_node(a->dictionary).length = -1, kApplied;
  }
  if (fault == "dictionary empty") {
    if (!dictionary) return "not a dictionary column";
    return d.array_node(a->dictionary).length = 0, kApplied;
  }
  if (fault == "dictionary null count") {
    if (!dictionary) return "not a dictionary column";
    // One more null than the dictionary has entries.
    return d.array_node(a->dictionary).null_count = a->dictionary->length + 1, kApplied;
  }
  if (fault == "dictionary buffer count") {
    if (!dictionary) return "not a dictionary column";
    // String dictionaries have three buffers; claiming two leaves the value bytes undeclared.
    return d.array_node(a->dictionary).n_buffers = 2, kApplied;
  }
  if (fault == "dictionary no offsets" || fault == "dictionary no data") {
    if (!dictionary || a->dictionary->n_buffers != 3 || a->dictionary->length < 1) return "not a string dictionary";
    ArrowArray& node = d.array_node(a->dictionary);
    node.buffers = d.new_list(node, node.n_buffers);
    // Slot 1 holds the offsets and slot 2 the value bytes of a string array.
    node.buffers[fault == "dictionary no offsets" ? 1 : 2] = nullptr;
    return kApplied;
  }
  if (fault == "dictionary decreasing offsets") {
    if (!dictionary) return "not a dictionary column";
    return damage_utf8_offsets(d, a->dictionary, 0, true);
  }
  if (fault == "dictionary misaligned offsets") {
    if (!dictionary) return "not a dictionary column";
    return damage_utf8_offsets(d, a->dictionary, 0, false, true);
  }
  if (fault == "dictionary negative offset") {
    if (!dictionary) return "not a dictionary column";
    return damage_utf8_offsets(d, a->dictionary, -(1 << 20), false);
  }
  // Only int64 keys (format "l") are rewritten; "key out of range" uses the dictionary's length,
  // the first index past its last entry (4 entries give key 4), and "huge key" the smallest int64.
  if (fault == "key out of range" || fault == "negative key" || fault == "huge key") {
    if (!dictionary || !has_prefix(s->format, "l")) return "not a dictionary column with int64 keys";
    const std::int64_t key = fault == "key out of range" ? a->dictionary->length
                             : fault == "negative key"   ? -1
                                                         : std::numeric_limits<std::int64_t>::min();
    // The top-level array is passed so first_read_key adds the batch's offset to the column's.
    return set_key(d, *array, a, key);
  }
  return "unknown fault";
}

// Names broken_faults hands out; any name here that apply_fault does not match, other than
// "released batch", yields "unknown fault".
constexpr const char* kFaults[] = {
    "negative length", "huge length", "length", "negative offset", "offset overflow", "null count high",
    "null count negative", "no buffer list", "buffer count short", "buffer count long", "no validity", "no data",
    "misaligned", "released", "released batch", "struct nulls", "struct nulls uncounted",
    "missing child", "missing field", "child count", "no child list", "no format", "format int32", "format struct",
    "format empty", "format garbage", "no name", "schema released", "field count", "no dictionary",
    "no dictionary schema", "dictionary released", "dictionary format", "dictionary no format",
    "dictionary negative length", "dictionary empty", "dictionary null count", "dictionary buffer count",
    "dictionary no offsets", "dictionary no data", "dictionary decreasing offsets", "dictionary negative offset", "dictionary misaligned offsets",
    "key out of range", "negative key", "huge key",
};

// broken_faults() -> the fault names reexport_broken knows.
PyObject* broken_faults(PyObject*, PyObject*) {
  // PyTuple_SET_ITEM steals each new string; if one fails, the PyRef drops the partly filled
  // tuple, whose empty slots CPython skips.
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(kFaults))));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    PyObject* name = PyUnicode_FromString(kFaults[i]);
    if (name == nullptr) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), name);
  }
  return out.release();
}

// reexport_broken(held, fault, column=None) -> (schema capsule, array capsule)
// of a copy of the held batch with the fault in the named column, or in the
// batch itself for None. ValueError when the fault does not apply there.
PyObject* reexport_broken(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Arity and the held capsule are checked before anything is copied.
  if (nargs < 2 || nargs > 3 || !PyCapsule_IsValid(args[0], kHeldName)) {
    PyErr_SetString(PyExc_TypeError, "reexport_broken(held, fault, column=None): held from import_batch");
    return nullptr;
  }
  const char* fault_text = PyUnicode_AsUTF8(args[1]);
  if (fault_text == nullptr) return nullptr;
  // The UTF-8 text belongs to the str object; a std::string copy is needed to build the error
  // message.
  const std::string fault = fault_text;
  const char* column_name = nullptr;
  if (nargs == 3 && args[2] != Py_None) {
    column_name = PyUnicode_AsUTF8(args[2]);
    if (column_name == nullptr) return nullptr;
  }
  const auto* batch = static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(args[0], kHeldName));
  // Fresh copies, owned by these unique_ptrs until the capsules take them over.
  std::unique_ptr<ArrowSchema> schema(copy_tree(batch->schema()));
  std::unique_ptr<ArrowArray> array(copy_tree(batch->array()));
  // Until the capsules own them, the copies are released here.
  struct Drop {
    std::unique_ptr<ArrowSchema>& schema;
    std::unique_ptr<ArrowArray>& array;
    ~Drop() {
      if (schema && schema->release != nullptr) schema->release(schema.get());
      if (array && array->release != nullptr) array->release(array.get());
    }
  } drop{schema, array};

  ArrowSchema* field = nullptr;
  ArrowArray* column = nullptr;
  std::int64_t k = -1;
  if (column_name != nullptr) {
    auto found = batch->find_column(column_name);
    if (!found) return value_error(std::string("no column '") + column_name + "'");
    // The copies mirror the held batch's layout, so the held batch's column index also picks the
    // copies' nodes.
    k = static_cast<std::int64_t>(*found);
    field = schema->children[k];
    column = array->children[k];
  }
  Damage damage(schema.get(), array.get());
  if (fault == "released batch") {
    if (column != nullptr) return value_error("'released batch' takes no column");
    // Both copies are handed over already released, with null release callbacks, which Drop
    // therefore leaves alone.
    array->release(array.get());
    schema->release(schema.get());
  } else if (FaultResult why = apply_fault(damage, fault, schema.get(), array.get(), field, column, k)) {
    return value_error("fault '" + fault + "' does not apply: " + why);
  }
  // Installed after the fault is applied and before the capsules exist, so any later call of the
  // copies' release goes through release_repaired.
  damage.install();
  // The capsule is made before the unique_ptr lets go, so if PyCapsule_New fails Drop still
  // releases the copy.
  PyRef schema_capsule = PyRef::steal(PyCapsule_New(schema.get(), kSchemaCapsule, delete_schema_capsule));
  if (!schema_capsule) return nullptr;
  schema.release();
  PyRef array_capsule = PyRef::steal(PyCapsule_New(array.get(), kArrayCapsule, delete_array_capsule));
  if (!array_capsule) return nullptr;
  array.release();
  return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

// --- streams ---------------------------------------------------------------
//
// stream_of(schemas, arrays) -> a stream capsule whose get_schema hands out
// the schemas in turn and get_next the arrays, then the end; each struct is
// moved out of its capsule when the stream is made. A schema asked for past
// the last, or None among the arrays, fails with EIO.

struct ListStream {
  std::vector<ArrowSchema> schemas;
  // Each struct is swapped for a zeroed one when handed out, so the destructor releases only what
  // was never taken.
  std::vector<ArrowArray> arrays;  // release null: a failing get_next
  std::size_t next_schema = 0, next_array = 0;

  ~ListStream() {
    for (ArrowSchema& x : schemas)
      if (x.release != nullptr) x.release(&x);
    for (ArrowArray& x : arrays)
      if (x.release != nullptr) x.release(&x);
  }
  static ListStream& of(ArrowArrayStream* self) { return *static_cast<ListStream*>(self->private_data); }
  static int get_schema(ArrowArrayStream* self, ArrowSchema* out) {
    ListStream& s = of(self);
    // Schemas are handed out in turn, not repeated: with one schema the first call gives 0 and the
    // second EIO.
    if (s.next_schema == s.schemas.size()) return EIO;
    *out = std::exchange(s.schemas[s.next_schema++], ArrowSchema{});
    return 0;
  }
  static int get_next(ArrowArrayStream* self, ArrowArray* out) {
    ListStream& s = of(self);
    *out = ArrowArray{};
    if (s.next_array == s.arrays.size()) return 0;
    ArrowArray& next = s.arrays[s.next_array++];
    // A None from the Python list; the index has moved on, so the following call goes on with the
    // next array.
    if (next.release == nullptr) return EIO;
    *out = std::exchange(next, ArrowArray{});
    return 0;
  }
  static const char* get_last_error(ArrowArrayStream*) { return "the test stream has nothing more to give"; }
  // private_data is read before the ListStream is deleted; its destructor releases the structs not
  // yet taken.
  static void release(ArrowArrayStream* self) {
    delete &of(self);
    self->release = nullptr;
  }
};

template <class Struct>
bool move_from_capsules(PyObject* list, const char* name, std::vector<Struct>& out, bool none_allowed) {
  // PySequence_Fast gives a list or tuple view; the message becomes the TypeError text for a
  // non-sequence.
  PyRef items = PyRef::steal(PySequence_Fast(list, "stream_of(schemas, arrays) takes two lists"));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (none_allowed && item == Py_None) {
      out.push_back(Struct{});
      continue;
    }
    auto* source = static_cast<Struct*>(PyCapsule_GetPointer(item, name));
    // A capsule of the wrong name makes PyCapsule_GetPointer set an exception and return null.
    if (source == nullptr) return false;
    out.push_back(*source);
    source->release = nullptr;
  }
  return true;
}

PyObject* stream_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "stream_of(schemas, arrays)");
    return nullptr;
  }
  auto list = std::make_unique<ListStream>();
  if (!move_from_capsules(args[0], kSchemaCapsule, list->schemas, false) ||
      !move_from_capsules(args[1], kArrayCapsule, list->arrays, true))
    return nullptr;
  // Fields in the interface's order: get_schema, get_next, get_last_error, release, private_data.
  auto stream = std::make_unique<ArrowArrayStream>(ArrowArrayStream{
      &ListStream::get_schema, &ListStream::get_next, &ListStream::get_last_error, &ListStream::release,
      list.get()});
  // Ownership is passed on only after the capsule exists, so a failure frees both the stream and
  // its list.
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, delete_stream_capsule);
  if (capsule == nullptr) return nullptr;
  list.release();
  stream.release();
  return capsule;
}

PyObject* raise(std::expected<arrow::RecordBatch, PyException>&& batch) {
  // Passes the failed import's error to restore and returns null so callers can return straight
  // away.
  std::move(batch.error()).restore();
  return nullptr;
}

// import_batch(obj, via_pyarrow=False) -> capsule owning the imported batch.
PyObject* import_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "import_batch(obj, via_pyarrow=False)");
    return nullptr;
  }
  // PyObject_IsTrue gives -1 on error, with an exception set.
  const int via_pyarrow = nargs == 2 ? PyObject_IsTrue(args[1]) : 0;
  if (via_pyarrow < 0) return nullptr;
  auto batch = via_pyarrow ? import_pyarrow_record_batch(args[0]) : import_record_batch(args[0]);
  if (!batch) return raise(std::move(batch));
  // The batch moves to the heap for the capsule, which frees it through delete_held; if the
  // capsule fails it is deleted here.
  auto* held = new arrow::RecordBatch(std::move(*batch));
  PyObject* capsule = PyCapsule_New(held, kHeldName, delete_held);
  if (capsule == nullptr) delete held;
  return capsule;
}

// A held batch, or a fresh import of any other object (kept in `fresh`).
const arrow::RecordBatch* batch_of(PyObject* source, std::optional<arrow::RecordBatch>& fresh) {
  if (PyCapsule_IsValid(source, kHeldName))
    return static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(source, kHeldName));
  auto batch = import_record_batch(source);
  if (!batch) {
    raise(std::move(batch));
    return nullptr;
  }
  fresh.emplace(std::move(*batch));
  return &*fresh;
}

template <class Column, class Make>
PyObject* list_of(const Column& column, std::int64_t length, Make make) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::int64_t i = 0; i < length; ++i) {
    PyRef item = column.is_null(i) ? PyRef::borrow(Py_None) : PyRef::steal(make(i));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Always returns null, so callers can write `return value_error(...)`.
PyObject* value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

PyObject* text_of(std::string_view text) {
  // Sized from the view, since a string_view need not end in a terminator.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Keys and values of a dictionary column; values are None when not utf8.
PyObject* dictionary_lists(const arrow::DictionaryColumn& column) {
  // Adapter so list_of tests key nullness rather than value nullness.
  struct Keys {
    const arrow::DictionaryColumn& c;
    bool is_null(std::int64_t i) const { return c.key_is_null(i); }
  };
  PyRef keys = PyRef::steal(
      list_of(Keys{column}, column.length, [&](std::int64_t i) { return PyLong_FromUnsignedLongLong(column.key(i)); }));
  if (!keys) return nullptr;
  const auto strings = column.utf8_values();
  // None stands for a dictionary whose values utf8_values does not give as strings.
  PyRef values = !strings ? PyRef::borrow(Py_None)
                          : PyRef::steal(list_of(*strings, strings->length,
                                                 [&](std::int64_t j) { return text_of(strings->value(j)); }));
  if (!values) return nullptr;
  return PyTuple_Pack(2, keys.get(), values.get());
}

template <class Column>
PyObject* read(const std::expected<std::optional<Column>, std::string>& column, auto to_python) {
  // Three outcomes: an error text raises ValueError, an empty optional returns the string "type
  // mismatch" as a value, and a column is converted.
  if (!column) return value_error(column.error());
  if (!*column) return PyUnicode_FromString("type mismatch");
  return to_python(**column);
}

// read_column(source, name, kind): kind is "timestamp", "float64" or "dictionary".
PyObject* read_column(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "read_column(source, name, kind)");
    return nullptr;
  }
  std::optional<arrow::RecordBatch> fresh;
  const arrow::RecordBatch* batch = batch_of(args[0], fresh);
  if (batch == nullptr) return nullptr;
  const char* name = PyUnicode_AsUTF8(args[1]);
  // kind is read only when name succeeded; a null from either leaves its exception set.
  const char* kind = name == nullptr ? nullptr : PyUnicode_AsUTF8(args[2]);
  if (kind == nullptr) return nullptr;
  const auto column = batch->find_column(name);
  if (!column) {
    // KeyError carrying the column name, as with a missing dict key.
    PyErr_SetString(PyExc_KeyError, name);
    return nullptr;
  }
  const std::int64_t rows = batch->num_rows();
  const std::string k = kind;
  Arena arena;
  if (k == "timestamp")
    return read(batch->timestamp_ms(*column, arena), [&](const arrow::TimestampColumn& c) {
      return list_of(c, rows, [&](std::int64_t i) { return PyLong_FromLongLong(c.value(i)); });
    });
  if (k == "float64")
    return read(batch->float64(*column, arena), [&](const arrow::Float64Column& c) {
      return list_of(c, rows, [&](std::int64_t i) { return PyFloat_FromDouble(c.value(i)); });
    });
  if (k == "dictionary") return read(batch->dictionary_int64(*column, arena), dictionary_lists);
  return value_error("unknown kind " + k);
}

PyObject* num_rows(PyObject*, PyObject* source) {
  std::optional<arrow::RecordBatch> fresh;
  const arrow::RecordBatch* batch = batch_of(source, fresh);
  if (batch == nullptr) return nullptr;
  return PyLong_FromLongLong(batch->num_rows());
}

// METH_FASTCALL functions take a different signature than PyCFunction; passing through a plain
// function pointer type avoids a cast-function-type warning, and CPython calls them by the flag.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

// CPython reads the table up to the all-null sentinel entry at its end.
PyMethodDef kArrowMethods[] = {
    {"import_batch", FASTCALL(import_batch), METH_FASTCALL, "import_batch(obj, via_pyarrow=False) -> held batch"},
    {"read_column", FASTCALL(read_column), METH_FASTCALL, "read_column(source, name, kind) -> values"},
    {"num_rows", num_rows, METH_O, "num_rows(source) -> rows of the imported batch"},
    {"reexport", reexport, METH_O, "reexport(held) -> capsules of shallow copies of a held batch's structs"},
    {"reexport_broken", FASTCALL(reexport_broken), METH_FASTCALL,
     "reexport_broken(held, fault, column=None) -> capsules of a copy with one named fault"},
    {"stream_of", FASTCALL(stream_of), METH_FASTCALL,
     "stream_of(schemas, arrays) -> a stream capsule handing out the capsules' structs"},
    {"broken_faults", broken_faults, METH_NOARGS, "broken_faults() -> the faults reexport_broken knows"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

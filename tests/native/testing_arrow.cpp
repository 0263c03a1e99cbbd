// Test hooks for the arrow area: import a batch, keep it, read its columns.
#include <string>
#include <utility>

#include "python_module/arrow_import.hpp"
#include "testing_hooks.hpp"

namespace kestrum::testing {

namespace {

constexpr const char* kHeldName = "kestrum_testing.RecordBatch";

void delete_held(PyObject* capsule) {
  delete static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(capsule, kHeldName));
}

// Shallow copies of a held batch's structs: the nodes are new, every buffer
// is the held batch's. A producer whose export costs next to nothing, so
// that timings of a call can leave the producer out.
ArrowSchema* copy_schema(const ArrowSchema& source);
ArrowArray* copy_array(const ArrowArray& source);

void release_schema_copy(ArrowSchema* schema) {
  for (std::int64_t i = 0; i < schema->n_children; ++i) {
    schema->children[i]->release(schema->children[i]);
    delete schema->children[i];
  }
  delete[] schema->children;
  if (schema->dictionary != nullptr) {
    schema->dictionary->release(schema->dictionary);
    delete schema->dictionary;
  }
  schema->release = nullptr;
}

void release_array_copy(ArrowArray* array) {
  for (std::int64_t i = 0; i < array->n_children; ++i) {
    array->children[i]->release(array->children[i]);
    delete array->children[i];
  }
  delete[] array->children;
  if (array->dictionary != nullptr) {
    array->dictionary->release(array->dictionary);
    delete array->dictionary;
  }
  array->release = nullptr;
}

ArrowSchema* copy_schema(const ArrowSchema& source) {
  auto* out = new ArrowSchema(source);
  out->children = source.n_children > 0 ? new ArrowSchema*[static_cast<std::size_t>(source.n_children)] : nullptr;
  for (std::int64_t i = 0; i < source.n_children; ++i) out->children[i] = copy_schema(*source.children[i]);
  out->dictionary = source.dictionary != nullptr ? copy_schema(*source.dictionary) : nullptr;
  out->release = release_schema_copy;
  out->private_data = nullptr;
  return out;
}

ArrowArray* copy_array(const ArrowArray& source) {
  auto* out = new ArrowArray(source);
  out->children = source.n_children > 0 ? new ArrowArray*[static_cast<std::size_t>(source.n_children)] : nullptr;
  for (std::int64_t i = 0; i < source.n_children; ++i) out->children[i] = copy_array(*source.children[i]);
  out->dictionary = source.dictionary != nullptr ? copy_array(*source.dictionary) : nullptr;
  out->release = release_array_copy;
  out->private_data = nullptr;
  return out;
}

void delete_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void delete_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array->release != nullptr) array->release(array);
  delete array;
}

// reexport(held) -> (schema capsule, array capsule) borrowing the held
// batch's buffers; the held capsule must outlive what is made of them.
PyObject* reexport(PyObject*, PyObject* held) {
  if (!PyCapsule_IsValid(held, kHeldName)) {
    PyErr_SetString(PyExc_TypeError, "reexport(held): expected a batch from import_batch");
    return nullptr;
  }
  const auto* batch = static_cast<arrow::RecordBatch*>(PyCapsule_GetPointer(held, kHeldName));
  PyRef schema = PyRef::steal(PyCapsule_New(copy_schema(batch->schema()), "arrow_schema", delete_schema_capsule));
  if (!schema) return nullptr;
  PyRef array = PyRef::steal(PyCapsule_New(copy_array(batch->array()), "arrow_array", delete_array_capsule));
  if (!array) return nullptr;
  return PyTuple_Pack(2, schema.get(), array.get());
}

PyObject* raise(std::expected<arrow::RecordBatch, PyException>&& batch) {
  std::move(batch.error()).restore();
  return nullptr;
}

// import_batch(obj, via_pyarrow=False) -> capsule owning the imported batch.
PyObject* import_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "import_batch(obj, via_pyarrow=False)");
    return nullptr;
  }
  const int via_pyarrow = nargs == 2 ? PyObject_IsTrue(args[1]) : 0;
  if (via_pyarrow < 0) return nullptr;
  auto batch = via_pyarrow ? import_pyarrow_record_batch(args[0]) : import_record_batch(args[0]);
  if (!batch) return raise(std::move(batch));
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

PyObject* value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

PyObject* text_of(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Keys and values of a dictionary column; values are None when not utf8.
PyObject* dictionary_lists(const arrow::DictionaryColumn& column) {
  struct Keys {
    const arrow::DictionaryColumn& c;
    bool is_null(std::int64_t i) const { return c.key_is_null(i); }
  };
  PyRef keys = PyRef::steal(
      list_of(Keys{column}, column.length, [&](std::int64_t i) { return PyLong_FromUnsignedLongLong(column.key(i)); }));
  if (!keys) return nullptr;
  const auto strings = column.utf8_values();
  PyRef values = !strings ? PyRef::borrow(Py_None)
                          : PyRef::steal(list_of(*strings, strings->length,
                                                 [&](std::int64_t j) { return text_of(strings->value(j)); }));
  if (!values) return nullptr;
  return PyTuple_Pack(2, keys.get(), values.get());
}

template <class Column>
PyObject* read(const std::expected<std::optional<Column>, std::string>& column, auto to_python) {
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
  const char* kind = name == nullptr ? nullptr : PyUnicode_AsUTF8(args[2]);
  if (kind == nullptr) return nullptr;
  const auto column = batch->find_column(name);
  if (!column) {
    PyErr_SetString(PyExc_KeyError, name);
    return nullptr;
  }
  const std::int64_t rows = batch->num_rows();
  const std::string k = kind;
  if (k == "timestamp")
    return read(batch->timestamp_ms(*column), [&](const arrow::TimestampColumn& c) {
      return list_of(c, rows, [&](std::int64_t i) { return PyLong_FromLongLong(c.value(i)); });
    });
  if (k == "float64")
    return read(batch->float64(*column), [&](const arrow::Float64Column& c) {
      return list_of(c, rows, [&](std::int64_t i) { return PyFloat_FromDouble(c.value(i)); });
    });
  if (k == "dictionary") return read(batch->dictionary_int64(*column), dictionary_lists);
  return value_error("unknown kind " + k);
}

PyObject* num_rows(PyObject*, PyObject* source) {
  std::optional<arrow::RecordBatch> fresh;
  const arrow::RecordBatch* batch = batch_of(source, fresh);
  if (batch == nullptr) return nullptr;
  return PyLong_FromLongLong(batch->num_rows());
}

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

PyMethodDef kArrowMethods[] = {
    {"import_batch", FASTCALL(import_batch), METH_FASTCALL, "import_batch(obj, via_pyarrow=False) -> held batch"},
    {"read_column", FASTCALL(read_column), METH_FASTCALL, "read_column(source, name, kind) -> values"},
    {"num_rows", num_rows, METH_O, "num_rows(source) -> rows of the imported batch"},
    {"reexport", reexport, METH_O, "reexport(held) -> capsules of shallow copies of a held batch's structs"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

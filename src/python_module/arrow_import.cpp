#include "python_module/arrow_import.hpp"

#include <string>
#include <utility>

namespace kestrum {

namespace {

PyException not_a_batch(PyObject* object) {
  const std::string type = Py_TYPE(object)->tp_name;
  return PyException::make(PyExc_TypeError,
                           "expected an Arrow record batch (an object with __arrow_c_array__), got " + type);
}

// The attribute, an empty handle when the object has none, or the error.
std::expected<PyRef, PyException> optional_attr(PyObject* object, const char* name) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(object, name, &value) < 0) return std::unexpected(PyException::fetch());
  return PyRef::steal(value);
#else
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyException::fetch());
    PyErr_Clear();
  }
  return PyRef::steal(value);
#endif
}

// A producer's release callback may run Python code (producers written with
// ctypes or cffi do), and Python code must not run while an exception is
// pending. A batch is often dropped just after its owner has raised, so the
// callbacks are wrapped to set any pending exception aside around the call.
template <class Struct>
struct GuardedRelease {
  void (*release)(Struct*);
  void* private_data;

  static void wrap(Struct* s) {
    if (s == nullptr || s->release == nullptr) return;
    s->private_data = new GuardedRelease{s->release, s->private_data};
    s->release = &call;
  }

  static void call(Struct* s) {
    auto* original = static_cast<GuardedRelease*>(s->private_data);
    s->release = original->release;
    s->private_data = original->private_data;
    delete original;
    if (!PyErr_Occurred()) {
      s->release(s);
      return;
    }
    PyException pending = PyException::fetch();
    s->release(s);
    std::move(pending).restore();
  }
};

std::expected<arrow::RecordBatch, PyException> import_structs(ArrowSchema* schema, ArrowArray* array) {
  GuardedRelease<ArrowSchema>::wrap(schema);
  GuardedRelease<ArrowArray>::wrap(array);
  auto batch = arrow::RecordBatch::import(schema, array);
  if (!batch) return std::unexpected(PyException::make(PyExc_ValueError, batch.error()));
  return std::move(*batch);
}

bool is_capsule_pair(PyObject* pair) {
  return PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2 &&
         PyCapsule_IsValid(PyTuple_GET_ITEM(pair, 0), "arrow_schema") &&
         PyCapsule_IsValid(PyTuple_GET_ITEM(pair, 1), "arrow_array");
}

std::expected<arrow::RecordBatch, PyException> import_capsules(PyObject* object, PyObject* pair) {
  if (!is_capsule_pair(pair)) {
    return std::unexpected(PyException::make(
        PyExc_TypeError, std::string(Py_TYPE(object)->tp_name) + ".__arrow_c_array__() returned " +
                             Py_TYPE(pair)->tp_name +
                             ", expected a tuple of two capsules named 'arrow_schema' and 'arrow_array'"));
  }
  // Moving the structs out leaves them released, so the capsules' own
  // destructors free only the struct memory.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 0), "arrow_schema"));
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 1), "arrow_array"));
  return import_structs(schema, array);
}

// Structs filled by a foreign exporter: released here unless moved on.
struct ExportedStructs {
  ArrowSchema schema{};
  ArrowArray array{};
  ExportedStructs() = default;
  ExportedStructs(const ExportedStructs&) = delete;
  ExportedStructs& operator=(const ExportedStructs&) = delete;
  ~ExportedStructs() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

}  // namespace

std::expected<arrow::RecordBatch, PyException> import_pyarrow_record_batch(PyObject* events_rb) {
  // An instance can only exist once pyarrow is loaded, so anything else is
  // turned away without importing it.
  PyRef name = PyRef::steal(PyUnicode_FromString("pyarrow"));
  if (!name) return std::unexpected(PyException::fetch());
  PyRef pyarrow = PyRef::steal(PyImport_GetModule(name.get()));
  if (!pyarrow) {
    if (PyErr_Occurred()) return std::unexpected(PyException::fetch());
    return std::unexpected(not_a_batch(events_rb));
  }
  PyRef record_batch_type = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatch"));
  if (!record_batch_type) return std::unexpected(PyException::fetch());
  const int is_batch = PyObject_IsInstance(events_rb, record_batch_type.get());
  if (is_batch < 0) return std::unexpected(PyException::fetch());
  if (is_batch == 0) return std::unexpected(not_a_batch(events_rb));

  // The batch exports its schema, columns and row count as one struct array.
  ExportedStructs out;
  PyRef array_address = PyRef::steal(PyLong_FromVoidPtr(&out.array));
  PyRef schema_address = PyRef::steal(PyLong_FromVoidPtr(&out.schema));
  if (!array_address || !schema_address) return std::unexpected(PyException::fetch());
  PyRef done = PyRef::steal(
      PyObject_CallMethod(events_rb, "_export_to_c", "OO", array_address.get(), schema_address.get()));
  if (!done) return std::unexpected(PyException::fetch());
  return import_structs(&out.schema, &out.array);
}

std::expected<arrow::RecordBatch, PyException> import_record_batch(PyObject* events_rb) {
  auto method = optional_attr(events_rb, "__arrow_c_array__");
  if (!method) return std::unexpected(std::move(method.error()));
  // None marks the protocol as unsupported, as it does for __hash__.
  if (!*method || method->get() == Py_None) return import_pyarrow_record_batch(events_rb);
  PyRef pair = PyRef::steal(PyObject_CallNoArgs(method->get()));
  if (!pair) return std::unexpected(PyException::fetch());
  return import_capsules(events_rb, pair.get());
}

}  // namespace kestrum

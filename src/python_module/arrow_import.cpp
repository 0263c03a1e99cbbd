#include "python_module/arrow_import.hpp"
#include "python_module/interrupts.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "python_module/arrow_capsules.hpp"
#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

PyException not_a_batch(PyObject* object) {
  const std::string type = Py_TYPE(object)->tp_name;
  return PyException::make(PyExc_TypeError,
                           "expected an Arrow record batch (an object with __arrow_c_array__), got " + type);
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
         PyCapsule_IsValid(PyTuple_GET_ITEM(pair, 0), kSchemaCapsule) &&
         PyCapsule_IsValid(PyTuple_GET_ITEM(pair, 1), kArrayCapsule);
}

PyException not_a_capsule_pair(PyObject* object, PyObject* pair) {
  return PyException::make(PyExc_TypeError, std::string(Py_TYPE(object)->tp_name) + ".__arrow_c_array__() returned " +
                                                Py_TYPE(pair)->tp_name +
                                                ", expected a tuple of two capsules named 'arrow_schema' and "
                                                "'arrow_array'");
}

std::expected<arrow::RecordBatch, PyException> import_capsules(PyObject* object, PyObject* pair) {
  if (!is_capsule_pair(pair)) return std::unexpected(not_a_capsule_pair(object, pair));
  // Moving the structs out leaves them released, so the capsules' own
  // destructors free only the struct memory.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 0), kSchemaCapsule));
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 1), kArrayCapsule));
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
  if (!name) return std::unexpected(fetch_pending());
  PyRef pyarrow = PyRef::steal(PyImport_GetModule(name.get()));
  if (!pyarrow) {
    if (PyErr_Occurred()) return std::unexpected(fetch_pending());
    return std::unexpected(not_a_batch(events_rb));
  }
  PyRef record_batch_type = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatch"));
  if (!record_batch_type) return std::unexpected(fetch_pending());
  const int is_batch = PyObject_IsInstance(events_rb, record_batch_type.get());
  if (is_batch < 0) return std::unexpected(fetch_pending());
  if (is_batch == 0) return std::unexpected(not_a_batch(events_rb));

  // The batch exports its schema, columns and row count as one struct array.
  ExportedStructs out;
  PyRef array_address = PyRef::steal(PyLong_FromVoidPtr(&out.array));
  PyRef schema_address = PyRef::steal(PyLong_FromVoidPtr(&out.schema));
  if (!array_address || !schema_address) return std::unexpected(fetch_pending());
  PyRef done = PyRef::steal(
      PyObject_CallMethod(events_rb, "_export_to_c", "OO", array_address.get(), schema_address.get()));
  if (!done) return std::unexpected(fetch_pending());
  return import_structs(&out.schema, &out.array);
}

std::expected<arrow::RecordBatch, PyException> import_record_batch(PyObject* events_rb) {
  auto method = optional_attr(events_rb, "__arrow_c_array__");
  if (!method) return std::unexpected(std::move(method.error()));
  // None marks the protocol as unsupported, as it does for __hash__.
  if (!*method || method->get() == Py_None) return import_pyarrow_record_batch(events_rb);
  PyRef pair = PyRef::steal(PyObject_CallNoArgs(method->get()));
  if (!pair) return std::unexpected(fetch_pending());
  return import_capsules(events_rb, pair.get());
}

// --- foreign exports passed on --------------------------------------------

namespace {

// The producer's method, called without arguments; TypeError if it has none.
std::expected<PyRef, PyException> call_export(PyObject* producer, const char* method_name) {
  auto method = optional_attr(producer, method_name);
  if (!method) return std::unexpected(std::move(method.error()));
  if (!*method || method->get() == Py_None) {
    return std::unexpected(PyException::make(
        PyExc_TypeError, std::string(Py_TYPE(producer)->tp_name) + " has no " + method_name + " method"));
  }
  PyRef result = PyRef::steal(PyObject_CallNoArgs(method->get()));
  if (!result) return std::unexpected(fetch_pending());
  return result;
}

// The producer's stream, kept with one schema of its own to check each
// array against. Every schema and array passes the whole-tree check before
// it is handed on; one that fails is released here and reported as EINVAL.
struct CheckedStream {
  ArrowArrayStream inner{};
  ArrowSchema schema{};
  std::string error;

  CheckedStream() = default;
  CheckedStream(const CheckedStream&) = delete;
  CheckedStream& operator=(const CheckedStream&) = delete;
  ~CheckedStream() {
    if (schema.release != nullptr) schema.release(&schema);
    if (inner.release != nullptr) inner.release(&inner);
  }

  static CheckedStream& of(ArrowArrayStream* self) { return *static_cast<CheckedStream*>(self->private_data); }

  // The producer's own failure: its code, and its text when it gives one.
  int failed(int code, const char* what) {
    const char* text = inner.get_last_error(&inner);
    error = std::string("the stream's ") + what + " failed (code " + std::to_string(code) + ")";
    if (text != nullptr) error += std::string(": ") + text;
    return code;
  }

  template <class Struct>
  int refuse(Struct* out, std::string why) {
    out->release(out);
    error = std::move(why);
    return EINVAL;
  }

  static int get_schema(ArrowArrayStream* self, ArrowSchema* out) {
    CheckedStream& s = of(self);
    if (const int code = s.inner.get_schema(&s.inner, out); code != 0) return s.failed(code, "get_schema");
    if (out->release == nullptr) {
      s.error = "the stream's get_schema gave a released schema";
      return EINVAL;
    }
    if (auto ok = arrow::check_schema_tree(*out); !ok) return s.refuse(out, std::move(ok.error()));
    // Arrays are checked against the schema kept at the start; the consumer
    // reads them by this one, so the two must agree.
    if (!arrow::same_layout(s.schema, *out))
      return s.refuse(out, "the stream's get_schema gave a schema unlike its first one");
    return 0;
  }

  static int get_next(ArrowArrayStream* self, ArrowArray* out) {
    CheckedStream& s = of(self);
    if (const int code = s.inner.get_next(&s.inner, out); code != 0) return s.failed(code, "get_next");
    if (out->release == nullptr) return 0;  // the end of the stream
    if (auto ok = arrow::check_array_tree(s.schema, *out); !ok) return s.refuse(out, std::move(ok.error()));
    return 0;
  }

  static const char* get_last_error(ArrowArrayStream* self) {
    const CheckedStream& s = of(self);
    return s.error.empty() ? nullptr : s.error.c_str();
  }

  static void release(ArrowArrayStream* self) {
    delete &of(self);
    self->release = nullptr;
  }
};

}  // namespace

std::expected<PyRef, PyException> checked_array_export(PyObject* producer) {
  auto pair = call_export(producer, "__arrow_c_array__");
  if (!pair) return pair;
  if (!is_capsule_pair(pair->get())) return std::unexpected(not_a_capsule_pair(producer, pair->get()));
  const auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair->get(), 0), kSchemaCapsule));
  const auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair->get(), 1), kArrayCapsule));
  auto ok = arrow::check_schema_tree(*schema);
  if (ok) ok = arrow::check_array_tree(*schema, *array);
  if (!ok) return std::unexpected(PyException::make(PyExc_ValueError, ok.error()));
  return pair;
}

std::expected<PyRef, PyException> checked_stream_export(PyObject* producer) {
  auto capsule = call_export(producer, "__arrow_c_stream__");
  if (!capsule) return capsule;
  if (!PyCapsule_IsValid(capsule->get(), kStreamCapsule)) {
    return std::unexpected(PyException::make(
        PyExc_TypeError, std::string(Py_TYPE(producer)->tp_name) + ".__arrow_c_stream__() returned " +
                             Py_TYPE(capsule->get())->tp_name + ", expected a capsule named 'arrow_array_stream'"));
  }
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule->get(), kStreamCapsule));
  auto value_error = [](std::string text) { return std::unexpected(PyException::make(PyExc_ValueError, text)); };
  if (source->release == nullptr) return value_error("the stream is released");
  if (source->get_schema == nullptr || source->get_next == nullptr || source->get_last_error == nullptr)
    return value_error("the stream lacks one of its callbacks");
  // Moved in: from here the stream is released with the checker.
  auto checked = std::make_unique<CheckedStream>();
  checked->inner = *source;
  source->release = nullptr;
  if (const int code = checked->inner.get_schema(&checked->inner, &checked->schema); code != 0) {
    checked->failed(code, "get_schema");
    return value_error(checked->error);
  }
  if (checked->schema.release == nullptr) return value_error("the stream's get_schema gave a released schema");
  if (auto ok = arrow::check_schema_tree(checked->schema); !ok) return value_error(ok.error());

  auto stream = std::make_unique<ArrowArrayStream>();
  stream->get_schema = &CheckedStream::get_schema;
  stream->get_next = &CheckedStream::get_next;
  stream->get_last_error = &CheckedStream::get_last_error;
  stream->release = &CheckedStream::release;
  stream->private_data = checked.get();
  PyRef out = PyRef::steal(PyCapsule_New(stream.get(), kStreamCapsule, delete_stream_capsule));
  if (!out) return std::unexpected(fetch_pending());
  checked.release();
  stream.release();
  return out;
}

}  // namespace kestrum

#include "python_module/boundary.hpp"

#include "python_module/pyref.hpp"

namespace kestrum {

namespace {

PyObject* raise_runtime_error(const std::string& message) {
  // Names from the batch may hold bytes that are not UTF-8; the message
  // must still reach the caller.
  const PyRef text =
      PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_error(const TimetableError& error) { return raise_runtime_error(failure_text(error)); }

PyObject* raise_error(const DatasetError& error) { return raise_runtime_error(failure_text(error)); }

PyObject* raise_error(const ModelError& error) { return raise_runtime_error(failure_text(error)); }

PyObject* raise_internal(PyObject* module, const char* text) {
  PyErr_SetString(module_state(module).internal_error, text);
  return nullptr;
}

}  // namespace kestrum

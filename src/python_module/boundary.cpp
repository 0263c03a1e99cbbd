#include "python_module/boundary.hpp"

#include "python_module/binding.hpp"
#include "python_module/pyref.hpp"
#include "python_module/settings_reader.hpp"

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

// The hints go with the raised exception as its notes.
PyObject* with_notes(PyObject* raised, const Notes& notes) {
  for (const std::string& note : notes) {
    if (PyErr_Occurred()) add_note(note);
  }
  return raised;
}

}  // namespace

PyObject* raise_error(const TimetableError& error) {
  return with_notes(raise_runtime_error(failure_text(error)), error.notes);
}

PyObject* raise_error(const DatasetError& error, std::string_view function) {
  raise_runtime_error(failure_text(error));
  if (std::holds_alternative<DatasetError::MissingKey>(error.v) && !function.empty()) {
    with_notes(nullptr, {dataset_needs(function)});
  }
  return nullptr;
}

PyObject* raise_error(const ModelError& error) {
  return with_notes(raise_runtime_error(failure_text(error)), error.notes);
}

PyObject* raise_internal(PyObject* module, const char* text) {
  PyErr_SetString(module_state(module).internal_error, text);
  return nullptr;
}

}  // namespace kestrum

// Test hooks for the timetable: what the reader made of a batch.
#include "testing_hooks.hpp"

#include <string>

#include "python_module/arrow_import.hpp"
#include "python_module/boundary.hpp"
#include "python_module/expressions_reader.hpp"
#include "python_module/pycall.hpp"
#include "timetable/timetable.hpp"

namespace kestrum::testing {

namespace {

// Builds a Python list of n strings, asking text_of for each index in order; any failure returns
// an empty PyRef and the partly filled list is released.
PyRef str_list(std::size_t n, auto&& text_of) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (std::size_t i = 0; i < n; ++i) {
    PyRef item = new_str(text_of(i));
    if (!item) return {};
    // PyList_SET_ITEM steals the reference, so release() hands ownership to the list instead of
    // letting item drop it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// timetable_view(batch, expressions) -> {"units": [...], "ops": [...],
// "events": [describe_event(i), ...]}; RuntimeError with the reader's text.
PyObject* timetable_view(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  // Only the dict is checked here; a wrong first argument is reported by import_record_batch
  // below.
  if (nargs != 2 || !PyDict_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "timetable_view(batch, expressions: dict)");
    return nullptr;
  }
  auto batch = import_record_batch(args[0]);
  if (!batch) {
    // Restoring the import error as the pending Python exception makes the nullptr return a proper
    // raise.
    std::move(batch).error().restore();
    return nullptr;
  }
  PyTypeObject* holder = holder_type(module);
  // The expressions are read through a callback given to from_record_batch rather than before it,
  // capturing args[1] and holder by reference.
  auto table = Timetable::from_record_batch(std::move(*batch), [&] { return read_expressions(args[1], holder); });
  if (!table) return raise_error(table.error());
  PyRef units = str_list(table->units().size(), [&](std::size_t j) { return table->units()[j].label(); });
  if (!units) return nullptr;
  PyRef ops = str_list(table->ops().size(), [&](std::size_t j) { return std::string(table->ops()[j].text()); });
  if (!ops) return nullptr;
  PyRef events = str_list(table->event_count(), [&](std::size_t i) { return table->describe_event(i); });
  if (!events) return nullptr;
  // The "O" format adds its own references, so the three PyRefs can drop theirs on return.
  return Py_BuildValue("{sOsOsO}", "units", units.get(), "ops", ops.get(), "events", events.get());
}

}  // namespace

// The cast through void(*)() fits the METH_FASTCALL function into the PyCFunction slot; the
// all-null entry ends the table.
PyMethodDef kTimetableMethods[] = {
    {"timetable_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(timetable_view)), METH_FASTCALL,
     "timetable_view(batch, expressions) -> units, ops and event descriptions"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

/*
 * Turns pricing results into Python objects and passes each to py_state.set_stat under a fixed
 * name. Dictionaries are built with new_dict, put and store, and arrays through hand_over into the
 * holder type. A failure while building throws PythonRaised, carrying the pending Python exception
 * or hand_over's error, and that aborts the call. A failure inside set_stat itself is not
 * reported. send_statistics drains the ledger's choice and cashflow maps, so calling it a second
 * time finds them already taken.
 */
#include "python_module/stats.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "model/settings.hpp"
#include "python_module/boundary.hpp"
#include "python_module/handover.hpp"
#include "python_module/interrupts.hpp"
#include "python_module/pycall.hpp"
#include "model/exercise.hpp"
#include "python_module/settings_reader.hpp"

namespace kestrum {

namespace {

// Keys are copied out and sorted so dictionaries come out in ascending key order, whatever order
// the map iterates in; keys {5, 2, 9} give [2, 5, 9].
template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The statistics are the caller's results: one that cannot be handed over
// fails the call. A Python exception raised on the way (MemoryError, above
// all) is raised as itself rather than as an internal failure.
[[noreturn]] void raise_pending() { throw PythonRaised{fetch_pending()}; }

// A null result means Python has an exception pending, which raise_pending rethrows.
PyRef new_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) raise_pending();
  return dict;
}

// On failure the error is the one hand_over returned, not a freshly fetched pending exception.
template <class T>
PyRef to_numpy(PyTypeObject* holder_type, Array<T>&& values) {
  auto array = hand_over(holder_type, std::move(values));
  if (!array) throw PythonRaised{std::move(array).error()};
  return std::move(*array);
}

// PyDict_SetItem takes its own reference to value, so the caller still owns theirs.
void store(PyObject* dict, std::uint64_t key, PyObject* value) {
  PyRef k = PyRef::steal(PyLong_FromUnsignedLongLong(key));
  if (!k || PyDict_SetItem(dict, k.get(), value) < 0) raise_pending();
}

// {outer key: {inner key: array}} from a map of maps, draining it.
template <class Outer>
PyRef nested_dict(Outer map, PyTypeObject* holder_type) {
  // Each inner array is moved out of the map by at(). The inner dict goes into the outer one only
  // once it is complete.
  PyRef outer = new_dict();
  for (auto key : sorted_keys(map)) {
    auto& inner_map = map.at(key);
    PyRef inner = new_dict();
    for (auto inner_key : sorted_keys(inner_map)) {
      PyRef array = to_numpy(holder_type, std::move(inner_map.at(inner_key)));
      store(inner.get(), inner_key, array.get());
    }
    store(outer.get(), key, inner.get());
  }
  return outer;
}

// The value arrives as a PyRef, so a null from a failed constructor such as number() is caught
// here and raised. The PyRef releases this function's reference on return.
void put(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) raise_pending();
}

PyRef number(double x) { return PyRef::steal(PyFloat_FromDouble(x)); }

// The capsule destructor deletes the heap-held shared_ptr, dropping the capsule's share of the
// policy.
void free_policy(PyObject* capsule) {
  delete static_cast<std::shared_ptr<const ExercisePolicy>*>(PyCapsule_GetPointer(capsule, kPolicyCapsule));
}

}  // namespace

void send_exercise(const ExerciseReport& report, double price, PyObject* py_state) {
  PyRef dict = new_dict();
  put(dict.get(), "price", number(price));
  put(dict.get(), "stderr", number(report.stderr_));
  put(dict.get(), "choices", PyRef::steal(PyLong_FromSize_t(report.choices)));
  put(dict.get(), "training_paths", PyRef::steal(PyLong_FromSize_t(report.training_paths)));
  put(dict.get(), "trained", PyRef::borrow(report.trained ? Py_True : Py_False));
  PyRef policy = PyRef::borrow(Py_None);
  if (report.policy) {
    // The capsule stores a raw pointer, so the shared_ptr lives on the heap. If PyCapsule_New
    // fails, no destructor is attached, so it is deleted here instead.
    auto* held = new std::shared_ptr<const ExercisePolicy>(report.policy);
    policy = PyRef::steal(PyCapsule_New(held, kPolicyCapsule, free_policy));
    if (!policy) {
      delete held;
      raise_pending();
    }
  }
  put(dict.get(), "policy", std::move(policy));
  // Which rows the policy decides, and what each reads.
  PyRef rows = PyRef::steal(PyList_New(0));
  PyRef variables = PyRef::steal(PyList_New(0));
  if (!rows || !variables) raise_pending();
  if (report.policy) {
    for (const ChoicePolicy& choice : report.policy->choices) {
      PyRef row = PyRef::steal(PyLong_FromUnsignedLongLong(choice.row));
      if (!row || PyList_Append(rows.get(), row.get()) < 0) raise_pending();
      PyRef names = PyRef::steal(PyList_New(0));
      if (!names) raise_pending();
      for (const std::string& name : choice.variables) {
        PyRef text = new_str(name);
        if (!text || PyList_Append(names.get(), text.get()) < 0) raise_pending();
      }
      if (PyList_Append(variables.get(), names.get()) < 0) raise_pending();
    }
  }
  put(dict.get(), "rows", std::move(rows));
  put(dict.get(), "variables", std::move(variables));
  // Both bound keys are always present, set to None when no bound was computed.
  if (report.bound) {
    put(dict.get(), "bound", number(*report.bound));
    put(dict.get(), "bound_stderr", number(report.bound_stderr));
  } else {
    put(dict.get(), "bound", PyRef::borrow(Py_None));
    put(dict.get(), "bound_stderr", PyRef::borrow(Py_None));
  }
  // An empty note becomes None rather than an empty string.
  put(dict.get(), "bound_note", report.bound_note.empty() ? PyRef::borrow(Py_None) : new_str(report.bound_note));
  set_stat(py_state, "EXERCISE", dict.get());
}

void set_stat(PyObject* py_state, const char* name, PyObject* value) {
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) raise_pending();
  static_cast<void>(call_method(py_state, "set_stat", {text.get(), value}));
  // Both the result and any exception are dropped; the exception was already
  // taken out of the interpreter by the call.
}

std::expected<void, ModelError> send_statistics(std::uint32_t flags, Ledger& ledger, PyObject* py_state,
                                                PyTypeObject* holder_type) {
  if (flags & kStatPvVec) {
    // If track 0 cannot be read, the error is returned before CHOICES and CASHFLOW are sent or
    // drained.
    KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
    PyRef array = to_numpy(holder_type, track0.clone());
    set_stat(py_state, "PV_VEC", array.get());
  }
  if (flags & kStatChoices) {
    PyRef choices = nested_dict(ledger.take_choices(), holder_type);
    set_stat(py_state, "CHOICES", choices.get());
  }
  if (flags & kStatCashflow) {
    PyRef cashflows = nested_dict(ledger.take_cashflows(), holder_type);
    set_stat(py_state, "CASHFLOW", cashflows.get());
  }
  return {};
}

}  // namespace kestrum

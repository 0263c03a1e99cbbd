// Test hooks for the ledger area: apply_op on plain lists, and a ledger run
// over a list of steps whose tracks and records come back as dicts.
#include "testing_hooks.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "ledger/ledger.hpp"
#include "python_module/pycall.hpp"
#include "python_module/pyref.hpp"
#include "timetable/op.hpp"

namespace kestrum::testing {

namespace {

// Each reader returns nullopt with a Python exception set.

std::optional<ValueArray> values_of(PyObject* obj) {
  PyRef seq = PyRef::steal(PySequence_Fast(obj, "expected a sequence of floats"));
  if (!seq) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  ValueArray values(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    values[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (PyErr_Occurred()) return std::nullopt;
  }
  return values;
}

std::optional<Op> op_of(PyObject* obj) {
  if (obj == Py_None) return Op::parse(std::nullopt);
  auto text = utf8_text(obj);
  if (!text) return std::nullopt;
  return Op::parse(*text);
}

std::optional<std::uint64_t> index_of(PyObject* obj) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  if (PyErr_Occurred()) return std::nullopt;
  return v;
}

template <class T>
PyRef list_of(const Array<T>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item;
    if constexpr (std::is_same_v<T, double>) {
      item = PyFloat_FromDouble(values[i]);
    } else {
      item = PyLong_FromUnsignedLongLong(values[i]);
    }
    if (item == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// {key: convert(value)} for an integer-keyed map; null with the error set.
template <class Map, class Convert>
PyRef dict_of(const Map& map, Convert&& convert) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : map) {
    PyRef k = PyRef::steal(PyLong_FromUnsignedLongLong(key));
    PyRef v = convert(value);
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
  }
  return dict;
}

template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// apply_op(op_text_or_None, target, value) -> the new target, or
// RuntimeError with the OpError text.
PyObject* py_apply_op(PyObject*, PyObject* args) {
  PyObject *op_obj, *target_obj, *value_obj;
  if (!PyArg_ParseTuple(args, "OOO:apply_op", &op_obj, &target_obj, &value_obj)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto op = op_of(op_obj);
    if (!op) return nullptr;
    auto target = values_of(target_obj);
    if (!target) return nullptr;
    auto value = values_of(value_obj);
    if (!value) return nullptr;
    if (auto done = apply_op(*op, *target, *value); !done) {
      PyErr_SetString(PyExc_RuntimeError, done.error().render().c_str());
      return nullptr;
    }
    return list_of(*target).release();
  });
}

// One step: ("event", op, track, values, row),
// ("conditional", track, values, condition, row) or ("get_track", track).
// False with the Python error set when the step is malformed; the ledger's
// own error goes to `failure`.
bool run_step(Ledger& ledger, std::uint32_t flags, PyObject* step, std::optional<LedgerError>& failure) {
  PyObject* kind;
  PyObject *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  if (!PyArg_ParseTuple(step, "OO|OOO:step", &kind, &a, &b, &c, &d)) return false;
  auto kind_text = utf8_text(kind);
  if (!kind_text) return false;
  const bool full = d != nullptr;
  if (*kind_text == "get_track" && b == nullptr) {
    auto track = index_of(a);
    if (!track) return false;
    if (auto found = ledger.get_track(*track); !found) failure.emplace(std::move(found.error()));
    return true;
  }
  if (*kind_text == "event" && full) {
    auto op = op_of(a);
    auto track = op ? index_of(b) : std::nullopt;
    auto values = track ? values_of(c) : std::nullopt;
    auto row = values ? index_of(d) : std::nullopt;
    if (!row) return false;
    if (auto done = ledger.apply_event(*op, *track, std::move(*values), *row, flags); !done)
      failure.emplace(std::move(done.error()));
    return true;
  }
  if (*kind_text == "conditional" && full) {
    auto track = index_of(a);
    auto values = track ? values_of(b) : std::nullopt;
    auto condition = values ? values_of(c) : std::nullopt;
    auto row = condition ? index_of(d) : std::nullopt;
    if (!row) return false;
    if (auto done = ledger.apply_conditional(*track, std::move(*values), *condition, *row, flags); !done)
      failure.emplace(std::move(done.error()));
    return true;
  }
  PyErr_Format(PyExc_ValueError, "malformed step of kind '%s'", kind_text->c_str());
  return false;
}

PyRef ledger_dict(Ledger& ledger) {
  const auto as_list = [](const auto& values) { return list_of(values); };
  const auto as_dict = [&](const auto& inner) { return dict_of(inner, as_list); };
  PyRef tracks = dict_of(ledger.tracks(), as_list);
  PyRef choices = dict_of(ledger.take_choices(), as_dict);
  PyRef cashflows = dict_of(ledger.take_cashflows(), as_dict);
  if (!tracks || !choices || !cashflows) return {};
  return PyRef::steal(
      Py_BuildValue("{sOsOsO}", "tracks", tracks.get(), "choices", choices.get(), "cashflows", cashflows.get()));
}

// RuntimeError with the error's text; the ledger as the failure left it is
// the exception's `ledger` attribute, so that leftovers can be inspected.
PyObject* raise_with_ledger(const LedgerError& error, Ledger& ledger) {
  PyRef text = new_str(error.render());
  if (!text) return nullptr;
  PyRef exc = PyRef::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
  if (!exc) return nullptr;
  PyRef state = ledger_dict(ledger);
  if (!state || PyObject_SetAttrString(exc.get(), "ledger", state.get()) < 0) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, exc.get());
  return nullptr;
}

// run_ledger(n, flags, steps) -> {"tracks": {track: list},
// "choices": {row: {track: list}}, "cashflows": {track: {row: list}}}, or
// RuntimeError with the LedgerError text of the first failing step.
PyObject* py_run_ledger(PyObject*, PyObject* args) {
  Py_ssize_t n;
  unsigned int flags;
  PyObject* steps_obj;
  if (!PyArg_ParseTuple(args, "nIO:run_ledger", &n, &flags, &steps_obj)) return nullptr;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "n must not be negative");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    PyRef steps = PyRef::steal(PySequence_Fast(steps_obj, "expected a sequence of steps"));
    if (!steps) return nullptr;
    Ledger ledger(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(steps.get()); ++i) {
      std::optional<LedgerError> failure;
      if (!run_step(ledger, flags, PySequence_Fast_GET_ITEM(steps.get(), i), failure)) return nullptr;
      if (failure) return raise_with_ledger(*failure, ledger);
    }
    return ledger_dict(ledger).release();
  });
}

}  // namespace

PyMethodDef kLedgerMethods[] = {
    {"apply_op", py_apply_op, METH_VARARGS, "apply_op(op, target, value) -> the combined target"},
    {"run_ledger", py_run_ledger, METH_VARARGS, "run_ledger(n, flags, steps) -> tracks, choices and cashflows"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

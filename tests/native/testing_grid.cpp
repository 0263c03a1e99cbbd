// Test hook for the grid engine: one factorised step on plain lists, so that
// tests can hold it against a product-then-Thomas solve written in Python.
#include "testing_hooks.hpp"

#include <cstddef>
#include <vector>

#include "model/fdengine.hpp"
#include "python_module/pyref.hpp"

namespace kestrum::testing {

namespace {

bool read_floats(PyObject* obj, std::vector<double>& out, const char* what) {
  PyRef seq = PyRef::steal(PySequence_Fast(obj, what));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (PyErr_Occurred()) return false;
  }
  return true;
}

PyObject* list_of(const std::vector<double>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// fd_step(lower, diag, upper, tracks) -> tracks after one step with the
// explicit matrix (lower, diag, upper); every track must have n values.
PyObject* fd_step(PyObject*, PyObject* args) {
  PyObject *lower_obj, *diag_obj, *upper_obj, *tracks_obj;
  if (!PyArg_ParseTuple(args, "OOOO:fd_step", &lower_obj, &diag_obj, &upper_obj, &tracks_obj)) return nullptr;
  std::vector<double> lower, diag, upper;
  if (!read_floats(lower_obj, lower, "lower") || !read_floats(diag_obj, diag, "diag") ||
      !read_floats(upper_obj, upper, "upper")) {
    return nullptr;
  }
  const std::size_t n = diag.size();
  if (n < 2 || lower.size() != n || upper.size() != n) {
    PyErr_SetString(PyExc_ValueError, "the three diagonals need one length of at least 2");
    return nullptr;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(tracks_obj, "tracks"));
  if (!seq) return nullptr;
  std::vector<std::vector<double>> tracks(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  std::vector<double*> pointers;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    if (!read_floats(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(t)), tracks[t], "track")) {
      return nullptr;
    }
    if (tracks[t].size() != n) {
      PyErr_SetString(PyExc_ValueError, "every track needs n values");
      return nullptr;
    }
    pointers.push_back(tracks[t].data());
  }
  Tridiagonal e(n);
  e.lower = lower;
  e.diag = diag;
  e.upper = upper;
  FactorisedStep step(n);
  step.factorise(e);
  step.step(e, pointers);
  PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tracks.size())));
  if (!out) return nullptr;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    PyObject* list = list_of(tracks[t]);
    if (!list) return nullptr;
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(t), list);
  }
  return out.release();
}

}  // namespace

PyMethodDef kGridMethods[] = {
    {"fd_step", fd_step, METH_VARARGS, "fd_step(lower, diag, upper, tracks) -> the tracks after one grid step"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

// Test hooks for the grid engine: one factorised step on plain lists, so that
// tests can hold it against a product-then-Thomas solve written in Python;
// and a whole valuation in the solve form that divides by the pivots.
#include "testing_hooks.hpp"

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "model/fdengine.hpp"
#include "model/fdmodels.hpp"
#include "python_module/arrow_import.hpp"
#include "python_module/boundary.hpp"
#include "python_module/expressions_reader.hpp"
#include "python_module/pyref.hpp"
#include "python_module/settings_reader.hpp"
#include "timetable/timetable.hpp"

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

// fd_step(lower, diag, upper, tracks, divide, uniform=False) -> tracks after
// one step with the explicit matrix (lower, diag, upper); every track must
// have n values. uniform holds rows 0, 1 and n - 1 alone, the others NaN, as
// a model whose inside rows are all row 1 does.
PyObject* fd_step(PyObject*, PyObject* args) {
  PyObject *lower_obj, *diag_obj, *upper_obj, *tracks_obj;
  int divide, uniform = 0;
  if (!PyArg_ParseTuple(args, "OOOOp|p:fd_step", &lower_obj, &diag_obj, &upper_obj, &tracks_obj, &divide,
                        &uniform)) {
    return nullptr;
  }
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
  if (uniform) {
    if (n < 3) {
      PyErr_SetString(PyExc_ValueError, "uniform rows need n of at least 3");
      return nullptr;
    }
    e.uniform = true;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 2; i + 1 < n; ++i) e.lower[i] = e.diag[i] = e.upper[i] = nan;
  }
  FactorisedStep step(n, divide ? SolveForm::Divide : SolveForm::Twisted);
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

// The grid price of `model` ("bs" or "hw") on the batch and dataset, with
// the given solve form and skipping; with_track0 adds track 0 as a list.
PyObject* grid_price(PyObject* module, PyObject* args, const char* format, SolveForm form, SkipCleared skip,
                     bool with_track0) {
  const char* model;
  PyObject *batch_obj, *dataset;
  if (!PyArg_ParseTuple(args, format, &model, &batch_obj, &dataset)) return nullptr;
  auto batch = import_record_batch(batch_obj);
  if (!batch) {
    std::move(batch).error().restore();
    return nullptr;
  }
  PyRef expressions = PyRef::steal(PyDict_New());
  if (!expressions) return nullptr;
  PyTypeObject* holder = holder_type(module);
  auto table =
      Timetable::from_record_batch(std::move(*batch), [&] { return read_expressions(expressions.get(), holder); });
  if (!table) return raise_error(table.error());
  auto finish = [&](const FdSettings& fd, std::expected<Ledger, ModelError> valued) -> PyObject* {
    if (!valued) return raise_error(valued.error());
    auto price = fd_price_read(*valued, fd.n_x);
    if (!price) return raise_error(price.error());
    if (!with_track0) return PyFloat_FromDouble(*price);
    const ValueArray& track0 = valued->get_track(0)->get();
    PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(track0.size())));
    if (!values) return nullptr;
    for (std::size_t i = 0; i < track0.size(); ++i) {
      PyObject* item = PyFloat_FromDouble(track0[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), item);
    }
    return Py_BuildValue("(dO)", *price, values.get());
  };
  if (std::string_view(model) == "bs") {
    auto settings = read_bs_settings(dataset);
    if (!settings) return raise_error(settings.error());
    FdBlackScholes grid_model{*settings};
    return finish(settings->fd, fd_valuation(grid_model, settings->fd, *table, form, nullptr, skip));
  }
  auto settings = read_hw_settings(dataset);
  if (!settings) return raise_error(settings.error());
  FdHullWhite grid_model{*settings};
  return finish(settings->fd, fd_valuation(grid_model, settings->fd, *table, form, nullptr, skip));
}

// fd_price_dividing(model, batch, dataset) -> the price of the grid model
// ("bs" or "hw") with the back substitution dividing by the pivots.
PyObject* fd_price_dividing(PyObject* module, PyObject* args) {
  return grid_price(module, args, "sOO:fd_price_dividing", SolveForm::Divide, SkipCleared::Yes, false);
}

// fd_price_stepping_all(model, batch, dataset) -> (price, track 0) of the
// engine's own arithmetic with every track stepped at every step.
PyObject* fd_price_stepping_all(PyObject* module, PyObject* args) {
  return grid_price(module, args, "sOO:fd_price_stepping_all", SolveForm::Twisted, SkipCleared::No, true);
}

}  // namespace

PyMethodDef kGridMethods[] = {
    {"fd_price_dividing", fd_price_dividing, METH_VARARGS,
     "fd_price_dividing(model, batch, dataset) -> the grid price with the pivots divided by"},
    {"fd_price_stepping_all", fd_price_stepping_all, METH_VARARGS,
     "fd_price_stepping_all(model, batch, dataset) -> (price, track 0) with no track left out of a step"},
    {"fd_step", fd_step, METH_VARARGS,
     "fd_step(lower, diag, upper, tracks, divide, uniform=False) -> the tracks after one grid step"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing

#include "python_module/pyasset.hpp"
#include "python_module/interrupts.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "python_module/numpy_api.hpp"
#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

DatasetError host_error(PyObject* type, const std::string& text) { return PyException::make(type, text); }

std::expected<std::string, DatasetError> entry_name(PyObject* key) {
  if (!PyUnicode_Check(key)) return std::unexpected(host_error(PyExc_TypeError, type_mismatch_text(key, "str")));
  auto name = utf8_text(key);
  if (!name) return std::unexpected(fetch_pending());
  return std::move(*name);
}

// Items are read at the C level, as for a plain tuple: a subclass's
// __getitem__ is not consulted.
std::expected<PyObject*, DatasetError> tuple_item(PyObject* tuple, Py_ssize_t i) {
  if (PyTuple_GET_SIZE(tuple) <= i) return std::unexpected(host_error(PyExc_IndexError, "tuple index out of range"));
  return PyTuple_GET_ITEM(tuple, i);
}

std::expected<std::string, DatasetError> asset_type(PyObject* entry) {
  KESTRUM_TRY(PyObject* item, tuple_item(entry, 0));
  if (!PyUnicode_Check(item)) return std::unexpected(host_error(PyExc_TypeError, type_mismatch_text(item, "str")));
  auto text = utf8_text(item);
  if (!text) return std::unexpected(fetch_pending());
  return std::move(*text);
}

std::string dtype_text(PyArrayObject* array) {
  PyRef text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  std::optional<std::string> out = text ? utf8_text(text.get()) : std::nullopt;
  if (!out) {
    clear_pending();
    return "<unknown dtype>";
  }
  return std::move(*out);
}

std::expected<PyArrayObject*, DatasetError> node_array(PyObject* entry) {
  KESTRUM_TRY(PyObject* item, tuple_item(entry, 1));
  if (!PyArray_Check(item)) return std::unexpected(host_error(PyExc_TypeError, type_mismatch_text(item, "ndarray")));
  auto* array = reinterpret_cast<PyArrayObject*>(item);
  if (PyArray_NDIM(array) != 2) {
    return std::unexpected(host_error(PyExc_TypeError, "expected a 2-dimensional array, got a " +
                                                           std::to_string(PyArray_NDIM(array)) + "-dimensional one"));
  }
  if (PyArray_TYPE(array) != NPY_FLOAT64) {
    return std::unexpected(host_error(PyExc_TypeError, "expected an array of float64, got " + dtype_text(array)));
  }
  return array;
}

// One row of a 2-D float64 array, element by element so that any strides
// (views, negative steps) and either byte order read correctly.
std::vector<double> copy_row(PyArrayObject* array, npy_intp row) {
  const npy_intp n = PyArray_DIM(array, 1);
  const bool swapped = !PyArray_ISNOTSWAPPED(array);
  std::vector<double> out(static_cast<std::size_t>(n));
  for (npy_intp c = 0; c < n; ++c) {
    out[static_cast<std::size_t>(c)] = load_element<double>(PyArray_GETPTR2(array, row, c), swapped);
  }
  return out;
}

std::expected<Asset, DatasetError> read_entry(const std::string& name, PyObject* entry, std::string_view base) {
  if (!PyTuple_Check(entry)) return std::unexpected(DatasetError::WrongType{"n/a", type_mismatch_text(entry, "tuple")});
  KESTRUM_TRY(std::string type, asset_type(entry));
  KESTRUM_TRY(PyArrayObject* array, node_array(entry));
  const npy_intp rows = PyArray_DIM(array, 0);
  const npy_intp columns = PyArray_DIM(array, 1);
  if (rows < 2 || columns < 1) {
    return std::unexpected(DatasetError::message("Asset '" + name +
                                                 "' needs an array of at least 2 rows (times, values) and 1 column, "
                                                 "got shape (" +
                                                 std::to_string(rows) + ", " + std::to_string(columns) + ")"));
  }
  std::vector<double> times = copy_row(array, 0);
  std::vector<double> values = copy_row(array, 1);
  if (type == "FORWARDS") {
    for (double& v : values) v = std::log(v);
  } else if (type == "ZERO_RATES") {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] *= times[i];
  } else {
    return std::unexpected(DatasetError::message("Unknown asset type " + type));
  }
  const AssetKind kind = name == base ? AssetKind::Base : AssetKind::Forward;
  KESTRUM_TRY(LogCurve curve, LogCurve::build(std::move(times), std::move(values)));
  return Asset{kind, std::move(curve)};
}

}  // namespace

std::expected<TextMap<Asset>, DatasetError> read_assets(PyObject* assets, std::string_view base) {
  TextMap<Asset> table;
  // A snapshot of the items, each held by it: reading an entry may run
  // Python code (a dtype's str), and on a free-threaded interpreter another
  // thread may change the dict at any time; neither may free what is read.
  const PyRef items = PyRef::steal(PyDict_Items(assets));
  if (!items) return std::unexpected(fetch_pending());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);  // the snapshot is ours alone
    KESTRUM_TRY(std::string name, entry_name(PyTuple_GET_ITEM(pair, 0)));
    KESTRUM_TRY(Asset asset, read_entry(name, PyTuple_GET_ITEM(pair, 1), base));
    table.insert_or_assign(std::move(name), std::move(asset));
  }
  return table;
}

}  // namespace kestrum

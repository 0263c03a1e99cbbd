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

// `index`: an entry of INDICES, which takes zero rates only.
std::expected<Asset, DatasetError> read_entry(const std::string& name, PyObject* entry, std::string_view base,
                                              bool index = false) {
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
  if (index && type != "ZERO_RATES") {
    return std::unexpected(DatasetError::message("Index '" + name + "' needs a ZERO_RATES curve (its projection "
                                                 "curve's zero rates), got " + type));
  }
  if (type == "FORWARDS") {
    for (double& v : values) v = std::log(v);
  } else if (type == "ZERO_RATES") {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] *= times[i];
  } else {
    return std::unexpected(DatasetError::message("Unknown asset type " + type));
  }
  const AssetKind kind = index ? AssetKind::Index : name == base ? AssetKind::Base : AssetKind::Forward;
  KESTRUM_TRY(LogCurve curve, LogCurve::build(std::move(times), std::move(values)));
  return Asset{kind, std::move(curve)};
}

}  // namespace

namespace {

// The entries of a dict section, each read by `read` into the table.
template <class Read>
std::expected<void, DatasetError> read_section(PyObject* section, Read read) {
  // A snapshot of the items, each held by it: reading an entry may run
  // Python code (a dtype's str), and on a free-threaded interpreter another
  // thread may change the dict at any time; neither may free what is read.
  const PyRef items = PyRef::steal(PyDict_Items(section));
  if (!items) return std::unexpected(fetch_pending());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);  // the snapshot is ours alone
    KESTRUM_TRY(std::string name, entry_name(PyTuple_GET_ITEM(pair, 0)));
    KESTRUM_CHECK(read(std::move(name), PyTuple_GET_ITEM(pair, 1)));
  }
  return {};
}

}  // namespace

std::expected<TextMap<Asset>, DatasetError> read_assets(PyObject* assets, std::string_view base) {
  TextMap<Asset> table;
  KESTRUM_CHECK(read_section(assets, [&](std::string name, PyObject* entry) -> std::expected<void, DatasetError> {
    KESTRUM_TRY(Asset asset, read_entry(name, entry, base));
    table.insert_or_assign(std::move(name), std::move(asset));
    return {};
  }));
  return table;
}

std::expected<void, DatasetError> read_indices(PyObject* indices, std::string_view base, TextMap<Asset>& table) {
  return read_section(indices, [&](std::string name, PyObject* entry) -> std::expected<void, DatasetError> {
    // One name, one meaning: a unit naming both would be read as either.
    if (name == base || table.contains(name)) {
      return std::unexpected(DatasetError::message("'" + name + "' is both in ASSETS" +
                                                   (name == base ? " (the BASE)" : "") +
                                                   " and in INDICES; a name may be an asset or an index, not both"));
    }
    KESTRUM_TRY(Asset asset, read_entry(name, entry, base, true));
    table.emplace(std::move(name), std::move(asset));
    return {};
  });
}

}  // namespace kestrum

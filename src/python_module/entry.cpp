#include "python_module/entry.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "python_module/binding.hpp"
#include "python_module/boundary.hpp"

namespace kestrum {

namespace {

constexpr std::array<const char*, 4> kPricingNames = {"events_rb", "py_state", "dataset", "expressions"};
constexpr std::array<const char*, 4> kBacktestPyNames = {"events_rb", "py_state", "expressions", "base"};
constexpr std::array<const char*, 5> kBacktestCsvNames = {"events_rb", "py_state", "_filename", "base",
                                                          "expressions"};

struct PricingArgs {
  PyRef events;
  PyRef py_state;
  PyRef dataset;
  PyRef expressions;
};

struct BacktestArgs {
  PyRef events;
  PyRef py_state;
  PyRef expressions;
  std::string base;
};

// Conversion in parameter order; nullopt with the Python error raised.
std::optional<PricingArgs> bind_pricing(std::string_view fname, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  std::array<PyObject*, kPricingNames.size()> raw{};
  if (!bind_arguments(fname, kPricingNames, args, nargs, kwnames, raw)) return std::nullopt;
  PricingArgs out;
  out.events = PyRef::borrow(raw[0]);
  out.py_state = PyRef::borrow(raw[1]);
  if (!(out.dataset = convert_dict(raw[2], "dataset"))) return std::nullopt;
  if (!(out.expressions = convert_dict(raw[3], "expressions"))) return std::nullopt;
  return out;
}

std::optional<BacktestArgs> bind_backtest_py(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, kBacktestPyNames.size()> raw{};
  if (!bind_arguments("backtest_py", kBacktestPyNames, args, nargs, kwnames, raw)) return std::nullopt;
  BacktestArgs out;
  out.events = PyRef::borrow(raw[0]);
  out.py_state = PyRef::borrow(raw[1]);
  if (!(out.expressions = convert_dict(raw[2], "expressions"))) return std::nullopt;
  auto base = convert_str(raw[3], "base");
  if (!base) return std::nullopt;
  out.base = std::move(*base);
  return out;
}

std::optional<BacktestArgs> bind_backtest_csv(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, kBacktestCsvNames.size()> raw{};
  if (!bind_arguments("backtest_csv", kBacktestCsvNames, args, nargs, kwnames, raw)) return std::nullopt;
  BacktestArgs out;
  out.events = PyRef::borrow(raw[0]);
  out.py_state = PyRef::borrow(raw[1]);
  if (!convert_str(raw[2], "_filename")) return std::nullopt;  // validated only
  auto base = convert_str(raw[3], "base");
  if (!base) return std::nullopt;
  out.base = std::move(*base);
  if (!(out.expressions = convert_dict(raw[4], "expressions"))) return std::nullopt;
  return out;
}

PyObject* not_built(std::string_view fname, std::string_view stage) {
  PyErr_Format(PyExc_NotImplementedError, "%.*s: %.*s is not available yet", static_cast<int>(fname.size()),
               fname.data(), static_cast<int>(stage.size()), stage.data());
  return nullptr;
}

PyObject* pricing_entry(PyObject* module, std::string_view fname, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_pricing(fname, args, nargs, kwnames);
    if (!bound) return nullptr;
    return not_built(fname, "the timetable reader");
  });
}

}  // namespace

PyObject* mc_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "mc_price", args, nargs, kwnames);
}

PyObject* fixed_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fixed_price", args, nargs, kwnames);
}

PyObject* fd_hullwhite_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fd_hullwhite_price", args, nargs, kwnames);
}

PyObject* fd_blackscholes_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fd_blackscholes_price", args, nargs, kwnames);
}

PyObject* backtest_csv(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_backtest_csv(args, nargs, kwnames);
    if (!bound) return nullptr;
    return not_built("backtest_csv", "the timetable reader");
  });
}

PyObject* backtest_py(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_backtest_py(args, nargs, kwnames);
    if (!bound) return nullptr;
    return not_built("backtest_py", "the timetable reader");
  });
}

}  // namespace kestrum

/*
 * Implements the module's six entry functions: four pricers, one per Model, and two backtests.
 * Each runs inside guarded, binds its arguments by the name lists below and converts them, raising
 * and returning null at the first bad one. A pricer reads the timetable, then the model's settings
 * from the dataset. It runs the valuation and returns the price as a float after sending
 * statistics to py_state. A backtest reads the timetable, values it against a history source and
 * sends the cashflow batches, returning None.
 */
#include "python_module/entry.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/statflags.hpp"
#include "common/try.hpp"
#include "hist/backtest.hpp"
#include "model/fdmodels.hpp"
#include "model/fixed.hpp"
#include "model/montecarlo.hpp"
#include "python_module/arrow_import.hpp"
#include "python_module/binding.hpp"
#include "python_module/boundary.hpp"
#include "python_module/cashflows.hpp"
#include "python_module/expressions_reader.hpp"
#include "python_module/historysource.hpp"
#include "python_module/pathstate.hpp"
#include "python_module/readypaths_py.hpp"
#include "python_module/settings_reader.hpp"
#include "python_module/stats.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

namespace {

// Each list gives the parameters in positional order; the index of a name is the slot
// bind_arguments fills in raw, which the bind functions read back by that index.
constexpr std::array<const char*, 4> kPricingNames = {"events_rb", "py_state", "dataset", "expressions"};
constexpr std::array<const char*, 4> kBacktestPyNames = {"events_rb", "py_state", "expressions", "base"};
constexpr std::array<const char*, 5> kBacktestCsvNames = {"events_rb", "py_state", "_filename", "base",
                                                          "expressions"};

struct PricingArgs {
  std::optional<arrow::RecordBatch> events;
  PyRef py_state;
  PyRef dataset;
  PyRef expressions;
};

struct BacktestArgs {
  std::optional<arrow::RecordBatch> events;
  PyRef py_state;
  PyRef expressions;
  std::string base;
};

// When the import failed with TypeError the argument note carries a hint of what events_rb
// accepts; any other failure is re-raised with an empty hint.
std::optional<arrow::RecordBatch> convert_record_batch(PyObject* value, std::string_view fname) {
  auto batch = import_record_batch(value);
  if (!batch) {
    const bool not_arrow = PyErr_GivenExceptionMatches(batch.error().value(), PyExc_TypeError);
    std::move(batch).error().restore();
    note_argument(fname, "events_rb",
                  not_arrow ? "a pyarrow.RecordBatch of the five timetable columns (kestrum.timetable makes one; "
                              "kestrum.conform converts a pyarrow.Table) or an object with __arrow_c_array__"
                            : std::string_view{});
    return std::nullopt;
  }
  return std::move(*batch);
}

// Conversion in parameter order; nullopt with the Python error raised.
std::optional<PricingArgs> bind_pricing(std::string_view fname, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  std::array<PyObject*, kPricingNames.size()> raw{};
  if (!bind_arguments(fname, kPricingNames, args, nargs, kwnames, raw)) return std::nullopt;
  PricingArgs out;
  // Assigning the optional and testing it in one step: a nullopt from the conversion means the
  // Python error is already set.
  if (!(out.events = convert_record_batch(raw[0], fname))) return std::nullopt;
  // py_state is taken as any object; nothing here checks its type.
  out.py_state = PyRef::borrow(raw[1]);
  if (!(out.dataset = convert_dict(raw[2], fname, "dataset"))) return std::nullopt;
  if (!(out.expressions = convert_dict(raw[3], fname, "expressions"))) return std::nullopt;
  return out;
}

std::optional<BacktestArgs> bind_backtest_py(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, kBacktestPyNames.size()> raw{};
  if (!bind_arguments("backtest_py", kBacktestPyNames, args, nargs, kwnames, raw)) return std::nullopt;
  BacktestArgs out;
  if (!(out.events = convert_record_batch(raw[0], "backtest_py"))) return std::nullopt;
  out.py_state = PyRef::borrow(raw[1]);
  if (!(out.expressions = convert_dict(raw[2], "backtest_py", "expressions"))) return std::nullopt;
  auto base = convert_str(raw[3], "backtest_py", "base");
  if (!base) return std::nullopt;
  out.base = std::move(*base);
  return out;
}

std::optional<BacktestArgs> bind_backtest_csv(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, kBacktestCsvNames.size()> raw{};
  if (!bind_arguments("backtest_csv", kBacktestCsvNames, args, nargs, kwnames, raw)) return std::nullopt;
  BacktestArgs out;
  if (!(out.events = convert_record_batch(raw[0], "backtest_csv"))) return std::nullopt;
  out.py_state = PyRef::borrow(raw[1]);
  // The backtest's data is located through base alone, so the converted filename is dropped once
  // it proves to be a string.
  if (!convert_str(raw[2], "backtest_csv", "_filename")) return std::nullopt;  // validated only
  auto base = convert_str(raw[3], "backtest_csv", "base");
  if (!base) return std::nullopt;
  out.base = std::move(*base);
  if (!(out.expressions = convert_dict(raw[4], "backtest_csv", "expressions"))) return std::nullopt;
  return out;
}

// The expressions dict is not read here but through the callback, so Timetable::from_record_batch
// decides when it is read.
std::expected<Timetable, TimetableError> read_timetable(arrow::RecordBatch batch, PyObject* expressions,
                                                        PyTypeObject* holder_type) {
  return Timetable::from_record_batch(std::move(batch),
                                      [&] { return read_expressions(expressions, holder_type); });
}

enum class Model { MonteCarlo, Fixed, HullWhite, BlackScholes };

// The price read from the valuation's ledger, then the statistics.
template <class Settings, class PriceRead>
std::expected<double, ModelError> report(const Settings& settings, std::expected<Ledger, ModelError> valued,
                                         PriceRead&& price_read, PyObject* py_state, PyTypeObject* holder_type) {
  // A failed valuation passes its error straight through, and nothing is sent to py_state.
  if (!valued) return std::unexpected(std::move(valued).error());
  // A failed price read returns before any statistics are sent.
  KESTRUM_TRY(const double price, price_read(*valued));
  KESTRUM_CHECK(send_statistics(settings.flags, *valued, py_state, holder_type));
  return price;
}

// The Monte Carlo price, its statistics, then what an exercise regression adds.
std::expected<double, ModelError> report_mc(const McSettings& settings, std::expected<McValuation, ModelError> valued,
                                            PyObject* py_state, PyTypeObject* holder_type) {
  if (!valued) return std::unexpected(std::move(valued).error());
  KESTRUM_TRY(const double price, mc_price_read(valued->ledger));
  KESTRUM_CHECK(send_statistics(settings.flags, valued->ledger, py_state, holder_type));
  // Exercise output is sent only when the valuation produced an exercise regression, after the
  // statistics, and it is given the price just read.
  if (valued->exercise) send_exercise(*valued->exercise, price, py_state);
  return price;
}

// Settings read, then the model run on them; each failure raised.
template <class Settings, class Run>
PyObject* priced(std::string_view function, const std::expected<Settings, DatasetError>& settings, Run&& run) {
  // The function name lets a missing dataset key carry a note on what this entry function reads.
  if (!settings) return raise_error(settings.error(), function);
  auto result = run(*settings);
  if (!result) return raise_error(result.error());
  return PyFloat_FromDouble(*result);
}

// The timetable is read before the settings, so a bad timetable is reported even when the dataset
// is also bad.
PyObject* price(PyObject* module, std::string_view fname, Model model, PricingArgs& args) {
  PyTypeObject* holder_type = module_state(module).holder_type;
  // The valuation's large arrays come from, and go back to, the module's pool.
  PoolScope pooled(module_state(module).pool);
  auto timetable = read_timetable(std::move(*args.events), args.expressions.get(), holder_type);
  if (!timetable) return raise_error(timetable.error());
  PyObject* dataset = args.dataset.get();
  PyObject* py_state = args.py_state.get();
  SignalPoll poll;  // Ctrl-C stops a long valuation
  switch (model) {
    case Model::Fixed:
      return priced(fname, read_fixed_settings(dataset), [&](const FixedSettings& settings) {
        // Without statistics there is no ledger to send: most timetables take the scalar path.
        if (!(settings.flags & kStatAny)) {
          ScalarScratch scratch;
          // When the scalar path yields no price, the code falls through to the full valuation, as
          // it does whenever a statistic is asked for.
          if (auto price = fixed_scalar_price(settings, *timetable, scratch, &poll)) {
            return std::expected<double, ModelError>(*price);
          }
        }
        return report(settings, fixed_valuation(settings, *timetable, &poll), fixed_price_read, py_state, holder_type);
      });
    case Model::MonteCarlo:
      // A ready-made path state registered for py_state is used instead of wrapping py_state in a
      // PyPathState.
      if (ReadyPaths* ready = ready_paths(module_state(module), py_state)) {
        // A ready-made state serves one valuation: its clock and discount
        // start at the pricing time and are not wound back.
        StateClaim claim(*ready);
        // A state already claimed by another valuation is refused with ValueError rather than
        // shared.
        if (!claim.ok()) {
          PyErr_SetString(PyExc_ValueError, busy_state_text(*ready).c_str());
          return nullptr;
        }
        // A state whose clock has moved past zero has already served a valuation and is refused.
        if (ready->time() != 0.0) {
          PyErr_SetString(PyExc_ValueError, moved_state_text(*ready).c_str());
          return nullptr;
        }
        return priced(fname, read_mc_settings(dataset), [&](const McSettings& settings) {
          // The settings are read before the paths are locked, so a dataset error raises without
          // touching the ready state.
          LockedReadyPaths paths(*ready, py_state);
          return report_mc(settings, mc_exercise_valuation(settings, *timetable, paths, &poll), py_state, holder_type);
        });
      }
      return priced(fname, read_mc_settings(dataset), [&](const McSettings& settings) {
        PyPathState paths(py_state);
        return report_mc(settings, mc_exercise_valuation(settings, *timetable, paths, &poll), py_state, holder_type);
      });
    case Model::HullWhite:
      return priced(fname, read_hw_settings(dataset), [&](const HwSettings& settings) {
        // The finite-difference price read needs the grid size n_x from the settings.
        return report(settings.fd, hw_valuation(settings, *timetable, &poll),
                      [&](const Ledger& ledger) { return fd_price_read(ledger, settings.fd.n_x); }, py_state,
                      holder_type);
      });
    case Model::BlackScholes:
      return priced(fname, read_bs_settings(dataset), [&](const BsSettings& settings) {
        return report(settings.fd, bs_valuation(settings, *timetable, &poll),
                      [&](const Ledger& ledger) { return fd_price_read(ledger, settings.fd.n_x); }, py_state,
                      holder_type);
      });
  }
  // Reached only for a Model value outside the four enumerators.
  return raise_internal(module, "unknown model");
}

PyObject* pricing_entry(PyObject* module, std::string_view fname, Model model, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  // The whole call, binding included, runs under guarded, so a C++ exception thrown while
  // converting arguments also becomes a Python exception.
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_pricing(fname, args, nargs, kwnames);
    if (!bound) return nullptr;
    return price(module, fname, model, *bound);
  });
}

// Timetable, source, valuation, cashflows; each failure raised in that order.
template <class Source>
PyObject* backtest(PyObject* module, BacktestArgs& args, Source&& source) {
  // Unlike price, no PoolScope is opened here.
  auto timetable = read_timetable(std::move(*args.events), args.expressions.get(), module_state(module).holder_type);
  if (!timetable) return raise_error(timetable.error());
  SignalPoll poll;
  auto valued = backtest_valuation(source, *timetable, &poll);
  if (!valued) return raise_error(valued.error());
  // Null with the Python exception already set when a batch cannot be built.
  if (!send_cashflow_batches(*valued, args.py_state.get())) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// Each pricer differs only in its name, used in argument errors and dataset notes, and in its
// Model.
PyObject* mc_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "mc_price", Model::MonteCarlo, args, nargs, kwnames);
}

PyObject* fixed_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fixed_price", Model::Fixed, args, nargs, kwnames);
}

PyObject* fd_hullwhite_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fd_hullwhite_price", Model::HullWhite, args, nargs, kwnames);
}

PyObject* fd_blackscholes_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pricing_entry(module, "fd_blackscholes_price", Model::BlackScholes, args, nargs, kwnames);
}

PyObject* backtest_csv(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_backtest_csv(args, nargs, kwnames);
    if (!bound) return nullptr;
    // The CSV backtest reads its history through a TsData built from base.
    return backtest(module, *bound, TsData(bound->base));
  });
}

PyObject* backtest_py(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    auto bound = bind_backtest_py(args, nargs, kwnames);
    if (!bound) return nullptr;
    // The Python backtest reads its history from py_state, with base given to the source as well.
    return backtest(module, *bound, PyStateSource(bound->base, bound->py_state.get()));
  });
}

}  // namespace kestrum

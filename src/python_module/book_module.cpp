// The extension module _kestrum_book: many contracts of one batch priced in
// one call, on native threads with the interpreter released. Built from the
// same core as _kestrum, beside it.
#define KESTRUM_NUMPY_IMPORT
#include "python_module/numpy_api.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "book/book.hpp"
#include "python_module/arrow_import.hpp"
#include "python_module/binding.hpp"
#include "python_module/boundary.hpp"
#include "python_module/expressions_reader.hpp"
#include "python_module/handover.hpp"
#include "python_module/interrupts.hpp"
#include "python_module/module_state.hpp"
#include "python_module/pathstate.hpp"
#include "python_module/pycall.hpp"
#include "python_module/pyref.hpp"
#include "python_module/readypaths_py.hpp"
#include "python_module/settings_reader.hpp"

namespace kestrum {

namespace {

// A 1-D int64 argument (contract_ids, run_starts, run_ids), read through
// the buffer protocol and copied: the array is the caller's, and Python
// code run before the rows are grouped (a dataset value's __float__, say)
// or another thread could write to it.
class Int64s {
 public:
  explicit Int64s(const char* name) : name_(name) {}
  // `rows`: the length it must have, or -1 for any.
  bool get(PyObject* obj, std::int64_t rows) {
    Py_buffer view{};
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
    const bool ok = copy(view, rows);
    PyBuffer_Release(&view);
    return ok;
  }
  std::span<const std::int64_t> span() const { return values_; }

 private:
  bool copy(const Py_buffer& view, std::int64_t rows) {
    const std::string_view format = view.format != nullptr ? view.format : "B";
    if (view.ndim != 1 || view.itemsize != 8 || (format != "l" && format != "q" && format != "=q" && format != "<q")) {
      PyErr_Format(PyExc_TypeError, "%s must be a 1-D int64 array", name_);
      return false;
    }
    if (rows >= 0 && view.shape[0] != rows) {
      PyErr_Format(PyExc_ValueError, "%s has %zd values for a batch of %lld rows", name_, view.shape[0],
                   static_cast<long long>(rows));
      return false;
    }
    const auto* data = static_cast<const std::int64_t*>(view.buf);
    values_.assign(data, data + view.shape[0]);
    return true;
  }

  const char* name_;
  std::vector<std::int64_t> values_;
};

// How a call says which rows belong to which contract: `read` takes its
// arrays once the batch's length is known (false with an exception set),
// `group` makes the contracts' rows of them.
struct Grouping {
  std::function<bool(std::int64_t rows)> read;
  std::function<std::expected<book::ContractRows, std::string>(std::size_t rows, std::size_t contracts)> group;
};

std::optional<book::BookSettings> read_settings(PyObject* dataset, std::string_view model) {
  auto cleared = [&](auto settings) -> std::optional<book::BookSettings> {
    if (!settings) {
      raise_error(settings.error(), model == "fixed"          ? "fixed_price"
                                    : model == "blackscholes" ? "fd_blackscholes_price"
                                    : model == "montecarlo"   ? "mc_price"
                                                              : "fd_hullwhite_price");
      return std::nullopt;
    }
    if constexpr (requires { settings->flags; }) {
      settings->flags = 0;
    } else {
      settings->fd.flags = 0;
    }
    return book::BookSettings{std::move(*settings)};
  };
  if (model == "fixed") return cleared(read_fixed_settings(dataset));
  if (model == "blackscholes") return cleared(read_bs_settings(dataset));
  if (model == "hullwhite") return cleared(read_hw_settings(dataset));
  if (model == "montecarlo") return cleared(read_mc_settings(dataset));
  PyErr_SetString(PyExc_ValueError, "model must be 'fixed', 'blackscholes', 'hullwhite' or 'montecarlo'");
  return std::nullopt;
}

// Contract c on the calling thread under every dataset, each on its path
// state if it has one, as mc_price would value it: a ready-made state
// directly (under its generator's lock), any other through its Python
// methods. `state_of(item)` is the state of a result item, or null.
template <class StateOf>
void value_into(const ModuleState& state, const book::Book& book, std::size_t c, StateOf state_of,
                book::Results& results, InterruptPoll* interrupt, std::span<FixedWorkspace> workspaces,
                std::optional<Timetable>& slot) {
  auto timetable = book::contract_timetable(book, c, slot);
  for (std::size_t d = 0; d < results.datasets(); ++d) {
    const std::size_t item = results.item(c, d);
    if (!timetable) {
      results.record(item, std::unexpected(failure_text(timetable.error())));
      continue;
    }
    PyObject* py_state = state_of(item);
    if (py_state == nullptr) {
      results.record(item, book::value_contract(book, c, d, **timetable, interrupt, &workspaces[d]));
    } else if (ReadyPaths* ready = ready_paths(state, py_state)) {
      // Another thread's valuation may hold the same state.
      StateClaim claim(*ready);
      if (!claim.ok()) {
        results.record(item, std::unexpected(busy_state_text(*ready)));
        continue;
      }
      if (ready->time() != 0.0) {
        results.record(item, std::unexpected(moved_state_text(*ready)));
        continue;
      }
      LockedReadyPaths paths(*ready, py_state);
      results.record(item, book::value_contract(book, c, d, **timetable, interrupt, nullptr, &paths));
    } else {
      PyPathState paths(py_state);
      results.record(item, book::value_contract(book, c, d, **timetable, interrupt, nullptr, &paths));
    }
  }
}

// The contracts' path states for a Monte Carlo book: a list of one per
// contract, held for the call by a copy of the caller's list. Which of them
// the workers may run: a ready-made state, not yet moved, that no other
// contract shares, and whose bit generator no other contract's state draws
// from. A worker checks again that it has not moved when it takes it.
struct BookStates {
  PyRef held;  // null: the model takes none
  std::vector<PyObject*> states;
  std::vector<ReadyPaths*> on_workers;  // null: valued on the calling thread
};

std::optional<BookStates> read_states(const ModuleState& state, PyObject* arg, bool monte_carlo,
                                      std::size_t contracts) {
  BookStates out;
  if (!monte_carlo) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_ValueError, "path states are for model='montecarlo' only");
      return std::nullopt;
    }
    return out;
  }
  // The list is read once, into a copy: another thread may change the
  // caller's at any time, its length too.
  if (PyList_Check(arg)) out.held = PyRef::steal(PyList_AsTuple(arg));
  if (PyList_Check(arg) && !out.held) return std::nullopt;
  if (!out.held || static_cast<std::size_t>(PyTuple_GET_SIZE(out.held.get())) != contracts) {
    PyErr_Format(PyExc_TypeError, "a Monte Carlo book needs a list of %zu path states, one per contract (and dataset)", contracts);
    return std::nullopt;
  }
  std::unordered_map<const void*, std::size_t> uses;
  for (std::size_t c = 0; c < contracts; ++c) {
    PyObject* item = PyTuple_GET_ITEM(out.held.get(), static_cast<Py_ssize_t>(c));
    out.states.push_back(item);
    ReadyPaths* ready = ready_paths(state, item);
    out.on_workers.push_back(ready != nullptr && ready->time() == 0.0 ? ready : nullptr);
    if (ready != nullptr) {
      ++uses[item];
      ++uses[ready_paths_stream(item)];
    }
  }
  for (std::size_t c = 0; c < contracts; ++c) {
    if (out.on_workers[c] != nullptr && (uses[out.states[c]] > 1 || uses[ready_paths_stream(out.states[c])] > 1)) {
      out.on_workers[c] = nullptr;
    }
  }
  return out;
}

// Calls progress(done) if given and lets signals in; false with the
// exception set when either raised.
bool report_progress(PyObject* progress, std::size_t done) {
  if (progress != Py_None) {
    PyRef count = PyRef::steal(PyLong_FromSize_t(done));
    if (!count) return false;
    PyRef result = PyRef::steal(PyObject_CallOneArg(progress, count.get()));
    if (!result) return false;
  }
  return PyErr_CheckSignals() == 0;
}

PyObject* results_tuple(PyTypeObject* holder_type, book::Results& results) {
  const std::size_t items = results.size();
  auto prices = hand_over(holder_type, std::move(results.prices()));
  if (!prices) {
    std::move(prices).error().restore();
    return nullptr;
  }
  PyRef errors = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items)));
  if (!errors) return nullptr;
  for (std::size_t c = 0; c < items; ++c) {
    PyObject* item;
    if (auto text = results.error(c)) {
      item = PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
      if (item == nullptr) return nullptr;
    } else {
      item = Py_NewRef(Py_None);
    }
    PyList_SET_ITEM(errors.get(), static_cast<Py_ssize_t>(c), item);
  }
  return PyTuple_Pack(2, prices->get(), errors.get());
}

constexpr double kPollSeconds = 0.1;
// What each thread of a book keeps between its contracts at most.
constexpr std::size_t kWorkerPoolBytes = std::size_t{64} << 20;

// Each contract's VOL on a grid, from None (the dataset's for all) or a
// sequence of one float per contract, copied to a tuple before it is read.
std::optional<std::vector<double>> read_vols(PyObject* vols, std::size_t contracts, bool grid) {
  if (vols == Py_None) return std::vector<double>{};
  if (!grid) {
    PyErr_SetString(PyExc_ValueError, "vols are for the grid models only");
    return std::nullopt;
  }
  const PyRef items = PyRef::steal(PySequence_Tuple(vols));
  if (!items) return std::nullopt;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  if (n != contracts) {
    PyErr_Format(PyExc_ValueError, "vols has %zu values for %zu contracts", n, contracts);
    return std::nullopt;
  }
  std::vector<double> out(n);
  for (std::size_t c = 0; c < n; ++c) {
    out[c] = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(c)));
    if (out[c] == -1.0 && PyErr_Occurred()) return std::nullopt;
  }
  return out;
}

// The datasets argument: one dict, or a list or tuple of dicts (copied to
// a tuple, each held by it), in order.
std::optional<PyRef> read_datasets(PyObject* arg) {
  if (PyDict_Check(arg)) return PyRef::steal(PyTuple_Pack(1, arg));
  if (!PyList_Check(arg) && !PyTuple_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "dataset must be a dict, or a list of dicts");
    return std::nullopt;
  }
  PyRef held = PyRef::steal(PySequence_Tuple(arg));
  if (!held) return std::nullopt;
  if (PyTuple_GET_SIZE(held.get()) == 0) {
    PyErr_SetString(PyExc_ValueError, "the list of datasets is empty");
    return std::nullopt;
  }
  for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(held.get()); ++d) {
    if (!PyDict_Check(PyTuple_GET_ITEM(held.get(), d))) {
      PyErr_Format(PyExc_TypeError, "dataset %zd of the list must be a dict", d);
      return std::nullopt;
    }
  }
  return held;
}

// args: batch, n_contracts, dataset (a dict, or a list of dicts: the book
// under each), model, expressions, threads, progress, states (None, or a
// list of one path state per contract and dataset, item c * datasets + d),
// vols (None, or one VOL per contract on the grids). The results are one
// per contract and dataset, item c * datasets + d.
PyObject* price_book(PyObject* module, PyObject* const* args, const Grouping& grouping) {
  PyObject *expressions = args[4], *progress = args[6], *states_arg = args[7], *vols_arg = args[8];
  const Py_ssize_t contracts = PyLong_AsSsize_t(args[1]);
  if (contracts < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "n_contracts must not be negative");
    return nullptr;
  }
  const Py_ssize_t threads = PyLong_AsSsize_t(args[5]);
  if (threads < 1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return nullptr;
  }
  auto model = utf8_text(args[3]);
  if (!model) return nullptr;
  if (!PyDict_Check(expressions)) {
    PyErr_SetString(PyExc_TypeError, "expressions must be a dict");
    return nullptr;
  }
  auto datasets = read_datasets(args[2]);
  if (!datasets) return nullptr;
  const auto n_datasets = static_cast<std::size_t>(PyTuple_GET_SIZE(datasets->get()));
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be None or callable");
    return nullptr;
  }

  // The batch's column copies come from, and go back to, the module's pool:
  // a book priced again (a risk run's bumps, say) takes no fresh pages.
  const PoolScope module_pool(module_state(module).pool);
  // What every contract shares is read once; its failures are raised once.
  auto batch = import_record_batch(args[0]);
  if (!batch) {
    std::move(batch).error().restore();
    return nullptr;
  }
  auto columns = EventColumns::read(std::move(*batch));
  if (!columns) return raise_error(columns.error());
  std::shared_ptr<const EventColumns> shared = std::move(*columns);
  const std::int64_t rows = shared->time.length;
  if (!grouping.read(rows)) return nullptr;
  PyTypeObject* holder_type = module_state(module).holder_type;
  auto read = read_expressions(expressions, holder_type);
  if (!read) return raise_error(TimetableError(std::move(read).error()));
  auto dictionaries = EventDictionaries::read(*shared);
  if (!dictionaries) return raise_error(dictionaries.error());
  std::vector<book::BookSettings> settings;
  for (std::size_t d = 0; d < n_datasets; ++d) {
    auto read_one = read_settings(PyTuple_GET_ITEM(datasets->get(), static_cast<Py_ssize_t>(d)), *model);
    if (read_one) {
      if (auto checked = book::check_book_settings(*read_one); !checked) {
        raise_error(checked.error());
        read_one.reset();
      }
    }
    if (!read_one) {
      if (n_datasets > 1) add_note("in dataset " + std::to_string(d) + " of the list");
      return nullptr;
    }
    settings.push_back(std::move(*read_one));
  }
  auto grouped = grouping.group(static_cast<std::size_t>(rows), static_cast<std::size_t>(contracts));
  if (!grouped) {
    PyErr_SetString(PyExc_ValueError, grouped.error().c_str());
    return nullptr;
  }
  const bool monte_carlo = std::holds_alternative<McSettings>(settings.front());
  const bool grid =
      std::holds_alternative<BsSettings>(settings.front()) || std::holds_alternative<HwSettings>(settings.front());
  auto vols = read_vols(vols_arg, static_cast<std::size_t>(contracts), grid);
  if (!vols) return nullptr;
  const book::Book book{std::move(shared),
                        std::move(*dictionaries),
                        std::make_shared<const Expressions>(std::move(*read)),
                        std::move(settings),
                        std::move(*grouped),
                        std::move(*vols)};
  const ModuleState& mstate = module_state(module);
  auto states = read_states(mstate, states_arg, monte_carlo, static_cast<std::size_t>(contracts) * n_datasets);
  if (!states) return nullptr;
  auto state_of = [&](std::size_t item) -> PyObject* { return monte_carlo ? states->states[item] : nullptr; };

  book::Results results(static_cast<std::size_t>(contracts), n_datasets);
  std::vector<std::size_t> all(static_cast<std::size_t>(contracts));
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
  // Contracts whose expressions call into Python wait for the interpreter.
  std::mutex deferred_mutex;
  std::vector<std::size_t> deferred;
  bool failed = false;
  // Workers cannot run signal handlers; the calling thread does, and tells
  // them to stop through this flag.
  std::atomic<bool> cancel{false};
  book::StopPoll stop_poll(cancel);
  // An interrupt raised by Python code a worker called (a generator's lock).
  WorkerInterrupt worker_interrupt;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::size_t workers = std::min({static_cast<std::size_t>(threads), std::max<std::size_t>(all.size(), 1),
                                        book::available_cores()});
  // One per worker and dataset (a memo of one dataset's discount factors),
  // and the last row of them for the calling thread.
  std::vector<FixedWorkspace> workspaces((workers + 1) * n_datasets);
  auto workspaces_of = [&](std::size_t worker) {
    return std::span<FixedWorkspace>(workspaces).subspan(worker * n_datasets, n_datasets);
  };
  std::vector<std::optional<Timetable>> slots(workers + 1);
  // Each thread keeps the large arrays its contracts free for its next
  // contract: without, every contract takes fresh pages, and threads that
  // fault pages in at once wait on each other.
  std::vector<std::unique_ptr<BlockPool>> pools;
  for (std::size_t w = 0; w <= workers; ++w) pools.push_back(std::make_unique<BlockPool>(kWorkerPoolBytes));
  // The thread states of workers that call into Python (a generator's lock):
  // each made by its worker when first needed, and deleted by it at its end.
  std::vector<std::optional<WorkerThreadState>> thread_states(workers);
  // Contract c on worker `worker`; false when left for the calling thread.
  const bool fixed = std::holds_alternative<FixedSettings>(book.settings[0]);
  auto on_worker = [&](std::size_t c, std::size_t worker) -> bool {
    PoolScope pooled(pools[worker].get());
    auto timetable = book::contract_timetable(book, c, slots[worker]);
    if (!timetable) {
      for (std::size_t d = 0; d < n_datasets; ++d) {
        results.record(results.item(c, d), std::unexpected(failure_text(timetable.error())));
      }
      return true;
    }
    bool on_calling_thread = book::calls_expressions(**timetable);
    for (std::size_t d = 0; monte_carlo && d < n_datasets; ++d) {
      on_calling_thread |= states->on_workers[results.item(c, d)] == nullptr;
    }
    if (on_calling_thread) {
      std::lock_guard lock(deferred_mutex);
      deferred.push_back(c);
      return false;
    }
    // The contract's rows, read once, valued under every dataset in turn;
    // on the fixed model, as a plan of its rows where they allow one.
    const bool planned = fixed && n_datasets > 1 && FixedPlan::build(**timetable, workspaces_of(worker)[0].plan);
    for (std::size_t d = 0; d < n_datasets; ++d) {
      if (planned) {
        FixedWorkspace& workspace = workspaces_of(worker)[d];
        if (auto price = fixed_plan_price(std::get<FixedSettings>(book.settings[d]), workspaces_of(worker)[0].plan,
                                          workspace.scalar, &workspace.memo)) {
          results.record(results.item(c, d), *price);
          continue;
        }
      }
      const std::size_t item = results.item(c, d);
      if (monte_carlo) {
        // The state is this contract's alone, its generator too, within the
        // book; other threads are kept off by the claim and the lock.
        std::optional<WorkerThreadState>& thread = thread_states[worker];
        if (!thread) {
          std::lock_guard one_at_a_time(*mstate.thread_states);
          thread.emplace(interpreter);
        }
        if (!thread->ok()) {
          thread.reset();  // the next contract tries again
          results.record(item, std::unexpected(std::string(book::kOutOfMemory)));
          continue;
        }
        results.record(item, value_on_worker(*states->on_workers[item], states->states[item], *thread, stop_poll,
                                             kPollSeconds, worker_interrupt, [&](PathState& paths) {
                                               return book::value_contract(book, c, d, **timetable, &stop_poll,
                                                                           nullptr, &paths);
                                             }));
        if (worker_interrupt.raised()) {
          cancel = true;
          return true;
        }
      } else {
        results.record(item, book::value_contract(book, c, d, **timetable, &stop_poll, &workspaces_of(worker)[d]));
      }
    }
    return true;
  };
  std::expected<void, std::string> pooled_run;
  {
    PyThreadState* released = PyEval_SaveThread();
    try {
      pooled_run = book::run_pool(
          all, workers,
          // Nothing may leave a worker thread: every failure is the contract's.
          [&](std::size_t c, std::size_t worker) { return results.run(c, [&] { return on_worker(c, worker); }); },
          [&](std::size_t done) {
            PyEval_RestoreThread(released);
            const bool go_on = report_progress(progress, done);
            released = PyEval_SaveThread();
            if (!go_on) {
              failed = true;
              cancel = true;
            }
            return go_on;
          },
          kPollSeconds, [&](std::size_t worker) { thread_states[worker].reset(); });
    } catch (...) {
      PyEval_RestoreThread(released);
      throw;
    }
    PyEval_RestoreThread(released);
  }
  // A worker's interrupt goes before a failure of the progress callback,
  // unless that is an interrupt too.
  if (worker_interrupt.raised()) {
    if (!(failed && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))) {
      PyErr_Clear();
      worker_interrupt.restore();
    }
    return nullptr;
  }
  if (failed) return nullptr;
  if (!pooled_run) {
    PyErr_SetString(PyExc_RuntimeError, pooled_run.error().c_str());
    return nullptr;
  }
  // With the interpreter held, in contract order.
  std::sort(deferred.begin(), deferred.end());
  auto last = std::chrono::steady_clock::now();
  const std::size_t pooled = all.size() - deferred.size();
  SignalPoll signal_poll;
  PoolScope calling_thread_pool(pools[workers].get());
  for (std::size_t k = 0; k < deferred.size(); ++k) {
    value_into(mstate, book, deferred[k], state_of, results, &signal_poll, workspaces_of(workers), slots[workers]);
    if (std::chrono::steady_clock::now() - last > std::chrono::duration<double>(kPollSeconds)) {
      if (!report_progress(progress, pooled + k + 1)) return nullptr;
      last = std::chrono::steady_clock::now();
    }
  }
  if (!report_progress(progress, all.size())) return nullptr;
  return results_tuple(holder_type, results);
}

PyObject* price_contracts(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return guarded(module, [&]() -> PyObject* {
    if (nargs < 8 || nargs > 10) {
      PyErr_SetString(PyExc_TypeError,
                      "price_contracts(batch, contract_ids, n_contracts, dataset, model, expressions, threads, "
                      "progress, states=None, vols=None) takes 8 to 10 positional arguments");
      return nullptr;
    }
    Int64s ids("contract_ids");
    const Grouping grouping{
        [&](std::int64_t rows) { return ids.get(args[1], rows); },
        [&](std::size_t, std::size_t contracts) { return book::group_rows(ids.span(), contracts); },
    };
    PyObject* const rest[] = {args[0], args[2], args[3], args[4], args[5], args[6], args[7],
                              nargs > 8 ? args[8] : Py_None, nargs > 9 ? args[9] : Py_None};
    return price_book(module, rest, grouping);
  });
}

PyObject* price_runs(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return guarded(module, [&]() -> PyObject* {
    if (nargs < 9 || nargs > 11) {
      PyErr_SetString(PyExc_TypeError,
                      "price_runs(batch, run_starts, run_ids, n_contracts, dataset, model, expressions, threads, "
                      "progress, states=None, vols=None) takes 9 to 11 positional arguments");
      return nullptr;
    }
    Int64s starts("run_starts"), ids("run_ids");
    const Grouping grouping{
        [&](std::int64_t) { return starts.get(args[1], -1) && ids.get(args[2], -1); },
        [&](std::size_t rows, std::size_t contracts) {
          return book::group_runs(starts.span(), ids.span(), rows, contracts);
        },
    };
    PyObject* const rest[] = {args[0], args[3], args[4], args[5], args[6], args[7], args[8],
                              nargs > 9 ? args[9] : Py_None, nargs > 10 ? args[10] : Py_None};
    return price_book(module, rest, grouping);
  });
}

PyObject* raise_or_return(std::expected<PyRef, PyException> result) {
  if (!result) {
    std::move(result.error()).restore();
    return nullptr;
  }
  return result->release();
}

PyObject* checked_array(PyObject* module, PyObject* producer) {
  return guarded(module, [&]() -> PyObject* { return raise_or_return(checked_array_export(producer)); });
}

PyObject* checked_stream(PyObject* module, PyObject* producer) {
  return guarded(module, [&]() -> PyObject* { return raise_or_return(checked_stream_export(producer)); });
}

PyMethodDef kFunctions[] = {
    {"price_contracts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(price_contracts)), METH_FASTCALL,
     "price_contracts(batch, contract_ids, n_contracts, dataset, model, expressions, threads, progress, "
     "states=None, vols=None)\n--\n\n"
     "Prices every contract of the batch (rows grouped by contract_ids, -1 for none) with the model "
     "('fixed', 'blackscholes', 'hullwhite' or 'montecarlo') on `threads` native threads; returns (prices, "
     "errors), NaN and the error text where a contract failed. progress(done) is called now and then if not "
     "None. For 'montecarlo', states is a list of one path state per contract: a ready-made state of its own "
     "is valued on the threads, any other on the calling thread. On the grids, vols (one float per contract) "
     "gives each contract its own VOL in place of the dataset's."},
    {"price_runs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(price_runs)), METH_FASTCALL,
     "price_runs(batch, run_starts, run_ids, n_contracts, dataset, model, expressions, threads, progress, "
     "states=None, vols=None)\n--\n\n"
     "price_contracts with the rows given as runs: run k is the rows from run_starts[k] up to the next start "
     "(the last to the batch's end), all of contract run_ids[k] (-1 for none). Starts begin at 0 and rise "
     "strictly. A contract whose rows form one run is read in place, without a list of its rows."},
    {"checked_array", checked_array, METH_O,
     "checked_array(producer)\n--\n\n"
     "producer.__arrow_c_array__(), once every node of the export is present, unreleased and consistent "
     "(ValueError otherwise): safe to hand to a consumer that trusts the structs."},
    {"checked_stream", checked_stream, METH_O,
     "checked_stream(producer)\n--\n\n"
     "producer.__arrow_c_stream__() moved into a stream capsule that passes on each schema and array only once "
     "it has been checked as checked_array checks, and fails with the reason otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  ModuleState& state = module_state(module);
  // One InternalError for the package: _kestrum's.
  PyRef core = PyRef::steal(PyImport_ImportModule("_kestrum"));
  if (!core) return -1;
  state.internal_error = PyObject_GetAttrString(core.get(), "InternalError");
  if (state.internal_error == nullptr) return -1;
  state.holder_type = create_holder_type(module);
  if (state.holder_type == nullptr) return -1;
  // _kestrum's ready-made path states, which Monte Carlo books run directly.
  state.lognormal_type = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(core.get(), "NativeLognormalPaths"));
  if (state.lognormal_type == nullptr) return -1;
  state.hull_white_type = reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(core.get(), "NativeHullWhitePaths"));
  if (state.hull_white_type == nullptr) return -1;
  if (state.keys.init() < 0) return -1;
  try {
    state.pool = new BlockPool(kPoolCapBytes);
    state.thread_states = new std::mutex;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return PyModule_AddFunctions(module, kFunctions);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_kestrum_book", "Many contracts priced in one call.", sizeof(ModuleState), nullptr,
    kSlots, traverse_module, clear_module, free_module,
};

}  // namespace

}  // namespace kestrum

PyMODINIT_FUNC PyInit__kestrum_book() { return PyModuleDef_Init(&kestrum::kModule); }

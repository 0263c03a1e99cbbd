#pragma once
// The ready-made path states as Python types: _kestrum.NativeLognormalPaths
// and _kestrum.NativeHullWhitePaths, the bases of the package's
// LognormalPaths and HullWhitePaths, which check the arguments and call
// _setup. mc_price drives them directly, with no Python call per step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/interrupt.hpp"
#include "model/readypaths.hpp"
#include "python_module/interrupts.hpp"
#include "python_module/workerthread.hpp"
#include "python_module/module_state.hpp"

namespace kestrum {

// Creates the two types into `state`; -1 with an exception set on failure.
int create_ready_path_types(PyObject* module, ModuleState& state);

// The model behind py_state when it is one of the two types (or a subclass
// that keeps their advance and get_value) and has been set up; null for any
// other object, which mc_price then drives through its Python methods.
ReadyPaths* ready_paths(const ModuleState& state, PyObject* py_state);

// The bit generator that a state ready_paths accepted draws from, to tell
// states that share one.
const void* ready_paths_stream(PyObject* py_state);

// Why mc_price refuses a ready-made state whose clock has moved.
std::string moved_state_text(const ReadyPaths& model);

// Why a ready-made state that another thread is using is refused.
std::string busy_state_text(const ReadyPaths& model);

// Holds a ready-made state for one valuation or one method call; ok() is
// false when another thread holds it.
class StateClaim {
 public:
  explicit StateClaim(ReadyPaths& model) : model_(model.try_claim() ? &model : nullptr) {}
  ~StateClaim() {
    if (model_ != nullptr) model_->release();
  }
  StateClaim(const StateClaim&) = delete;
  StateClaim& operator=(const StateClaim&) = delete;
  bool ok() const { return model_ != nullptr; }

 private:
  ReadyPaths* model_;
};

// The model as mc_price's path state: each advance holds the bit
// generator's lock while it draws. A KeyboardInterrupt raised by the lock
// is thrown as PythonInterrupt.
class LockedReadyPaths final : public PathState {
 public:
  LockedReadyPaths(ReadyPaths& model, PyObject* py_state);
  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override {
    return model_.get_value(name);
  }
  std::expected<Step, ModelError> advance(double x) override;
  // Drawn from the engine's own words: no lock to hold.
  std::expected<std::unique_ptr<PathState>, ModelError> training_state(std::size_t paths,
                                                                       std::uint64_t seed) override {
    return model_.training_state(paths, seed);
  }
  std::expected<std::vector<std::string>, ModelError> variables() override { return model_.variables(); }
  bool antithetic() const override { return model_.antithetic(); }
  std::expected<std::unique_ptr<PathState>, ModelError> branched(std::size_t copies, std::uint64_t seed) override {
    return model_.branched(copies, seed);
  }

 private:
  ReadyPaths& model_;
  PyObject* lock_;  // borrowed from py_state for the call
};

// Values a ready-made state on a thread the interpreter does not know (a
// book's worker) as mc_price would: under the state's claim, from the
// pricing time, holding the bit generator's lock for the whole valuation,
// so that no other thread moves the state or draws from its generator
// meanwhile. The lock is a Python object: the worker's own thread state
// (made, ok(), on this thread) is attached for the calls to it alone. It is
// waited for in tries of `poll_seconds`, with `stop` asked between them
// (what that throws passes through, the claim and the lock let go). A
// KeyboardInterrupt the lock raises goes to `interrupt`, for the calling
// thread to raise; the result is then an error text the caller drops.
std::expected<double, std::string> value_on_worker(
    ReadyPaths& model, PyObject* py_state, WorkerThreadState& thread, InterruptPoll& stop, double poll_seconds,
    WorkerInterrupt& interrupt, const std::function<std::expected<double, std::string>(PathState&)>& valuation);

}  // namespace kestrum

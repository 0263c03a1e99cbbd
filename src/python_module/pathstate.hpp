#pragma once
// The caller's py_state as the Monte Carlo model's path state.
#include "model/montecarlo.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// Calls get_value(name) and advance(x) on a borrowed py_state; a raising
// call becomes "Error in Python method '...'" carried as a model message.
class PyPathState final : public PathState {
 public:
  explicit PyPathState(PyObject* py_state) : py_state_(py_state) {}
  // A state this one holds a reference to: one the engine asked for.
  explicit PyPathState(PyRef owned) : py_state_(owned.get()), owned_(std::move(owned)) {}

  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override;
  std::expected<Step, ModelError> advance(double x) override;
  // py_state.training_state(paths, seed), a fresh state of the same law.
  std::expected<std::unique_ptr<PathState>, ModelError> training_state(std::size_t paths,
                                                                       std::uint64_t seed) override;
  // py_state.exercise_variables, a sequence of names, when it has one.
  std::expected<std::vector<std::string>, ModelError> variables() override;
  // py_state.antithetic is True.
  bool antithetic() const override;

 private:
  PyObject* py_state_;  // borrowed for the call, unless owned
  PyRef owned_;
};

}  // namespace kestrum

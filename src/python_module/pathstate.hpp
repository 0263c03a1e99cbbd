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

  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override;
  std::expected<Step, ModelError> advance(double x) override;

 private:
  PyObject* py_state_;  // borrowed for the call
};

}  // namespace kestrum

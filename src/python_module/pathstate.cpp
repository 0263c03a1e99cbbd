#include "python_module/pathstate.hpp"
#include "python_module/interrupts.hpp"

#include <string>
#include <utility>

#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

ModelError method_error(const char* method, PyException exception) {
  return ModelError::message(PythonCallError{PythonCallError::MethodCall{method, std::move(exception)}}.render());
}

}  // namespace

std::expected<std::optional<ValueArray>, ModelError> PyPathState::get_value(std::string_view name) {
  PyRef text = new_str(name);
  if (!text) return std::unexpected(method_error("get_value", fetch_pending()));
  auto result = call_method(py_state_, "get_value", {text.get()});
  if (!result) return std::unexpected(method_error("get_value", std::move(result).error()));
  // Anything but a 1-D float64 array means no values: the forward is used.
  return to_value_array(result->get());
}

std::expected<PathState::Step, ModelError> PyPathState::advance(double x) {
  PyRef time = PyRef::steal(PyFloat_FromDouble(x));
  if (!time) return std::unexpected(method_error("advance", fetch_pending()));
  auto result = call_method(py_state_, "advance", {time.get()});
  if (!result) return std::unexpected(method_error("advance", std::move(result).error()));
  if (auto values = to_value_array(result->get())) return Step{std::move(*values)};
  if (auto factor = to_float(result->get())) return Step{*factor};
  // Neither an array nor a number (None, say): the base curve's discount.
  return Step{std::monostate{}};
}

}  // namespace kestrum

/*
 * Implements PyStateSource's lookup by calling py_state.get_value(name, t) and converting the
 * answer with to_float; every failure along the way, from building the arguments to the
 * conversion, becomes the same get_value model message.
 */
#include "python_module/historysource.hpp"
#include "python_module/interrupts.hpp"

#include <utility>

#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

ModelError get_value_error(PyException exception) {
  return ModelError::message(PythonCallError{PythonCallError::MethodCall{"get_value", std::move(exception)}}.render());
}

}  // namespace

std::expected<double, ModelError> PyStateSource::lookup(std::string_view name, std::int64_t t) {
  PyRef text = new_str(name);
  if (!text) return std::unexpected(get_value_error(fetch_pending()));
  // t is passed to Python as an int, unchanged.
  PyRef time = PyRef::steal(PyLong_FromLongLong(t));
  if (!time) return std::unexpected(get_value_error(fetch_pending()));
  auto result = call_method(py_state_, "get_value", {text.get(), time.get()});
  if (!result) return std::unexpected(get_value_error(std::move(result).error()));
  auto value = to_float(result->get());
  if (!value) return std::unexpected(get_value_error(std::move(value).error()));
  return *value;
}

}  // namespace kestrum

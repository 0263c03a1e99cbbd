/*
 * Adapts a Python path-state object to the engine's PathState: each method builds Python
 * arguments, calls or reads the named member through pycall's helpers, and turns the result into
 * engine values. Any Python failure, even while building an argument, becomes a ModelError naming
 * the method. A state made by training_state owns its object; any other only borrows it, so the
 * object must outlive the adapter.
 */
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
  // new_str fails only with an exception set, for instance when the name is not valid UTF-8, and
  // that exception is fetched here.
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
  // The array test comes first. A result that is neither an array nor a number falls through,
  // since a failed to_float is not an error here.
  if (auto values = to_value_array(result->get())) return Step{std::move(*values)};
  if (auto factor = to_float(result->get())) return Step{*factor};
  // Neither an array nor a number (None, say): the base curve's discount.
  return Step{std::monostate{}};
}

std::expected<std::unique_ptr<PathState>, ModelError> PyPathState::training_state(std::size_t paths,
                                                                                  std::uint64_t seed) {
  PyRef count = PyRef::steal(PyLong_FromSize_t(paths));
  PyRef start = PyRef::steal(PyLong_FromUnsignedLongLong(seed));
  if (!count || !start) return std::unexpected(method_error("training_state", fetch_pending()));
  auto method = optional_attr(py_state_, "training_state");
  if (!method) return std::unexpected(method_error("training_state", std::move(method).error()));
  // An empty handle means the object has no such attribute. That case gets this explanatory
  // message instead of the AttributeError that call_method would return.
  if (!*method) {
    return std::unexpected(ModelError::message(
        "MC EXERCISE 'regression' trains on paths of its own, and this path state cannot make them: give it a "
        "method training_state(paths, seed) returning a fresh state of the same law with that many paths from "
        "that seed (LognormalPaths and HullWhitePaths make theirs in the engine)"));
  }
  auto result = call_method(py_state_, "training_state", {count.get(), start.get()});
  if (!result) return std::unexpected(method_error("training_state", std::move(result).error()));
  // The owning constructor keeps the new Python object alive for as long as the returned state
  // lives.
  return std::make_unique<PyPathState>(std::move(*result));
}

std::expected<std::vector<std::string>, ModelError> PyPathState::variables() {
  auto found = optional_attr(py_state_, "exercise_variables");
  if (!found) return std::unexpected(method_error("exercise_variables", std::move(found).error()));
  PyRef held = std::move(*found);
  std::vector<std::string> out;
  // No attribute, or None, means no exercise variables: the result is an empty list, not an error.
  if (!held || held.get() == Py_None) return out;
  const auto refuse = [] {
    return std::unexpected(ModelError::message("the path state's exercise_variables must be a sequence of str"));
  };
  // A str is itself a sequence of one-character strs, so it is refused before the conversion below
  // could accept it.
  if (PyUnicode_Check(held.get())) return refuse();
  // A tuple of the items: the caller's list may change while it is read.
  PyRef items = PyRef::steal(PySequence_Tuple(held.get()));
  // The object is not iterable, or iterating it raised: the Python error is dropped in favour of
  // the fixed message.
  if (!items) {
    clear_pending();
    return refuse();
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) return refuse();
    auto text = utf8_text(item);
    if (!text) return std::unexpected(method_error("exercise_variables", fetch_pending()));
    out.push_back(std::move(*text));
  }
  return out;
}

bool PyPathState::antithetic() const {
  auto found = optional_attr(py_state_, "antithetic");
  if (!found) return false;  // no answer is no mirrored pairs
  // Only the True singleton counts, so truthy values such as 1 give false.
  return found->get() == Py_True;
}

}  // namespace kestrum

/*
 * Turns the caller's expressions dictionary into phrases and snappers backed by Python callables.
 * read_expressions walks a snapshot of the dictionary and hands each dict spec to read_one, which
 * reads type, fn, inp and, for a snapper, out. Each PyCallable call lends its argument arrays to
 * NumPy without copying, calls the function with them as one list and converts the returned list
 * back.
 */
#include "python_module/expressions_reader.hpp"
#include "python_module/interrupts.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "python_module/handover.hpp"
#include "python_module/pycall.hpp"
#include "python_module/settings_reader.hpp"

namespace kestrum {

namespace {

// A Python callable behind the two-operation interface: it receives one list
// of float64 arrays, one per input, and returns a list of floats or arrays.
class PyCallable final : public ExpressionCallable {
 public:
  // holder_type is borrowed and must stay alive as long as this callable, since every call builds
  // arrays of that type.
  PyCallable(std::vector<std::string> inputs, PyRef fn, PyTypeObject* holder_type)
      : inputs_(std::move(inputs)), fn_(std::move(fn)), holder_type_(holder_type) {}

  std::span<const std::string> inputs() const override { return inputs_; }

  std::expected<std::vector<ValueArray>, std::string> call(std::vector<ValueArray> args) const override {
    auto result = call_python(std::move(args));
    if (!result) return std::unexpected(result.error().render());
    return std::move(*result);
  }

 private:
  std::expected<std::vector<ValueArray>, PythonCallError> call_python(std::vector<ValueArray> args) const {
    // The list starts with null slots that the loop fills; a failure part way leaves the rest
    // null, which the list's deallocation tolerates.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(args.size())));
    if (!list) return std::unexpected(python_error());
    for (std::size_t i = 0; i < args.size(); ++i) {
      auto array = hand_over(holder_type_, std::move(args[i]));
      if (!array) return std::unexpected(PythonCallError{PythonCallError::PythonError{std::move(array).error()}});
      // PyList_SET_ITEM steals the reference that release() gives up, so the list alone owns each
      // array.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), array->release());
    }
    auto returned = call_callable(fn_.get(), list.get());
    if (!returned) return std::unexpected(PythonCallError{PythonCallError::PythonError{std::move(returned).error()}});
    // Any list or list subclass is accepted; a tuple or other sequence is an execution error
    // naming the type received.
    if (!PyList_Check(returned->get())) {
      return std::unexpected(
          PythonCallError{PythonCallError::Execution{type_mismatch_text(returned->get(), "list")}});
    }
    // The elements as the callable returned them, each held by the tuple:
    // converting one may run Python code that changes the list, and the
    // callable may have kept it for another thread to change.
    const PyRef items = PyRef::steal(PyList_AsTuple(returned->get()));
    if (!items) return std::unexpected(python_error());
    std::vector<ValueArray> out;
    out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      // Each element may be a float or an array; the first one that does not convert ends the call
      // with its error.
      KESTRUM_TRY(auto values, to_value_array_lenient(PyTuple_GET_ITEM(items.get(), i)));
      out.push_back(std::move(values));
    }
    return out;
  }

  static PythonCallError python_error() { return {PythonCallError::PythonError{fetch_pending()}}; }

  std::vector<std::string> inputs_;
  PyRef fn_;
  PyTypeObject* holder_type_;
};

DatasetError in_expression(std::string name, DatasetError inner) {
  return DatasetError::Expression{std::move(name), box(std::move(inner))};
}

std::expected<void, DatasetError> read_one(Expressions& out, const std::string& name, PyObject* spec,
                                           PyTypeObject* holder_type) {
  KESTRUM_TRY(std::string type, get_text(spec, "type"));
  // batch is a known type that is refused outright, so it gets its own message rather than the
  // invalid-value error.
  if (type == "batch") return std::unexpected(DatasetError::message("Batch is not supported in this package"));
  if (type != "phrase" && type != "snapper") {
    return std::unexpected(DatasetError::InvalidValue{"type", std::move(type)});
  }
  KESTRUM_TRY(PyRef fn, get_object(spec, "fn"));
  KESTRUM_TRY(std::vector<std::string> inputs, get_text_list(spec, "inp"));
  // The callable is built before the type branch; for a snapper whose out key fails to read, it is
  // dropped along with the error.
  auto callable = std::make_unique<PyCallable>(std::move(inputs), std::move(fn), holder_type);
  if (type == "phrase") {
    out.phrases.insert_or_assign(name, Phrase{std::move(callable)});
    return {};
  }
  KESTRUM_TRY(std::vector<std::string> outputs, get_text_list(spec, "out"));
  out.snappers.insert_or_assign(name, Snapper{std::move(callable), std::move(outputs)});
  return {};
}

}  // namespace

std::expected<Expressions, DatasetError> read_expressions(PyObject* expressions, PyTypeObject* holder_type) {
  Expressions out;
  // A snapshot of the items: reading may run Python code (__index__,
  // __len__, ...) that could change the dictionary under iteration.
  PyRef items = PyRef::steal(PyDict_Items(expressions));
  if (!items) return std::unexpected(fetch_pending());
  // PyDict_Items returns a list of (key, value) tuples, so the unchecked GET_ITEM macros stay
  // within bounds.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* spec = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key)) {
      return std::unexpected(PyException::make(PyExc_TypeError, type_mismatch_text(key, "str")));
    }
    auto name = utf8_text(key);
    if (!name) return std::unexpected(fetch_pending());
    // A non-dict spec is reported as a wrong type, with n/a in place of a key name.
    if (!PyDict_Check(spec)) {
      return std::unexpected(DatasetError::WrongType{"n/a", type_mismatch_text(spec, "dict")});
    }
    auto read = read_one(out, *name, spec, holder_type);
    // Errors from inside one spec are wrapped with the expression's name, so the caller learns
    // which entry failed.
    if (!read) return std::unexpected(in_expression(*name, std::move(read).error()));
  }
  return out;
}

}  // namespace kestrum

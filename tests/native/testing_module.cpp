// _kestrum_testing: a test-only extension that reaches the internal pieces
// the six entry functions cannot show on their own (error rendering, number
// and calendar texts, conversions, array hand-over). Never installed.
#define KESTRUM_NUMPY_IMPORT
#include "python_module/numpy_api.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "book/book.hpp"
#include "common/errors.hpp"
#include "common/format.hpp"
#include "python_module/boundary.hpp"
#include "python_module/handover.hpp"
#include "python_module/module_state.hpp"
#include "python_module/pycall.hpp"
#include "testing_hooks.hpp"

namespace kestrum {
namespace {

// The same module-wide objects as _kestrum's own, made by the same code.
ModuleState& state_of(PyObject* module) { return module_state(module); }

// --- building error values from nested tuples: ("OpError", "UnknownOp", "x") ---

struct BadSpec : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Returns the borrowed item at position i. It throws BadSpec when spec is not a tuple or has no
// item at i, and checked turns that into a ValueError.
PyObject* item(PyObject* spec, Py_ssize_t i) {
  if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) <= i) throw BadSpec("error spec too short");
  return PyTuple_GET_ITEM(spec, i);
}
// utf8_text leaves a Python error set on failure. It is cleared here so that the BadSpec, turned
// into a ValueError by checked, is the only error raised.
std::string text(PyObject* spec, Py_ssize_t i) {
  auto t = utf8_text(item(spec, i));
  if (!t) {
    PyErr_Clear();
    throw BadSpec("expected str in error spec");
  }
  return *t;
}
// Nested specs are read through these helpers. Only index 1 (the variant) and the payload indexes
// are read, never index 0, so a nested tuple's type tag is not checked.
double number(PyObject* spec, Py_ssize_t i) {
  auto v = to_float(item(spec, i));
  if (!v) throw BadSpec("expected float in error spec");
  return *v;
}
// Raises the given exception instance under its own type and fetches it straight back, so the
// returned PyException holds it and the indicator is empty again.
PyException exception(PyObject* spec, Py_ssize_t i) {
  PyObject* exc = item(spec, i);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  return PyException::fetch();
}

OpError op_error(PyObject* spec);
AssetError asset_error(PyObject* spec);
DatasetError dataset_error(PyObject* spec);
LedgerError ledger_error(PyObject* spec);

OpError op_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "UnknownOp") return OpError::unknown_op(text(spec, 2));
  if (v == "Message") return OpError::message(text(spec, 2));
  throw BadSpec("unknown OpError variant " + v);
}

// RateError and ValueAtError carry a nested asset spec at index 3, which is built by recursion and
// boxed. For example: ("AssetError", "RateError", "X", ("AssetError", "OutOfRange", 2.0), 1.0,
// 3.0).
AssetError asset_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "BuilderError") return {AssetError::BuilderError{text(spec, 2)}};
  if (v == "RateError")
    return {AssetError::RateError{text(spec, 2), box(asset_error(item(spec, 3))), number(spec, 4), number(spec, 5)}};
  if (v == "ValueAtError") return {AssetError::ValueAtError{text(spec, 2), box(asset_error(item(spec, 3))), number(spec, 4)}};
  if (v == "OutOfRange") return {AssetError::OutOfRange{number(spec, 2)}};
  if (v == "DivideByZero") return {AssetError::DivideByZero{}};
  if (v == "AssetNotFound") return {AssetError::AssetNotFound{text(spec, 2)}};
  throw BadSpec("unknown AssetError variant " + v);
}

// AssetParse and Expression nest another spec at index 2 or 3. PythonError expects an exception
// instance at index 2, captured by exception().
DatasetError dataset_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "PythonError") return exception(spec, 2);
  if (v == "AssetParse") return asset_error(item(spec, 2));
  if (v == "Expression") return DatasetError::Expression{text(spec, 2), box(dataset_error(item(spec, 3)))};
  if (v == "InvalidValue") return DatasetError::InvalidValue{text(spec, 2), text(spec, 3)};
  if (v == "MissingKey") return DatasetError::missing_key(text(spec, 2));
  if (v == "WrongType") return DatasetError::WrongType{text(spec, 2), text(spec, 3)};
  if (v == "Message") return DatasetError::message(text(spec, 2));
  throw BadSpec("unknown DatasetError variant " + v);
}

// TrackNotFound needs a non-negative int at index 2. A negative number or a non-int makes
// PyLong_AsUnsignedLongLong fail, and that error is cleared and replaced by a BadSpec.
LedgerError ledger_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "Op") return op_error(item(spec, 2));
  if (v == "TrackNotFound") {
    PyObject* n = item(spec, 2);
    const unsigned long long track = PyLong_AsUnsignedLongLong(n);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw BadSpec("expected track number");
    }
    return LedgerError::TrackNotFound{track};
  }
  throw BadSpec("unknown LedgerError variant " + v);
}

// Dataset and Op wrap nested specs of those error types; Message takes a single text.
TimetableError timetable_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "Dataset") return dataset_error(item(spec, 2));
  if (v == "Op") return op_error(item(spec, 2));
  if (v == "Message") return TimetableError::Message{text(spec, 2)};
  throw BadSpec("unknown TimetableError variant " + v);
}

// Asset, Ledger and Op recurse into nested specs, and the other variants take one or two texts.
ModelError model_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "Asset") return asset_error(item(spec, 2));
  if (v == "Ledger") return ledger_error(item(spec, 2));
  if (v == "PhraseEvaluation") return ModelError::PhraseEvaluation{text(spec, 2)};
  if (v == "Op") return op_error(item(spec, 2));
  if (v == "AtEvent") return ModelError::AtEvent{text(spec, 2), text(spec, 3)};
  if (v == "NotImplemented") return ModelError::NotImplemented{text(spec, 2)};
  if (v == "EventSpecs") return ModelError::EventSpecs{text(spec, 2)};
  if (v == "Message") return ModelError::message(text(spec, 2));
  if (v == "ArrowBuild") return ModelError::ArrowBuild{text(spec, 2), text(spec, 3)};
  throw BadSpec("unknown ModelError variant " + v);
}

// PythonError and MethodCall capture a live exception instance through exception(); Execution
// takes only a text.
PythonCallError python_call_error(PyObject* spec) {
  const std::string v = text(spec, 1);
  if (v == "PythonError") return {PythonCallError::PythonError{exception(spec, 2)}};
  if (v == "MethodCall") return {PythonCallError::MethodCall{text(spec, 2), exception(spec, 3)}};
  if (v == "Execution") return {PythonCallError::Execution{text(spec, 2)}};
  throw BadSpec("unknown PythonCallError variant " + v);
}

// Returns a new str, or null with the error set if the string could not be created.
PyObject* to_str(const std::string& s) { return new_str(s).release(); }

// Only BadSpec is caught and turned into a ValueError with its text; any other exception thrown by
// body passes through.
template <class Body>
PyObject* checked(Body&& body) {
  try {
    return body();
  } catch (const BadSpec& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
}

// render(spec) -> text of the error; raise_error(spec) -> the boundary exception.
PyObject* render(PyObject*, PyObject* spec) {
  // Dispatches on the type name at index 0, then the matching builder reads the variant at index 1
  // and the payload after it.
  return checked([&]() -> PyObject* {
    const std::string type = text(spec, 0);
    if (type == "OpError") return to_str(op_error(spec).render());
    if (type == "AssetError") return to_str(asset_error(spec).render());
    if (type == "DatasetError") return to_str(dataset_error(spec).render());
    if (type == "LedgerError") return to_str(ledger_error(spec).render());
    if (type == "TimetableError") return to_str(timetable_error(spec).render());
    if (type == "ModelError") return to_str(model_error(spec).render());
    if (type == "PythonCallError") return to_str(python_call_error(spec).render());
    throw BadSpec("unknown error type " + type);
  });
}

PyObject* raise_boundary(PyObject*, PyObject* spec) {
  // Only these three error types go through raise_error. The result is null with the boundary
  // exception set.
  return checked([&]() -> PyObject* {
    const std::string type = text(spec, 0);
    if (type == "TimetableError") return raise_error(timetable_error(spec));
    if (type == "DatasetError") return raise_error(dataset_error(spec));
    if (type == "ModelError") return raise_error(model_error(spec));
    throw BadSpec("no boundary conversion for " + type);
  });
}

PyObject* py_format_float(PyObject*, PyObject* arg) {
  auto v = to_float(arg);
  if (!v) {
    std::move(v.error()).restore();
    return nullptr;
  }
  return to_str(format_float(*v));
}

PyObject* py_format_utc_millis(PyObject*, PyObject* arg) {
  const long long ms = PyLong_AsLongLong(arg);
  // -1 is a valid count of milliseconds, so only -1 together with a pending error means that the
  // conversion failed.
  if (ms == -1 && PyErr_Occurred()) return nullptr;
  auto text = format_utc_millis(ms);
  // An empty result from format_utc_millis is returned as None rather than raised.
  if (!text) Py_RETURN_NONE;
  return to_str(*text);
}

// Calls PyException::fetch while no Python error is pending and returns the rendered text of that
// empty capture.
PyObject* fetch_without_exception(PyObject*, PyObject*) { return to_str(PyException::fetch().render()); }

PyObject* py_to_float(PyObject*, PyObject* arg) {
  auto v = to_float(arg);
  if (!v) {
    std::move(v.error()).restore();
    return nullptr;
  }
  return PyFloat_FromDouble(*v);
}

// Builds the list by hand. PyList_SET_ITEM takes over each float's reference, and on a failed
// float the list is released here because no PyRef holds it.
PyObject* list_of(const ValueArray& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

PyObject* py_to_value_array(PyObject*, PyObject* arg) {
  auto values = to_value_array(arg);
  // A failed strict conversion is reported as None. The lenient form below raises a RuntimeError
  // with the error's text instead.
  if (!values) Py_RETURN_NONE;
  return list_of(*values);
}

PyObject* py_to_value_array_lenient(PyObject*, PyObject* arg) {
  auto values = to_value_array_lenient(arg);
  if (!values) {
    PyErr_SetString(PyExc_RuntimeError, values.error().render().c_str());
    return nullptr;
  }
  return list_of(*values);
}

// Reads every item as a float or as an unsigned integer, depending on T, and checks for an error
// after each item. The filled Array is then moved into hand_over with the module's holder type.
template <class T>
PyObject* hand_over_list(PyObject* module, PyObject* arg) {
  PyRef seq = PyRef::steal(PySequence_Fast(arg, "expected a sequence"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  Array<T> values(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PySequence_Fast_GET_ITEM(seq.get(), i);
    if constexpr (std::is_same_v<T, double>) {
      values[static_cast<std::size_t>(i)] = PyFloat_AsDouble(x);
    } else {
      values[static_cast<std::size_t>(i)] = PyLong_AsUnsignedLongLong(x);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  auto array = hand_over(state_of(module).holder_type, std::move(values));
  if (!array) {
    std::move(array.error()).restore();
    return nullptr;
  }
  return array->release();
}

// call_method(obj, name, *args): the result, or RuntimeError with the method-call text.
PyObject* py_call_method(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // obj and name, plus zero, one or two positional arguments for the method.
  if (nargs < 2 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError, "call_method(obj, name, *args) takes 2 to 4 arguments");
    return nullptr;
  }
  auto name = utf8_text(args[1]);
  if (!name) return nullptr;
  // Chooses the argument list by nargs: 2 calls with none, 3 with args[2], and 4 with args[2] and
  // args[3].
  std::expected<PyRef, PyException> result =
      nargs == 2   ? call_method(args[0], *name, {})
      : nargs == 3 ? call_method(args[0], *name, {args[2]})
                   : call_method(args[0], *name, {args[2], args[3]});
  if (!result) {
    // Wraps the failure in MethodCall so that the RuntimeError carries the same text the boundary
    // would render.
    const std::string message = PythonCallError{PythonCallError::MethodCall{*name, std::move(result.error())}}.render();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
  }
  return result->release();
}

PyObject* py_call_callable(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "call_callable(fn, arg) takes 2 arguments");
    return nullptr;
  }
  auto result = call_callable(args[0], args[1]);
  if (!result) {
    const std::string message = PythonCallError{PythonCallError::PythonError{std::move(result.error())}}.render();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
  }
  return result->release();
}

// throw_in_entry(kind): an entry function body that throws a C++ exception.
PyObject* throw_in_entry(PyObject* module, PyObject* arg) {
  // Runs under guarded with the module, as an entry function does. Each kind throws a different
  // sort of exception, and the last one, 42, is not a std::exception at all.
  return guarded(module, [&]() -> PyObject* {
    auto kind = utf8_text(arg);
    if (!kind) return nullptr;
    if (*kind == "bad_alloc") throw std::bad_alloc();
    if (*kind == "length_error") throw std::length_error("cannot create std::vector larger than max_size()");
    if (*kind == "runtime_error") throw std::runtime_error("invariant broken");
    throw 42;
  });
}

// run_pool_waits(contracts, threads, work_seconds, failing_call): runs the
// book's pool on contracts that each take work_seconds, polling every 10 ms
// with a wait that fails at its failing_call-th call (never when 0); returns
// (wait calls, contracts done). Calls are counted once every thread has
// started a contract, so that a loaded machine, slow to start a thread,
// cannot change the outcome.
PyObject* run_pool_waits(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "run_pool_waits(contracts, threads, work_seconds, failing_call)");
    return nullptr;
  }
  const Py_ssize_t contracts = PyLong_AsSsize_t(args[0]);
  const Py_ssize_t threads = PyLong_AsSsize_t(args[1]);
  const double seconds = PyFloat_AsDouble(args[2]);
  const Py_ssize_t failing = PyLong_AsSsize_t(args[3]);
  // A single error check covers all four conversions, because any failed one leaves its error set.
  if (PyErr_Occurred()) return nullptr;
  // Contract ids 0 to contracts - 1.
  std::vector<std::size_t> all(static_cast<std::size_t>(contracts));
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
  std::atomic<std::size_t> started{0}, done{0};
  std::size_t calls = 0;
  // No more contracts than threads can run at once, and no more than there are contracts. With 2
  // threads and 5 contracts this is 2; with 4 threads and 1 contract it is 1.
  const auto all_started = std::min(static_cast<std::size_t>(threads), all.size());
  std::expected<void, std::string> run;
  // The pool's threads and callbacks touch no Python objects, so the GIL is released while it
  // runs.
  Py_BEGIN_ALLOW_THREADS
  run = book::run_pool(
      all, static_cast<std::size_t>(threads),
      [&](std::size_t, std::size_t) {
        // Counted before the sleep, so started reaches all_started as soon as that many contracts
        // have begun.
        ++started;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ++done;
        return true;
      },
      [&](std::size_t) { return started < all_started || ++calls != static_cast<std::size_t>(failing); }, 0.01);
  Py_END_ALLOW_THREADS
  if (!run) {
    PyErr_SetString(PyExc_RuntimeError, run.error().c_str());
    return nullptr;
  }
  // Returns (counted wait calls, contracts finished).
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(calls), static_cast<Py_ssize_t>(done.load()));
}

// A failure whose text is the given bytes object's.
class LongFailure final : public std::exception {
 public:
  // Keeps only the pointer. It points into the bytes argument, which the caller keeps alive for
  // the whole call.
  explicit LongFailure(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// book_failure(kind, text): the error a book records for a contract whose
// valuation on a worker thread throws: kind "text" a std::exception whose
// what() is the bytes `text`, "other" something that is no std::exception.
// Run on a thread of the book's pool, as a contract is.
PyObject* book_failure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // kind must be a str and text a bytes object, whose buffer is read directly.
  if (nargs != 2 || !PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "book_failure(kind, text: bytes)");
    return nullptr;
  }
  auto kind = utf8_text(args[0]);
  if (!kind) return nullptr;
  const char* text = PyBytes_AS_STRING(args[1]);
  const bool other = *kind == "other";
  // One result slot and one contract, id 0, so the pool runs the body once.
  book::Results results(1);
  const std::size_t contracts[] = {0};
  std::expected<void, std::string> run;
  Py_BEGIN_ALLOW_THREADS
  run = book::run_pool(
      contracts, 1,
      [&](std::size_t c, std::size_t) {
        // results.run receives the throwing body, so what is recorded is the book's own handling
        // of a contract that throws.
        return results.run(c, [&]() -> bool {
          if (other) throw 42;
          throw LongFailure(text);
        });
      },
      [](std::size_t) { return true; }, 0.01);
  Py_END_ALLOW_THREADS
  if (!run) {
    PyErr_SetString(PyExc_RuntimeError, run.error().c_str());
    return nullptr;
  }
  auto error = results.error(0);
  // None when no error was recorded for contract 0.
  if (!error) Py_RETURN_NONE;
  // The text's first bytes: enough to tell what was recorded.
  const std::string_view shown = error->substr(0, 80);
  return PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size()));
}

// Same cast as in the other hook files: METH_FASTCALL tells Python the real signature behind the
// PyCFunction slot.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Hooks of the module itself; exec_testing adds the per-area tables to these.
PyMethodDef kMethods[] = {
    {"render", render, METH_O, "render(spec) -> text of an error built from a nested tuple"},
    {"raise_boundary", raise_boundary, METH_O, "raise_boundary(spec) raises the boundary exception"},
    {"format_float", py_format_float, METH_O, nullptr},
    {"format_utc_millis", py_format_utc_millis, METH_O, nullptr},
    {"fetch_without_exception", fetch_without_exception, METH_NOARGS, nullptr},
    {"to_float", py_to_float, METH_O, nullptr},
    {"to_value_array", py_to_value_array, METH_O, nullptr},
    {"to_value_array_lenient", py_to_value_array_lenient, METH_O, nullptr},
    {"hand_over_values", hand_over_list<double>, METH_O, nullptr},
    {"hand_over_choices", hand_over_list<std::uint64_t>, METH_O, nullptr},
    {"call_method", FASTCALL(py_call_method), METH_FASTCALL, nullptr},
    {"call_callable", FASTCALL(py_call_callable), METH_FASTCALL, nullptr},
    {"throw_in_entry", throw_in_entry, METH_O, nullptr},
    {"run_pool_waits", FASTCALL(run_pool_waits), METH_FASTCALL, nullptr},
    {"book_failure", FASTCALL(book_failure), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_testing(PyObject* module) {
  // The NumPy C API is imported and the module state is set up before any function is added. Any
  // failure returns -1, and the module is not created.
  if (PyArray_ImportNumPyAPI() < 0 || init_module_state(module, state_of(module)) < 0) return -1;
  for (PyMethodDef* table : {testing::kArrowMethods, testing::kDatasetMethods, testing::kGridMethods,
                              testing::kLedgerMethods, testing::kTimetableMethods}) {
    if (PyModule_AddFunctions(module, table) < 0) return -1;
  }
  return 0;
}

// Lets the garbage collector see the objects held in the module state.
int traverse_testing(PyObject* module, visitproc visit, void* arg) {
  return traverse_module_state(state_of(module), visit, arg);
}

// Drops the module state's references; it always reports success.
int clear_testing(PyObject* module) {
  clear_module_state(state_of(module));
  return 0;
}

// Where Py_mod_gil exists, the module declares that it does not need the GIL.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testing)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size is sizeof(ModuleState), so Python allocates the state that state_of reaches. Traverse and
// clear manage that state, and no free function is given.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_kestrum_testing", "Test hooks into kestrum internals.", sizeof(ModuleState),
    kMethods, kSlots, traverse_testing, clear_testing, nullptr,
};

}  // namespace

// Reads the holder type from the module state filled in by exec_testing, so hooks elsewhere can
// hand arrays over.
PyTypeObject* testing::holder_type(PyObject* module) { return state_of(module).holder_type; }

}  // namespace kestrum

// Multi-phase initialisation: the definition is returned here, and exec_testing runs later through
// the exec slot.
PyMODINIT_FUNC PyInit__kestrum_testing(void) { return PyModuleDef_Init(&kestrum::kModule); }

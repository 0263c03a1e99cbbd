/*
 * Binds fast-call arguments to a fixed list of required parameter names, raising TypeErrors in the
 * host's own wording, and attaches notes to a pending exception that name the argument being
 * processed. bind_arguments fills `out` from positional arguments first, then from keywords, then
 * checks that every slot is filled. The note helpers and the dict and str conversions all work on
 * an exception already pending, so they run only after a failure has been raised.
 */
#include "python_module/binding.hpp"

#include <algorithm>

#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

}  // namespace

bool bind_arguments(std::string_view fname, std::span<const char* const> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // The name is spelt out only for a message: binding is on every call's path.
  const auto func = [fname] { return std::string(fname) + "()"; };
  // PyVectorcall_NARGS masks off the offset flag; the keyword values sit in args right after the
  // positional ones, at args[npos + k].
  const std::size_t npos = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  const std::size_t nkw = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  // A null slot means the parameter has not been given yet; the duplicate check and the
  // missing-argument check both rely on this.
  std::fill(out.begin(), out.end(), nullptr);

  // Example: two names with one positional and two keywords gives 3 > 2, so "f() takes at most 2
  // arguments (3 given)"; " keyword" is added only when nothing came by position.
  if (npos + nkw > names.size()) {
    raise_type_error(func() + " takes at most " + std::to_string(names.size()) + (npos == 0 ? " keyword" : "") +
                     " argument" + (names.size() == 1 ? "" : "s") + " (" + std::to_string(npos + nkw) + " given)");
    return false;
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];

  for (std::size_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
    if (!PyUnicode_Check(key)) {
      raise_type_error("keywords must be strings");
      return false;
    }
    std::size_t match = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
        match = i;
        break;
      }
    }
    // The search leaves match at names.size() when no name equals the key.
    if (match == names.size()) {
      PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s", key, func().c_str());
      return false;
    }
    // A filled slot means this parameter was already bound, by position or by an earlier keyword.
    if (out[match] != nullptr) {
      raise_type_error("argument for " + func() + " given by name ('" + names[match] + "') and position (" +
                       std::to_string(match + 1) + ")");
      return false;
    }
    out[match] = args[npos + k];
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    if (out[i] == nullptr) {
      raise_type_error(func() + " missing required argument '" + names[i] + "' (pos " + std::to_string(i + 1) + ")");
      return false;
    }
  }
  return true;
}

void add_note(std::string_view note) {
  // The exception is taken aside so that add_note runs with nothing pending; restore puts it back
  // afterwards.
  PyException exc = PyException::fetch();
  PyRef added = PyRef::steal(
      PyObject_CallMethod(exc.value(), "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size())));
  // The original error rather than the note's, unless adding the note was
  // interrupted: the interrupt reaches the caller as itself.
  if (!added && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
  // Any other failure to add the note is dropped, so the caller still sees its original error.
  if (!added) PyErr_Clear();
  std::move(exc).restore();
}

void add_note_to_pending(std::string_view argname) {
  add_note("while processing '" + std::string(argname) + "'");
}

void note_argument(std::string_view fname, std::string_view argname, std::string_view expected) {
  add_note_to_pending(argname);
  if (!expected.empty()) add_note(std::string(fname) + "(): '" + std::string(argname) + "' takes " + std::string(expected));
}

namespace {

// What each dict or str parameter takes, and where to get one.
std::string_view expected_of(std::string_view argname) {
  if (argname == "dataset") return "a dict, as kestrum.dataset(base, assets, pricing_ts, ...) makes it";
  if (argname == "expressions") return "a dict of expressions by name ({} for none)";
  if (argname == "base") return "the name of the base asset, a str such as 'USD'";
  return "a str";
}

}  // namespace

PyRef convert_dict(PyObject* value, std::string_view fname, std::string_view argname) {
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, type_mismatch_text(value, "dict").c_str());
    note_argument(fname, argname, expected_of(argname));
    return {};
  }
  return PyRef::borrow(value);
}

std::optional<std::string> convert_str(PyObject* value, std::string_view fname, std::string_view argname) {
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, type_mismatch_text(value, "str").c_str());
    note_argument(fname, argname, expected_of(argname));
    return std::nullopt;
  }
  auto text = utf8_text(value);
  // utf8_text has already raised; only the argument note is added here, without the expected-type
  // note.
  if (!text) add_note_to_pending(argname);  // e.g. a str with lone surrogates
  return text;
}

}  // namespace kestrum

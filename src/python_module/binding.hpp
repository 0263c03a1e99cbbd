#pragma once
// Argument binding for fast-call built-ins with keywords, in the host's own
// wording, and the conversions of the entry functions' arguments.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python_module/pyref.hpp"

namespace kestrum {

// Matches positional and keyword arguments to `names` (all required) and
// fills `out` with borrowed references. False with a TypeError set when an
// argument is missing, surplus, duplicated or unknown.
bool bind_arguments(std::string_view fname, std::span<const char* const> names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// Attaches `note` to the pending exception (add_note); when that fails the
// exception stays as it was, unless it was interrupted: the
// KeyboardInterrupt is then pending instead.
void add_note(std::string_view note);

// Attaches the note "while processing '<argname>'" to the pending exception.
void add_note_to_pending(std::string_view argname);

// A conversion's failure, pending, gets the note "while processing
// '<argname>'" and, when `expected` is given, a second one naming the
// function, the parameter and what it takes.
void note_argument(std::string_view fname, std::string_view argname, std::string_view expected = {});

// A new reference to a dict (or subclass); null with the error raised.
PyRef convert_dict(PyObject* value, std::string_view fname, std::string_view argname);
// A copy of a str's text; nullopt with the error raised.
std::optional<std::string> convert_str(PyObject* value, std::string_view fname, std::string_view argname);

}  // namespace kestrum

#pragma once
// Calls into Python objects and the conversions of their results.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// obj.name(*args), looked up and called in one vectorcall. A missing method
// comes back as the AttributeError the call raises. A KeyboardInterrupt is
// not returned: it is thrown as PythonInterrupt (see interrupts.hpp), as it
// is from call_callable.
std::expected<PyRef, PyException> call_method(PyObject* obj, std::string_view name,
                                              std::initializer_list<PyObject*> args);
std::expected<PyRef, PyException> call_callable(PyObject* callable, PyObject* arg);

// The host's float conversion (float, int, __float__, __index__).
std::expected<double, PyException> to_float(PyObject* obj);
// The attribute, an empty handle when the object has none, or the error.
std::expected<PyRef, PyException> optional_attr(PyObject* object, const char* name);

// A copy of a 1-D float64 NumPy array; nullopt for any other object.
std::optional<ValueArray> to_value_array(PyObject* obj);

// Results of expression callables: a 1-D float64 array is copied, a 1-D bool
// array becomes 1.0/0.0, anything else convertible to float is one element.
std::expected<ValueArray, PythonCallError> to_value_array_lenient(PyObject* obj);

// "'tuple' object is not an instance of 'list'" ("'None' is not ..." for None).
std::string type_mismatch_text(PyObject* obj, std::string_view expected_type);

// Text of a Python str, or nullopt (with the error indicator left set).
std::optional<std::string> utf8_text(PyObject* str);

// New Python objects for arguments; null with an exception set on failure.
PyRef new_str(std::string_view text);

}  // namespace kestrum

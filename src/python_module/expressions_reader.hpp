#pragma once
// Reads the `expressions` dictionary into phrases and snappers whose
// callables are Python objects.
#include <expected>

#include "common/errors.hpp"
#include "python_module/pyref.hpp"
#include "timetable/expressions.hpp"

namespace kestrum {

// `holder_type` is the module's array holder, used to hand the callables'
// input arrays to NumPy; it must outlive the returned expressions.
std::expected<Expressions, DatasetError> read_expressions(PyObject* expressions, PyTypeObject* holder_type);

}  // namespace kestrum

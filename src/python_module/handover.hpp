#pragma once
// Hands an owned array to NumPy without copying: the NumPy array's base is
// a small holder object that frees the buffer when NumPy drops it.
#include <expected>

#include "common/array.hpp"
#include "common/pyexception.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// The holder type; created once per module.
PyTypeObject* create_holder_type(PyObject* module);

std::expected<PyRef, PyException> hand_over(PyTypeObject* holder_type, ValueArray&& values);
std::expected<PyRef, PyException> hand_over(PyTypeObject* holder_type, ChoiceArray&& choices);

}  // namespace kestrum

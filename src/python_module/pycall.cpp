/*
 * Wraps the CPython calls the module needs, returning std::expected where the interpreter would
 * return null with an exception set, and converts results into engine values. Calls go through
 * vectorcall, and a KeyboardInterrupt raised inside one leaves as a thrown exception rather than a
 * returned error. NumPy results are accepted only as exact 1-D float64 arrays (or, leniently, bool
 * arrays) and are read honouring strides and byte order.
 */
#include "python_module/pycall.hpp"

#include <array>
#include <cstring>
#include <type_traits>
#include <vector>

#include "python_module/interrupts.hpp"
#include "python_module/numpy_api.hpp"

namespace kestrum {

PyRef new_str(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::optional<std::string> utf8_text(PyObject* str) {
  Py_ssize_t len = 0;
  // The buffer belongs to the str, so it is copied; the length keeps embedded NUL characters. This
  // fails for a str that cannot be encoded, such as one holding a lone surrogate.
  const char* p = PyUnicode_AsUTF8AndSize(str, &len);
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(len));
}

std::expected<PyRef, PyException> call_method(PyObject* obj, std::string_view name,
                                              std::initializer_list<PyObject*> args) {
  PyRef method = new_str(name);
  if (!method) return std::unexpected(fetch_pending());
  // Slot 0 is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET lets the
  // callee use; slot 1 is self.
  std::array<PyObject*, 8> stack{};
  std::vector<PyObject*> heap;
  PyObject** vec = stack.data();
  // Eight slots hold the scratch slot, self and up to six arguments; more arguments spill to the
  // heap. Example: three arguments need five slots and stay on the stack.
  if (args.size() + 2 > stack.size()) {
    heap.resize(args.size() + 2);
    vec = heap.data();
  }
  vec[1] = obj;
  std::size_t i = 2;
  for (PyObject* a : args) vec[i++] = a;
  const std::size_t nargs = 1 + args.size();
  // The vector starts at self and nargs counts it, so the method is looked up on obj and called
  // with self bound.
  PyObject* result = PyObject_VectorcallMethod(method.get(), vec + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) {
    // This check runs first, while the exception is still pending.
    throw_if_interrupted();
    return std::unexpected(fetch_pending());
  }
  return PyRef::steal(result);
}

std::expected<PyRef, PyException> call_callable(PyObject* callable, PyObject* arg) {
  PyObject* result = PyObject_CallOneArg(callable, arg);
  if (result == nullptr) {
    throw_if_interrupted();
    return std::unexpected(fetch_pending());
  }
  return PyRef::steal(result);
}

std::expected<PyRef, PyException> optional_attr(PyObject* object, const char* name) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(object, name, &value) < 0) return std::unexpected(fetch_pending());
  return PyRef::steal(value);
#else
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    // Only AttributeError means the attribute is absent; any other lookup error is returned. With
    // value null, the steal below gives the empty handle.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(fetch_pending());
    PyErr_Clear();
  }
  return PyRef::steal(value);
#endif
}

std::expected<double, PyException> to_float(PyObject* obj) {
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so only a set error indicator marks a failure.
  if (value == -1.0 && PyErr_Occurred()) return std::unexpected(fetch_pending());
  return value;
}

namespace {

// Reads a 1-D array of plain numbers element by element, honouring strides
// and byte order, converting each element with `convert`.
template <class Raw, class Convert>
ValueArray read_1d(PyArrayObject* array, Convert convert) {
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const bool swapped = !PyArray_ISNOTSWAPPED(array);
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  ValueArray out = ValueArray::uninitialized(static_cast<std::size_t>(n));
  if constexpr (std::is_same_v<Raw, double>) {
    // The common case, a contiguous array in native order: one block copy.
    if (!swapped && stride == static_cast<npy_intp>(sizeof(double)) && n > 0) {
      std::memcpy(out.data(), base, static_cast<std::size_t>(n) * sizeof(double));
      return out;
    }
  }
  for (npy_intp i = 0; i < n; ++i) {
    // Addressing by the signed byte stride reads reversed views (negative stride) and
    // non-contiguous slices alike.
    out[static_cast<std::size_t>(i)] = convert(load_element<Raw>(base + i * stride, swapped));
  }
  return out;
}

PyArrayObject* as_1d_array_of(PyObject* obj, int type_num) {
  if (!PyArray_Check(obj)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  // The dtype must match exactly: float32 or int64 arrays, and 2-D float64 arrays, are rejected
  // rather than converted.
  if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != type_num) return nullptr;
  return array;
}

}  // namespace

std::optional<ValueArray> to_value_array(PyObject* obj) {
  PyArrayObject* array = as_1d_array_of(obj, NPY_FLOAT64);
  if (array == nullptr) return std::nullopt;
  return read_1d<double>(array, [](double v) { return v; });
}

std::expected<ValueArray, PythonCallError> to_value_array_lenient(PyObject* obj) {
  if (auto values = to_value_array(obj)) return std::move(*values);
  if (PyArrayObject* flags = as_1d_array_of(obj, NPY_BOOL)) {
    return read_1d<unsigned char>(flags, [](unsigned char b) { return b != 0 ? 1.0 : 0.0; });
  }
  auto value = to_float(obj);
  if (!value) {
    // The message names the type by its str, for example <class 'str'>. If even that fails, a
    // fixed placeholder is used and the new error is cleared.
    PyRef type_text = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    std::optional<std::string> name = type_text ? utf8_text(type_text.get()) : std::nullopt;
    if (!name) {
      clear_pending();
      name = "<unknown type>";
    }
    return std::unexpected(PythonCallError{PythonCallError::Execution{"Expected float or array, received " + *name}});
  }
  return ValueArray{*value};
}

std::string type_mismatch_text(PyObject* obj, std::string_view expected_type) {
  std::string expected = "'" + std::string(expected_type) + "'";
  if (obj == Py_None) return "'None' is not an instance of " + expected;
  std::string name = "<unknown>";
  const PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  auto text = qualname ? utf8_text(qualname.get()) : std::nullopt;
  if (text) {
    name = std::move(*text);
  } else {
    clear_pending();  // the name is only decoration of the message
  }
  return "'" + name + "' object is not an instance of " + expected;
}

}  // namespace kestrum

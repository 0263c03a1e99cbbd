#pragma once
// NumPy's C API through its capsule. The table pointer is imported once per
// module in the exec slot (PyArray_ImportNumPyAPI); translation units other
// than module.cpp see it as an extern symbol.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL KESTRUM_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#ifndef KESTRUM_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrum {

// One element of a NumPy array at any address (arrays may be unaligned
// views) and in either byte order.
template <class T>
T load_element(const void* at, bool swapped) {
  std::array<unsigned char, sizeof(T)> bytes;
  std::memcpy(bytes.data(), at, sizeof(T));
  if (swapped) std::reverse(bytes.begin(), bytes.end());
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

}  // namespace kestrum

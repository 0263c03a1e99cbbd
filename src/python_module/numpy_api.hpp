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

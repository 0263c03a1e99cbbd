/*
 * Declares the module's six entry functions with the METH_FASTCALL | METH_KEYWORDS signature: the
 * module as self, a C array of nargs positional arguments followed by any keyword values, and
 * kwnames as the tuple of keyword names or null.
 */
#pragma once
// The six entry functions, as fast-call built-ins whose self is the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrum {

PyObject* mc_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fixed_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fd_hullwhite_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fd_blackscholes_price(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* backtest_csv(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* backtest_py(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestrum

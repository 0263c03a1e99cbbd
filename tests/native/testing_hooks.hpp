#pragma once
// Method tables of the test-only extension, one per area, each ending with a
// null entry. The module adds them all in its exec slot.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrum::testing {

extern PyMethodDef kArrowMethods[];
extern PyMethodDef kDatasetMethods[];
extern PyMethodDef kGridMethods[];
extern PyMethodDef kLedgerMethods[];
extern PyMethodDef kTimetableMethods[];

// The holder type of the test module, for hooks that hand arrays over.
PyTypeObject* holder_type(PyObject* module);

}  // namespace kestrum::testing

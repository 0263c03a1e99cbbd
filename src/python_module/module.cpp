// The extension module _kestrum: multi-phase initialisation whose exec slot
// creates the module-wide objects and adds the six functions.
#define KESTRUM_NUMPY_IMPORT
#include "python_module/numpy_api.hpp"

#include "python_module/entry.hpp"
#include "python_module/module_state.hpp"
#include "python_module/pyref.hpp"
#include "python_module/readypaths_py.hpp"

namespace kestrum {

namespace {

// Casts a fast-call function to PyCFunction through void (*)(), the generic function pointer type;
// the METH_FASTCALL | METH_KEYWORDS flags tell the interpreter its real signature.
#define KESTRUM_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// No null sentinel is needed: the table is not given to PyModuleDef but walked by exec_module with
// a range loop. Each docstring opens with name(signature) then --, the form the interpreter reads
// as __text_signature__.
PyMethodDef kFunctions[] = {
    {"mc_price", KESTRUM_FASTCALL(mc_price), METH_FASTCALL | METH_KEYWORDS,
     "mc_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Monte Carlo price of the timetable: the mean over the paths that py_state supplies through get_value "
     "and advance of the contract's value on track 0. A ready-made state (kestrum.LognormalPaths, "
     "kestrum.HullWhitePaths) is driven directly, and refused once it has moved."},
    {"fixed_price", KESTRUM_FASTCALL(fixed_price), METH_FASTCALL | METH_KEYWORDS,
     "fixed_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Deterministic price of the timetable: every asset at its forward and every amount discounted on the "
     "base curve of the dataset."},
    {"fd_hullwhite_price", KESTRUM_FASTCALL(fd_hullwhite_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_hullwhite_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Price of the timetable on a Crank-Nicolson grid in the short rate of a one-factor Hull-White model."},
    {"fd_blackscholes_price", KESTRUM_FASTCALL(fd_blackscholes_price), METH_FASTCALL | METH_KEYWORDS,
     "fd_blackscholes_price(events_rb, py_state, dataset, expressions)\n--\n\n"
     "Price of the timetable on a Crank-Nicolson grid in the log of one lognormal asset."},
    {"backtest_csv", KESTRUM_FASTCALL(backtest_csv), METH_FASTCALL | METH_KEYWORDS,
     "backtest_csv(events_rb, py_state, _filename, base, expressions)\n--\n\n"
     "Replays the timetable against a constant source (1.0 for the base asset, 100.0 for any other) and "
     "sends the cashflows paid to py_state.set_stat as CASHFLOW record batches; returns None."},
    {"backtest_py", KESTRUM_FASTCALL(backtest_py), METH_FASTCALL | METH_KEYWORDS,
     "backtest_py(events_rb, py_state, expressions, base)\n--\n\n"
     "Replays the timetable against historical values from py_state.get_value(name, millis) and sends the "
     "cashflows paid to py_state.set_stat as CASHFLOW record batches; returns None."},
};

// The exec slot, run once per module object; returning -1 with an exception set makes the import
// fail.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_kestrum can only be executed into a module object");
    return -1;
  }
  // NumPy's table is imported before any array is made, and the state is created before the
  // ready-made path types are stored into it.
  if (PyArray_ImportNumPyAPI() < 0 || init_module_state(module, module_state(module)) < 0) return -1;
  if (create_ready_path_types(module, module_state(module)) < 0) return -1;
  try {
    // new may throw; the exception is turned into MemoryError because a C++ exception must not
    // leave the exec slot.
    module_state(module).pool = new BlockPool(kPoolCapBytes);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  const PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : kFunctions) {
    // The module's name becomes each function's __module__.
    const PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    // PyModule_AddObjectRef does not steal, so the PyRef still drops this code's own reference.
    if (!function || PyModule_AddObjectRef(module, def.ml_name, function.get()) < 0) return -1;
  }
  // Exposes the InternalError type as a module attribute; the state keeps its own reference.
  return PyModule_AddObjectRef(module, "InternalError", module_state(module).internal_error);
}

// Py_mod_gil is declared only where the headers define it; on a free-threaded build it keeps the
// import from re-enabling the GIL.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The state block is sizeof(ModuleState) and starts zeroed, so traverse and clear may see fields
// never set; m_methods is null because exec adds the functions.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_kestrum",
    "basic",
    sizeof(ModuleState),
    nullptr,
    kSlots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace kestrum

// The init function's name must match _kestrum; returning the definition selects multi-phase
// initialisation.
PyMODINIT_FUNC PyInit__kestrum(void) { return PyModuleDef_Init(&kestrum::kModule); }

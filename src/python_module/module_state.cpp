/*
 * Creates, reports and releases the objects held in a ModuleState; the garbage collector reaches
 * them through traverse_module and clear_module, and free_module runs the same clearing when the
 * module is freed.
 */
#include "python_module/module_state.hpp"

#include "python_module/handover.hpp"

namespace kestrum {

int init_module_state(PyObject* module, ModuleState& state) {
  // Based on BaseException, so an except Exception clause in Python code does not catch it.
  state.internal_error = PyErr_NewExceptionWithDoc(
      "_kestrum.InternalError", "An internal invariant of the engine failed; this is a bug.", PyExc_BaseException,
      nullptr);
  if (state.internal_error == nullptr) return -1;
  state.holder_type = create_holder_type(module);
  if (state.holder_type == nullptr) return -1;
  return state.keys.init();
}

int traverse_module_state(ModuleState& state, visitproc visit, void* arg) {
  Py_VISIT(state.internal_error);
  Py_VISIT(state.holder_type);
  Py_VISIT(state.lognormal_type);
  Py_VISIT(state.hull_white_type);
  return 0;
}

// May run twice (m_clear, then m_free); Py_CLEAR and the assignments null every field, so the
// second pass does nothing.
void clear_module_state(ModuleState& state) {
  Py_CLEAR(state.internal_error);
  Py_CLEAR(state.holder_type);
  Py_CLEAR(state.lognormal_type);
  Py_CLEAR(state.hull_white_type);
  delete state.pool;  // its blocks go back to the system
  state.pool = nullptr;
  delete state.thread_states;
  state.thread_states = nullptr;
  state.keys.clear();
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  return traverse_module_state(module_state(module), visit, arg);
}

int clear_module(PyObject* module) {
  clear_module_state(module_state(module));
  return 0;
}

void free_module(void* module) { clear_module_state(module_state(static_cast<PyObject*>(module))); }

}  // namespace kestrum

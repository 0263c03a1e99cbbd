#pragma once
// What the module creates once, in its exec slot, and its functions use.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <mutex>

#include "common/blockpool.hpp"
#include "python_module/keys.hpp"

namespace kestrum {

// What _kestrum's pool keeps between calls at most.
inline constexpr std::size_t kPoolCapBytes = std::size_t{256} << 20;

struct ModuleState {
  PyObject* internal_error;   // exception type for internal invariant failures
  PyTypeObject* holder_type;  // base object of arrays handed to NumPy
  DatasetKeys keys;           // the dataset's key names, made once
  // The ready-made path states; only _kestrum creates them.
  PyTypeObject* lognormal_type;
  PyTypeObject* hull_white_type;
  // Large arrays kept between valuations; only _kestrum has one.
  BlockPool* pool;
  // Held while a book's worker makes its thread state: the free-threaded
  // interpreter's first thread states race with each other when made at
  // once, so they are made one at a time. Only _kestrum_book has one.
  std::mutex* thread_states;
};

inline ModuleState& module_state(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// Creates the module-wide objects into `state`; 0 on success, -1 with an
// exception set. NumPy's C API must have been imported by the caller, in the
// translation unit that defines the API table.
int init_module_state(PyObject* module, ModuleState& state);
int traverse_module_state(ModuleState& state, visitproc visit, void* arg);
void clear_module_state(ModuleState& state);

// The m_traverse, m_clear and m_free slots of a module whose state is a
// ModuleState.
int traverse_module(PyObject* module, visitproc visit, void* arg);
int clear_module(PyObject* module);
void free_module(void* module);

}  // namespace kestrum

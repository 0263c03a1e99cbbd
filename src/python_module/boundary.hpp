#pragma once
// Where errors become Python exceptions: the three boundary conversions and
// the guard that keeps C++ exceptions out of the interpreter.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "python_module/interrupts.hpp"
#include "python_module/module_state.hpp"

namespace kestrum {

PyObject* raise_error(const TimetableError& error);
// A missing key in the dataset read for `function` (the entry function's
// name) gets a note saying what that function reads.
PyObject* raise_error(const DatasetError& error, std::string_view function = {});
PyObject* raise_error(const ModelError& error);
PyObject* raise_internal(PyObject* module, const char* text);

inline constexpr const char* kCannotAllocate = "the arrays this call needs cannot be allocated";

// Runs an entry function's body; an interrupt is raised as itself,
// allocation failure (or a size no container can hold) becomes MemoryError
// and any other C++ exception the module's InternalError.
// Calls nested through callbacks (a phrase that prices again) each take a
// good deal of C stack: past this depth on one thread a call is refused
// with RecursionError rather than let the stack overflow.
inline constexpr int kMaxNesting = 32;
inline thread_local int nesting = 0;

template <class Body>
PyObject* guarded(PyObject* module, Body&& body) noexcept {
  struct Nested {
    Nested() { ++nesting; }
    ~Nested() { --nesting; }
  } nested;
  if (nesting > kMaxNesting) {
    PyErr_Format(PyExc_RecursionError, "kestrum calls nested more than %d deep (a callback that prices again)",
                 kMaxNesting);
    return nullptr;
  }
  const KeyScope keys(&module_state(module).keys);
  try {
    return body();
  } catch (PythonInterrupt& interrupt) {
    std::move(interrupt.exception).restore();
    return nullptr;
  } catch (PythonRaised& raised) {
    std::move(raised.exception).restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, kCannotAllocate);
    return nullptr;
  } catch (const std::length_error&) {  // a container asked for more than it can ever hold
    PyErr_SetString(PyExc_MemoryError, kCannotAllocate);
    return nullptr;
  } catch (const std::exception& e) {
    return raise_internal(module, e.what());
  } catch (...) {
    return raise_internal(module, "unknown internal failure");
  }
}

}  // namespace kestrum

#pragma once
// A Python exception taken out of the interpreter and held inside an error
// value. Its text is produced only when the error is rendered.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace kestrum {

class PyException {
 public:
  // Takes the pending exception and clears the error indicator. When none is
  // pending, holds a SystemError saying so.
  static PyException fetch();
  // Holds a new exception of the given type with a message.
  static PyException make(PyObject* type, const std::string& message);

  PyException(const PyException& other);
  PyException& operator=(const PyException& other);
  PyException(PyException&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  PyException& operator=(PyException&& other) noexcept;
  ~PyException() { Py_XDECREF(value_); }

  // "QualifiedName: str(exception)", or "QualifiedName: <exception str() failed>".
  // A KeyboardInterrupt raised by str() is thrown as PythonInterrupt: the
  // user's Ctrl-C is never turned into part of a message.
  std::string render() const;
  // Makes the exception pending again and gives up this handle's hold on it.
  void restore() &&;
  PyObject* value() const noexcept { return value_; }

 private:
  explicit PyException(PyObject* value) noexcept : value_(value) {}
  PyObject* value_;  // owned, never null except after a move
};

// A KeyboardInterrupt on its way to the caller, thrown through the C++
// layers; the entry functions catch it and make the exception pending again.
struct PythonInterrupt {
  PyException exception;
};

}  // namespace kestrum

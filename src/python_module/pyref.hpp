#pragma once
// The one RAII handle for Python references. Construction says whether the
// reference is stolen (already ours) or borrowed (we take a new one).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kestrum {

class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  static PyRef borrow(PyObject* p) noexcept { return PyRef(Py_XNewRef(p)); }

  PyRef(const PyRef& other) noexcept : p_(Py_XNewRef(other.p_)) {}
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace kestrum

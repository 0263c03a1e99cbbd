#include "common/pyexception.hpp"

#include <utility>

namespace kestrum {

namespace {

// Text of a Python str, or nullopt with the error indicator cleared.
bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &len);
  if (p == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<std::size_t>(len));
  return true;
}

PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

}  // namespace

PyException PyException::fetch() {
  PyObject* value = take_raised();
  if (value == nullptr) return make(PyExc_SystemError, "attempted to fetch exception but none was set");
  return PyException(value);
}

PyException PyException::make(PyObject* type, const std::string& message) {
  // Messages quote what the caller handed in (column names, formats), which
  // need not be UTF-8: undecodable bytes are replaced, so that the message
  // still says what was wrong.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  PyObject* value = text != nullptr ? PyObject_CallOneArg(type, text) : nullptr;
  Py_XDECREF(text);
  if (value == nullptr) value = take_raised();  // e.g. MemoryError while building it
  if (value == nullptr) {
    value = Py_NewRef(PyExc_MemoryError);  // last resort: the class stands in
  }
  return PyException(value);
}

PyException::PyException(const PyException& other) : value_(Py_XNewRef(other.value_)) {}

PyException& PyException::operator=(const PyException& other) {
  if (this != &other) {
    Py_XSETREF(value_, Py_XNewRef(other.value_));
  }
  return *this;
}

PyException& PyException::operator=(PyException&& other) noexcept {
  if (this != &other) {
    Py_XDECREF(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

std::string PyException::render() const {
  if (value_ == nullptr) return "<no exception>";
  // Rendering may run while another exception is pending; keep it intact.
  PyObject* pending = take_raised();
  std::string name = "<unknown>";
  PyTypeObject* type = PyExceptionInstance_Check(value_) ? Py_TYPE(value_)
                       : PyType_Check(value_)           ? reinterpret_cast<PyTypeObject*>(value_)
                                                        : Py_TYPE(value_);
  if (PyObject* qualname = PyType_GetQualName(type)) {
    utf8_of(qualname, name);
    Py_DECREF(qualname);
  } else {
    PyErr_Clear();
  }
  std::string text;
  PyObject* str = PyObject_Str(value_);
  if (str == nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    Py_XDECREF(pending);  // the interrupt takes its place
    throw PythonInterrupt{fetch()};
  }
  if (str == nullptr || !utf8_of(str, text)) {
    PyErr_Clear();
    text = "<exception str() failed>";
  }
  Py_XDECREF(str);
  if (pending != nullptr) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(pending))), pending,
                  PyException_GetTraceback(pending));
#endif
  }
  return name + ": " + text;
}

void PyException::restore() && {
  PyObject* value = std::exchange(value_, nullptr);
  if (value == nullptr) return;
  if (!PyExceptionInstance_Check(value)) {  // the class stand-in of make()
    PyErr_SetNone(PyExc_MemoryError);
    Py_DECREF(value);
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

}  // namespace kestrum

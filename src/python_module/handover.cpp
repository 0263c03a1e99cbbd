/*
 * Lends owned Array buffers to NumPy without copying. hand_over_array takes the buffer out of the
 * Array and stores it in an ArrayHolder together with its release function. It then creates a
 * one-dimensional NumPy array over that memory and makes the holder the array's base, so the
 * buffer lives as long as NumPy keeps the array.
 */
#include "python_module/handover.hpp"
#include "python_module/interrupts.hpp"

#include "python_module/numpy_api.hpp"

namespace kestrum {

namespace {

struct ArrayHolder {
  PyObject_HEAD
  void* data;
  Py_ssize_t length;
  Py_ssize_t capacity;
  void (*release)(void*);
};

// Runs when NumPy drops its base: frees the buffer, then drops the reference each heap-type
// instance holds on its type, read before tp_free.
void holder_dealloc(PyObject* self) {
  auto* holder = reinterpret_cast<ArrayHolder*>(self);
  if (holder->release != nullptr) holder->release(holder->data);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owner of a buffer lent to a NumPy array.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    "_kestrum.ArrayHolder",
    sizeof(ArrayHolder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    holder_slots,
};

template <class T>
std::expected<PyRef, PyException> hand_over_array(PyTypeObject* holder_type, Array<T>&& values, int npy_type) {
  const auto length = static_cast<Py_ssize_t>(values.size());
  T* buffer = values.release();  // may allocate (one-element arrays live inline)
  // PyObject_New leaves the fields uninitialised; all are set before the holder is wrapped in a
  // PyRef, so any later deallocation calls a valid release function.
  auto* holder = PyObject_New(ArrayHolder, holder_type);
  if (holder == nullptr) {
    Array<T>::release_buffer(buffer);
    return std::unexpected(fetch_pending());
  }
  holder->length = length;
  holder->capacity = length;
  holder->release = &Array<T>::release_buffer;
  holder->data = buffer;
  PyRef owner = PyRef::steal(reinterpret_cast<PyObject*>(holder));

  npy_intp dims[1] = {length};
  PyRef array = PyRef::steal(
      PyArray_New(&PyArray_Type, 1, dims, npy_type, nullptr, holder->data, 0, NPY_ARRAY_CARRAY, nullptr));
  // On this failure the owner's destructor deallocates the holder, and with it the buffer.
  if (!array) return std::unexpected(fetch_pending());
  // SetBaseObject steals the holder even when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    return std::unexpected(fetch_pending());
  }
  return array;
}

}  // namespace

PyTypeObject* create_holder_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &holder_spec, nullptr));
}

std::expected<PyRef, PyException> hand_over(PyTypeObject* holder_type, ValueArray&& values) {
  return hand_over_array(holder_type, std::move(values), NPY_FLOAT64);
}

std::expected<PyRef, PyException> hand_over(PyTypeObject* holder_type, ChoiceArray&& choices) {
  return hand_over_array(holder_type, std::move(choices), NPY_UINT64);
}

}  // namespace kestrum

#include "python_module/interrupts.hpp"

namespace kestrum {

void throw_if_interrupted() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw PythonInterrupt{PyException::fetch()};
}

PyException fetch_pending() {
  throw_if_interrupted();
  return PyException::fetch();
}

void clear_pending() {
  throw_if_interrupted();
  PyErr_Clear();
}

void SignalPoll::poll() {
  if (PyErr_CheckSignals() < 0) {
    throw_if_interrupted();
    // Another handler's exception: it stops the valuation just the same.
    throw PythonInterrupt{PyException::fetch()};
  }
}

}  // namespace kestrum

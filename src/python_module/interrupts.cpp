#include "python_module/interrupts.hpp"

namespace kestrum {

void throw_if_interrupted() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw PythonInterrupt{PyException::fetch()};
}

void SignalPoll::poll() {
  if (PyErr_CheckSignals() < 0) {
    throw_if_interrupted();
    // Another handler's exception: it stops the valuation just the same.
    throw PythonInterrupt{PyException::fetch()};
  }
}

}  // namespace kestrum

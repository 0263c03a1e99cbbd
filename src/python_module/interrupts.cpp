/*
 * Separates KeyboardInterrupt, thrown as PythonInterrupt, from ordinary pending exceptions, and
 * implements the workers' exception store and the signal poll.
 */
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

void WorkerInterrupt::keep(PyException raised) {
  std::lock_guard lock(mutex_);
  // Exceptions after the first are dropped; only the first reaches the caller.
  if (!first_) first_ = std::move(raised);
}

bool WorkerInterrupt::raised() const {
  std::lock_guard lock(mutex_);
  return first_.has_value();
}

bool WorkerInterrupt::restore() {
  std::lock_guard lock(mutex_);
  if (!first_) return false;
  std::move(*first_).restore();
  // Emptied so that raised() reports false afterwards.
  first_.reset();
  return true;
}

void SignalPoll::poll() {
  // PyErr_CheckSignals returns -1 only when a handler raised.
  if (PyErr_CheckSignals() < 0) {
    throw_if_interrupted();
    // Another handler's exception: it stops the valuation just the same.
    throw PythonInterrupt{PyException::fetch()};
  }
}

}  // namespace kestrum

#pragma once
// Ctrl-C during a valuation. A KeyboardInterrupt raised inside a Python
// callback, or found pending by a signal check, unwinds the whole valuation
// as a C++ exception and reaches the caller as itself: it is never turned
// into an error value, which would hide the user's Ctrl-C in a message.
#include <mutex>
#include <optional>

#include "common/interrupt.hpp"
#include "common/pyexception.hpp"

namespace kestrum {

// PythonInterrupt (common/pyexception.hpp) is caught by the entry
// functions, which make the exception pending again.

// Any other Python exception that ends the call and reaches the caller as
// itself, where an error value would misreport it (a MemoryError while the
// results are handed over).
struct PythonRaised {
  PyException exception;
};

// After a failed call into Python: throws PythonInterrupt when the pending
// exception is a KeyboardInterrupt, and leaves any other one pending.
void throw_if_interrupted();

// The pending exception, taken out of the interpreter after a failed call
// or conversion; a KeyboardInterrupt is thrown as PythonInterrupt instead,
// so that no conversion turns the user's Ctrl-C into a message or a
// fallback value.
PyException fetch_pending();

// Clears a pending exception that only decorated a message (a type's name
// that could not be read); a KeyboardInterrupt is thrown instead.
void clear_pending();

// Where threads the interpreter does not know (a book's workers) leave an
// exception that must reach the caller as itself: a KeyboardInterrupt
// raised by Python code they called. The first is kept, and raised by the
// calling thread once the workers are done. Made and destroyed by the
// calling thread, with the interpreter held.
class WorkerInterrupt {
 public:
  // With a thread state attached: keeps `raised` if it is the first.
  void keep(PyException raised);
  bool raised() const;
  // On the calling thread once the workers are done: the kept exception
  // made pending; false when there is none.
  bool restore();

 private:
  mutable std::mutex mutex_;
  std::optional<PyException> first_;
};

// Runs the interpreter's signal handlers (the caller holds the GIL); a
// handler that raised unwinds the valuation through PythonInterrupt.
class SignalPoll final : public InterruptPoll {
 public:
  void poll() override;
};

}  // namespace kestrum

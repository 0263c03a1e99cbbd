#pragma once
// A thread state of a native thread's own (a book's worker), for the brief
// calls it makes into Python: made on that thread, attached only around each
// call, and deleted on that thread too (a thread state is bound to the
// thread that made it).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrum {

class WorkerThreadState {
 public:
  explicit WorkerThreadState(PyInterpreterState* interpreter) : state_(PyThreadState_New(interpreter)) {}
  ~WorkerThreadState() {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }
  WorkerThreadState(const WorkerThreadState&) = delete;
  WorkerThreadState& operator=(const WorkerThreadState&) = delete;
  // False when it could not be made (no memory).
  bool ok() const { return state_ != nullptr; }

  // call() with the thread state attached; detached again however it ends.
  template <class Call>
  auto attached(Call&& call) {
    PyEval_RestoreThread(state_);
    struct Detach {
      PyThreadState*& state;
      ~Detach() { state = PyEval_SaveThread(); }
    } detach{state_};
    return call();
  }

 private:
  PyThreadState* state_;
};

}  // namespace kestrum

// Taking the interpreter lock on a thread that may outlive the interpreter.
//
// Once CPython 3.11 begins finalizing, a thread that takes the lock back
// (ours, or the interpreter itself inside Python code such as time.sleep) is
// ended with pthread_exit, whose forced unwind runs every C++ destructor on
// the thread's stack without the lock: a PyGILState_Release there is a fatal
// error, a lock taken back in a destructor unwinds out of a noexcept function
// and aborts, and a Py_DECREF frees objects under the finalizing interpreter.
// The rule for every native thread that calls into Python: take the lock only
// while the interpreter is not finalizing, and otherwise park; where the
// interpreter may end the thread (a call into Python code), catch the unwind
// and park there, so that nothing above it runs. A parked thread ends with
// the process, as a daemon thread does.
//
// Thread-safety: the guards belong to the thread that made them.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <chrono>
#include <thread>

namespace orvane::python {

// Returns at once unless the interpreter is finalizing; then never.
inline void park_while_finalizing() {
  while (_Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Whether this thread holds the lock: the finalizing thread does, and must
// never park.
inline bool holds_lock() {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

[[noreturn]] inline void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs `call`, which calls into Python with the lock held. If the interpreter
// ends the thread meanwhile, the thread parks here instead of unwinding.
template <class F>
decltype(auto) park_if_ended(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    park_forever();  // never leaves the handler: an unwind caught and not rethrown aborts
  }
}

// A native thread keeps the Python thread state its first LockHeld made
// until the thread ends, instead of making and freeing one per hold.
// CPython makes and frees thread states under one process-wide lock, and
// 3.11's os.fork takes that lock in the child before it renews it: a child
// forked while another thread was making or freeing its state hangs there
// for good. Kept, a state costs that lock twice in a thread's life rather
// than twice per call into Python (a job, a batch of log records).
//
// The state is freed as the thread ends, which takes the interpreter lock:
// a thread that calls into Python is joined with that lock let go, as every
// such join here is (a joiner holding it would wait for ever).
class PinnedThreadState {
 public:
  // With the lock held, on a thread that had no state before this hold.
  void pin() {
    if (pinned_) return;
    (void)PyGILState_Ensure();  // the count that keeps the state, dropped at the thread's end
    pinned_ = true;
  }
  ~PinnedThreadState() {
    // A thread ended by the interpreter's own exit leaves its state to it.
    if (!pinned_ || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    (void)PyGILState_Ensure();
    PyGILState_Release(PyGILState_LOCKED);
    PyGILState_Release(PyGILState_LOCKED);  // the last count: frees the state and lets the lock go
  }

 private:
  bool pinned_ = false;
};

// In place of nb::gil_scoped_acquire on a native thread.
class LockHeld {
 public:
  LockHeld() {
    if (!holds_lock()) park_while_finalizing();
    const bool had_state = PyGILState_GetThisThreadState() != nullptr;
    state_ = PyGILState_Ensure();
    if (!had_state) {
      thread_local PinnedThreadState pinned;
      pinned.pin();
    }
  }
  ~LockHeld() {
    // Unwound by the interpreter's end of the thread: its state is not
    // current and must not be released.
    if (!holds_lock()) return;
    PyGILState_Release(state_);
  }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// In place of nb::gil_scoped_release on a thread that may outlive the
// interpreter. No check before taking the lock back closes the window: the
// exit can begin while the thread already waits inside PyEval_RestoreThread,
// which then ends it from this destructor. So the unwind is caught where it
// starts. The finalizing thread itself takes the lock back as usual.
class LockReleased {
 public:
  LockReleased() : saved_(PyEval_SaveThread()) {}
  ~LockReleased() {
    park_if_ended([this] { PyEval_RestoreThread(saved_); });
  }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace orvane::python

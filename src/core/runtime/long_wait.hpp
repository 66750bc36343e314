// A wait that outlasts what one call may cost the rest of the process (a
// statement the server still works on past the reply bound: a write that
// waits for a lock an operator holds) gives up, for as long as it lasts,
// what its thread holds for others. The binding installs the hooks: they
// release the interpreter lock when the waiting thread holds it, and take it
// back when the wait ends. Without hooks (C++ tests, a process with no
// interpreter) a long wait costs nothing but its own thread.
//
// Thread-safety: set_long_wait_hooks once, before any wait (the module's
// exec step); LongWait from any thread. The
// hooks' `leave` must be called on the thread whose `enter` returned the
// token, and with no native lock held that a thread holding the interpreter
// lock may wait for: a LongWait is made only around a bare socket wait.
#pragma once

namespace orvane::runtime {

struct LongWaitHooks {
  // What the thread gave up, for `leave`; nullptr when it held nothing.
  void* (*enter)() = nullptr;
  void (*leave)(void* token) = nullptr;
};

void set_long_wait_hooks(LongWaitHooks hooks);

class LongWait {
 public:
  LongWait();
  ~LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;

 private:
  void (*leave_)(void*) = nullptr;
  void* token_ = nullptr;
};

}  // namespace orvane::runtime

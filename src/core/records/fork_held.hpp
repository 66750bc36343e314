// Mutexes that a fork of the process holds across it.
//
// A child of fork() has only the thread that forked. A mutex another thread
// held at that moment stays held in the child for good, and the state it
// guards may be half-changed. An object that a child may reach through what
// it inherited (a queue's store: its local wakes, its quota cache, its lost
// claims) keeps a ForkHeld beside its mutex: every fork then takes that
// mutex before it forks, from the forking thread, and lets it go on both
// sides, so the child finds each such mutex free and its state whole.
//
// The fork waits for whoever holds one of these mutexes at the moment, so a
// holder must only ever hold it for a step of its own: never across a call
// into storage, a log line, a wait, or another ForkHeld mutex. The handlers
// are registered as the library loads, before any fork gate of the storage
// backends: pthread runs prepare handlers last-registered first, so these
// mutexes are taken after the storage work in flight has drained.
//
// Thread-safety: a ForkHeld may be made and dropped on any thread; the
// fork's handlers run on the forking thread, `in_child` with no other
// thread in the process.
#pragma once

#include <functional>

#include "core/runtime/mutex.hpp"

namespace orvane {

class ForkHeld {
 public:
  // Holds `mutex` across every fork from now until this goes. `in_child`,
  // when given, runs in the child with `mutex` held, just before it is let
  // go: it drops what belongs to the parent's threads. Declare the ForkHeld
  // after the mutex and the state it guards, so that it is made after them
  // and goes before them.
  explicit ForkHeld(runtime::Mutex& mutex, std::function<void()> in_child = {});
  ~ForkHeld();
  ForkHeld(const ForkHeld&) = delete;
  ForkHeld& operator=(const ForkHeld&) = delete;

 private:
  friend struct ForkHeldHandlers;
  runtime::Mutex& mutex_;
  const std::function<void()> in_child_;
};

}  // namespace orvane

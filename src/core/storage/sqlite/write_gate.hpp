// Turn-taking for SQLite's single write lock among the connections of one
// pool. SQLite's own busy handler polls with sleeps of 1 ms and more, so two
// threads of this process that write at once lose milliseconds per collision;
// waiting here instead wakes the next writer the moment the holder is done.
// Writers in other processes still meet SQLite's busy handler.
//
//   free --acquire--> held(T)
//   held --release, nobody waits--> free
//   held --release, the oldest waiter W waited < kHandOver--> free, W woken
//        (a writer that comes first may still take it: a thread that writes
//        again at once keeps going, and the writes it lets pile up behind it,
//        result batches, are settled in fewer, larger transactions)
//   held --release, W waited >= kHandOver--> held(W)   (direct hand-over)
//   waiter --timeout--> leaves the queue; its caller goes on without the gate
//
// So nobody waits longer than kHandOver plus one holder's turn per writer
// queued ahead. A thread that already holds the gate is never made to wait
// for itself: its nested write proceeds ungated and meets SQLite's busy
// handler as before.
//
// Thread-safety: safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <thread>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sqlite {

class WriteGate {
 public:
  static constexpr std::chrono::microseconds kHandOver{1000};
  // As long as SQLite's own busy timeout: a writer never waits longer in all
  // than it would have waited for SQLite alone.
  static constexpr std::chrono::milliseconds kWait{5000};

  // True when the calling thread now holds the gate; false when the timeout
  // passed first or when the calling thread holds it already.
  bool acquire(std::chrono::milliseconds timeout);
  // Called by the holder only.
  void release();
  // Threads queued in acquire(); for tests that need a waiter in place.
  size_t waiting() const;
  // In a forked child, its only thread: the holder and the waiters were the
  // parent's threads.
  void reset_in_child();

 private:
  struct Waiter {
    std::thread::id thread;
    std::chrono::steady_clock::time_point since;
    runtime::CondVar cv;
    bool granted = false;  // under the gate's mutex_
  };
  void take(std::thread::id who) REQUIRES(mutex_);
  void leave(Waiter* w) REQUIRES(mutex_);

  // State below is protected by mutex_.
  mutable runtime::Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::thread::id owner_ GUARDED_BY(mutex_);
  std::deque<Waiter*> waiters_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace orvane::storage::sqlite

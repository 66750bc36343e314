// The in-process write turn; see write_gate.hpp.
#include "core/storage/sqlite/write_gate.hpp"

#include <algorithm>
#include <new>

#include "core/runtime/mutex.hpp"

namespace orvane::storage::sqlite {

// The gate must be free when this runs, since the previous owner is overwritten without a check.
void WriteGate::take(std::thread::id who) {
  held_ = true;
  owner_ = who;
}

// `w` must still be queued, because erasing end() is undefined. That holds for both callers:
// release() takes a waiter out only when it sets `granted`, and neither caller gets here with that
// flag set.
void WriteGate::leave(Waiter* w) { waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w)); }

bool WriteGate::acquire(std::chrono::milliseconds timeout) {
  const auto self = std::this_thread::get_id();
  const auto now = std::chrono::steady_clock::now();
  runtime::MutexLock lock(mutex_);
  if (held_ && owner_ == self) return false;
  if (!held_) {
    take(self);
    return true;
  }
  // Lives on this thread's stack while the queue points to it, so each way out of the loop must
  // have taken it off the queue first.
  Waiter me;
  me.thread = self;
  me.since = now;
  waiters_.push_back(&me);
  const auto deadline = now + timeout;
  for (;;) {
    if (me.granted) return true;  // handed over: already out of the queue
    // A wake-up is only a chance: if a newcomer took the gate first, the loop sleeps again and
    // keeps its place and its `since`.
    if (!held_) {
      leave(&me);
      take(self);
      return true;
    }
    // A timeout counts only if the gate is still out of reach. Giving up after a grant would leave
    // the gate held by a thread that never releases it.
    if (me.cv.wait_until(mutex_, deadline) == std::cv_status::timeout && !me.granted && held_) {
      leave(&me);
      return false;
    }
  }
}

size_t WriteGate::waiting() const {
  runtime::MutexLock lock(mutex_);
  return waiters_.size();
}

void WriteGate::release() {
  runtime::MutexLock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    owner_ = std::thread::id();
    return;
  }
  Waiter* next = waiters_.front();
  // With kHandOver at 1000 us, a waiter queued for 1200 us becomes the owner here, while one
  // queued for 400 us is only woken and stays in the queue.
  if (std::chrono::steady_clock::now() - next->since >= kHandOver) {
    waiters_.pop_front();
    owner_ = next->thread;
    next->granted = true;
  } else {
    held_ = false;
    owner_ = std::thread::id();
  }
  // Notified with mutex_ still held: the waiter needs that mutex to return, so its stack entry
  // cannot vanish during this call.
  next->cv.notify_one();
}

void WriteGate::reset_in_child() {
  // The parent's holder may have left mutex_ locked: made anew, then held
  // for the reset like any other change.
  new (&mutex_) runtime::Mutex();
  runtime::MutexLock lock(mutex_);
  held_ = false;
  owner_ = {};
  // The entries lie on stacks of threads that do not exist in the child, so they are dropped
  // without being touched.
  waiters_.clear();
}

}  // namespace orvane::storage::sqlite

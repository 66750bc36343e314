// A counting semaphore for the native async pool's two slot kinds. The pool's
// run task is the only thread that waits, so waiters are served in arrival
// order by construction; permits come back from any thread (a blocking
// thread, or whichever thread frees or releases a PyJobPermit).
//
// Thread-safety: every method is safe from any thread. No method touches the
// interpreter, so permits may be given back with or without its lock held.
#pragma once

#include <cstddef>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::native_async {

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : available_(permits) {}

  // Waits for one permit. False, with nothing taken, once interrupt() was
  // called: the pool is stopping and the job waiting for the slot goes back.
  bool acquire() {
    runtime::MutexLock lock(mutex_);
    while (available_ == 0 && !interrupted_) freed_.wait(mutex_);
    if (interrupted_) return false;
    --available_;
    return true;
  }
  bool try_acquire() {
    runtime::MutexLock lock(mutex_);
    if (interrupted_ || available_ == 0) return false;
    --available_;
    return true;
  }
  void release(size_t permits = 1) {
    {
      runtime::MutexLock lock(mutex_);
      available_ += permits;
    }
    freed_.notify_one();
  }
  // Gives one permit back, waking the waiter only once `wake_at` are free:
  // it then takes them one after the other in a single wake-up. For a giver
  // that calls nudge() when the waiter is wanted sooner.
  void release_batched(size_t wake_at) {
    bool wake = false;
    {
      runtime::MutexLock lock(mutex_);
      wake = ++available_ >= wake_at;
    }
    if (wake) freed_.notify_one();
  }
  // Wakes the waiter to take whatever permits are free now. The permits were
  // counted under the mutex before, so a waiter either saw them or waits.
  void nudge() { freed_.notify_one(); }
  void interrupt() {
    {
      runtime::MutexLock lock(mutex_);
      interrupted_ = true;
    }
    freed_.notify_all();
  }
  size_t available() const {
    runtime::MutexLock lock(mutex_);
    return available_;
  }

 private:
  mutable runtime::Mutex mutex_;
  runtime::CondVar freed_;
  size_t available_ GUARDED_BY(mutex_);
  bool interrupted_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvane::native_async

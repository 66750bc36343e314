// The slot through which request_cancel reaches a running prefork pool: empty,
// or a shared callable taking a job id. run_worker fills it while its pool
// runs and empties it when the run ends.
// Thread-safety: safe from any thread; the mutex guards only the pointer swap,
// and the callable is always invoked after the mutex is released. A fork
// holds the mutex across it (core/records/fork_held.hpp) and the child
// empties the slot: the pool it names runs on the parent's threads, and a
// child's cancel reaches it through the store as any process's does.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/records/fork_held.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::py_queue {

class CancelNotifier {
 public:
  using Callback = std::function<void(std::string_view job_id)>;

  void set(std::shared_ptr<const Callback> callback) {
    runtime::MutexLock lock(mutex_);
    callback_ = std::move(callback);
  }
  void clear() { set(nullptr); }

  // Calls the callable, if any, outside the lock; never throws.
  void notify(std::string_view job_id) const {
    std::shared_ptr<const Callback> callback;
    {
      runtime::MutexLock lock(mutex_);
      callback = callback_;
    }
    if (!callback) return;
    try {
      (*callback)(job_id);
    } catch (...) {
      // A cancel notification must never fail request_cancel.
    }
  }

 private:
  mutable runtime::Mutex mutex_;
  std::shared_ptr<const Callback> callback_ GUARDED_BY(mutex_);
  const ForkHeld fork_held_{mutex_, [this]() NO_THREAD_SAFETY_ANALYSIS { callback_.reset(); }};
};

}  // namespace orvane::py_queue

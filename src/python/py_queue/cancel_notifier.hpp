// The slot through which request_cancel reaches a running prefork pool: empty,
// or a shared callable taking a job id. run_worker fills it while its pool
// runs and empties it when the run ends.
// Thread-safety: safe from any thread; the mutex guards only the pointer swap,
// and the callable is always invoked after the mutex is released.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/runtime/mutex.hpp"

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
};

}  // namespace orvane::py_queue

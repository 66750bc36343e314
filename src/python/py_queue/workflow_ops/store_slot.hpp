// The workflow store slot of a queue: empty until the queue's first workflow
// call builds its store, then written never again, so every later call shares
// the one store (and its migration check runs once per queue).
// Thread-safety: any thread; the mutex only guards the short read and the
// first write, never a store operation.
#pragma once

#include <optional>

#include "core/runtime/mutex.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue::workflow_ops {

class WorkflowStoreSlot {
 public:
  // A copy of the kept store, or none while the slot is empty.
  std::optional<workflows::WorkflowStore> get() const {
    runtime::MutexLock lock(mutex_);
    return store_;
  }

  // Keeps `store` unless a store is already kept: the first one stays.
  void offer(const workflows::WorkflowStore& store) {
    runtime::MutexLock lock(mutex_);
    if (!store_) store_.emplace(store);
  }

 private:
  mutable runtime::Mutex mutex_;
  std::optional<workflows::WorkflowStore> store_ GUARDED_BY(mutex_);
};

}  // namespace orvane::py_queue::workflow_ops

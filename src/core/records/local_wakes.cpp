// In-process wake-ups; see local_wakes.hpp.
#include "core/records/local_wakes.hpp"

#include <algorithm>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage {

LocalWakes::LocalWakes()
    : fork_held_(mutex_, [this]() NO_THREAD_SAFETY_ANALYSIS {
        listeners_.clear();
        count_.store(0, std::memory_order_release);
      }) {}

void LocalWakes::Subscription::cancel() {
  if (wakes_ != nullptr) std::exchange(wakes_, nullptr)->cancel(id_);
}

LocalWakes::Subscription LocalWakes::listen(Listener listener) {
  runtime::MutexLock lock(mutex_);
  const uint64_t id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  count_.store(listeners_.size(), std::memory_order_release);
  return Subscription(this, id);
}

void LocalWakes::cancel(uint64_t id) {
  runtime::MutexLock lock(mutex_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  count_.store(listeners_.size(), std::memory_order_release);
}

void LocalWakes::due() {
  if (!listened()) return;
  // Called under the lock, so that a cancel() that returned has no call
  // left running on another thread: the listener may then go.
  runtime::MutexLock lock(mutex_);
  for (const auto& [id, listener] : listeners_) listener();
}

}  // namespace orvane::storage

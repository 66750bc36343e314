// The SQLite scheduler wake state; see wake_handle.hpp for the contract.
#include "core/storage/sqlite/wake_handle.hpp"

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sqlite {

// Records the time under the lock, then signals and calls the observer after releasing it, so an
// observer may call back into this handle without deadlocking. With now = 1000, a run_at of 1000
// sets due_now_, while 1500 is queued.
void SqliteWakeHandle::notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at,
                                       int64_t now) {
  std::shared_ptr<const Observer> observer;
  {
    runtime::MutexLock lock(mutex_);
    if (run_at <= now) {
      due_now_ = true;
    } else if (times_.size() < kBufferCap) {
      times_.push_back(run_at);
    }
    permit_ = true;
    // The shared copy keeps the observer alive through the call below even if set_observer
    // replaces it meanwhile.
    observer = observer_;
  }
  signal_.notify_all();
  if (observer) (*observer)(ns, queue, run_at);
}

std::pair<std::vector<int64_t>, bool> SqliteWakeHandle::drain() {
  runtime::MutexLock lock(mutex_);
  std::vector<int64_t> times = std::move(times_);
  times_.clear();
  // A drain that finds no times reports due.
  bool due = due_now_ || times.empty();
  due_now_ = false;
  return {std::move(times), due};
}

bool SqliteWakeHandle::wait(std::chrono::milliseconds timeout) {
  runtime::MutexLock lock(mutex_);
  // The permit outlasts the signal, so a notification sent before the wait is not lost; several
  // collapse into one wake.
  if (!signal_.wait_for(mutex_, timeout, [&]() REQUIRES(mutex_) { return permit_; })) return false;
  permit_ = false;
  return true;
}

void SqliteWakeHandle::set_observer(Observer observer) {
  runtime::MutexLock lock(mutex_);
  observer_ = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
}

}  // namespace orvane::storage::sqlite

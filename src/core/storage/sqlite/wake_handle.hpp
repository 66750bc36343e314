// The scheduler wake state of one SQLite storage, shared by every clone: the
// buffer of future run times with its due-now flag, a one-permit notification
// the scheduler's loop waits on, the push-dispatch (listening) mark, and an
// optional observer the scheduler or a test may register.
//
// Thread-safety: every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage::sqlite {

class SqliteWakeHandle {
 public:
  static constexpr size_t kBufferCap = 1024;

  // Called on every notify_or_defer with (namespace, queue, run time ms).
  using Observer = std::function<void(const std::optional<std::string>&, const std::string&, int64_t)>;

  // A run time at or before `now` marks work due; a later one is buffered
  // (dropped once the buffer holds kBufferCap times). Then the notification
  // gets its permit. Never fails.
  void notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at, int64_t now);

  // Takes the buffered times and the due-now flag, leaving both empty. The
  // returned flag is also true when no time was buffered.
  std::pair<std::vector<int64_t>, bool> drain();

  // Waits for the permit up to `timeout`; true when it was taken.
  bool wait(std::chrono::milliseconds timeout);

  bool listening() const { return listening_.load(std::memory_order_acquire); }
  void set_listening() { listening_.store(true, std::memory_order_release); }

  void set_observer(Observer observer);

 private:
  // State below is protected by mutex_.
  runtime::Mutex mutex_;
  runtime::CondVar signal_;
  std::vector<int64_t> times_ GUARDED_BY(mutex_);
  bool due_now_ GUARDED_BY(mutex_) = false;
  bool permit_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<const Observer> observer_ GUARDED_BY(mutex_);  // called outside it

  std::atomic<bool> listening_{false};
};

}  // namespace orvane::storage::sqlite

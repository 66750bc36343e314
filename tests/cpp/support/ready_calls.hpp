// Counts the ready calls a wake feed makes (WakeFeed::on_ready) from its
// listening thread, for a test to wait on them.
//
// Thread-safety: call() from any thread; wait_for from the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvane::storage::testing {

class ReadyCalls {
 public:
  // The call to hand the feed; it must not outlive this object.
  std::function<void()> call() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      cv_.notify_all();
    };
  }
  // True once `n` calls came, false after 20 s.
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
  }

  // The wake-up just sent to `feed`, taken without waiting once a call came
  // for it; none when no call came, or a call found nothing to take. The
  // feed's thread reads the call after it queues a wake-up, so the wake-up
  // the test took before on_ready may still bring one late call: the only
  // call allowed to find nothing. Test thread only.
  template <class Feed>
  auto take_after_call(Feed& feed) -> decltype(feed.next(std::chrono::milliseconds(0))) {
    for (;;) {
      if (!wait_for(++awaited_)) return std::nullopt;
      if (auto batch = feed.next(std::chrono::milliseconds(0))) return batch;
      if (late_call_spent_) return std::nullopt;
      late_call_spent_ = true;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;  // guarded by mutex_
  int awaited_ = 0;
  bool late_call_spent_ = false;
};

}  // namespace orvane::storage::testing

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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;  // guarded by mutex_
};

}  // namespace orvane::storage::testing

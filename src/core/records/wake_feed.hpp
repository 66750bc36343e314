// What a backend's own wake-ups hand a scheduler that listens for them (push
// dispatch): the future run times it learnt of and whether work is due now.
// The storage facade gives out a feed for a backend that wakes schedulers in
// process; the scheduler turns it into one of its wake sources.
//
// Thread-safety: a feed is read by one thread at a time; the backend fills it
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane::storage {

struct WakeBatch {
  std::vector<int64_t> times;  // future run times (ms)
  bool due_now = false;
};

class WakeFeed {
 public:
  virtual ~WakeFeed() = default;
  // Waits up to `timeout` for a wake-up; none when none came.
  virtual std::optional<WakeBatch> next(std::chrono::milliseconds timeout) = 0;
  // Has the feed call `ready` on the thread that heard a wake-up, once the
  // wake-up can be taken by next() and with no lock of the feed's held, so
  // that its reader can sleep on a signal of its own and take it with
  // next(0) instead of waiting in next() on a thread that only relays it.
  // False when the feed has no such thread (its reader then waits in next()).
  // What was heard before the call is not announced: the reader takes it with
  // its first next(). The feed's destructor ends every call.
  virtual bool on_ready(std::function<void()> ready) {
    (void)ready;
    return false;
  }
  // For a reader woken by on_ready: the moment next(0) has something
  // without a ready call (a backstop tick), the latest the reader may wait.
  virtual std::chrono::steady_clock::time_point due_by() const { return std::chrono::steady_clock::time_point::max(); }
};

}  // namespace orvane::storage

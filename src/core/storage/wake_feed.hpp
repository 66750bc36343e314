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
};

}  // namespace orvane::storage

// When a scheduler may take a silent peer for dead.
//
// A peer is judged dead by the age of its last heartbeat. While the store is
// down nobody can write a heartbeat, so right after an outage every peer
// looks silent for as long as the outage lasted, however alive it is. A
// scheduler therefore judges only by heartbeat time it could itself have
// seen: once one of its own store accesses failed, it judges nobody dead
// until a full threshold of working access has passed since that failure
// (by then a live peer has had the threshold to beat again).
//
//   open --note_failure()--> closed (for `threshold` after the last failure)
//   closed --threshold without a failure--> open
//
// The gate starts open: a scheduler that has seen no failure judges as the
// heartbeat ages say. The clock is monotonic and injectable for tests.
//
// Thread-safety: safe from any thread (one atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane {

class OutageGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit OutageGate(Now now = {});

  // One of this process's own store accesses failed now.
  void note_failure();
  // Whether a peer silent for `threshold` may be judged dead: no failure of
  // our own store access within the last `threshold`.
  bool may_judge(std::chrono::milliseconds threshold) const;
  // How much longer `threshold` keeps the gate closed (zero when open).
  std::chrono::milliseconds closed_for(std::chrono::milliseconds threshold) const;

 private:
  static constexpr int64_t kNever = INT64_MIN;
  int64_t now_ns() const;

  const Now now_;
  std::atomic<int64_t> last_failure_ns_{kNever};
};

}  // namespace orvane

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
// An access that hangs is an outage too (a pool waits for a connection while
// the server is down, then succeeds once it is back): an access that took
// longer than the stall bound counts as failed when it ends, and while one
// has been in progress for longer than that bound the gate stays closed, so
// a judgement that runs just before the hung access returns is held back
// too.
//
//   open --an access fails or stalls--> closed (for `threshold` after the
//   last failure, and while a stalled access is in progress)
//   closed --threshold of working access--> open
//
// The gate starts open: a scheduler that has seen no failure judges as the
// heartbeat ages say. The clock is monotonic and injectable for tests.
//
// It also keeps when an access was last answered (in time, without an
// error), so that a worker stopping after an outage can tell a store that
// is still away from one that has come back since its last failure.
//
// Thread-safety: safe from any thread; mutex_ guards the accesses in
// progress only and is never held across a store call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "core/runtime/mutex.hpp"

namespace orvane {

class OutageGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // Far beyond a working store's answer time, well inside the shipped
  // 30 s threshold.
  static constexpr std::chrono::milliseconds kStallBound{2'000};

  explicit OutageGate(Now now = {}, std::chrono::milliseconds stall_bound = kStallBound);

  // One store access, from construction to destruction (or end()); a
  // failure is reported with failed().
  class Access {
   public:
    explicit Access(OutageGate& gate);
    ~Access() { end(); }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    void failed() { failed_ = true; }
    void end();

   private:
    OutageGate* gate_;
    std::multiset<int64_t>::iterator entry_;
    int64_t started_ns_;
    bool failed_ = false;
  };

  // One of this process's own store accesses failed now.
  void note_failure();
  // Whether a peer silent for `threshold` may be judged dead: no failure of
  // our own store access within the last `threshold`, and no access stalled
  // right now.
  bool may_judge(std::chrono::milliseconds threshold) const;
  // One of this process's own store accesses was answered now, in time and
  // without an error.
  void note_answer();
  // Whether one of this process's own store accesses failed within the last
  // `window` (stalls in progress aside) and none has been answered since.
  bool failed_unanswered_within(std::chrono::nanoseconds window) const;
  // How much longer `threshold` keeps the gate closed (zero when open; the
  // stall bound while an access is stalled).
  std::chrono::milliseconds closed_for(std::chrono::milliseconds threshold) const;

 private:
  static constexpr int64_t kNever = INT64_MIN;
  int64_t now_ns() const;

  const Now now_;
  const int64_t stall_ns_;
  std::atomic<int64_t> last_failure_ns_{kNever};
  std::atomic<int64_t> last_answer_ns_{kNever};
  mutable runtime::Mutex mutex_;
  std::multiset<int64_t> in_progress_ GUARDED_BY(mutex_);  // start times
};

}  // namespace orvane

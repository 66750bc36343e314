// Per-queue CoDel admission: sheds jobs whose wait in the queue (sojourn)
// stays above a target for longer than an interval, one each time drop_next
// passes, at gaps of interval / sqrt(count). CodelState is plain state;
// CodelStates keeps one per queue for a scheduler, safe from any thread.
//
//   not above target (first_above_time 0)
//      --sojourn >= T-->  above target (first_above_time = now + I)
//      --now >= first_above_time--> dropping (shed; drop_next = now + gap)
//   any state --sojourn < T--> not above target (count, drop_next kept)
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/runtime/mutex.hpp"

namespace orvane::scheduler {

struct CodelState {
  int64_t first_above_time = 0;
  int64_t drop_next = 0;
  uint32_t count = 0;
  bool dropping = false;
};

// interval / sqrt(count), truncated, at least 1 ms.
int64_t codel_gap(int64_t interval_ms, uint32_t count);

// Updates the state for one job and answers whether to shed it.
bool codel_should_shed(CodelState& s, int64_t target_ms, int64_t interval_ms, int64_t sojourn_ms, int64_t now_ms);

class CodelStates {
 public:
  // codel_should_shed on the queue's state, created all zero at first use.
  bool should_shed(const std::string& queue, int64_t target_ms, int64_t interval_ms, int64_t sojourn_ms,
                   int64_t now_ms);
  // Replaces a queue's state (tests start a queue already above target).
  void set(const std::string& queue, CodelState state);

 private:
  runtime::Mutex mutex_;
  std::unordered_map<std::string, CodelState> states_ GUARDED_BY(mutex_);
};

}  // namespace orvane::scheduler

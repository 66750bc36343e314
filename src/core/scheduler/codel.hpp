// Per-queue CoDel admission: sheds jobs whose wait in the queue (sojourn)
// stays above a target for longer than an interval, one each time drop_next
// passes, at gaps of interval / sqrt(count). Plain state; the scheduler keeps
// one per queue under its codel lock.
//
//   not above target (first_above_time 0)
//      --sojourn >= T-->  above target (first_above_time = now + I)
//      --now >= first_above_time--> dropping (shed; drop_next = now + gap)
//   any state --sojourn < T--> not above target (count, drop_next kept)
#pragma once

#include <cstdint>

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
bool codel_should_shed(CodelState& s, int64_t target_ms, int64_t interval_ms, int64_t sojourn_ms,
                       int64_t now_ms);

}  // namespace orvane::scheduler

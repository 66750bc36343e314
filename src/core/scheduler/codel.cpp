// CoDel arithmetic and the per-queue states; see codel.hpp.
#include "core/scheduler/codel.hpp"

#include <cmath>
#include <limits>

#include "core/scheduler/saturating.hpp"

namespace orvane::scheduler {

// Decides when a queue sheds load, with arithmetic that saturates instead of overflowing.
// CodelStates finds the queue's state and runs codel_should_shed on it under one lock, so calls
// for the same queue cannot interleave. While a queue is shedding, codel_gap spaces the sheds, and
// a growing count brings them closer together.
int64_t codel_gap(int64_t interval_ms, uint32_t count) {
  const double gap = static_cast<double>(interval_ms) / std::sqrt(static_cast<double>(count));
  int64_t g;
  // Negated so that NaN, from an interval of 0 over a count of 0, lands here too and not in an
  // undefined cast.
  if (!(gap < 9.2233720368547758e18)) {
    g = std::numeric_limits<int64_t>::max();  // also a count of 0 (division by zero)
  } else if (gap <= -9.2233720368547758e18) {
    g = std::numeric_limits<int64_t>::min();
  } else {
    g = static_cast<int64_t>(gap);
  }
  return g < 1 ? 1 : g;
}

bool codel_should_shed(CodelState& s, int64_t target, int64_t interval, int64_t sojourn, int64_t now) {
  if (sojourn < target) {
    s.first_above_time = 0;
    s.dropping = false;
    return false;
  }
  if (s.first_above_time == 0) {
    s.first_above_time = sat_add(now, interval);
    return false;
  }
  if (now < s.first_above_time) return false;
  if (s.dropping && now < s.drop_next) return false;
  if (s.dropping) {
    if (s.count != std::numeric_limits<uint32_t>::max()) ++s.count;
    s.drop_next = sat_add(now, codel_gap(interval, s.count));
    return true;
  }
  s.dropping = true;
  // A recent episode resumes near its old rate: with interval 100, drop_next 1000, now 1500 and
  // count 6, 500 < 800 gives count 4 and the next shed at 1550.
  const bool resume = s.count > 2 && sat_sub(now, s.drop_next) < sat_mul(interval, 8);
  s.count = resume ? s.count - 2 : 1;
  s.drop_next = sat_add(now, codel_gap(interval, s.count));
  return true;
}

bool CodelStates::should_shed(const std::string& queue, int64_t target, int64_t interval, int64_t sojourn,
                              int64_t now) {
  runtime::MutexLock lock(mutex_);
  return codel_should_shed(states_[queue], target, interval, sojourn, now);
}

void CodelStates::set(const std::string& queue, CodelState state) {
  runtime::MutexLock lock(mutex_);
  states_[queue] = state;
}

}  // namespace orvane::scheduler

// OutageGate: see outage_gate.hpp.
#include "core/storage/outage_gate.hpp"

#include <algorithm>

namespace orvane {

OutageGate::OutageGate(Now now) : now_(std::move(now)) {}

int64_t OutageGate::now_ns() const {
  const Clock::time_point t = now_ ? now_() : Clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void OutageGate::note_failure() {
  const int64_t now = now_ns();
  // Never moved back: two failures noted out of order keep the later one.
  int64_t seen = last_failure_ns_.load(std::memory_order_relaxed);
  while (seen < now && !last_failure_ns_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

std::chrono::milliseconds OutageGate::closed_for(std::chrono::milliseconds threshold) const {
  const int64_t last = last_failure_ns_.load(std::memory_order_relaxed);
  if (last == kNever) return std::chrono::milliseconds(0);
  const int64_t threshold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(threshold).count();
  const int64_t left_ns = last + threshold_ns - now_ns();
  if (left_ns <= 0) return std::chrono::milliseconds(0);
  // Rounded up: a gate closed for 0.4 ms is still closed.
  return std::chrono::milliseconds((left_ns + 999'999) / 1'000'000);
}

bool OutageGate::may_judge(std::chrono::milliseconds threshold) const {
  return closed_for(threshold) == std::chrono::milliseconds(0);
}

}  // namespace orvane

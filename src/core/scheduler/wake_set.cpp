// Wake set bounds and trims; see wake_set.hpp.
#include "core/scheduler/wake_set.hpp"

#include <algorithm>

#include "core/scheduler/saturating.hpp"

namespace orvane::scheduler {

// Keeps future run times in an ordered set, so the earliest is at the front for the wait
// calculation and the trim takes from the back.
bool WakeSet::insert(int64_t time) {
  runtime::MutexLock lock(mutex_);
  const auto [it, inserted] = times_.insert(time);
  const bool earliest = inserted && it == times_.begin();
  while (times_.size() > kCap) times_.erase(std::prev(times_.end()));
  return earliest && times_.contains(time);
}

std::chrono::milliseconds WakeSet::earliest(int64_t now_ms) const {
  runtime::MutexLock lock(mutex_);
  if (times_.empty()) return std::chrono::milliseconds(kMaxWaitMs);
  // An overdue time gives 0 rather than a negative wait. At now 4200, an earliest time of 5000
  // gives 800 ms and one of 9000 gives 2000 ms.
  const int64_t d = std::clamp<int64_t>(sat_sub(*times_.begin(), now_ms), 0, kMaxWaitMs);
  return std::chrono::milliseconds(d);
}

void WakeSet::take_due(int64_t now_ms) {
  runtime::MutexLock lock(mutex_);
  times_.erase(times_.begin(), times_.upper_bound(now_ms));
}

size_t WakeSet::size() const {
  runtime::MutexLock lock(mutex_);
  return times_.size();
}

bool WakeSet::contains(int64_t time) const {
  runtime::MutexLock lock(mutex_);
  return times_.contains(time);
}

}  // namespace orvane::scheduler

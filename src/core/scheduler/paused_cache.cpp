// The paused-queue cache; see paused_cache.hpp.
#include "core/scheduler/paused_cache.hpp"

#include <algorithm>

namespace orvane::scheduler {

std::vector<std::string> PausedCache::unpaused(const std::vector<std::string>& queues, const storage::Storage& store,
                                               const std::optional<std::string>& ns) {
  runtime::MutexLock lock(mutex_);
  const auto now = Clock::now();
  // A refresh instant in the future (a clock step) counts as no time passed.
  if (expired_ || (now > refreshed_at_ && now - refreshed_at_ > kMaxAge)) {
    auto listed = store.list_paused_queues(ns);
    paused_ = listed ? std::move(*listed) : std::vector<std::string>{};
    refreshed_at_ = now;
    expired_ = false;
  }
  if (paused_.empty()) return queues;
  std::vector<std::string> out;
  for (const auto& q : queues) {
    if (std::find(paused_.begin(), paused_.end(), q) == paused_.end()) out.push_back(q);
  }
  return out;
}

void PausedCache::expire() {
  runtime::MutexLock lock(mutex_);
  expired_ = true;
}

}  // namespace orvane::scheduler

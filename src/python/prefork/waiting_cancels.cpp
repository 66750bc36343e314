// WaitingCancels: see waiting_cancels.hpp.
#include "python/prefork/waiting_cancels.hpp"

namespace orvane::prefork {

// Matches cancels with dispatches under one lock: a cancel that finds no slot is kept by id, and
// recording that job later collects it.
std::optional<size_t> WaitingCancels::route_or_keep(const SlotTable& slots, const std::string& job_id) {
  runtime::MutexLock lk(mu_);
  if (auto index = slots.find_job(job_id)) return index;
  if (kept_.contains(job_id)) return std::nullopt;
  if (order_.size() >= kCap) {
    auto& [seq, oldest] = order_.front();
    // The numbers must match: an id kept as 5, collected, then kept again as 9 must survive the
    // eviction of its stale entry 5.
    if (auto it = kept_.find(oldest); it != kept_.end() && it->second == seq) kept_.erase(it);
    order_.pop_front();
  }
  kept_.emplace(job_id, next_);
  order_.emplace_back(next_++, job_id);
  return std::nullopt;
}

bool WaitingCancels::put_and_collect(SlotTable& slots, size_t i, InFlightJob job) {
  runtime::MutexLock lk(mu_);
  const bool kept = kept_.erase(job.job_id) > 0;
  slots.put(i, std::move(job));
  return kept;
}

size_t WaitingCancels::size() const {
  runtime::MutexLock lk(mu_);
  return kept_.size();
}

}  // namespace orvane::prefork

// ResultsInHand: see results_in_hand.hpp.
#include "core/scheduler/results_in_hand.hpp"

#include <algorithm>

namespace orvane::scheduler {

// Copies each job id and epoch, so the keys stay usable after the results themselves are moved
// away; order and duplicates are kept.
std::vector<ResultsInHand::Key> ResultsInHand::keys(const std::vector<JobResult>& results) {
  std::vector<Key> out;
  out.reserve(results.size());
  for (const JobResult& r : results) out.push_back(Key{r.job_id(), r.epoch});
  return out;
}

void ResultsInHand::hold(const std::vector<Key>& results) {
  if (results.empty()) return;
  runtime::MutexLock lock(mutex_);
  // No check for duplicates: a pair held twice takes two releases to go.
  for (const Key& r : results) held_[r.job_id].push_back(r.epoch);
}

void ResultsInHand::release(const std::vector<Key>& results) {
  if (results.empty()) return;
  runtime::MutexLock lock(mutex_);
  for (const Key& r : results) {
    auto it = held_.find(r.job_id);
    if (it == held_.end()) continue;
    auto& epochs = it->second;
    // Removes one holding by exact epoch: an absent epoch matches only an absent one here, unlike
    // in holds().
    if (auto e = std::find(epochs.begin(), epochs.end(), r.epoch); e != epochs.end()) epochs.erase(e);
    // Must come last, as `epochs` refers into this entry; holds() relies on no job keeping an
    // empty list.
    if (epochs.empty()) held_.erase(it);
  }
}

void ResultsInHand::clear() {
  runtime::MutexLock lock(mutex_);
  held_.clear();
}

bool ResultsInHand::holds(const std::string& job_id, std::optional<uint64_t> epoch) const {
  runtime::MutexLock lock(mutex_);
  auto it = held_.find(job_id);
  if (it == held_.end()) return false;
  // With 7 held, asking for 8 is false, while asking without an epoch is true.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::optional<uint64_t>& held) { return !held || !epoch || *held == *epoch; });
}

}  // namespace orvane::scheduler

// The claims whose replies were lost; see lost_claims.hpp.
#include "core/records/lost_claims.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvane::storage {

void LostClaims::add(std::string_view owner, int64_t now, std::vector<int64_t> epochs) {
  const auto at = Clock::now();
  std::lock_guard lock(mutex_);
  entries_.push_back(LostClaim{std::string(owner), now, std::move(epochs), at, at});
  trim();
}

// Holds the mutex.
void LostClaims::trim() {
  if (entries_.size() > kMostKept)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMostKept));
  count_.store(entries_.size(), std::memory_order_relaxed);
}

std::vector<LostClaim> LostClaims::take_due(std::string_view owner) {
  std::vector<LostClaim> due;
  if (count_.load(std::memory_order_relaxed) == 0) return due;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](LostClaim& c) {
    if (now - c.lost_at > kForgetAfter) return true;
    if (c.owner != owner || c.next_look > now) return false;
    due.push_back(std::move(c));
    return true;
  });
  count_.store(entries_.size(), std::memory_order_relaxed);
  return due;
}

void LostClaims::keep(std::vector<LostClaim> unsettled) { put_back(std::move(unsettled), true); }

void LostClaims::give_back(std::vector<LostClaim> untried) { put_back(std::move(untried), false); }

void LostClaims::put_back(std::vector<LostClaim> entries, bool looked) {
  if (entries.empty()) return;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  for (LostClaim& c : entries) {
    if (now - c.lost_at > kForgetAfter) continue;
    if (looked) c.next_look = now + kLookAgainAfter;
    entries_.push_back(std::move(c));
  }
  std::ranges::stable_sort(entries_, {}, &LostClaim::lost_at);
  trim();
}

}  // namespace orvane::storage

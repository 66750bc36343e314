// The claims whose replies were lost; see lost_claims.hpp.
#include "core/records/lost_claims.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/runtime/mutex.hpp"

namespace orvane::storage {

void LostClaims::add(std::string_view owner, int64_t claim_time, std::vector<int64_t> epochs) {
  const auto at = now();
  runtime::MutexLock lock(mutex_);
  // The first look is set to the time of the loss itself, so a take_due() at that same instant
  // already returns the entry.
  entries_.push_back(LostClaim{std::string(owner), claim_time, std::move(epochs), at, at, std::nullopt});
  trim();
}

void LostClaims::trim() {
  // The front holds the oldest losses, so with 260 entries the first 4 go.
  if (entries_.size() > kMostKept)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMostKept));
  count_.store(entries_.size(), std::memory_order_relaxed);
}

std::vector<LostClaim> LostClaims::take_due(std::string_view owner) {
  std::vector<LostClaim> due;
  // Read without the lock: a count that is just out of date delays the lookup to the owner's next
  // call.
  if (count_.load(std::memory_order_relaxed) == 0) return due;
  const auto at = now();
  runtime::MutexLock lock(mutex_);
  // Forgotten entries of every owner are dropped in this pass, not just those of the caller. A due
  // entry is moved out inside the predicate, which is sound because returning true erases the
  // emptied element.
  std::erase_if(entries_, [&](LostClaim& c) {
    if (forgotten(c, at)) return true;
    if (c.owner != owner || c.next_look > at) return false;
    due.push_back(std::move(c));
    return true;
  });
  count_.store(entries_.size(), std::memory_order_relaxed);
  return due;
}

bool LostClaims::forgotten(const LostClaim& c, Clock::time_point now) {
  // Without a first miss only the age since the loss counts, so an entry whose lookups all fail
  // stays for up to 600 s.
  return (c.first_miss && now - *c.first_miss > kForgetAfter) || now - c.lost_at > kGiveUpAfter;
}

void LostClaims::keep(std::vector<LostClaim> unsettled) { put_back(std::move(unsettled), Look::Missed); }

void LostClaims::retry(std::vector<LostClaim> failed) { put_back(std::move(failed), Look::Failed); }

void LostClaims::give_back(std::vector<LostClaim> untried) { put_back(std::move(untried), Look::None); }

void LostClaims::put_back(std::vector<LostClaim> entries, Look look) {
  if (entries.empty()) return;
  const auto at = now();
  runtime::MutexLock lock(mutex_);
  for (LostClaim& c : entries) {
    // Set once: later misses must not restart the 30 s.
    if (look == Look::Missed && !c.first_miss) c.first_miss = at;
    if (forgotten(c, at)) continue;
    if (look != Look::None) c.next_look = at + kLookAgainAfter;
    entries_.push_back(std::move(c));
  }
  // Returned entries land behind newer ones; trim() needs them back in order of loss to drop the
  // oldest.
  std::ranges::stable_sort(entries_, {}, &LostClaim::lost_at);
  trim();
}

}  // namespace orvane::storage

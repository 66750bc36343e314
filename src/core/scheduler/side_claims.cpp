// One-job claims side by side; see side_claims.hpp.
#include "core/scheduler/side_claims.hpp"

#include <algorithm>

namespace orvane::scheduler {

// Runs one claim callable several times in parallel, on the calling thread and on helper threads
// that persist between rounds. run() publishes a round under the mutex, fills slot 0 itself and
// waits until the helpers have filled the others, then note() sets the next width.
SideClaims::~SideClaims() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : helpers_) t.join();
}

size_t SideClaims::width(size_t room) const { return std::max<size_t>(1, std::min(width_, room)); }

void SideClaims::helper_loop(size_t index) {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A changed round number keeps a helper from serving the same round twice after a spurious
    // wake-up. A newly started helper has seen 0, so it joins the current round even if it missed
    // the notification.
    start_.wait(lock, [&] { return stop_ || (round_ != seen && index < helpers_wanted_); });
    if (stop_) return;
    seen = round_;
    const Claim* claim = claim_;
    lock.unlock();
    Result<storage::ClaimOutcome> got = (*claim)();
    lock.lock();
    (*outcomes_)[index + 1] = std::move(got);
    if (--helpers_left_ == 0) done_.notify_one();
  }
}

std::vector<Result<storage::ClaimOutcome>> SideClaims::run(size_t n, const Claim& claim) {
  n = std::clamp<size_t>(n, 1, most_);
  std::vector<Result<storage::ClaimOutcome>> outcomes(n, storage::ClaimOutcome{});
  if (n > 1) {
    std::lock_guard lock(mutex_);
    while (helpers_.size() < n - 1) {
      const size_t index = helpers_.size();
      helpers_.emplace_back([this, index] { helper_loop(index); });
    }
    claim_ = &claim;
    outcomes_ = &outcomes;
    helpers_wanted_ = n - 1;
    helpers_left_ = n - 1;
    ++round_;
  }
  if (n > 1) start_.notify_all();
  outcomes[0] = claim();
  if (n > 1) {
    std::unique_lock lock(mutex_);
    // The helpers hold pointers to this call's claim and outcomes, so returning before the count
    // reaches zero would leave them dangling.
    done_.wait(lock, [&] { return helpers_left_ == 0; });
    claim_ = nullptr;
    outcomes_ = nullptr;
    helpers_wanted_ = 0;
  }
  note(outcomes);
  return outcomes;
}

void SideClaims::note(const std::vector<Result<storage::ClaimOutcome>>& outcomes) {
  const bool all_taken = std::all_of(outcomes.begin(), outcomes.end(),
                                     [](const Result<storage::ClaimOutcome>& o) { return o && !o->claimed.empty(); });
  // With most_ at 8, full passes widen 1, 2, 4, 8. An error counts like an empty claim and resets
  // the width to 1.
  width_ = all_taken ? std::min(most_, std::max<size_t>(outcomes.size(), width_) * 2) : 1;
}

}  // namespace orvane::scheduler

// The poll passes' claims on helper threads; see claim_pipeline.hpp.
#include "core/scheduler/claim_pipeline.hpp"

#include <algorithm>

#include "core/runtime/wait_deadline.hpp"

namespace orvane::scheduler {

using runtime::MutexLock;

bool all_claimed(const std::vector<Result<storage::ClaimOutcome>>& outcomes) {
  return std::ranges::all_of(outcomes, [](const Result<storage::ClaimOutcome>& o) { return o && !o->claimed.empty(); });
}

size_t ClaimPipeline::width(size_t room) const {
  MutexLock lock(mutex_);
  // Even with no room the answer is 1, so a caller that must not claim has to check its room
  // itself.
  return std::max<size_t>(1, std::min(width_, room));
}

bool ClaimPipeline::backlog() const {
  MutexLock lock(mutex_);
  return backlog_;
}

void ClaimPipeline::note(const Outcomes& outcomes) {
  const bool claimed = all_claimed(outcomes);
  MutexLock lock(mutex_);
  backlog_ = claimed;
  // With most_ at 8, passes that all find jobs go 1, 2, 4, 8 and stay there. A pass that made more
  // claims than the width doubles from its own number: 3 claims at width 2 give 6.
  width_ = claimed ? std::min(most_, std::max<size_t>(outcomes.size(), width_) * 2) : 1;
}

ClaimPipeline::Outcomes ClaimPipeline::run(size_t n, const Claim& claim) {
  n = std::clamp<size_t>(n, 1, most_);
  Outcomes outcomes;
  outcomes.reserve(n);
  uint64_t group = 0;
  if (n > 1) {
    // The helpers share one copy of the callable and run it at the same time as the caller runs
    // its own, so it must bear concurrent calls.
    auto shared = std::make_shared<const Claim>(claim);
    MutexLock lock(mutex_);
    // Queued before the caller's own claim so that they overlap. The group stays 0 if none could
    // start, and then the caller's outcome is the only one.
    group = start_locked(n - 1, 0, std::move(shared));
  }
  outcomes.push_back(claim());
  if (group != 0) {
    MutexLock lock(mutex_);
    while (!group_done_locked(group)) done_.wait(mutex_);
    // The round's entries, in start order; no other group is in flight.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->group != group) {
        ++it;
        continue;
      }
      outcomes.push_back(std::move(*(*it)->outcome));
      it = entries_.erase(it);
    }
  }
  note(outcomes);
  return outcomes;
}

size_t ClaimPipeline::in_flight() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

size_t ClaimPipeline::reserved() const {
  MutexLock lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e->jobs;
  return n;
}

size_t ClaimPipeline::answered() const {
  MutexLock lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(entries_, [](const auto& e) { return e->outcome.has_value(); }));
}

void ClaimPipeline::start(size_t n, size_t jobs, Claim claim) {
  auto shared = std::make_shared<const Claim>(std::move(claim));
  MutexLock lock(mutex_);
  start_locked(n, jobs, std::move(shared));
}

uint64_t ClaimPipeline::start_locked(size_t n, size_t jobs, std::shared_ptr<const Claim> claim) {
  if (stop_) return 0;
  // The comparison keeps the unsigned subtraction from wrapping. With most_ at 4 and 3 in flight,
  // a start of 5 is cut to 1.
  n = std::min(n, most_ > entries_.size() ? most_ - entries_.size() : 0);
  if (n == 0) return 0;
  // Numbers begin at 1, which leaves 0 free to mean that nothing started.
  const uint64_t group = ++groups_;
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<Entry>();
    e->group = group;
    e->jobs = jobs;
    e->claim = claim;
    entries_.push_back(e);
    todo_.push_back(std::move(e));
  }
  // A helper per claim in flight, never more than most(): a claim never
  // waits for another to end before it starts.
  while (idle_helpers_ < todo_.size() && helpers_.size() < most_) {
    // Counted as idle before its thread runs, so the loop starts just the helpers that are
    // lacking: 3 queued claims and 2 idle helpers add one.
    ++idle_helpers_;
    // A helper claims for the run that starts it, under the run's wait
    // deadline (wait_deadline.hpp): stop() waits for the claims running.
    helpers_.emplace_back([this, carried = runtime::carried_wait_deadline()] {
      runtime::CarryWaitDeadline carry(carried);
      helper_loop();
    });
  }
  work_.notify_all();
  return group;
}

void ClaimPipeline::helper_loop() {
  mutex_.lock();
  for (;;) {
    while (!stop_ && todo_.empty()) work_.wait(mutex_);
    if (stop_) break;
    std::shared_ptr<Entry> e = std::move(todo_.front());
    todo_.pop_front();
    --idle_helpers_;
    mutex_.unlock();
    // Run without the lock, so other helpers can begin claims and the run loop can start or take
    // some meanwhile.
    Result<storage::ClaimOutcome> got = (*e->claim)();
    mutex_.lock();
    // Filed under the lock before the notify, so a woken waiter finds the outcome in place.
    e->outcome = std::move(got);
    ++idle_helpers_;
    done_.notify_all();
  }
  mutex_.unlock();
}

bool ClaimPipeline::front_ready_locked() const {
  if (entries_.empty()) return false;
  return group_done_locked(entries_.front()->group);
}

bool ClaimPipeline::group_done_locked(uint64_t group) const {
  // A group with no entries left counts as done.
  for (const auto& e : entries_) {
    if (e->group == group && !e->outcome) return false;
    if (e->group > group) break;  // groups are numbered in start order
  }
  return true;
}

bool ClaimPipeline::front_ready() const {
  MutexLock lock(mutex_);
  return front_ready_locked();
}

void ClaimPipeline::wait_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  // With nothing in flight this returns at once instead of sleeping until the deadline. The loop
  // tests again after each wake-up, since one claim's end need not complete the oldest group.
  while (!poked_ && !front_ready_locked() && !entries_.empty()) {
    if (done_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
  }
  // Whatever ended the wait, a pending poke is used up here and does not end the next one.
  poked_ = false;
}

ClaimPipeline::Outcomes ClaimPipeline::take_ready() {
  Outcomes out;
  MutexLock lock(mutex_);
  while (front_ready_locked()) {
    const uint64_t group = entries_.front()->group;
    while (!entries_.empty() && entries_.front()->group == group) {
      // The outcome is present because the whole group was found done under this same lock.
      // Removing the entry is what frees its places, as reserved() sums over the entries.
      out.push_back(std::move(*entries_.front()->outcome));
      entries_.pop_front();
    }
  }
  return out;
}

void ClaimPipeline::poke() {
  {
    // Set under the lock, so a waiter between its test and its sleep cannot miss the poke.
    MutexLock lock(mutex_);
    poked_ = true;
  }
  done_.notify_all();
}

void ClaimPipeline::stop() {
  std::vector<std::thread> helpers;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    todo_.clear();
    // The swap leaves helpers_ empty, so the destructor's stop() after an explicit one has no
    // thread to join twice.
    helpers.swap(helpers_);
  }
  work_.notify_all();
  done_.notify_all();
  // Outside the lock: a helper ending its claim takes it to file the outcome.
  for (auto& t : helpers) t.join();
}

}  // namespace orvane::scheduler

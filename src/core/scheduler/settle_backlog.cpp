// SettleBacklog: see settle_backlog.hpp.
#include "core/scheduler/settle_backlog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/scheduler/result_handler.hpp"

namespace orvane::scheduler {
namespace {

// Holds failed settling writes as closures in a queue and replays them in the order they were
// kept. keep() appends under the lock and retry_due() swaps the whole queue out, runs it unlocked,
// then merges what still waits back in and sets the next due time. The destructor only reports
// what is left; it does not run it.
constexpr const char* kBacklogTarget = "orvane_core::scheduler";

}  // namespace

SettleBacklog::~SettleBacklog() {
  // No other thread may call in any more; the lock keeps the analysis whole.
  runtime::MutexLock lock(mutex_);
  if (kept_.empty()) return;
  std::vector<std::string_view> ids;
  ids.reserve(kept_.size());
  // The views point into kept_, which must stay unchanged until the line below is formatted; the
  // held lock ensures that.
  for (const Kept& k : kept_) ids.push_back(k.job_id);
  ORVANE_LOG_ERROR(kBacklogTarget,
                   "[orvane] the settling writes of {} job(s) were never done, the store did not take them before the "
                   "run ended: {}; those jobs are left to the orphan and time-out scans",
                   ids.size(), fmt::join(ids, ", "));
}

bool SettleBacklog::keep(std::string job_id, std::string what, Write write) {
  runtime::MutexLock lock(mutex_);
  if (kept_.size() >= kMaxWrites) {
    // The exchange lets one line through per overflow; the flag stays set until retry_due() finds
    // the backlog empty.
    if (!std::exchange(overflow_logged_, true)) {
      ORVANE_LOG_WARN(kBacklogTarget,
                      "[orvane] too many settling writes wait for the store ({}): dropping the one of job {} and any "
                      "more; their jobs are left to the orphan and time-out scans",
                      kept_.size(), job_id);
    }
    return false;
  }
  if (kept_.empty()) {
    ORVANE_LOG_WARN(kBacklogTarget,
                    "[orvane] the store did not take the write that settles job {} ({}); kept, with any more, to "
                    "write again (with back-off) until it answers",
                    job_id, what);
    // Only a write that enters an empty backlog arms the timer, so a steady stream of later ones
    // cannot keep pushing the due time back.
    delay_ = kFirstDelay;
    due_ = Clock::now() + delay_;
  }
  kept_.push_back({std::move(job_id), std::move(what), std::move(write)});
  return true;
}

size_t SettleBacklog::size() const {
  runtime::MutexLock lock(mutex_);
  return kept_.size();
}

size_t SettleBacklog::retry_due() {
  std::deque<Kept> batch;
  {
    runtime::MutexLock lock(mutex_);
    if (kept_.empty() || Clock::now() < due_) return 0;
    // Taking the queue whole lets keep() and size() proceed while slow writes run; size() does not
    // count those in flight.
    batch.swap(kept_);
  }
  size_t written = 0;
  std::deque<Kept> again;
  for (Kept& k : batch) {
    Status st = k.write();
    if (st) {
      ++written;
      continue;
    }
    if (st.error().store_unavailable()) {
      again.push_back(std::move(k));
      continue;
    }
    ORVANE_LOG_ERROR(kBacklogTarget, "[orvane] could not {} for job {}: {}; left to the orphan and time-out scans",
                     k.what, k.job_id, st.error().message());
  }
  runtime::MutexLock lock(mutex_);
  // Kept meanwhile (keep() from another thread) after those tried again.
  for (auto& k : kept_) again.push_back(std::move(k));
  kept_ = std::move(again);
  // With no success the delay goes 100, 200, 400, 800, 1600, then 2000 ms; one success brings it
  // back to 100.
  delay_ = written > 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
  due_ = Clock::now() + delay_;
  if (kept_.empty()) {
    overflow_logged_ = false;
    ORVANE_LOG_INFO(kBacklogTarget, "[orvane] the store answers again: the kept settling writes are done");
  }
  return written;
}

}  // namespace orvane::scheduler

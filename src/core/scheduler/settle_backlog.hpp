// Settling writes the store did not take for want of space or of the store
// itself, kept to be written again once it answers.
//
// A claimed job that the run will not run is put back to Pending, and a job
// the maintenance tick took over from a dead or overdue attempt is settled
// with a synthesised failure. When that write fails (a full disk, a store
// that is down) the job stays Running under this scheduler's own claim, which
// no orphan scan takes for a dead worker's: it would wait for its time-out,
// or forever with none, while the worker lives on. Those writes are kept here
// and tried again from the run loop with back-off until the store takes them
// or the run ends. (Results reported by executors have the result loop's own
// queue, worker_run/result_retry.hpp.)
//
//   empty --keep()--> waiting (due after the first delay)
//   waiting --retry_due(), all failed again--> waiting, the delay doubled
//       (up to the cap)
//   waiting --retry_due(), any written--> waiting with the first delay, or
//       empty when every write went through
//
// A kept write re-checks what it settles when it runs (the job may have been
// settled or dispatched again meanwhile), so a late one changes nothing. One
// that fails for another reason than the store's absence is logged and
// dropped. The backlog is bounded; a write beyond the bound is dropped with
// a line, its job left to the orphan and time-out scans.
//
// Thread-safety: keep() and size() from any thread; retry_due() from the run
// loop alone (it runs the writes outside the lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::scheduler {

class SettleBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<Status()>;
  static constexpr size_t kMaxWrites = 4096;
  static constexpr std::chrono::milliseconds kFirstDelay{100};
  static constexpr std::chrono::milliseconds kMaxDelay{2'000};

  SettleBacklog() = default;
  // Names the jobs whose writes were still kept when the run ended.
  ~SettleBacklog();
  SettleBacklog(const SettleBacklog&) = delete;
  SettleBacklog& operator=(const SettleBacklog&) = delete;

  // Keeps `write`, which settles job `job_id` (`what` names the write in log
  // lines); false when the bound is reached and the write is dropped.
  bool keep(std::string job_id, std::string what, Write write) EXCLUDES(mutex_);
  // Runs the kept writes when their back-off is over. Returns how many went
  // through.
  size_t retry_due() EXCLUDES(mutex_);
  size_t size() const EXCLUDES(mutex_);

 private:
  struct Kept {
    std::string job_id;
    std::string what;
    Write write;
  };

  mutable runtime::Mutex mutex_;
  // State below is protected by mutex_.
  std::deque<Kept> kept_ GUARDED_BY(mutex_);
  std::chrono::milliseconds delay_ GUARDED_BY(mutex_) = kFirstDelay;
  Clock::time_point due_ GUARDED_BY(mutex_) = {};
  bool overflow_logged_ GUARDED_BY(mutex_) = false;
};

}  // namespace orvane::scheduler

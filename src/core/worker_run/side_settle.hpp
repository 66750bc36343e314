// A second result batch settling beside the result loop's own.
//
// A batch's settle spends most of its time waiting for the store (its round
// trips and the commit's flush of the log). When the result channel holds
// more than one batch, the result loop hands the first to this thread,
// settles the next itself on its own session, then waits here for the first:
// the two wait for the store at once, and a server that flushes its log once
// for commits arriving together writes both for the price of one. The loop
// hands the first batch's outcomes to the hooks before the second's, so the
// hooks see outcomes in the order the results arrived.
//
// Two batches settling at once never hold the same attempt: a result is in
// one batch only, and a job runs again only after its last settle committed.
// Each batch is fenced in its own transaction, as it is alone.
//
//   idle --start()--> settling --settle returns--> done --wait()--> idle
//
// Thread-safety: start and wait are for one thread (the result loop's);
// the helper thread touches only the slot, under mutex_. The destructor
// settles a batch started and never waited for, then joins.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::worker_run {

// What one settle did with a batch.
struct SettledBatch {
  size_t offered = 0;     // results in the batch
  bool retrying = false;  // the batch began with results kept for a retry
  std::vector<Result<scheduler::ResultOutcome>> outcomes;
  std::vector<scheduler::JobResult> unwritten;  // the store did not take them
  // How many of those the store set aside for a row lock another
  // transaction holds (CoreError::row_held): it answered for them.
  size_t held = 0;
};

class SideSettle {
 public:
  using Settle = std::function<SettledBatch(std::vector<scheduler::JobResult> batch, bool retrying)>;

  // `settle` runs on the helper thread, beside the caller's own settles; the
  // thread carries the wait deadline the constructing thread carries
  // (wait_deadline.hpp).
  explicit SideSettle(Settle settle);
  ~SideSettle();
  SideSettle(const SideSettle&) = delete;
  SideSettle& operator=(const SideSettle&) = delete;

  // Starts settling `batch`; only when no batch is started and not waited for.
  void start(std::vector<scheduler::JobResult> batch, bool retrying);
  // The started batch's settle, once it returned.
  SettledBatch wait();

 private:
  void serve();

  Settle settle_;
  runtime::Mutex mutex_;
  runtime::CondVar changed_;
  std::optional<std::vector<scheduler::JobResult>> work_ GUARDED_BY(mutex_);
  bool retrying_ GUARDED_BY(mutex_) = false;
  std::optional<SettledBatch> done_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last, joined by the destructor
};

}  // namespace orvane::worker_run

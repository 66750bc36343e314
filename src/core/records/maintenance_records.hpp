// What the maintenance scans hand the tick: timed-out and orphaned Running
// jobs (read without payload and result), the observer of expired jobs, and
// the cutoffs and counts of a retention preview. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage {

struct TimedOutJob {
  Job job;
  bool settle_overdue = false;  // its claim's settle deadline has passed
  // The execution claim the job ran under when it was read (none without a
  // claim row), so that the attempt is taken over only while that claim holds.
  std::optional<std::string> claim_owner;
  std::optional<int64_t> claim_epoch;
};

struct OrphanedJob {
  Job job;
  std::string owner;  // the claim's worker id, no longer live
};

// Called with each committed pass of jobs that expired before they ran.
using ExpiredObserver = std::function<void(const std::vector<Job>&)>;

// One cutoff per retention table, in the order of every retention form; an
// absent cutoff is a window that is off.
struct RetentionCutoffs {
  std::optional<int64_t> archived_jobs;
  std::optional<int64_t> dead_letter;
  std::optional<int64_t> task_logs;
  std::optional<int64_t> task_metrics;
  std::optional<int64_t> job_errors;
};

// What a retention purge would remove from each table, in the same order.
struct RetentionCounts {
  uint64_t archived_jobs = 0;
  uint64_t dead_letter = 0;
  uint64_t task_logs = 0;
  uint64_t task_metrics = 0;
  uint64_t job_errors = 0;

  uint64_t total() const { return archived_jobs + dead_letter + task_logs + task_metrics + job_errors; }
  bool operator==(const RetentionCounts&) const = default;
};

}  // namespace orvane::storage

// The retention preview on Redis: per family, what the retention purges of
// the namespace (none: the rows stored without one) would delete at `now`,
// counted without deleting. Each figure is a separate read, so the five are
// not a snapshot of one instant; the first that fails ends the preview.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                                        const std::optional<std::string>& ns) const {
  RetentionCounts out;
  // Archived jobs and dead letters may carry a time-to-live of their own, so
  // they are counted even with their window off.
  auto archived = count_archived(cutoffs.archived_jobs, now, ns);
  ORVANE_TRY(archived);
  out.archived_jobs = *archived;
  auto dead = count_dead(cutoffs.dead_letter, now, ns);
  ORVANE_TRY(dead);
  out.dead_letter = *dead;
  if (cutoffs.task_logs) {
    auto logs = count_task_logs(*cutoffs.task_logs, ns);
    ORVANE_TRY(logs);
    out.task_logs = *logs;
  }
  if (cutoffs.task_metrics) {
    auto metrics = count_metrics(*cutoffs.task_metrics, ns);
    ORVANE_TRY(metrics);
    out.task_metrics = *metrics;
  }
  if (cutoffs.job_errors) {
    auto errors = count_job_errors(*cutoffs.job_errors, ns);
    ORVANE_TRY(errors);
    out.job_errors = *errors;
  }
  return out;
}

}  // namespace orvane::storage

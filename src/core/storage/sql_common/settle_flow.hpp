// The ends of an attempt other than its completion, written once for both
// SQL backends over their session (sql_db.hpp): retry, requeue, release of
// an abandoned attempt, cancellation by request, dead-lettering, and the
// error and metric rows. A job that ends is archived in the transaction that
// ends it; a job that ends without completing then has its Pending
// dependents cancelled in a transaction of their own. (Completion itself is
// each backend's: PostgreSQL reads a batch's jobs and claims at once and
// sends every write together, SQLite completes one row after another inside
// its write lock.)
//
//   any    --schedule_retry--> Pending at run time, retry_count + 1, claim gone
//          (with an AttemptFence: only while that attempt runs under that claim;
//          with a FailedAttempt: its error row in the same transaction)
//   Running --requeue_job--> Pending at run time, claim gone
//   Running --release_abandoned--> Pending at run time, retry_count kept, claim
//          gone, a task-log note (only while that attempt runs under that claim)
//   any    --mark_cancelled--> Cancelled "cancelled by request" (archived) + cascade
//   live   --move_to_dead_letter--> Dead (dead_letter row, archived) + cascade
//          (only while the job keeps the status and retry_count the caller
//          read; with an AttemptFence: as schedule_retry)
//
// What the session adds for these:
//   Db::settle_guard(conn, id, owner, attempt, epoch, ns)
//       the claim guard of a settle, which holds until the transaction ends
//       (PostgreSQL locks the job row, so that a concurrent settler of the
//       same attempt waits, then fails the fence; SQLite's write transaction
//       already keeps it out)
//   Db::insert_dead_letter(conn, job, error, reason, shed, failed_at)
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage::sql_common {

namespace settle_detail {

// The settle's own reading when it gave one, else this write's.
inline int64_t failed_at_of(const std::optional<FailedAttempt>& failed) {
  return failed && failed->failed_at ? *failed->failed_at : now_ms();
}

// The metric row of an attempt whose body began, in the settle's transaction.
template <class Db, class Conn>
Status insert_attempt_metric(Conn& conn, std::string_view id, const std::optional<AttemptMetric>& metric,
                             bool succeeded, int64_t recorded_at, const std::optional<std::string>& ns) {
  if (!metric) return {};
  const std::string row_id = new_job_id();
  const TaskMetricRow row{row_id, metric->task_name, id, metric->wall_time_ns, 0, succeeded, recorded_at, ns_view(ns)};
  return run_on(conn, task_metrics_insert(Db::kDialect, row));
}

template <class Db, class Conn>
Status insert_failed_attempt(Conn& conn, std::string_view id, const std::optional<FailedAttempt>& failed) {
  if (!failed) return {};
  const std::string row_id = failed->id.value_or(new_job_id());
  const int64_t at = failed_at_of(failed);
  ORVANE_TRY(run_on(conn, job_errors_insert(Db::kDialect, row_id, id, failed->attempt, failed->error, at,
                                            ns_view(failed->namespace_))));
  return insert_attempt_metric<Db>(conn, id, failed->metric, false, at, failed->namespace_);
}

}  // namespace settle_detail

template <class Db>
Status record_metric(const Db& db, std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                     std::optional<int64_t> memory_bytes, bool succeeded, const std::optional<std::string>& ns) {
  const std::string id = new_job_id();
  const TaskMetricRow row{id,        task_name, job_id,     wall_time_ns, memory_bytes.value_or(0),
                          succeeded, now_ms(),  ns_view(ns)};
  return db.autocommit([&](auto& conn) { return run_on(conn, task_metrics_insert(Db::kDialect, row)); });
}

template <class Db>
Status schedule_retry(const Db& db, std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                      const std::optional<AttemptFence>& fence, const std::optional<FailedAttempt>& failed) {
  return db.write_tx([&](auto& conn) -> Status {
    if (fence) ORVANE_TRY(Db::settle_guard(conn, id, fence->owner, fence->attempt, fence->epoch, ns));
    auto n = conn.execute(update_job_retry(Db::kDialect, id, run_at, ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    ORVANE_TRY(run_on(conn, delete_claim(Db::kDialect, id)));
    return settle_detail::insert_failed_attempt<Db>(conn, id, failed);
  });
}

// False when the attempt no longer holds the job.
template <class Db>
Result<bool> release_abandoned(const Db& db, std::string_view id, const AttemptFence& fence, int64_t run_at,
                               std::string_view task_name, std::string_view note,
                               const std::optional<std::string>& ns) {
  const int64_t now = now_ms();
  return db.write_tx([&](auto& conn) -> Result<bool> {
    // A settler of the same attempt that comes later fails its fence on the
    // claim this deletes.
    auto guard = Db::settle_guard(conn, id, fence.owner, fence.attempt, fence.epoch, ns);
    if (!guard) {
      if (guard.error().code() == ErrorCode::ClaimLost) return false;
      return fail(std::move(guard.error()));
    }
    auto n = conn.execute(update_job_reschedule(Db::kDialect, id, run_at, ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(run_on(conn, delete_claim(Db::kDialect, id)));
    ORVANE_TRY(write_task_log_on(conn, Db::kDialect, id, task_name, "WARNING", note, std::nullopt, *guard, now));
    return true;
  });
}

// The dependents cancelled with it; none when the job is not found. With a
// metric, the cancelled attempt's row goes in the cancel's transaction.
template <class Db>
Result<std::vector<Job>> mark_cancelled(const Db& db, std::string_view id, const std::optional<std::string>& ns,
                                        const std::optional<AttemptMetric>& metric) {
  const int64_t now = now_ms();
  auto cancelled = db.write_tx([&](auto& conn) -> Result<bool> {
    auto job = Db::job(conn, Db::locked(job_by_id(Db::kDialect, id)));
    ORVANE_TRY(job);
    if (!*job || !visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = "cancelled by request";
    ORVANE_TRY(Db::archive_job(conn, j));
    ORVANE_TRY(settle_detail::insert_attempt_metric<Db>(conn, id, metric, false, now, j.namespace_));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return std::vector<Job>{};
  return db.store.cascade_to_dependents(id, kReasonCancelled, ns);
}

template <class Db>
Status record_job_error(const Db& db, std::string_view id, int32_t attempt, std::string_view error,
                        const std::optional<std::string>& ns) {
  // The row carries its job's namespace, which its retention goes by; a job
  // that is not found keeps the caller's.
  auto job = db.store.get_job(id, ns);
  ORVANE_TRY(job);
  if (ns && !*job) return {};
  const std::optional<std::string> row_ns = *job ? (**job).namespace_ : ns;
  const std::string row_id = new_job_id();
  return db.writer([&](auto& conn) {
    return run_on(conn, job_errors_insert(Db::kDialect, row_id, id, attempt, error, now_ms(), ns_view(row_ns)));
  });
}

// False when the job is not Running.
template <class Db>
Result<bool> requeue_job(const Db& db, std::string_view id, int64_t run_at, const std::optional<std::string>& ns) {
  return db.write_tx([&](auto& conn) -> Result<bool> {
    auto n = conn.execute(update_job_requeue_running(Db::kDialect, id, run_at, ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(run_on(conn, delete_claim(Db::kDialect, id)));
    return true;
  });
}

// The dependents cancelled with it. The move is judged on `job` as its caller
// read it: a job that has since left that status or attempt (completed,
// retried, requeued, moved by a racing caller) is left as it is, and the
// move writes nothing and answers no dependents. The check and the writes
// share one transaction whose read of the job row keeps other writers of it
// out until the commit, so of two racing moves only the first writes.
template <class Db>
Result<std::vector<Job>> move_to_dead_letter(const Db& db, const Job& job, std::string_view error,
                                             const std::optional<std::string>& metadata_override, bool shed,
                                             const std::optional<AttemptFence>& fence,
                                             const std::optional<FailedAttempt>& failed) {
  const int64_t now = settle_detail::failed_at_of(failed);
  auto moved = db.write_tx([&](auto& conn) -> Result<bool> {
    if (fence) {
      ORVANE_TRY(Db::settle_guard(conn, job.id, fence->owner, fence->attempt, fence->epoch, job.namespace_));
    }
    auto stored = Db::job(conn, Db::locked(job_by_id(Db::kDialect, job.id)));
    ORVANE_TRY(stored);
    if (!*stored) return false;
    // With a fence, the guard above has already held the job to that attempt, Running.
    if (!fence && ((*stored)->status != job.status || (*stored)->retry_count != job.retry_count)) return false;
    ORVANE_TRY(settle_detail::insert_failed_attempt<Db>(conn, job.id, failed));
    // The entry and the archive copy are the job as stored, never the caller's older record.
    ORVANE_TRY(Db::insert_dead_letter(conn, **stored, error, metadata_override, shed, now));
    return true;
  });
  ORVANE_TRY(moved);
  if (!*moved) return std::vector<Job>{};
  return db.store.cascade_to_dependents(job.id, kReasonFailed, job.namespace_);
}

}  // namespace orvane::storage::sql_common

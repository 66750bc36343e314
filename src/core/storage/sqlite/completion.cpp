// Completion, retry, cancellation, requeue, error history and dead-lettering
// on SQLite. A job that ends is archived in the transaction that ends it;
// a job that ends without completing then has its Pending dependents
// cancelled in a transaction of their own. Thread-safety: as SqliteStorage.
//
//   Running --complete_job/complete_batch--> Complete (archived)
//   any    --schedule_retry--> Pending at run time, retry_count + 1, claim gone
//          (with an AttemptFence: only while that attempt runs under that claim;
//          with a FailedAttempt: its error row in the same transaction)
//   Running --requeue_job--> Pending at run time, claim gone
//   Running --release_abandoned--> Pending at run time, retry_count kept, claim
//          gone, a task-log note (only while that attempt runs under that claim)
//   any    --mark_cancelled--> Cancelled "cancelled by request" (archived) + cascade
//   live   --move_to_dead_letter--> Dead (dead_letter row, archived) + cascade
//          (with an AttemptFence: as schedule_retry)

#include "core/storage/job_id.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"
#include "core/storage/sqlite/dependents_internal.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

Status complete_one(Connection& conn, std::string_view id, std::optional<std::vector<uint8_t>> result,
                    const std::optional<std::string>& ns, int64_t now, Job* done) {
  auto job = sqlite::query_job(conn, sc::running_job_by_id(kDialect, id, sqlite::ns_view(ns)), &sqlite::job_from_row);
  ORVANE_TRY(job);
  if (!*job) return fail(CoreError::job_not_found(std::string(id)));
  Job j = std::move(**job);
  j.status = JobStatus::Complete;
  j.completed_at = now;
  j.result = std::move(result);
  ORVANE_TRY(sqlite::archive_job(conn, j));
  if (done) *done = std::move(j);
  return {};
}

// The settle's own reading when it gave one, else this write's.
int64_t failed_at_of(const std::optional<FailedAttempt>& failed) {
  return failed && failed->failed_at ? *failed->failed_at : now_ms();
}

Status insert_failed_attempt(Connection& conn, std::string_view id, const std::optional<FailedAttempt>& failed) {
  if (!failed) return {};
  const std::string row_id = new_job_id();
  ORVANE_TRY(conn.execute(sc::job_errors_insert(kDialect, row_id, id, failed->attempt, failed->error,
                                                failed_at_of(failed), sqlite::ns_view(failed->namespace_))));
  return {};
}

// Whether the fence still holds the job's claim, read in the caller's write
// transaction: no other writer can change the claim before its write.
Result<bool> fence_holds(Connection& conn, std::string_view id, const AttemptFence& fence,
                         const std::optional<std::string>& ns) {
  auto guard = sqlite::claim_guard(conn, id, fence.owner, fence.attempt, fence.epoch, ns, false);
  if (guard) return true;
  if (guard.error().code() == ErrorCode::ClaimLost) return false;
  return fail(std::move(guard.error()));
}

}  // namespace

Result<FenceCheck> SqliteStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                               const std::optional<std::string>& ns,
                                               const std::optional<AttemptFence>& fence) const {
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<FenceCheck> {
    if (fence) {
      auto held = fence_holds(conn, id, *fence, ns);
      ORVANE_TRY(held);
      if (!*held) return FenceCheck::Superseded;
    }
    ORVANE_TRY(complete_one(conn, id, std::move(result), ns, now, nullptr));
    return FenceCheck::Current;
  });
}

Result<std::vector<FenceCheck>> SqliteStorage::complete_batch(const std::vector<BatchCompletion>& entries,
                                                              const std::optional<std::string>& ns) const {
  if (entries.empty()) return std::vector<FenceCheck>{};
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<std::vector<FenceCheck>> {
    std::vector<FenceCheck> verdicts;
    verdicts.reserve(entries.size());
    for (const BatchCompletion& e : entries) {
      if (e.fence) {
        auto held = fence_holds(conn, e.job_id, *e.fence, ns);
        ORVANE_TRY(held);
        if (!*held) {
          verdicts.push_back(FenceCheck::Superseded);
          continue;
        }
      }
      verdicts.push_back(FenceCheck::Current);
      std::optional<std::vector<uint8_t>> result;
      if (e.result) result.emplace(e.result->begin(), e.result->end());
      Job done;
      ORVANE_TRY(complete_one(conn, e.job_id, std::move(result), ns, now, &done));
      const std::string metric_id = new_job_id();
      sc::TaskMetricRow row{metric_id, e.task_name, e.job_id, e.wall_time_ns,
                            0,         true,        now,      sqlite::ns_view(done.namespace_)};
      ORVANE_TRY(conn.execute(sc::task_metrics_insert(kDialect, row)));
    }
    return verdicts;
  });
}

Status SqliteStorage::record_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                    std::optional<int64_t> memory_bytes, bool succeeded,
                                    const std::optional<std::string>& ns) const {
  const std::string metric_id = new_job_id();
  sc::TaskMetricRow row{metric_id, task_name,          job_id, wall_time_ns, memory_bytes.value_or(0), succeeded,
                        now_ms(),  sqlite::ns_view(ns)};
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::task_metrics_insert(kDialect, row)));
    return {};
  });
}

Status SqliteStorage::schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                                     const std::optional<AttemptFence>& fence,
                                     const std::optional<FailedAttempt>& failed) const {
  return write_tx([&](Connection& conn) -> Status {
    if (fence) ORVANE_TRY(sqlite::claim_guard(conn, id, fence->owner, fence->attempt, fence->epoch, ns, false));
    auto n = conn.execute(sc::update_job_retry(kDialect, id, run_at, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    ORVANE_TRY(conn.execute(sc::delete_claim(kDialect, id)));
    return insert_failed_attempt(conn, id, failed);
  });
}

Result<std::vector<Job>> SqliteStorage::mark_cancelled(std::string_view id,
                                                       const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  auto cancelled = write_tx([&](Connection& conn) -> Result<bool> {
    auto job = sqlite::query_job(conn, sc::job_by_id(kDialect, id), &sqlite::job_from_row);
    ORVANE_TRY(job);
    if (!*job || !sqlite::visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = "cancelled by request";
    ORVANE_TRY(sqlite::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return std::vector<Job>{};
  return cascade_to_dependents(id, sqlite::kReasonCancelled, ns);
}

Status SqliteStorage::record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                                       const std::optional<std::string>& ns) const {
  // The row carries its job's namespace, which its retention goes by; a job
  // that is not found keeps the caller's.
  auto job = get_job(id, ns);
  ORVANE_TRY(job);
  if (ns && !*job) return {};
  const std::optional<std::string> row_ns = *job ? (**job).namespace_ : ns;
  return with_writer([&](Connection& conn) -> Status {
    const std::string row_id = new_job_id();
    auto r =
        conn.execute(sc::job_errors_insert(kDialect, row_id, id, attempt, error, now_ms(), sqlite::ns_view(row_ns)));
    ORVANE_TRY(r);
    return {};
  });
}

Result<bool> SqliteStorage::requeue_job(std::string_view id, int64_t run_at,
                                        const std::optional<std::string>& ns) const {
  return write_tx([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::update_job_requeue_running(kDialect, id, run_at, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(conn.execute(sc::delete_claim(kDialect, id)));
    return true;
  });
}

Result<bool> SqliteStorage::release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                              std::string_view task_name, std::string_view note,
                                              const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<bool> {
    auto guard = sqlite::claim_guard(conn, id, fence.owner, fence.attempt, fence.epoch, ns, false);
    if (!guard) {
      if (guard.error().code() == ErrorCode::ClaimLost) return false;
      return fail(std::move(guard.error()));
    }
    auto n = conn.execute(sc::update_job_reschedule(kDialect, id, run_at, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(conn.execute(sc::delete_claim(kDialect, id)));
    ORVANE_TRY(sc::write_task_log_on(conn, kDialect, id, task_name, "WARNING", note, std::nullopt, *guard, now));
    return true;
  });
}

Result<std::vector<Job>> SqliteStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                                            const std::optional<std::string>& metadata_override,
                                                            bool shed, const std::optional<AttemptFence>& fence,
                                                            const std::optional<FailedAttempt>& failed) const {
  const int64_t now = failed_at_of(failed);
  auto moved = write_tx([&](Connection& conn) -> Status {
    if (fence) {
      ORVANE_TRY(sqlite::claim_guard(conn, job.id, fence->owner, fence->attempt, fence->epoch, job.namespace_, false));
    }
    ORVANE_TRY(insert_failed_attempt(conn, job.id, failed));
    return sqlite::insert_dead_letter(conn, job, error, metadata_override, shed, now);
  });
  ORVANE_TRY(moved);
  return cascade_to_dependents(job.id, sqlite::kReasonFailed, job.namespace_);
}

}  // namespace orvane::storage

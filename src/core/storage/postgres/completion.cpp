// Completion, retry, cancellation, requeue, error history, metrics and
// dead-lettering on PostgreSQL. A job that ends is archived in the
// transaction that ends it; a job that ends without completing then has its
// Pending dependents cancelled in a transaction of their own.
// Thread-safety: as PostgresStorage.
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
#include <unordered_map>
#include <unordered_set>

#include "core/storage/clock.hpp"
#include "core/storage/job_id.hpp"
#include "core/storage/postgres/dependents.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/wake_notify.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/claim_windows.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using sc::Statement;

namespace {

// The settle's own reading when it gave one, else this write's.
int64_t failed_at_of(const std::optional<FailedAttempt>& failed) {
  return failed && failed->failed_at ? *failed->failed_at : now_ms();
}

Status insert_failed_attempt(Connection& conn, std::string_view id, const std::optional<FailedAttempt>& failed) {
  if (!failed) return {};
  const std::string row_id = new_job_id();
  return postgres::run(conn, sc::job_errors_insert(kDialect, row_id, id, failed->attempt, failed->error,
                                                   failed_at_of(failed), postgres::ns_view(failed->namespace_)));
}

}  // namespace

Result<FenceCheck> PostgresStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                                 const std::optional<std::string>& ns,
                                                 const std::optional<AttemptFence>& fence) const {
  const int64_t now = now_ms();
  return transaction([&](Connection& conn) -> Result<FenceCheck> {
    const std::string one[] = {std::string(id)};
    auto found = postgres::jobs_among_ids_in_status(conn, one, JobStatus::Running, true);
    ORVANE_TRY(found);
    std::optional<Job> job;
    if (!found->empty() && (!ns || found->front().namespace_ == ns)) job = std::move(found->front());
    if (!job) {
      if (fence) return FenceCheck::Superseded;
      return fail(CoreError::job_not_found(std::string(id)));
    }
    if (fence) {
      auto held = postgres::fence_holds(conn, *job, *fence);
      ORVANE_TRY(held);
      if (!*held) return FenceCheck::Superseded;
    }
    Job j = std::move(*job);
    j.status = JobStatus::Complete;
    j.completed_at = now;
    j.result = std::move(result);
    ORVANE_TRY(postgres::archive_job(conn, j));
    const std::string completed[] = {j.id};
    ORVANE_TRY(postgres::run(conn, postgres::notify_released_dependents(shared_->wake_channel, completed)));
    return FenceCheck::Current;
  });
}

Result<std::vector<FenceCheck>> PostgresStorage::complete_batch(const std::vector<BatchCompletion>& entries,
                                                                const std::optional<std::string>& ns) const {
  if (entries.empty()) return std::vector<FenceCheck>{};
  const int64_t now = now_ms();
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const BatchCompletion& e : entries) ids.push_back(e.job_id);
  const bool fenced = std::any_of(entries.begin(), entries.end(), [](const BatchCompletion& e) { return e.fence; });
  return transaction([&](Connection& conn) -> Result<std::vector<FenceCheck>> {
    // One read of every Running job of the batch, locked, and of their
    // claims when an entry is fenced; then every write of the batch sent
    // together.
    auto found = postgres::jobs_among_ids_in_status(conn, ids, JobStatus::Running, true);
    ORVANE_TRY(found);
    std::unordered_map<std::string, Job*> by_id;
    for (Job& j : *found) {
      if (!ns || j.namespace_ == ns) by_id.emplace(j.id, &j);
    }
    std::unordered_map<std::string, postgres::Row> claims;
    if (fenced) {
      auto rows = conn.query(postgres::for_update(sc::claim_fences_of_jobs(kDialect, ids)));
      ORVANE_TRY(rows);
      for (const postgres::Row& r : *rows) claims.emplace(r.text(0), r);
    }
    std::unordered_set<std::string_view> done;
    std::vector<FenceCheck> verdicts;
    verdicts.reserve(entries.size());
    std::vector<Statement> writes;
    writes.reserve(entries.size() * 5);
    for (const BatchCompletion& e : entries) {
      auto it = by_id.find(e.job_id);
      // A job listed twice is no longer Running the second time.
      const bool running = it != by_id.end() && !done.contains(e.job_id);
      if (e.fence) {
        auto claim = claims.find(e.job_id);
        if (!running || it->second->retry_count != e.fence->attempt ||
            (claim != claims.end() && !postgres::claim_admits(claim->second, 1, e.fence->owner, e.fence->epoch))) {
          verdicts.push_back(FenceCheck::Superseded);
          continue;
        }
      } else if (!running) {
        return fail(CoreError::job_not_found(e.job_id));
      }
      done.insert(e.job_id);
      verdicts.push_back(FenceCheck::Current);
      Job j = *it->second;
      j.status = JobStatus::Complete;
      j.completed_at = now;
      if (e.result) {
        j.result.emplace(e.result->begin(), e.result->end());
      } else {
        j.result.reset();
      }
      writes.push_back(sc::archived_jobs_insert(kDialect, j));
      const std::string metric_id = new_job_id();
      const sc::TaskMetricRow row{metric_id, e.task_name, e.job_id, e.wall_time_ns,
                                  0,         true,        now,      postgres::ns_view(j.namespace_)};
      writes.push_back(sc::task_metrics_insert(kDialect, row));
    }
    if (!writes.empty()) {
      // The live rows go in one delete per table for the whole batch: the
      // claims table is small enough that the server scans it whole, once
      // per statement.
      std::vector<std::string> completed(done.begin(), done.end());
      for (Statement& st : sc::archived_moves_delete(kDialect, completed)) writes.push_back(std::move(st));
      // Dependents these completions released are notified with the writes.
      writes.push_back(postgres::notify_released_dependents(shared_->wake_channel, completed));
      ORVANE_TRY(conn.execute_all(writes));
    }
    return verdicts;
  });
}

Status PostgresStorage::schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                                       const std::optional<AttemptFence>& fence,
                                       const std::optional<FailedAttempt>& failed) const {
  return transaction([&](Connection& conn) -> Status {
    // Locked: a concurrent settler of the same attempt waits, then fails the fence.
    if (fence) ORVANE_TRY(postgres::claim_guard(conn, id, fence->owner, fence->attempt, fence->epoch, ns, false, true));
    auto n = conn.execute(sc::update_job_retry(kDialect, id, run_at, postgres::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    ORVANE_TRY(postgres::run(conn, sc::delete_claim(kDialect, id)));
    return insert_failed_attempt(conn, id, failed);
  });
}

Result<bool> PostgresStorage::release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                                std::string_view task_name, std::string_view note,
                                                const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  return transaction([&](Connection& conn) -> Result<bool> {
    // Locked: a settler of the same attempt that comes later waits, then
    // fails its fence on the claim this deletes.
    auto guard = postgres::claim_guard(conn, id, fence.owner, fence.attempt, fence.epoch, ns, false, true);
    if (!guard) {
      if (guard.error().code() == ErrorCode::ClaimLost) return false;
      return fail(std::move(guard.error()));
    }
    auto n = conn.execute(sc::update_job_reschedule(kDialect, id, run_at, postgres::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(postgres::run(conn, sc::delete_claim(kDialect, id)));
    ORVANE_TRY(sc::write_task_log_on(conn, kDialect, id, task_name, "WARNING", note, std::nullopt, *guard, now));
    return true;
  });
}

Status PostgresStorage::record_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                      std::optional<int64_t> memory_bytes, bool succeeded,
                                      const std::optional<std::string>& ns) const {
  const std::string id = new_job_id();
  const sc::TaskMetricRow row{
      id, task_name, job_id, wall_time_ns, memory_bytes.value_or(0), succeeded, now_ms(), postgres::ns_view(ns)};
  return with_connection([&](Connection& conn) { return postgres::run(conn, sc::task_metrics_insert(kDialect, row)); });
}

Result<std::vector<Job>> PostgresStorage::mark_cancelled(std::string_view id,
                                                         const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  auto cancelled = transaction([&](Connection& conn) -> Result<bool> {
    auto job = postgres::query_job(conn, postgres::for_update(sc::job_by_id(kDialect, id)), &postgres::job_from_row);
    ORVANE_TRY(job);
    if (!*job || !postgres::visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = "cancelled by request";
    ORVANE_TRY(postgres::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return std::vector<Job>{};
  return cascade_to_dependents(id, postgres::kReasonCancelled, ns);
}

Status PostgresStorage::record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                                         const std::optional<std::string>& ns) const {
  // The row carries its job's namespace, which its retention goes by; a job
  // that is not found keeps the caller's.
  auto job = get_job(id, ns);
  ORVANE_TRY(job);
  if (ns && !*job) return {};
  const std::optional<std::string> row_ns = *job ? (**job).namespace_ : ns;
  const std::string row_id = new_job_id();
  return with_connection([&](Connection& conn) {
    return postgres::run(
        conn, sc::job_errors_insert(kDialect, row_id, id, attempt, error, now_ms(), postgres::ns_view(row_ns)));
  });
}

Result<bool> PostgresStorage::requeue_job(std::string_view id, int64_t run_at,
                                          const std::optional<std::string>& ns) const {
  return transaction([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::update_job_requeue_running(kDialect, id, run_at, postgres::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return false;
    ORVANE_TRY(postgres::run(conn, sc::delete_claim(kDialect, id)));
    return true;
  });
}

Result<std::vector<Job>> PostgresStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                                              const std::optional<std::string>& metadata_override,
                                                              bool shed, const std::optional<AttemptFence>& fence,
                                                              const std::optional<FailedAttempt>& failed) const {
  const int64_t now = failed_at_of(failed);
  auto moved = transaction([&](Connection& conn) -> Status {
    if (fence) {
      ORVANE_TRY(
          postgres::claim_guard(conn, job.id, fence->owner, fence->attempt, fence->epoch, job.namespace_, false, true));
    }
    ORVANE_TRY(insert_failed_attempt(conn, job.id, failed));
    return postgres::insert_dead_letter(conn, job, error, metadata_override, shed, now);
  });
  ORVANE_TRY(moved);
  return cascade_to_dependents(job.id, postgres::kReasonFailed, job.namespace_);
}

}  // namespace orvane::storage

// Completion on SQLite, one row after another inside the write lock, and the
// other ends of an attempt: the bodies written once for both SQL backends
// (sql_common/settle_flow.hpp) on SQLite's session.
// Thread-safety: as SqliteStorage.
//
//   Running --complete_job/complete_batch--> Complete (archived)

#include "core/storage/job_id.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/settle_flow.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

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

// Whether the fence still holds the job's claim, read in the caller's write
// transaction: no other writer can change the claim before its write.
Result<bool> fence_holds(Connection& conn, std::string_view id, const AttemptFence& fence,
                         const std::optional<std::string>& ns) {
  auto guard = SqlDb::claim_guard(conn, id, fence.owner, fence.attempt, fence.epoch, ns, false);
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
  return sql_common::record_metric(SqlDb{*this}, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
}

Status SqliteStorage::schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                                     const std::optional<AttemptFence>& fence,
                                     const std::optional<FailedAttempt>& failed) const {
  return sql_common::schedule_retry(SqlDb{*this}, id, run_at, ns, fence, failed);
}

Result<std::vector<Job>> SqliteStorage::mark_cancelled(std::string_view id,
                                                       const std::optional<std::string>& ns) const {
  return sql_common::mark_cancelled(SqlDb{*this}, id, ns);
}

Status SqliteStorage::record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                                       const std::optional<std::string>& ns) const {
  return sql_common::record_job_error(SqlDb{*this}, id, attempt, error, ns);
}

Result<bool> SqliteStorage::requeue_job(std::string_view id, int64_t run_at,
                                        const std::optional<std::string>& ns) const {
  return sql_common::requeue_job(SqlDb{*this}, id, run_at, ns);
}

Result<bool> SqliteStorage::release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                              std::string_view task_name, std::string_view note,
                                              const std::optional<std::string>& ns) const {
  return sql_common::release_abandoned(SqlDb{*this}, id, fence, run_at, task_name, note, ns);
}

Result<std::vector<Job>> SqliteStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                                            const std::optional<std::string>& metadata_override,
                                                            bool shed, const std::optional<AttemptFence>& fence,
                                                            const std::optional<FailedAttempt>& failed) const {
  return sql_common::move_to_dead_letter(SqlDb{*this}, job, error, metadata_override, shed, fence, failed);
}

}  // namespace orvane::storage

// Completion on SQLite, a batch judged job by job and written a few rows a
// statement inside the write lock, and the other ends of an attempt: the
// bodies written once for both SQL backends (sql_common/settle_flow.hpp) on
// SQLite's session.
// Thread-safety: as SqliteStorage.
//
//   Running --complete_job/complete_batch--> Complete (archived)

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "core/records/job_id.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/settle_flow.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

namespace {

// The Running job a completion archives, read with its claim in one
// statement and judged in the caller's write transaction, where no other
// writer can change either before the archive. Without a fence: the job
// must be Running (in `ns` when given), else job_not_found. With one: it
// must also be in the fence's attempt and its claim row, when there is
// one, held by the fence's owner under its epoch, else the completion is
// superseded (nullopt).
Result<std::optional<Job>> running_for_completion(Connection& conn, std::string_view id,
                                                  const std::optional<std::string>& ns,
                                                  const std::optional<AttemptFence>& fence) {
  auto row = conn.query_one(sc::job_with_claim_by_id(kDialect, id));
  ORVANE_TRY(row);
  std::optional<Job> job;
  if (*row) job = sqlite::job_from_row(**row);
  const bool running = job && job->status == JobStatus::Running && (!ns || job->namespace_ == ns);
  if (!fence) {
    if (!running) return fail(CoreError::job_not_found(std::string(id)));
    return job;
  }
  constexpr size_t kClaimOwner = 26;  // after the 26 job columns: worker_id, epoch
  if (!running || job->retry_count != fence->attempt ||
      (!(*row)->is_null(kClaimOwner) &&
       !sc::claim_admits((*row)->text(kClaimOwner), (*row)->opt_int64(kClaimOwner + 1), fence->owner, fence->epoch))) {
    return std::optional<Job>();
  }
  return job;
}

Status archive_completed(Connection& conn, Job& job, std::optional<std::vector<uint8_t>> result, int64_t now) {
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = std::move(result);
  return sqlite::archive_job(conn, job);
}

}  // namespace

Result<FenceCheck> SqliteStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                               const std::optional<std::string>& ns,
                                               const std::optional<AttemptFence>& fence) const {
  return write_tx([&](Connection& conn) -> Result<FenceCheck> {
    // Read inside the write lock, as a claim reads its start: a completion
    // that waited for the lock is dated when it writes.
    const int64_t now = now_ms();
    auto job = running_for_completion(conn, id, ns, fence);
    ORVANE_TRY(job);
    if (!*job) return FenceCheck::Superseded;
    ORVANE_TRY(archive_completed(conn, **job, std::move(result), now));
    return FenceCheck::Current;
  });
}

Result<std::vector<FenceCheck>> SqliteStorage::complete_batch(const std::vector<BatchCompletion>& entries,
                                                              const std::optional<std::string>& ns) const {
  if (entries.empty()) return std::vector<FenceCheck>{};
  return write_tx([&](Connection& conn) -> Result<std::vector<FenceCheck>> {
    const int64_t now = now_ms();
    std::vector<FenceCheck> verdicts;
    verdicts.reserve(entries.size());
    std::vector<Job> archived;
    archived.reserve(entries.size());
    std::vector<std::string> metric_ids;
    metric_ids.reserve(entries.size());
    std::vector<sc::TaskMetricRow> metrics;
    metrics.reserve(entries.size());
    std::unordered_set<std::string_view> done;
    for (const BatchCompletion& e : entries) {
      // The rows go only after the whole batch is judged, so a job listed
      // twice still reads as Running the second time: it is not.
      std::optional<Job> job;
      if (!done.contains(e.job_id)) {
        auto read = running_for_completion(conn, e.job_id, ns, e.fence);
        ORVANE_TRY(read);
        job = std::move(*read);
      } else if (!e.fence) {
        return fail(CoreError::job_not_found(e.job_id));
      }
      if (!job) {
        verdicts.push_back(FenceCheck::Superseded);
        continue;
      }
      done.insert(e.job_id);
      verdicts.push_back(FenceCheck::Current);
      Job& j = archived.emplace_back(std::move(*job));
      sc::set_completed(j, e.result, now);
      metric_ids.push_back(new_job_id());
      metrics.push_back(
          {metric_ids.back(), e.task_name, e.job_id, e.wall_time_ns, 0, true, now, sqlite::ns_view(j.namespace_)});
    }
    // A statement's own cost (its cursors on the table and each index, its
    // start and halt) is paid a few times a batch rather than six times a
    // job, inside the write lock every claim waits for. The b-tree writes
    // are the same rows as one job at a time would write.
    // Whole inserts of kArchiveInsertRows, then the rest in powers of two:
    // every count of rows is a statement the connection prepares and keeps,
    // so batches of any size share six texts per statement.
    static_assert(sc::kMetricInsertRows >= sc::kArchiveInsertRows && std::has_single_bit(sc::kArchiveInsertRows));
    for (size_t i = 0, n = 0; i < archived.size(); i += n) {
      n = std::bit_floor(std::min(sc::kArchiveInsertRows, archived.size() - i));
      ORVANE_TRY(conn.execute(sc::archived_jobs_insert_rows(kDialect, std::span<const Job>(archived).subspan(i, n))));
      ORVANE_TRY(conn.execute(
          sc::task_metrics_insert_rows(kDialect, std::span<const sc::TaskMetricRow>(metrics).subspan(i, n))));
      std::vector<std::string> ids;
      ids.reserve(n);
      for (size_t k = i; k < i + n; ++k) ids.push_back(archived[k].id);
      for (const sc::Statement& st : sc::archived_moves_delete(kDialect, ids)) ORVANE_TRY(conn.execute(st));
    }
    return verdicts;
  });
}

}  // namespace orvane::storage

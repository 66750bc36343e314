// Archive row writes. Which columns the insert names on SQLite depends on
// which optional values the job has; each such shape's text is kept.
#include "core/storage/sql_common/archive_statements.hpp"

#include <fmt/format.h>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/insert_shapes.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/jobs_update.hpp"

namespace orvane::storage::sql_common {

const std::string_view kArchivedJobColumns[24] = {"id",         "queue",         "task_name",   "payload",
                                                  "status",     "priority",      "created_at",  "scheduled_at",
                                                  "started_at", "completed_at",  "retry_count", "max_retries",
                                                  "result",     "error",         "timeout_ms",  "unique_key",
                                                  "progress",   "metadata",      "notes",       "cancel_requested",
                                                  "expires_at", "result_ttl_ms", "namespace",   "enqueued_by"};

namespace {

std::optional<Value> opt_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return Value::text(*v);
}
std::optional<Value> opt_i64(const std::optional<int64_t>& v) {
  if (!v) return std::nullopt;
  return Value::int64(*v);
}

std::string status_list() {
  return fmt::format("{}, {}, {}", job_status_number(JobStatus::Complete), job_status_number(JobStatus::Dead),
                     job_status_number(JobStatus::Cancelled));
}

constexpr std::string_view kBulkColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
    "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace, enqueued_by";

}  // namespace

Statement archived_jobs_insert(Dialect d, const Job& job) {
  using T = ValueType;
  static const detail::InsertShapes kShapes("archived_jobs", [] {
    // Column order of kArchivedJobColumns; the optional ones may be absent.
    constexpr T kTypes[24] = {T::Text,  T::Text,  T::Text,  T::Bytes, T::Int32, T::Int32, T::Int64, T::Int64,
                              T::Int64, T::Int64, T::Int32, T::Int32, T::Bytes, T::Text,  T::Int64, T::Text,
                              T::Int32, T::Text,  T::Text,  T::Int32, T::Int64, T::Int64, T::Text,  T::Text};
    constexpr bool kOptional[24] = {false, false, false, false, false, false, false, false, true, true, false, false,
                                    true,  true,  false, true,  true,  true,  true,  false, true, true, true,  true};
    std::vector<detail::InsertShapes::Column> columns;
    for (size_t c = 0; c < 24; ++c) columns.push_back({std::string(kArchivedJobColumns[c]), kTypes[c], kOptional[c]});
    return columns;
  }());
  std::optional<Value> values[24] = {
      Value::text(job.id),
      Value::text(job.queue),
      Value::text(job.task_name),
      Value::bytes(std::span<const uint8_t>(job.payload)),
      Value::int32(job_status_number(job.status)),
      Value::int32(job.priority),
      Value::int64(job.created_at),
      Value::int64(job.scheduled_at),
      opt_i64(job.started_at),
      opt_i64(job.completed_at),
      Value::int32(job.retry_count),
      Value::int32(job.max_retries),
      job.result ? std::optional<Value>(Value::bytes(std::span<const uint8_t>(*job.result))) : std::nullopt,
      opt_text(job.error),
      Value::int64(job.timeout_ms),
      opt_text(job.unique_key),
      job.progress ? std::optional<Value>(Value::int32(*job.progress)) : std::nullopt,
      opt_text(job.metadata),
      opt_text(job.notes),
      Value::int32(job.cancel_requested ? 1 : 0),
      opt_i64(job.expires_at),
      opt_i64(job.result_ttl_ms),
      opt_text(job.namespace_),
      opt_text(job.enqueued_by),
  };
  return kShapes.bind(d, values);
}

std::array<Statement, 4> archive_move(Dialect d, const Job& job) {
  return {archived_jobs_insert(d, job), delete_job(d, job.id), delete_job_steps(d, job.id), delete_claim(d, job.id)};
}

Statement archived_jobs_delete_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("archived_jobs")
      .where(Cond::in_list(col("archived_jobs", "id"), Value::text_list(std::move(ids))))
      .render(d);
}

// Differs between the dialects only in how an id already archived is
// skipped: OR IGNORE on SQLite, ON CONFLICT (id) DO NOTHING on PostgreSQL.
// Both return the ids of the rows actually copied.
Statement archive_finished_insert(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  std::vector<Value> binds{Value::int64(cutoff)};
  if (ns) binds.push_back(Value::text(*ns));
  if (d == Dialect::Sqlite) {
    return {fmt::format("INSERT OR IGNORE INTO archived_jobs ({0}) SELECT {0} FROM jobs WHERE status IN ({1}) "
                        "AND completed_at IS NOT NULL AND completed_at < ?1{2} RETURNING id",
                        kBulkColumns, status_list(), ns ? " AND namespace = ?2" : ""),
            std::move(binds)};
  }
  return {fmt::format("INSERT INTO archived_jobs ({0}) SELECT {0} FROM jobs WHERE status IN ({1}) AND "
                      "completed_at IS NOT NULL AND completed_at < $1{2} ON CONFLICT (id) DO NOTHING RETURNING id",
                      kBulkColumns, status_list(), ns ? " AND namespace = $2" : ""),
          std::move(binds)};
}

std::vector<Statement> archived_moves_delete(Dialect d, std::span<const std::string> ids) {
  std::vector<Statement> out;
  for (const auto& [table, column] : {std::pair<std::string_view, std::string_view>{"job_steps", "job_id"},
                                      {"execution_claims", "job_id"},
                                      {"jobs", "id"}}) {
    out.push_back(
        Delete(table).where(Cond::in_list(col(table, column), Value::text_list({ids.begin(), ids.end()}))).render(d));
  }
  return out;
}

}  // namespace orvane::storage::sql_common

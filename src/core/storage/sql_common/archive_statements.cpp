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

// Builds the statements that carry jobs into `archived_jobs` and clear them from the live tables,
// by two routes. One starts from a Job in memory: archive_values lays it out as 24 positional
// values, which the shared insert shapes bind for one row or several. The other copies rows inside
// the database with INSERT ... SELECT and returns the copied ids, the kind of list the deletes at
// the end take. Names, types, optional flags and value slots must agree index by index.
const std::string_view kArchivedJobColumns[24] = {"id",         "queue",         "task_name",   "payload",
                                                  "status",     "priority",      "created_at",  "scheduled_at",
                                                  "started_at", "completed_at",  "retry_count", "max_retries",
                                                  "result",     "error",         "timeout_ms",  "unique_key",
                                                  "progress",   "metadata",      "notes",       "cancel_requested",
                                                  "expires_at", "result_ttl_ms", "namespace",   "enqueued_by"};

namespace {
// The numbers are written into the SQL text, not bound, so the bulk copy's only parameters are the
// cutoff and the namespace.
std::string status_list() {
  return fmt::format("{}, {}, {}", job_status_number(JobStatus::Complete), job_status_number(JobStatus::Dead),
                     job_status_number(JobStatus::Cancelled));
}

// Serves as both the target list and the SELECT list of the bulk copy, so each value lands in the
// column of the same name. A column added to kArchivedJobColumns must be added here too, or
// bulk-copied rows would not carry its value.
constexpr std::string_view kBulkColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
    "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace, enqueued_by";

const detail::InsertShapes& archive_shapes() {
  using T = ValueType;
  static const detail::InsertShapes kShapes("archived_jobs", [] {
    // Column order of kArchivedJobColumns; the optional ones may be absent.
    constexpr T kTypes[24] = {T::Text,  T::Text,  T::Text,  T::Bytes, T::Int32, T::Int32, T::Int64, T::Int64,
                              T::Int64, T::Int64, T::Int32, T::Int32, T::Bytes, T::Text,  T::Int64, T::Text,
                              T::Int32, T::Text,  T::Text,  T::Int32, T::Int64, T::Int64, T::Text,  T::Text};
    // A true flag must go with a slot that archive_values can leave empty, and a false one with a
    // slot it fills for every job: started_at (8) and completed_at (9) may be absent, timeout_ms
    // (14) and cancel_requested (19) may not.
    constexpr bool kOptional[24] = {false, false, false, false, false, false, false, false, true, true, false, false,
                                    true,  true,  false, true,  true,  true,  true,  false, true, true, true,  true};
    std::vector<detail::InsertShapes::Column> columns;
    for (size_t c = 0; c < 24; ++c) columns.push_back({std::string(kArchivedJobColumns[c]), kTypes[c], kOptional[c]});
    return columns;
  }());
  return kShapes;
}

// The job's 24 archive values in column order, into `out`.
void archive_values(const Job& job, std::span<std::optional<Value>, 24> out) {
  out[0] = Value::text(job.id);
  out[1] = Value::text(job.queue);
  out[2] = Value::text(job.task_name);
  out[3] = Value::bytes(std::span<const uint8_t>(job.payload));
  out[4] = Value::int32(job_status_number(job.status));
  out[5] = Value::int32(job.priority);
  out[6] = Value::int64(job.created_at);
  out[7] = Value::int64(job.scheduled_at);
  out[8] = opt_int64(job.started_at);
  out[9] = opt_int64(job.completed_at);
  out[10] = Value::int32(job.retry_count);
  out[11] = Value::int32(job.max_retries);
  out[12] = job.result ? std::optional<Value>(Value::bytes(std::span<const uint8_t>(*job.result))) : std::nullopt;
  out[13] = opt_text(job.error);
  out[14] = Value::int64(job.timeout_ms);
  out[15] = opt_text(job.unique_key);
  out[16] = job.progress ? std::optional<Value>(Value::int32(*job.progress)) : std::nullopt;
  out[17] = opt_text(job.metadata);
  out[18] = opt_text(job.notes);
  out[19] = Value::int32(job.cancel_requested ? 1 : 0);
  out[20] = opt_int64(job.expires_at);
  out[21] = opt_int64(job.result_ttl_ms);
  out[22] = opt_text(job.namespace_);
  out[23] = opt_text(job.enqueued_by);
}

}  // namespace

Statement archived_jobs_insert(Dialect d, const Job& job) {
  std::optional<Value> values[24];
  archive_values(job, values);
  return archive_shapes().bind(d, values);
}

Statement archived_jobs_insert_rows(Dialect d, std::span<const Job> jobs) {
  // One flat buffer, row after row: job i owns slots i * 24 to i * 24 + 23. Three jobs take 72
  // slots, the last one filling 48 to 71.
  std::vector<std::optional<Value>> values(jobs.size() * 24);
  for (size_t i = 0; i < jobs.size(); ++i) {
    archive_values(jobs[i], std::span<std::optional<Value>, 24>(values.data() + i * 24, 24));
  }
  return archive_shapes().bind_rows(d, values);
}

void set_completed(Job& job, const std::optional<std::vector<uint8_t>>& result, int64_t now) {
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
}

std::array<Statement, 4> archive_move(Dialect d, const Job& job) {
  // The insert takes its values from `job`, not from the live row, so the caller's copy is what
  // gets archived. These are four separate statements, so the move is all or nothing only if they
  // run in one transaction.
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
  // The order of the binds must follow the placeholder numbers in both texts: the cutoff is
  // parameter 1 and the namespace, when given, parameter 2.
  std::vector<Value> binds{Value::int64(cutoff)};
  if (ns) binds.push_back(Value::text(*ns));
  if (d == Dialect::Sqlite) {
    // The cutoff is exclusive: with cutoff 1000, a job completed at 999 is copied and one
    // completed at 1000 stays. RETURNING leaves out ids skipped as duplicates, so a delete driven
    // by the returned ids does not touch their live rows.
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

namespace {

// An empty id list matches no row: SQLite gets the constant-false test (1=0), PostgreSQL an empty
// array. On SQLite each id has its own placeholder, so the text grows with the list.
Statement delete_listed(Dialect d, std::string_view table, std::string_view column, std::span<const std::string> ids) {
  return Delete(table).where(Cond::in_list(col(table, column), Value::text_list({ids.begin(), ids.end()}))).render(d);
}

}  // namespace

Statement moved_job_steps_delete(Dialect d, std::span<const std::string> ids) {
  return delete_listed(d, "job_steps", "job_id", ids);
}

std::vector<Statement> archived_moves_delete(Dialect d, std::span<const std::string> ids) {
  return {moved_job_steps_delete(d, ids), delete_listed(d, "execution_claims", "job_id", ids),
          delete_listed(d, "jobs", "id", ids)};
}

}  // namespace orvane::storage::sql_common

// Row routines shared by the SQLite operation bodies; see job_rows.hpp.
#include "core/storage/sqlite/job_rows.hpp"

#include <limits>

#include "core/json/json.hpp"
#include "core/storage/job_id.hpp"
#include "core/storage/new_job_row.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

namespace {

std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Status and namespace of an archived job, enough for the dependency check.
sc::Statement archived_status_by_id(std::string_view id) {
  using namespace sc;
  return Select("archived_jobs", {col("archived_jobs", "status"), col("archived_jobs", "namespace")})
      .where(eq(col("archived_jobs", "id"), val(Value::text(id))))
      .limit(1)
      .render(kDialect);
}

// The metadata read as a JSON object, or none.
std::optional<json::Document> metadata_object(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  auto doc = json::parse(*metadata);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

int read_shared_job_columns(const Row& r, Job& j, bool full) {
  size_t i = 0;
  j.id = r.text(i++);
  j.queue = r.text(i++);
  j.task_name = r.text(i++);
  if (full) j.payload = r.blob(i++);
  j.status = job_status_from_number(r.int64(i++));
  j.priority = r.int32(i++);
  j.created_at = r.int64(i++);
  j.scheduled_at = r.int64(i++);
  j.started_at = r.opt_int64(i++);
  j.completed_at = r.opt_int64(i++);
  j.retry_count = r.int32(i++);
  j.max_retries = r.int32(i++);
  if (full) j.result = r.opt_blob(i++);
  j.error = r.opt_text(i++);
  j.timeout_ms = r.int64(i++);
  j.unique_key = r.opt_text(i++);
  j.progress = r.opt_int32(i++);
  j.metadata = r.opt_text(i++);
  j.notes = r.opt_text(i++);
  j.cancel_requested = r.boolean(i++);
  j.expires_at = r.opt_int64(i++);
  j.result_ttl_ms = r.opt_int64(i++);
  j.namespace_ = r.opt_text(i++);
  return static_cast<int>(i);
}

namespace {

// Live rows carry has_deps and debounce_key between namespace and enqueued_by.
Job live_job_from(const Row& r, bool full) {
  Job j;
  const auto i = static_cast<size_t>(read_shared_job_columns(r, j, full));
  j.has_deps = r.boolean(i);
  j.debounce_key = r.opt_text(i + 1);
  j.enqueued_by = r.opt_text(i + 2);
  return j;
}

}  // namespace

Job job_from_row(const Row& r) { return live_job_from(r, true); }

Job job_from_summary_row(const Row& r) { return live_job_from(r, false); }

Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id) {
  auto row = conn.query_one(sc::job_by_id(kDialect, id));
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(job_from_row(**row));
}

Status check_dependencies(Connection& conn, std::string_view dependency_id,
                          const std::optional<std::string>& ns) {
  auto live = job_by_id(conn, dependency_id);
  if (!live) return fail(std::move(live.error()));
  if (*live) {
    const Job& dep = **live;
    if (dep.status == JobStatus::Dead || dep.status == JobStatus::Cancelled || !same_namespace(dep.namespace_, ns))
      return fail(abort_signal());
    return {};
  }
  auto archived = conn.query_one(archived_status_by_id(dependency_id));
  if (!archived) return fail(std::move(archived.error()));
  if (!*archived) return fail(abort_signal());
  const Row& row = **archived;
  if (job_status_from_number(row.int64(0)) != JobStatus::Complete || !same_namespace(row.opt_text(1), ns))
    return fail(abort_signal());
  return {};
}

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids) {
  for (const std::string& dep : dependency_ids) {
    auto n = conn.execute(sc::dependency_insert(kDialect, new_job_id(), job_id, dep));
    if (!n) return fail(std::move(n.error()));
  }
  return {};
}

Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids) {
  const auto topic = storage::metadata_topic_subscription(job.notes);
  auto n = conn.execute(sc::job_insert(kDialect, storage::new_job_row(job, topic)));
  if (!n) return fail(std::move(n.error()));
  return insert_dependency_rows(conn, job.id, dependency_ids);
}

Result<std::optional<Job>> find_unique_holder(Connection& conn, std::string_view unique_key,
                                              const std::optional<std::string>& ns) {
  auto row = conn.query_one(sc::unique_holder(
      kDialect, unique_key, ns ? std::optional<std::string_view>(*ns) : std::nullopt));
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(job_from_row(**row));
}

Status archive_job(Connection& conn, const Job& job) {
  for (const sc::Statement& st : {sc::archived_jobs_insert(kDialect, job), sc::delete_job(kDialect, job.id),
                                  sc::delete_job_steps(kDialect, job.id), sc::delete_claim(kDialect, job.id)}) {
    auto n = conn.execute(st);
    if (!n) return fail(std::move(n.error()));
  }
  return {};
}

Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
  sc::DeadLetterRow r;
  r.id = new_job_id();
  r.original_job_id = job.id;
  r.queue = job.queue;
  r.task_name = job.task_name;
  r.payload = bytes_text(job.payload);
  r.error = std::string(error);
  r.retry_count = job.retry_count;
  r.failed_at = failed_at;
  r.notes = job.notes;
  r.priority = job.priority;
  r.max_retries = job.max_retries;
  r.timeout_ms = job.timeout_ms;
  r.result_ttl_ms = job.result_ttl_ms;
  r.ns = job.namespace_;
  r.enqueued_by = job.enqueued_by;
  r.shed = shed;
  r.origin_job_id = job.id;
  if (auto meta = metadata_object(job.metadata)) {
    const json::Value& root = meta->root();
    if (const json::Value* n = root.find("__dlq_retry_count"); n && n->kind() == json::Kind::Int) {
      r.dlq_retry_count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n->as_int())));
    } else if (n && n->kind() == json::Kind::UInt && n->as_uint() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      r.dlq_retry_count = static_cast<int32_t>(static_cast<uint32_t>(n->as_uint()));
    }
    if (auto origin = root.get_string("__origin_job_id"); origin && !origin->empty())
      r.origin_job_id = std::string(*origin);
  }
  // The topic pair comes from the notes, as on the job's own row.
  if (auto ts = storage::metadata_topic_subscription(job.notes)) {
    r.topic = ts->first;
    r.subscription_name = ts->second;
  }
  if (reason) {
    r.metadata = *reason;
    r.job_metadata = job.metadata;
  } else {
    r.metadata = job.metadata;
  }
  if (auto n = conn.execute(sc::dead_letter_insert(kDialect, r)); !n) return fail(std::move(n.error()));

  auto live = job_by_id(conn, job.id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return {};
  Job dead = std::move(**live);
  dead.status = JobStatus::Dead;
  dead.error = std::string(error);
  dead.completed_at = failed_at;
  return archive_job(conn, dead);
}

}  // namespace orvane::storage::sqlite

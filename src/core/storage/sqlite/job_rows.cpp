// Row routines shared by the SQLite operation bodies; see job_rows.hpp.
#include "core/storage/sqlite/job_rows.hpp"

#include <limits>

#include "core/json/json.hpp"
#include "core/records/job_id.hpp"
#include "core/records/new_job_row.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

Job job_from_row(const Row& r) { return sc::live_job_from_row(r, true); }

Job job_from_summary_row(const Row& r) { return sc::live_job_from_row(r, false); }

Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id) {
  auto row = conn.query_one(sc::job_by_id(kDialect, id));
  ORVANE_TRY(row);
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(job_from_row(**row));
}

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids) {
  for (const std::string& dep : dependency_ids) {
    auto n = conn.execute(sc::dependency_insert(kDialect, new_job_id(), job_id, dep));
    ORVANE_TRY(n);
  }
  return {};
}

Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids) {
  const auto topic = storage::metadata_topic_subscription(job.notes);
  auto n = conn.execute(sc::job_insert(kDialect, storage::new_job_row(job, topic)));
  ORVANE_TRY(n);
  return insert_dependency_rows(conn, job.id, dependency_ids);
}

Status archive_job(Connection& conn, const Job& job) {
  for (const sc::Statement& st : sc::archive_move(kDialect, job)) {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
  }
  return {};
}

Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
  const sc::DeadLetterRow r = sc::dead_letter_row_of(job, error, reason, shed, failed_at);
  ORVANE_TRY(conn.execute(sc::dead_letter_insert(kDialect, r)));

  auto live = job_by_id(conn, job.id);
  ORVANE_TRY(live);
  if (!*live) return {};
  Job dead = std::move(**live);
  dead.status = JobStatus::Dead;
  dead.error = std::string(error);
  dead.completed_at = failed_at;
  return archive_job(conn, dead);
}

}  // namespace orvane::storage::sqlite

// Row routines shared by the SQLite operation bodies; see job_rows.hpp. The
// writes are the bodies written once for both SQL backends
// (sql_common/job_writes.hpp), on SQLite's connection one statement at a
// time.
#include "core/storage/sqlite/job_rows.hpp"

#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_writes.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage::sqlite {

Job job_from_row(const Row& r) { return sc::live_job_from_row(r, true); }

Job job_from_summary_row(const Row& r) { return sc::live_job_from_row(r, false); }

Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id) {
  return sc::read_job(conn, sc::job_by_id(kDialect, id), &job_from_row);
}

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids) {
  return sc::insert_dependency_rows_on(conn, kDialect, job_id, dependency_ids);
}

Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids) {
  return sc::insert_job_on(conn, kDialect, job, dependency_ids);
}

Status archive_job(Connection& conn, const Job& job) { return sc::archive_job_on(conn, kDialect, job); }

Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
  return sc::insert_dead_letter_on<SqlDb>(conn, job, error, reason, shed, failed_at);
}

}  // namespace orvane::storage::sqlite

// Job reads on PostgreSQL: the bodies written once for both SQL backends
// (sql_common/job_query_flow.hpp) on PostgreSQL's session (postgres/sql_db.hpp).
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/job_query_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

// The two layers of the result answer different questions: a failed Result means the read itself
// failed, while a successful one holding nullopt means it ran and gave no job. The sql_common::
// qualifier is needed, since a bare get_job here would find this member and not the shared body.
Result<std::optional<Job>> PostgresStorage::get_job(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::get_job(SqlDb{*this}, id, ns);
}

// No namespace argument is passed, so any such restriction has to come in through the filter.
// limit and offset are both int64_t: swapping them still compiles.
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered(const JobListFilter& filter, int64_t limit,
                                                             int64_t offset) const {
  return sql_common::list_jobs_filtered(SqlDb{*this}, filter, limit, offset);
}

// Takes a keyset cursor in place of an offset, so rows added or removed ahead of the page do not
// shift it, as they would with an offset.
Result<std::vector<Job>> PostgresStorage::list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                                   const std::optional<KeysetCursor>& cursor) const {
  return sql_common::list_jobs_filtered_after(SqlDb{*this}, filter, limit, cursor);
}

Result<std::vector<Job>> PostgresStorage::list_archived(int64_t limit, int64_t offset,
                                                        const std::optional<std::string>& ns) const {
  return sql_common::list_archived(SqlDb{*this}, limit, offset, ns);
}

Result<std::vector<Job>> PostgresStorage::list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                              const std::optional<std::string>& ns) const {
  return sql_common::list_archived_after(SqlDb{*this}, limit, cursor, ns);
}

Result<std::vector<std::string>> PostgresStorage::get_dependents(std::string_view id,
                                                                 const std::optional<std::string>& ns) const {
  return sql_common::get_dependents(SqlDb{*this}, id, ns);
}

// The opposite direction of get_dependents with an identical signature, so the compiler does not
// catch a mix-up of the two.
Result<std::vector<std::string>> PostgresStorage::get_dependencies(std::string_view id,
                                                                   const std::optional<std::string>& ns) const {
  return sql_common::get_dependencies(SqlDb{*this}, id, ns);
}

Result<std::vector<JobErrorEntry>> PostgresStorage::get_job_errors(std::string_view id,
                                                                   const std::optional<std::string>& ns) const {
  return sql_common::get_job_errors(SqlDb{*this}, id, ns);
}

// Test the bool inside, not only the Result: a successful Result holding false means no cancel was
// requested.
Result<bool> PostgresStorage::is_cancel_requested(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::is_cancel_requested(SqlDb{*this}, id, ns);
}

}  // namespace orvane::storage

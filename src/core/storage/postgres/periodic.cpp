// Periodic tasks on PostgreSQL (sql_common/periodic_flow.hpp on PostgreSQL's
// session). A declaration's transaction runs at the default isolation, with
// no lock of its own: two first declarations of one task both insert, the
// later commit fails on the identity index, and its second attempt
// (declare_periodic) updates the winner's row.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/periodic_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

Status PostgresStorage::register_periodic(const NewPeriodic& declaration) const {
  return sql_common::register_periodic(SqlDb{*this}, declaration);
}

Result<std::vector<PeriodicEntry>> PostgresStorage::list_periodic(const std::optional<std::string>& ns) const {
  return sql_common::list_periodic(SqlDb{*this}, ns);
}

Result<bool> PostgresStorage::delete_periodic(std::string_view name, const std::optional<std::string>& ns) const {
  return sql_common::delete_periodic(SqlDb{*this}, name, ns);
}

Result<bool> PostgresStorage::set_periodic_enabled(std::string_view name, bool enabled,
                                                   const std::optional<std::string>& ns) const {
  return sql_common::set_periodic_enabled(SqlDb{*this}, name, enabled, ns);
}

Result<std::vector<PeriodicEntry>> PostgresStorage::due_periodic_tasks(int64_t now,
                                                                       const std::optional<std::string>& ns) const {
  return sql_common::due_periodic_tasks(SqlDb{*this}, now, ns);
}

Result<bool> PostgresStorage::advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                               int64_t expected_next_run, const std::optional<std::string>& ns) const {
  return sql_common::advance_periodic(SqlDb{*this}, name, last_run, next_run, expected_next_run, ns);
}

}  // namespace orvane::storage

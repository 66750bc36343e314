// Periodic tasks on SQLite (sql_common/periodic_flow.hpp on SQLite's
// session). A declaration's transaction is BEGIN IMMEDIATE: it holds the
// write lock from its begin, so no other writer comes between its update and
// its insert.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/periodic_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

Status SqliteStorage::register_periodic(const NewPeriodic& declaration) const {
  return sql_common::register_periodic(SqlDb{*this}, declaration);
}

Result<std::vector<PeriodicEntry>> SqliteStorage::list_periodic(const std::optional<std::string>& ns) const {
  return sql_common::list_periodic(SqlDb{*this}, ns);
}

Result<bool> SqliteStorage::delete_periodic(std::string_view name, const std::optional<std::string>& ns) const {
  return sql_common::delete_periodic(SqlDb{*this}, name, ns);
}

Result<bool> SqliteStorage::set_periodic_enabled(std::string_view name, bool enabled,
                                                 const std::optional<std::string>& ns) const {
  return sql_common::set_periodic_enabled(SqlDb{*this}, name, enabled, ns);
}

Result<std::vector<PeriodicEntry>> SqliteStorage::due_periodic_tasks(int64_t now,
                                                                     const std::optional<std::string>& ns) const {
  return sql_common::due_periodic_tasks(SqlDb{*this}, now, ns);
}

Result<bool> SqliteStorage::advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                             int64_t expected_next_run, const std::optional<std::string>& ns) const {
  return sql_common::advance_periodic(SqlDb{*this}, name, last_run, next_run, expected_next_run, ns);
}

}  // namespace orvane::storage

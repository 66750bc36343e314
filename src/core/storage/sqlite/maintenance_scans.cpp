// The maintenance scans on SQLite: the timed-out and orphaned Running jobs
// (and those of one claim owner) are the bodies written once for both SQL
// backends (sql_common/maintenance_scan_flow.hpp); expiry is a take-out pass
// of sql_common/control_flow.hpp, in control.cpp.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/maintenance_scan_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

Result<std::vector<TimedOutJob>> SqliteStorage::list_timed_out_jobs(int64_t now,
                                                                    const std::optional<std::string>& ns) const {
  return sql_common::list_timed_out_jobs(sqlite::SqlDb{*this}, now, ns);
}

Result<std::vector<OrphanedJob>> SqliteStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                      int64_t /*now: unused on SQLite*/,
                                                                      const std::optional<std::string>& ns) const {
  return sql_common::recover_orphaned_jobs(sqlite::SqlDb{*this}, live_owners, ns);
}

Result<std::vector<OrphanedJob>> SqliteStorage::jobs_claimed_by(std::string_view owner,
                                                                const std::optional<std::string>& ns) const {
  return sql_common::jobs_claimed_by(sqlite::SqlDb{*this}, owner, ns);
}

}  // namespace orvane::storage

// Job control on request on SQLite: the bodies written once for both SQL
// backends (sql_common/control_flow.hpp) on SQLite's session
// (sqlite/sql_db.hpp). Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/control_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

// `ns` is handed on as it came, nullopt included: no default namespace is filled in here, and the
// same holds for the other calls below that take one.
Result<std::pair<bool, std::vector<Job>>> SqliteStorage::cancel_job(std::string_view id,
                                                                    const std::optional<std::string>& ns) const {
  // The SqlDb temporary lives until the end of this full expression, so it lasts for the whole
  // shared call, but no result may refer back to it.
  return sql_common::cancel_job(SqlDb{*this}, id, ns);
}

Result<bool> SqliteStorage::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::request_cancel(SqlDb{*this}, id, ns);
}

Status SqliteStorage::update_progress(std::string_view id, int32_t progress,
                                      const std::optional<std::string>& ns) const {
  // `progress` goes through unchanged; this layer neither clamps nor rejects a value.
  return sql_common::update_progress(SqlDb{*this}, id, progress, ns);
}

Result<uint64_t> SqliteStorage::revoke_task(std::string_view task_name, const std::optional<std::string>& ns) const {
  return sql_common::revoke_task(SqlDb{*this}, task_name, ns);
}

Result<uint64_t> SqliteStorage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sql_common::purge_queue(SqlDb{*this}, queue, ns);
}

// Runs the observed variant with an empty observer, so both entry points share one expiry path.
// `now` comes from the caller; the clock is not read here.
Result<uint64_t> SqliteStorage::expire_pending_jobs(int64_t now) const { return expire_pending_jobs_observed(now, {}); }

Result<uint64_t> SqliteStorage::expire_pending_jobs_observed(int64_t now, const ExpiredObserver& observer) const {
  return sql_common::expire_pending_jobs(SqlDb{*this}, now, observer);
}

}  // namespace orvane::storage

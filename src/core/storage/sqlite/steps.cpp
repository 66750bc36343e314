// Durable steps on SQLite: the bodies written once for both SQL backends
// (sql_common/step_flow.hpp) on SQLite's session. Each commit's write
// transaction is BEGIN IMMEDIATE, so two commits of one job never both find a
// position free. Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/step_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

Result<std::vector<StepRecord>> SqliteStorage::load_steps(std::string_view job_id,
                                                          const std::optional<std::string>& ns) const {
  return sql_common::load_steps(SqlDb{*this}, job_id, ns);
}

Result<bool> SqliteStorage::commit_run(const StepLease& lease, const StepCommit& step, const StepLimits& limits,
                                       const std::optional<std::string>& ns) const {
  return sql_common::commit_run(SqlDb{*this}, lease, step, limits, ns);
}

Result<SleepCommit> SqliteStorage::commit_sleep(const StepLease& lease, const StepCommit& step, int64_t wake_at,
                                                const StepLimits& limits, const std::optional<std::string>& ns) const {
  return sql_common::commit_sleep(SqlDb{*this}, lease, step, wake_at, limits, ns);
}

}  // namespace orvane::storage

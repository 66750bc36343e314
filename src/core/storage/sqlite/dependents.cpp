// Dependents on SQLite: the cascade that cancels the Pending dependents of a
// job that ended without completing (the body written once for both SQL
// backends, sql_common/cascade_flow.hpp), and the schedulers' wake-up after
// completions that released dependents. Thread-safety: as SqliteStorage.

#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

void SqliteStorage::wake_dependents(const std::vector<std::string>& ids) const {
  // Looked for only when a scheduler would hear of them: one in push mode
  // on the wake handle, or any of this process on its local wakes.
  const bool pushed = wake_handle().listening();
  if (ids.empty() || (!pushed && !local_wakes().listened())) return;
  auto found = with_connection([&](sqlite::Connection& conn) -> Result<bool> {
    for (const sql_common::Statement& st : sql_common::any_dependent_of_jobs_chunks(ids)) {
      auto row = conn.query_one(st);
      ORVANE_TRY(row);
      if (*row) return true;
    }
    return false;
  });
  if (!found) {
    ORVANE_LOG_WARN(sqlite::kLogTarget, "dependents lookup after completion failed: {}", found.error().message());
    return;
  }
  if (*found) {
    if (pushed) {
      const int64_t now = now_ms();
      wake_handle().notify_or_defer(std::nullopt, std::string(), now, now);
    }
    local_wakes().due();
  }
}

}  // namespace orvane::storage

// Dependents on SQLite: the cascade that cancels the Pending dependents of a
// job that ended without completing (the body written once for both SQL
// backends, sql_common/cascade_flow.hpp), and the push-dispatch wake-up
// after completions. Thread-safety: as SqliteStorage.

#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

void SqliteStorage::wake_dependents(const std::vector<std::string>& ids) const {
  if (ids.empty() || !wake_handle().listening()) return;
  auto found = with_connection([&](sqlite::Connection& conn) -> Result<bool> {
    for (const sql_common::Statement& st : sql_common::any_dependent_of_jobs_chunks(ids)) {
      auto row = conn.query_one(st);
      ORVANE_TRY(row);
      if (*row) return true;
    }
    return false;
  });
  if (!found) {
    ORVANE_LOG_WARN(sqlite::kLogTarget, "push-dispatch: dependents lookup after completion failed: {}",
                    found.error().message());
    return;
  }
  if (*found) {
    const int64_t now = now_ms();
    wake_handle().notify_or_defer(std::nullopt, std::string(), now, now);
  }
}

}  // namespace orvane::storage

// Opening the SQLite backend, its schema test, migration and the archive of
// finished jobs that follows it.
#include <sqlite3.h>

#include <mutex>

#include "core/migrations/runner.hpp"
#include "core/storage/sqlite/db_target.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

Result<SqliteStorage> SqliteStorage::open(std::string_view path, uint32_t pool_size, bool auto_migrate,
                                          SqliteOptions options) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to, and nothing here reads the counts. Possible only before SQLite's
  // first use in the process; later the call fails and changes nothing.
  static std::once_flag unmetered;
  std::call_once(unmetered, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  const sqlite::DbTarget target = sqlite::parse_db_target(path);
  if (target.private_database) return fail(CoreError::config(sqlite::private_database_text(path)));
  // Said at once, rather than after the pool has retried the open for its
  // whole connection timeout.
  if (auto missing = sqlite::missing_directory(target)) return fail(CoreError::connection_pool(*missing));
  if (auto unusable = sqlite::unusable_file(target)) return fail(CoreError::connection_pool(*unusable));
  auto shared = std::make_shared<Shared>();
  shared->path = std::string(path);
  options.pool.max_size = pool_size;
  auto pool = sqlite::ConnectionPool::open(target.open_name, options.pool, shared->faults);
  ORVANE_TRY(pool);
  shared->pool = std::move(*pool);
  return migrated(SqliteStorage(std::move(shared)), auto_migrate);
}

sqlite::ConnectionPool& SqliteStorage::pool() const { return *shared_->pool; }
storage::QuotaCache& SqliteStorage::quota_cache() const { return shared_->quota_cache; }
storage::LocalWakes& SqliteStorage::local_wakes() const { return shared_->local_wakes; }
sqlite::SqliteWakeHandle& SqliteStorage::wake_handle() const { return shared_->wake; }
void SqliteStorage::set_fault_hook(sqlite::FaultHook hook) const { shared_->faults->set(std::move(hook)); }

void SqliteStorage::notify_or_defer(const std::optional<std::string>& ns, const std::string& queue,
                                    int64_t run_at) const {
  shared_->wake.notify_or_defer(ns, queue, run_at, now_ms());
}

Result<migrations::MigrationReport> SqliteStorage::migrate_schema() const {
  auto conn = shared_->pool->get();
  ORVANE_TRY(conn);
  return migrations::migrate_sqlite((**conn).raw());
}

}  // namespace orvane::storage

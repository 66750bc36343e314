// Extending, releasing, reading and sweeping distributed locks on SQLite: the
// bodies written once for both SQL backends (sql_common/coordination_flow.hpp),
// one statement each on the pool's writer or in autocommit. Acquiring lives
// with the other small state (small_state.cpp).
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/coordination_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

Result<bool> SqliteStorage::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  return sql_common::extend_lock(sqlite::SqlDb{*this}, name, owner, ttl_ms);
}

Result<bool> SqliteStorage::release_lock(std::string_view name, std::string_view owner) const {
  return sql_common::release_lock(sqlite::SqlDb{*this}, name, owner);
}

Result<std::optional<LockRow>> SqliteStorage::get_lock_info(std::string_view name) const {
  return sql_common::get_lock_info(sqlite::SqlDb{*this}, name);
}

Result<uint64_t> SqliteStorage::reap_expired_locks(int64_t now) const {
  return sql_common::reap_expired_locks(sqlite::SqlDb{*this}, now);
}

}  // namespace orvane::storage

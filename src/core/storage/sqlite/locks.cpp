// Extending, releasing, reading and sweeping distributed locks on SQLite: one
// statement each in autocommit mode. The owner test of an extend or release
// is its WHERE clause, so one that arrives after another owner replaced the
// row changes nothing. Acquiring lives with the other small state
// (small_state.cpp).
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/coordination_statements.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

Result<int64_t> affected(const SqliteStorage& self, const Statement& st) {
  return self.with_writer([&](Connection& conn) -> Result<int64_t> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return static_cast<int64_t>(*n);
  });
}

}  // namespace

Result<bool> SqliteStorage::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  auto n = affected(*this, sc::lock_extend(kDialect, name, owner, sc::lock_lease_end(now_ms(), ttl_ms)));
  ORVANE_TRY(n);
  return *n > 0;
}

Result<bool> SqliteStorage::release_lock(std::string_view name, std::string_view owner) const {
  auto n = affected(*this, sc::lock_release(kDialect, name, owner));
  ORVANE_TRY(n);
  return *n > 0;
}

Result<std::optional<LockRow>> SqliteStorage::get_lock_info(std::string_view name) const {
  const Statement st = sc::lock_by_name(kDialect, name);
  return with_connection([&](Connection& conn) -> Result<std::optional<LockRow>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<LockRow>();
    return std::optional<LockRow>(sc::lock_from_row(**row));
  });
}

Result<uint64_t> SqliteStorage::reap_expired_locks(int64_t now) const {
  auto n = affected(*this, sc::locks_expired_delete(kDialect, now));
  ORVANE_TRY(n);
  return static_cast<uint64_t>(*n);
}

}  // namespace orvane::storage

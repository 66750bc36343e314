// Extending, releasing, reading and sweeping distributed locks on SQLite: one
// statement each in autocommit mode. The owner test of an extend or release
// is its WHERE clause, so one that arrives after another owner replaced the
// row changes nothing. Acquiring lives with the other small state
// (small_state.cpp).
// Thread-safety: as SqliteStorage.
#include <limits>

#include "core/storage/sql_common/coordination_statements.hpp"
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
  int64_t expires;
  // Saturating, as acquire_lock does: a huge time-to-live keeps the lock held.
  if (__builtin_add_overflow(now_ms(), ttl_ms, &expires))
    expires = ttl_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  auto n = affected(*this, sc::lock_extend(kDialect, name, owner, expires));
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
    const sqlite::Row& r = **row;
    return std::optional<LockRow>(LockRow{r.text(0), r.text(1), r.int64(2), r.int64(3)});
  });
}

Result<uint64_t> SqliteStorage::reap_expired_locks(int64_t now) const {
  auto n = affected(*this, sc::locks_expired_delete(kDialect, now));
  ORVANE_TRY(n);
  return static_cast<uint64_t>(*n);
}

}  // namespace orvane::storage

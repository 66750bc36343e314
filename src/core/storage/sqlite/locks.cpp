// Extending and reaping distributed locks on SQLite: one statement each in
// autocommit mode. The owner test of an extend is its WHERE clause, so an
// extend that arrives after another owner replaced the row changes nothing.
// Acquiring lives with the other small state (small_state.cpp).
// Thread-safety: as SqliteStorage.
#include <limits>

#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {
constexpr std::string_view kLocks = "distributed_locks";
}

Result<bool> SqliteStorage::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  int64_t expires;
  // Saturating, as acquire_lock does: a huge time-to-live keeps the lock held.
  if (__builtin_add_overflow(now_ms(), ttl_ms, &expires))
    expires = ttl_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  auto st = sc::Update(kLocks)
                .set("expires_at", val(Value::int64(expires)))
                .where(sc::eq(col(kLocks, "lock_name"), val(Value::text(name))) &&
                       sc::eq(col(kLocks, "owner_id"), val(Value::text(owner))))
                .render(sc::Dialect::Sqlite);
  ORVANE_TRY(st);
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(*st);
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Result<uint64_t> SqliteStorage::reap_expired_locks(int64_t now) const {
  const auto st = sc::Delete(kLocks)
                      .where(sc::Cond::cmp(col(kLocks, "expires_at"), sc::CmpOp::Le, val(Value::int64(now))))
                      .render(sc::Dialect::Sqlite);
  return with_connection([&](Connection& conn) -> Result<uint64_t> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

}  // namespace orvane::storage

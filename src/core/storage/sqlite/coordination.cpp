// Queue pauses, token buckets, named locks and circuit breakers on SQLite:
// the small shared state through which workers coordinate, mostly the bodies
// written once for both SQL backends (sql_common/coordination_flow.hpp).
// SQLite's own: the bucket and the lock acquire read a row and write it back
// inside one transaction that holds the write lock from its begin, so no two
// callers (in any process) act on the same stale row; a breaker is saved by
// INSERT OR REPLACE.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/coordination_flow.hpp"
#include "core/storage/sql_common/token_bucket.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

Result<bool> SqliteStorage::acquire_rate_limit(std::string_view key, uint32_t count, double max_tokens,
                                               double refill_rate) const {
  int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<bool> {
    auto row = conn.query_one(sc::rate_limit_by_key(kDialect, key));
    ORVANE_TRY(row);
    // A new bucket starts full at now.
    const BucketRow bucket =
        *row ? sc::bucket_from_row(**row) : BucketRow{std::string(key), max_tokens, max_tokens, refill_rate, now};
    const auto draw = sc::draw_tokens(bucket.tokens, bucket.last_refill, now, max_tokens, refill_rate, count);
    ORVANE_TRY(
        conn.execute(sc::rate_limit_replace(key, draw.tokens, max_tokens, bucket.refill_rate, draw.refilled_at)));
    return draw.granted;
  });
}

Result<bool> SqliteStorage::acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  int64_t now = now_ms();
  return sqlite::run_in_transaction(**conn, sqlite::Begin::Exclusive, [&](Connection& c) -> Result<bool> {
    auto row = c.query_one(sc::lock_by_name(kDialect, name));
    ORVANE_TRY(row);
    if (*row && sc::lock_from_row(**row).expires_at > now) return false;
    ORVANE_TRY(c.execute(sc::lock_replace(name, owner, now, sc::lock_lease_end(now, ttl_ms))));
    return true;
  });
}

Status SqliteStorage::save_circuit_breaker(const CircuitBreakerState& b) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::circuit_breaker_replace(sc::breaker_row(b))));
    return {};
  });
}

}  // namespace orvane::storage

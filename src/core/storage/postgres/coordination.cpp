// Queue pauses, token buckets, named locks and circuit breakers on
// PostgreSQL: the small shared state through which workers coordinate,
// mostly the bodies written once for both SQL backends
// (sql_common/coordination_flow.hpp). PostgreSQL's own: the bucket is read
// and written back under its row lock (FOR UPDATE), so acquires of one key
// from any process take effect one after another; a lock row is taken over
// under its row lock, skipping a row another taker holds; a breaker is saved
// by an upsert.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/coordination_flow.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/token_bucket.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

// The stored refill time never moves backwards, so a caller with a late clock
// cannot credit an interval twice.
Result<bool> PostgresStorage::acquire_rate_limit(std::string_view key, uint32_t count, double max_tokens,
                                                 double refill_rate) const {
  const int64_t now = now_ms();
  return transaction([&](Connection& conn) -> Result<bool> {
    ORVANE_TRY(postgres::run(conn, sc::rate_limit_create_if_absent(key, max_tokens, refill_rate, now)));
    auto row = conn.query_one(sc::rate_limit_lock_read(key));
    ORVANE_TRY(row);
    if (!*row) return fail(CoreError::database("query returned no rows"));
    const BucketRow bucket = sc::bucket_from_row(**row);
    const auto draw = sc::draw_tokens(bucket.tokens, bucket.last_refill, now, max_tokens, refill_rate, count);
    ORVANE_TRY(postgres::run(
        conn, sc::rate_limit_upsert(bucket.key, draw.tokens, max_tokens, bucket.refill_rate, draw.refilled_at)));
    return draw.granted;
  });
}

Result<bool> PostgresStorage::acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  return transaction([&](Connection& conn) -> Result<bool> {
    const int64_t now = now_ms();
    const int64_t expires = sc::lock_lease_end(now, ttl_ms);
    auto row = conn.query_one(sc::lock_read_skip_locked(name));
    ORVANE_TRY(row);
    if (*row) {
      if (sc::lock_from_row(**row).expires_at > now) return false;
      ORVANE_TRY(postgres::run(conn, sc::lock_take_over(name, owner, now, expires)));
      return true;
    }
    // No row, or one another taker holds locked: insert unless it exists,
    // then whoever's row is there answers.
    ORVANE_TRY(postgres::run(conn, sc::lock_insert_if_absent(name, owner, now, expires)));
    auto back = conn.query_one(sc::lock_by_name(kDialect, name));
    ORVANE_TRY(back);
    return *back && sc::lock_from_row(**back).owner_id == owner;
  });
}

// The whole row is written: an absent time is stored as NULL.
Status PostgresStorage::save_circuit_breaker(const CircuitBreakerState& b) const {
  return with_connection(
      [&](Connection& conn) { return postgres::run(conn, sc::circuit_breaker_upsert(sc::breaker_row(b))); });
}

}  // namespace orvane::storage

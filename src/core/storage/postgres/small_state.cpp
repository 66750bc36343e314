// Queue pauses, token buckets, named locks and circuit breakers on
// PostgreSQL: the small shared state through which workers coordinate. The
// bucket is read and written back under its row lock (FOR UPDATE), so
// acquires of one key from any process take effect one after another; a lock
// row is taken over under its row lock, skipping a row another taker holds.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/coordination_statements.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/token_bucket.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;

// Keeps the state workers share in single rows and changes it in one of two ways. Where a decision
// depends on what was read, as in acquire_rate_limit and acquire_lock, the read and the write
// share one transaction. Elsewhere one conditional statement decides and its affected-row count is
// the answer. In the bool-returning methods a refusal is a successful Result holding false, while
// a database failure comes back as an error through ORVANE_TRY. A lock is acquired first, then
// extended or released under the same owner string; a breaker state read earlier serves as the
// expected value of save_circuit_breaker_if.
Status PostgresStorage::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  return transaction([&](Connection& conn) -> Status {
    auto changed = conn.execute(sc::update_queue_paused(kDialect, queue, now, ns_view(ns)));
    ORVANE_TRY(changed);
    // Zero changed rows means that this queue has no state row in the given namespace yet, so one
    // is inserted within the same transaction.
    if (*changed == 0) return postgres::run(conn, sc::queue_state_insert(kDialect, queue, now, ns_view(ns)));
    return {};
  });
}

// Resuming deletes the state row instead of clearing a flag, so the next pause_queue finds nothing
// to update and takes its insert branch.
Status PostgresStorage::resume_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return postgres::run(conn, sc::delete_queue_state(kDialect, queue, ns_view(ns))); });
}

Result<std::vector<std::string>> PostgresStorage::list_paused_queues(const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return postgres::query_texts(conn, sc::paused_queue_names(kDialect, ns_view(ns))); });
}

Result<bool> PostgresStorage::acquire_rate_limit(std::string_view key, uint32_t count, double max_tokens,
                                                 double refill_rate) const {
  const int64_t now = now_ms();
  return transaction([&](Connection& conn) -> Result<bool> {
    // FOR UPDATE can only lock a row that exists, so the bucket is created first. Without this
    // step two first-time callers would both find nothing to lock and would not wait for each
    // other.
    ORVANE_TRY(postgres::run(conn, sc::rate_limit_create_if_absent(key, max_tokens, refill_rate, now)));
    auto row = conn.query_one(sc::rate_limit_lock_read(key));
    ORVANE_TRY(row);
    // The row was ensured just above, so its absence is reported as an error; returning false
    // would tell the caller that the tokens had run out.
    if (!*row) return fail(CoreError::database("query returned no rows"));
    const BucketRow bucket = sc::bucket_from_row(**row);
    const auto draw = sc::draw_tokens(bucket.tokens, bucket.last_refill, now, max_tokens, refill_rate, count);
    // Written back whether or not the draw was granted, before the commit frees the row. The
    // capacity is overwritten with the caller's max_tokens, while the row keeps the refill rate it
    // already held.
    ORVANE_TRY(postgres::run(
        conn, sc::rate_limit_upsert(bucket.key, draw.tokens, max_tokens, bucket.refill_rate, draw.refilled_at)));
    return draw.granted;
  });
}

// Tries to take over an existing row first and inserts only when the read gave none. It is not
// re-entrant for a live lease: an owner that calls again before expiry is refused here and has to
// use extend_lock.
Result<bool> PostgresStorage::acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  return transaction([&](Connection& conn) -> Result<bool> {
    const int64_t now = now_ms();
    const int64_t expires = sc::lock_lease_end(now, ttl_ms);
    auto row = conn.query_one(sc::lock_read_skip_locked(name));
    ORVANE_TRY(row);
    if (*row) {
      // A lease ends at its expiry instant: with now at 10000, an expires_at of 10001 refuses the
      // caller, while 10000 lets the take-over go ahead.
      if (sc::lock_from_row(**row).expires_at > now) return false;
      // No read-back is needed on this path, because the row lock from the read above is held
      // until the transaction ends and no rival can change the row in between.
      ORVANE_TRY(postgres::run(conn, sc::lock_take_over(name, owner, now, expires)));
      return true;
    }
    // No row, or one another taker holds locked: insert unless it exists,
    // then whoever's row is there answers.
    ORVANE_TRY(postgres::run(conn, sc::lock_insert_if_absent(name, owner, now, expires)));
    // The insert may have done nothing, so ownership is read rather than assumed. If A and B both
    // find no row and A's insert wins, B reads A's row back and returns false. A row deleted in
    // the meantime also gives false, as the emptiness test comes before the dereference.
    auto back = conn.query_one(sc::lock_by_name(kDialect, name));
    ORVANE_TRY(back);
    return *back && sc::lock_from_row(**back).owner_id == owner;
  });
}

Result<bool> PostgresStorage::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  // The new end is computed from the current time and ttl_ms alone; time left on the old lease is
  // not added to it.
  const sc::Statement st = sc::lock_extend(kDialect, name, owner, sc::lock_lease_end(now_ms(), ttl_ms));
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Result<bool> PostgresStorage::release_lock(std::string_view name, std::string_view owner) const {
  const sc::Statement st = sc::lock_release(kDialect, name, owner);
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    // False means that no row matched this name and owner, for instance because another owner has
    // taken the lock over since.
    return *n > 0;
  });
}

// No clock is consulted, so a lease that has run out is still returned until it is taken over,
// released or reaped. Callers that need a live lock must compare expires_at themselves.
Result<std::optional<LockRow>> PostgresStorage::get_lock_info(std::string_view name) const {
  const sc::Statement st = sc::lock_by_name(kDialect, name);
  return with_connection([&](Connection& conn) -> Result<std::optional<LockRow>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<LockRow>();
    return std::optional<LockRow>(sc::lock_from_row(**row));
  });
}

// The cutoff is the caller's now, not this process's clock. Acquiring does not depend on this
// clean-up, since acquire_lock takes over an expired row by itself.
Result<uint64_t> PostgresStorage::reap_expired_locks(int64_t now) const {
  const sc::Statement st = sc::locks_expired_delete(kDialect, now);
  return with_connection([&](Connection& conn) -> Result<uint64_t> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

Result<std::optional<CircuitBreakerState>> PostgresStorage::get_circuit_breaker(std::string_view task_name) const {
  return with_connection([&](Connection& conn) -> Result<std::optional<CircuitBreakerState>> {
    auto row = conn.query_one(sc::circuit_breaker_by_task(kDialect, task_name));
    ORVANE_TRY(row);
    if (!*row) return std::optional<CircuitBreakerState>();
    return std::optional<CircuitBreakerState>(sc::breaker_from_row(**row));
  });
}

Result<std::vector<CircuitBreakerState>> PostgresStorage::list_circuit_breakers() const {
  return with_connection([&](Connection& conn) -> Result<std::vector<CircuitBreakerState>> {
    auto rows = conn.query(sc::circuit_breakers_all(kDialect));
    ORVANE_TRY(rows);
    std::vector<CircuitBreakerState> out;
    for (const postgres::Row& r : *rows) out.push_back(sc::breaker_from_row(r));
    return out;
  });
}

// Writes without looking at the stored state, so the last writer wins; save_circuit_breaker_if is
// the form for a change based on an earlier read.
Status PostgresStorage::save_circuit_breaker(const CircuitBreakerState& b) const {
  return with_connection(
      [&](Connection& conn) { return postgres::run(conn, sc::circuit_breaker_upsert(sc::breaker_row(b))); });
}

Result<bool> PostgresStorage::save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                                      const CircuitBreakerState& b) const {
  // Compare-and-set in one statement: a given expected state must still match the stored row, and
  // an empty one demands that no row exists. If two workers read the same state and both try to
  // change it, the first alters the row, the second matches nothing and gets false, and must read
  // again before retrying.
  const sc::Statement st = expected
                               ? sc::circuit_breaker_update_if(kDialect, sc::breaker_row(*expected), sc::breaker_row(b))
                               : sc::circuit_breaker_insert_if_absent(kDialect, sc::breaker_row(b));
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return *n > 0;
  });
}

}  // namespace orvane::storage

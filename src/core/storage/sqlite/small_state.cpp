// Queue pauses, token buckets and named locks: the small shared state through
// which workers coordinate. The bucket and the lock read a row and write it
// back inside one transaction that holds the write lock from its begin, so no
// two callers (in any process) act on the same stale row.
#include "core/storage/sql_common/coordination_statements.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/token_bucket.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// Keeps pauses, token buckets, locks and circuit breakers as database rows, with no copy in
// memory. Where a write depends on what was read, both steps share one transaction; plain reads
// and unconditional single statements go through with_connection. The conditional breaker save
// puts its comparison into the statement itself and learns the outcome from the number of changed
// rows.
std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  return ns ? std::optional<std::string_view>(*ns) : std::nullopt;
}

}  // namespace

Status SqliteStorage::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Status {
    auto changed = conn.execute(sc::update_queue_paused(kDialect, queue, now, ns_view(ns)));
    ORVANE_TRY(changed);
    // The first pause updates 0 rows and inserts one; pausing again updates the existing row and
    // skips the insert. The surrounding write transaction keeps another caller from inserting
    // between the two steps.
    if (*changed == 0) {
      ORVANE_TRY(conn.execute(sc::queue_state_insert(kDialect, queue, now, ns_view(ns))));
    }
    return {};
  });
}

// A queue is running when it has no state row, so resuming deletes it. The number of deleted rows
// is ignored, which makes resuming a queue that was not paused succeed.
Status SqliteStorage::resume_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::delete_queue_state(kDialect, queue, ns_view(ns))));
    return {};
  });
}

Result<std::vector<std::string>> SqliteStorage::list_paused_queues(const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    auto rows = conn.query(sc::paused_queue_names(kDialect, ns_view(ns)));
    ORVANE_TRY(rows);
    std::vector<std::string> names;
    for (const sqlite::Row& r : *rows) names.push_back(r.text(0));
    return names;
  });
}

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
    // Written back whether or not the draw was granted, so the token count and the refill time it
    // was worked out for stay together. A failed write returns the error, never a grant.
    ORVANE_TRY(
        conn.execute(sc::rate_limit_replace(key, draw.tokens, max_tokens, bucket.refill_rate, draw.refilled_at)));
    return draw.granted;
  });
}

Result<bool> SqliteStorage::acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  // The lease in conn must outlive the transaction below, which runs on its connection.
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // Taken after the checkout, so time spent waiting for a connection does not shorten the lock's
  // lease.
  int64_t now = now_ms();
  return sqlite::run_in_transaction(**conn, sqlite::Begin::Exclusive, [&](Connection& c) -> Result<bool> {
    auto row = c.query_one(sc::lock_by_name(kDialect, name));
    ORVANE_TRY(row);
    // A lock is free from the moment it expires: with expires_at 5000 a call at 4999 is refused
    // and one at 5000 takes it over. The owner is not compared, so the present holder is refused
    // as well until then.
    if (*row && sc::lock_from_row(**row).expires_at > now) return false;
    ORVANE_TRY(c.execute(sc::lock_replace(name, owner, now, sc::lock_lease_end(now, ttl_ms))));
    return true;
  });
}

Result<std::optional<CircuitBreakerState>> SqliteStorage::get_circuit_breaker(std::string_view task_name) const {
  return with_connection([&](Connection& conn) -> Result<std::optional<CircuitBreakerState>> {
    auto row = conn.query_one(sc::circuit_breaker_by_task(kDialect, task_name));
    ORVANE_TRY(row);
    // No row is a normal answer, returned as an empty optional and not as an error.
    if (!*row) return std::optional<CircuitBreakerState>();
    return std::optional<CircuitBreakerState>(sc::breaker_from_row(**row));
  });
}

Result<std::vector<CircuitBreakerState>> SqliteStorage::list_circuit_breakers() const {
  return with_connection([&](Connection& conn) -> Result<std::vector<CircuitBreakerState>> {
    auto rows = conn.query(sc::circuit_breakers_all(kDialect));
    ORVANE_TRY(rows);
    std::vector<CircuitBreakerState> out;
    for (const sqlite::Row& r : *rows) out.push_back(sc::breaker_from_row(r));
    return out;
  });
}

Status SqliteStorage::save_circuit_breaker(const CircuitBreakerState& b) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::circuit_breaker_replace(sc::breaker_row(b))));
    return {};
  });
}

Result<bool> SqliteStorage::save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                                    const CircuitBreakerState& b) const {
  // With an expected state the row is updated only if it still matches; without one the breaker is
  // inserted only if none exists. Either way one statement both checks and writes, so no separate
  // read is needed.
  const Statement st = expected
                           ? sc::circuit_breaker_update_if(kDialect, sc::breaker_row(*expected), sc::breaker_row(b))
                           : sc::circuit_breaker_insert_if_absent(kDialect, sc::breaker_row(b));
  return with_writer([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    // Zero changed rows means the stored state was not the expected one and nothing was saved; the
    // caller has to read it again before another try.
    return *n > 0;
  });
}

}  // namespace orvane::storage

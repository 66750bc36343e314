// The small shared state through which workers coordinate, written once for
// both SQL backends over their session (sql_db.hpp): queue pauses, the
// extend, release, read and sweep of named locks, and circuit breakers.
// Each is one statement in autocommit mode, but for the pause, whose update
// and insert share a write transaction. The owner test of an extend or
// release is its WHERE clause, so one that arrives after another owner
// replaced the row changes nothing; a breaker's compare-and-set tests and
// writes in one statement. Acquiring a lock or a rate-limit token and saving
// a breaker are each dialect's own. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/lock_row.hpp"
#include "core/storage/sql_common/coordination_statements.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

template <class Db>
Status pause_queue(const Db& db, std::string_view queue, const std::optional<std::string>& ns) {
  const int64_t now = now_ms();
  return db.write_tx([&](auto& conn) -> Status {
    auto changed = conn.execute(update_queue_paused(Db::kDialect, queue, now, ns_view(ns)));
    ORVANE_TRY(changed);
    if (*changed == 0) return run_on(conn, queue_state_insert(Db::kDialect, queue, now, ns_view(ns)));
    return {};
  });
}

template <class Db>
Status resume_queue(const Db& db, std::string_view queue, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) { return run_on(conn, delete_queue_state(Db::kDialect, queue, ns_view(ns))); });
}

template <class Db>
Result<std::vector<std::string>> list_paused_queues(const Db& db, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) { return first_texts(conn, paused_queue_names(Db::kDialect, ns_view(ns))); });
}

template <class Db>
Result<bool> extend_lock(const Db& db, std::string_view name, std::string_view owner, int64_t ttl_ms) {
  return wrote_a_row(db, lock_extend(Db::kDialect, name, owner, lock_lease_end(now_ms(), ttl_ms)));
}

template <class Db>
Result<bool> release_lock(const Db& db, std::string_view name, std::string_view owner) {
  return wrote_a_row(db, lock_release(Db::kDialect, name, owner));
}

template <class Db>
Result<std::optional<LockRow>> get_lock_info(const Db& db, std::string_view name) {
  const Statement st = lock_by_name(Db::kDialect, name);
  return db.autocommit([&](auto& conn) -> Result<std::optional<LockRow>> {
    auto row = conn.query_one(st);
    ORVANE_TRY(row);
    if (!*row) return std::optional<LockRow>();
    return std::optional<LockRow>(lock_from_row(**row));
  });
}

template <class Db>
Result<uint64_t> reap_expired_locks(const Db& db, int64_t now) {
  return rows_written(db, locks_expired_delete(Db::kDialect, now));
}

template <class Db>
Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const Db& db, std::string_view task_name) {
  return db.autocommit([&](auto& conn) -> Result<std::optional<CircuitBreakerState>> {
    auto row = conn.query_one(circuit_breaker_by_task(Db::kDialect, task_name));
    ORVANE_TRY(row);
    if (!*row) return std::optional<CircuitBreakerState>();
    return std::optional<CircuitBreakerState>(breaker_from_row(**row));
  });
}

template <class Db>
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(const Db& db) {
  return db.autocommit([&](auto& conn) -> Result<std::vector<CircuitBreakerState>> {
    auto rows = conn.query(circuit_breakers_all(Db::kDialect));
    ORVANE_TRY(rows);
    std::vector<CircuitBreakerState> out;
    for (const auto& r : *rows) out.push_back(breaker_from_row(r));
    return out;
  });
}

// Writes `b` only when the stored breaker is still `expected` (none: only
// when there is none yet); of several writers with the same expectation
// exactly one gets true.
template <class Db>
Result<bool> save_circuit_breaker_if(const Db& db, const std::optional<CircuitBreakerState>& expected,
                                     const CircuitBreakerState& b) {
  const Statement st = expected ? circuit_breaker_update_if(Db::kDialect, breaker_row(*expected), breaker_row(b))
                                : circuit_breaker_insert_if_absent(Db::kDialect, breaker_row(b));
  return wrote_a_row(db, st);
}

}  // namespace orvane::storage::sql_common

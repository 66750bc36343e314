// Statements on the coordination tables `rate_limits`, `distributed_locks` and
// `circuit_breakers`. The REPLACE INTO forms are SQLite only; the PostgreSQL forms
// below write the same rows with upserts and row locks. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/records/records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// key, tokens, max_tokens, refill_rate, last_refill.
Statement rate_limit_by_key(Dialect d, std::string_view key);
Statement rate_limit_replace(std::string_view key, double tokens, double max_tokens, double refill_rate,
                             int64_t last_refill);

// now + ttl_ms, saturating: a time-to-live past the 64-bit range keeps the
// lock held for good.
inline int64_t lock_lease_end(int64_t now, int64_t ttl_ms) {
  int64_t expires;
  if (__builtin_add_overflow(now, ttl_ms, &expires))
    expires = ttl_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return expires;
}

// lock_name, owner_id, acquired_at, expires_at.
Statement lock_by_name(Dialect d, std::string_view name);
Statement lock_replace(std::string_view name, std::string_view owner, int64_t acquired_at, int64_t expires_at);
// The owner test is the WHERE clause: another owner's row is never touched.
// The old lease is not: an owner extends its own row after expiry as long as
// nobody took it over or swept it.
Statement lock_extend(Dialect d, std::string_view name, std::string_view owner, int64_t expires_at);
Statement lock_release(Dialect d, std::string_view name, std::string_view owner);
// Every lock whose lease ended at or before `now` (such a lock is free).
Statement locks_expired_delete(Dialect d, int64_t now);

// The fourteen breaker columns in record order.
struct CircuitBreakerRow {
  std::string_view task_name;
  int32_t state = 0;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 0;
  double half_open_success_rate = 0;
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;
};
// The row of a state; it borrows the state's task name.
CircuitBreakerRow breaker_row(const CircuitBreakerState& state);
Statement circuit_breaker_by_task(Dialect d, std::string_view task_name);
Statement circuit_breakers_all(Dialect d);
// A rate that is not finite is written as the column's default (SQLite
// stores a NaN bind as NULL, which the NOT NULL column refuses).
Statement circuit_breaker_replace(const CircuitBreakerRow& row);

// The compare-and-set forms of a breaker save, both dialects; the changed-row
// count (1 or 0) says whether the write happened. The first adds the row only
// while the task has none. The second rewrites the row only while the columns
// the breaker's transitions change (state, failure count, the three times and
// the three probe counts) still hold what `expected` read; the settings
// columns are written once, by the first save, and are left out of the test
// so that a float never has to compare equal after a round trip.
Statement circuit_breaker_insert_if_absent(Dialect d, const CircuitBreakerRow& row);
Statement circuit_breaker_update_if(Dialect d, const CircuitBreakerRow& expected, const CircuitBreakerRow& row);

// PostgreSQL forms. The breaker upsert writes the whole row, as the SQLite
// REPLACE does: an absent time is stored as NULL on both.
Statement circuit_breaker_upsert(const CircuitBreakerRow& row);
// A new bucket starts full at now; an existing one is left as it is.
Statement rate_limit_create_if_absent(std::string_view key, double max_tokens, double refill_rate, int64_t now_ms);
// The bucket row locked until the transaction ends (columns by name).
Statement rate_limit_lock_read(std::string_view key);
Statement rate_limit_upsert(std::string_view key, double tokens, double max_tokens, double refill_rate,
                            int64_t last_refill);
// The lock row locked; a row another transaction holds is skipped.
Statement lock_read_skip_locked(std::string_view name);
Statement lock_take_over(std::string_view name, std::string_view owner, int64_t acquired_at, int64_t expires_at);

}  // namespace orvane::storage::sql_common

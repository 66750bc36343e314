// Coordination-table statements; the reads have fixed texts, the breaker
// REPLACE renders per call since absent times leave their columns out.
#include "core/storage/sql_common/coordination_statements.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {
namespace {

// Turns coordination requests into SQL text with bound values; nothing here runs a statement, so
// transactions and changed-row counts are the caller's concern. Shared column lists and conditions
// feed the builders, and a breaker state first becomes a flat row that the insert, upsert and
// compare-and-set forms take. The REPLACE forms render for SQLite, while the upserts, locking
// reads and lock takeover are PostgreSQL's. There, a token bucket is created if absent, read under
// a row lock and written back, which needs one transaction around all three steps.
constexpr std::string_view kBreakerColumns[] = {"task_name",
                                                "state",
                                                "failure_count",
                                                "last_failure_at",
                                                "opened_at",
                                                "half_open_at",
                                                "threshold",
                                                "window_ms",
                                                "cooldown_ms",
                                                "half_open_max_probes",
                                                "half_open_success_rate",
                                                "half_open_probe_count",
                                                "half_open_success_count",
                                                "half_open_failure_count"};

std::vector<Expr> breaker_columns() {
  std::vector<Expr> out;
  for (auto c : kBreakerColumns) out.push_back(col("circuit_breakers", c));
  return out;
}

Cond lock_named(std::string_view name) { return eq(col("distributed_locks", "lock_name"), val(Value::text(name))); }
Cond lock_of(std::string_view name, std::string_view owner) {
  return lock_named(name) && eq(col("distributed_locks", "owner_id"), val(Value::text(owner)));
}

}  // namespace

// A plain read that locks nothing, so on PostgreSQL another transaction may change the bucket
// before a write based on this result; rate_limit_lock_read is the form that prevents that.
Statement rate_limit_by_key(Dialect d, std::string_view key) {
  return Select("rate_limits",
                {col("rate_limits", "key"), col("rate_limits", "tokens"), col("rate_limits", "max_tokens"),
                 col("rate_limits", "refill_rate"), col("rate_limits", "last_refill")})
      .where(eq(col("rate_limits", "key"), val(Value::text(key))))
      .limit(1)
      .render(d);
}

Statement rate_limit_replace(std::string_view key, double tokens, double max_tokens, double refill_rate,
                             int64_t last_refill) {
  Insert ins("rate_limits", {"key", "tokens", "max_tokens", "refill_rate", "last_refill"});
  ins.replace().row({Cell::of(Value::text(key)), Cell::of(Value::float64(tokens)), Cell::of(Value::float64(max_tokens)),
                     Cell::of(Value::float64(refill_rate)), Cell::of(Value::int64(last_refill))});
  return ins.render_one(Dialect::Sqlite);
}

Statement lock_by_name(Dialect d, std::string_view name) {
  return Select("distributed_locks", {col("distributed_locks", "lock_name"), col("distributed_locks", "owner_id"),
                                      col("distributed_locks", "acquired_at"), col("distributed_locks", "expires_at")})
      .where(lock_named(name))
      .limit(1)
      .render(d);
}

// Takes the row whoever holds it: REPLACE removes a row with the same unique key and inserts this
// one, with no test of owner or expiry. The caller must have settled that the lock is free before
// running it.
Statement lock_replace(std::string_view name, std::string_view owner, int64_t acquired_at, int64_t expires_at) {
  Insert ins("distributed_locks", {"lock_name", "owner_id", "acquired_at", "expires_at"});
  ins.replace().row({Cell::of(Value::text(name)), Cell::of(Value::text(owner)), Cell::of(Value::int64(acquired_at)),
                     Cell::of(Value::int64(expires_at))});
  return ins.render_one(Dialect::Sqlite);
}

Statement lock_extend(Dialect d, std::string_view name, std::string_view owner, int64_t expires_at) {
  return *Update("distributed_locks")
              .set("expires_at", val(Value::int64(expires_at)))
              .where(lock_of(name, owner))
              .render(d);
}

Statement lock_release(Dialect d, std::string_view name, std::string_view owner) {
  return Delete("distributed_locks").where(lock_of(name, owner)).render(d);
}

Statement locks_expired_delete(Dialect d, int64_t now) {
  // The bound is inclusive: a lease with expires_at 1000 survives a sweep at 999 and is deleted by
  // one at 1000.
  return Delete("distributed_locks")
      .where(Cond::cmp(col("distributed_locks", "expires_at"), CmpOp::Le, val(Value::int64(now))))
      .render(d);
}

CircuitBreakerRow breaker_row(const CircuitBreakerState& b) {
  // The initializers are positional and must follow the field order of CircuitBreakerRow.
  // Neighbouring counters share a type, so two swapped entries would still compile and store each
  // count in the other's column.
  return CircuitBreakerRow{b.task_name,
                           b.state,
                           b.failure_count,
                           b.last_failure_at,
                           b.opened_at,
                           b.half_open_at,
                           b.threshold,
                           b.window_ms,
                           b.cooldown_ms,
                           b.half_open_max_probes,
                           b.half_open_success_rate,
                           b.half_open_probe_count,
                           b.half_open_success_count,
                           b.half_open_failure_count};
}

Statement circuit_breaker_by_task(Dialect d, std::string_view task_name) {
  return Select("circuit_breakers", breaker_columns())
      .where(eq(col("circuit_breakers", "task_name"), val(Value::text(task_name))))
      .limit(1)
      .render(d);
}

Statement circuit_breakers_all(Dialect d) { return Select("circuit_breakers", breaker_columns()).render(d); }

namespace {

Insert breaker_insert(const CircuitBreakerRow& r) {
  std::vector<std::string> cols(std::begin(kBreakerColumns), std::end(kBreakerColumns));
  Insert ins("circuit_breakers", cols);
  // Cells pair with kBreakerColumns by position, so a new column needs its cell at the same index.
  // The finite test also catches infinities, not just NaN; either one becomes an absent cell.
  ins.row({Cell::of(Value::text(r.task_name)), Cell::of(Value::int32(r.state)), Cell::of(Value::int32(r.failure_count)),
           opt_int64_cell(r.last_failure_at), opt_int64_cell(r.opened_at), opt_int64_cell(r.half_open_at),
           Cell::of(Value::int32(r.threshold)), Cell::of(Value::int64(r.window_ms)),
           Cell::of(Value::int64(r.cooldown_ms)), Cell::of(Value::int32(r.half_open_max_probes)),
           std::isfinite(r.half_open_success_rate) ? Cell::of(Value::float64(r.half_open_success_rate))
                                                   : Cell::optional(std::nullopt),
           Cell::of(Value::int32(r.half_open_probe_count)), Cell::of(Value::int32(r.half_open_success_count)),
           Cell::of(Value::int32(r.half_open_failure_count))});
  return ins;
}

// col = excluded.col for every column but the conflict target's.
std::vector<Assignment> from_excluded(std::span<const std::string_view> columns) {
  std::vector<Assignment> set;
  // Starts at 1 because index 0 is task_name, the conflict target; that column has to stay first
  // in the list. In PostgreSQL `excluded` is the row the insert proposed, so `state`, for one,
  // takes the new row's state.
  for (size_t i = 1; i < columns.size(); ++i) {
    set.push_back({std::string(columns[i]), Expr::raw("excluded." + quote_ident(Dialect::Postgres, columns[i]))});
  }
  return set;
}

}  // namespace

Statement circuit_breaker_replace(const CircuitBreakerRow& r) {
  return breaker_insert(r).replace().render_one(Dialect::Sqlite);
}

// When the task already has a breaker the stored row stays as it is and no row counts as changed,
// which is how the loser of two first saves finds out.
Statement circuit_breaker_insert_if_absent(Dialect d, const CircuitBreakerRow& r) {
  return breaker_insert(r).on_conflict_do_nothing({"task_name"}).render_one(d);
}

Statement circuit_breaker_update_if(Dialect d, const CircuitBreakerRow& expected, const CircuitBreakerRow& r) {
  auto c = [](std::string_view column) { return col("circuit_breakers", column); };
  // An absent time has to be tested with IS NULL: in SQL `= NULL` is never true, so a breaker that
  // has not opened yet could otherwise never match its own expected state.
  auto is = [&](std::string_view column, std::optional<int64_t> v) {
    return v ? eq(c(column), val(Value::int64(*v))) : Cond::is_null(c(column));
  };
  auto i32 = [&](std::string_view column, int32_t v) { return eq(c(column), val(Value::int32(v))); };
  // Say two writers both read failure_count 2 and each wants to store 3. The first update matches;
  // the second then finds 3 where it expects 2, matches no row and changes nothing. Dropping a
  // column from this test would let a change to that column alone be overwritten unnoticed.
  Cond unchanged = eq(c("task_name"), val(Value::text(expected.task_name))) && i32("state", expected.state) &&
                   i32("failure_count", expected.failure_count) && is("last_failure_at", expected.last_failure_at) &&
                   is("opened_at", expected.opened_at) && is("half_open_at", expected.half_open_at) &&
                   i32("half_open_probe_count", expected.half_open_probe_count) &&
                   i32("half_open_success_count", expected.half_open_success_count) &&
                   i32("half_open_failure_count", expected.half_open_failure_count);
  Update up("circuit_breakers");
  // Times are set even when absent, which writes NULL over the stored value, so a transition can
  // clear opened_at or half_open_at.
  up.set("state", val(Value::int32(r.state)))
      .set("failure_count", val(Value::int32(r.failure_count)))
      .set("last_failure_at", val(Value::nullable_int64(r.last_failure_at)))
      .set("opened_at", val(Value::nullable_int64(r.opened_at)))
      .set("half_open_at", val(Value::nullable_int64(r.half_open_at)))
      .set("half_open_probe_count", val(Value::int32(r.half_open_probe_count)))
      .set("half_open_success_count", val(Value::int32(r.half_open_success_count)))
      .set("half_open_failure_count", val(Value::int32(r.half_open_failure_count)))
      .where(std::move(unchanged));
  return *up.render(d);
}

// Overwrites without comparing to what was read, settings such as threshold and cooldown_ms
// included; circuit_breaker_update_if is the form that detects a concurrent change.
Statement circuit_breaker_upsert(const CircuitBreakerRow& r) {
  return breaker_insert(r)
      .on_conflict_do_update({"task_name"}, from_excluded(kBreakerColumns))
      .render_one(Dialect::Postgres);
}

Statement rate_limit_create_if_absent(std::string_view key, double max_tokens, double refill_rate, int64_t now_ms) {
  // $2 is used twice, for tokens and max_tokens, so four values fill five columns: a max_tokens of
  // 10 starts the bucket with 10 tokens. Running this first matters because FOR UPDATE can lock
  // only a row that exists.
  return Statement{
      "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) "
      "ON CONFLICT (key) DO NOTHING",
      {Value::text(key), Value::float64(max_tokens), Value::float64(refill_rate), Value::int64(now_ms)}};
}

// The lock lasts as long as the transaction, so the read, the token arithmetic and the write must
// share one; in autocommit mode it would be gone before the write.
Statement rate_limit_lock_read(std::string_view key) {
  return Statement{
      "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE",
      {Value::text(key)}};
}

Statement rate_limit_upsert(std::string_view key, double tokens, double max_tokens, double refill_rate,
                            int64_t last_refill) {
  // Builds a fresh list on each call because both loops below move the values out: one list goes
  // into the inserted row, the other into the update assignments.
  auto values = [&] {
    return std::vector<Value>{Value::text(key), Value::float64(tokens), Value::float64(max_tokens),
                              Value::float64(refill_rate), Value::int64(last_refill)};
  };
  const std::vector<std::string> cols = {"key", "tokens", "max_tokens", "refill_rate", "last_refill"};
  std::vector<Cell> cells;
  std::vector<Assignment> set;
  for (Value& v : values()) cells.push_back(Cell::of(std::move(v)));
  size_t i = 0;
  // `i` walks `cols` in step with the values, so both lists must keep the same order. The key is
  // assigned too, which changes nothing, as the conflict arises on that same key.
  for (Value& v : values()) set.push_back({cols[i++], val(std::move(v))});
  return Insert("rate_limits", cols)
      .row(std::move(cells))
      .on_conflict_do_update({"key"}, std::move(set))
      .render_one(Dialect::Postgres);
}

// An empty result has two meanings: no such lock exists, or another transaction has the row locked
// right now. The caller cannot tell them apart from this read and must not take empty as proof
// that the lock is free.
Statement lock_read_skip_locked(std::string_view name) {
  return Statement{
      "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR UPDATE "
      "SKIP LOCKED",
      {Value::text(name)}};
}

// Matches on the name alone, so the decision that the old lease may be replaced belongs before
// this call, made while the row is still locked by the same transaction. Otherwise two claimers
// could both judge it free and the later write would win.
Statement lock_take_over(std::string_view name, std::string_view owner, int64_t acquired_at, int64_t expires_at) {
  return *Update("distributed_locks")
              .set("owner_id", val(Value::text(owner)))
              .set("acquired_at", val(Value::int64(acquired_at)))
              .set("expires_at", val(Value::int64(expires_at)))
              .where(lock_named(name))
              .render(Dialect::Postgres);
}

}  // namespace orvane::storage::sql_common

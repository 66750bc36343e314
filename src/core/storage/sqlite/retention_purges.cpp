// The retention purges of the maintenance tick on SQLite (dead letters, job
// errors, task metrics, task logs) and the dead-letter row quota. Each is a
// sweep of the batched purge driver: one batch selects at most 500 ids and
// deletes exactly those rows in its own BEGIN IMMEDIATE transaction, so a long
// purge never holds the write lock for long and enqueues get it in between.
// The archive counterparts live with the other archive operations.
// Thread-safety: as SqliteStorage.
#include <algorithm>
#include <functional>

#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

constexpr std::string_view kDead = "dead_letter";

// One batch: the ids `select` names (rendered with the batch size), then a
// delete of exactly those ids from `table`.
Result<uint64_t> delete_selected(const SqliteStorage& storage, std::string_view table,
                                 const std::function<Statement(int64_t)>& select, int64_t size) {
  return storage.write_tx([&](Connection& conn) -> Result<uint64_t> {
    auto ids = sqlite::query_texts(conn, select(size));
    ORVANE_TRY(ids);
    if (ids->empty()) return uint64_t{0};
    const Statement del =
        sc::Delete(table).where(Cond::in_list(col(table, "id"), Value::text_list(std::move(*ids)))).render(kDialect);
    auto n = conn.execute(del);
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

// A full sweep (no row limit) of rows of `table` whose `time_column` lies
// before the cutoff.
Result<uint64_t> purge_older(const SqliteStorage& storage, std::string_view table, std::string_view time_column,
                             int64_t cutoff) {
  return sc::purge::batched_delete(std::nullopt, [&](int64_t size) {
    return delete_selected(
        storage, table,
        [&](int64_t n) {
          return sc::Select(table, {col(table, "id")})
              .where(Cond::cmp(col(table, time_column), CmpOp::Lt, val(Value::int64(cutoff))))
              .limit(n)
              .render(kDialect);
        },
        size);
  });
}

Cond dead_ns_cond(const std::optional<std::string>& ns) {
  return ns ? sc::eq(col(kDead, "namespace"), val(Value::text(*ns))) : Cond::is_null(col(kDead, "namespace"));
}

}  // namespace

Result<uint64_t> SqliteStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  const int64_t now = now_ms();
  auto sweep = [&](std::function<Cond()> where) {
    return sc::purge::batched_delete(std::nullopt, [&](int64_t size) {
      return delete_selected(
          *this, kDead,
          [&](int64_t n) { return sc::Select(kDead, {col(kDead, "id")}).where(where()).limit(n).render(kDialect); },
          size);
    });
  };
  uint64_t total = 0;
  if (cutoff) {
    // Entries with a time-to-live of their own are left to the second sweep,
    // whatever the namespace window says.
    const int64_t c = *cutoff;
    auto first = sweep([c] {
      return Cond::is_null(col(kDead, "result_ttl_ms")) &&
             Cond::cmp(col(kDead, "failed_at"), CmpOp::Lt, val(Value::int64(c)));
    });
    ORVANE_TRY(first);
    total += *first;
  }
  auto second = sweep([now] {
    return Cond::is_not_null(col(kDead, "result_ttl_ms")) &&
           Cond::cmp(sc::Expr::add(col(kDead, "failed_at"), col(kDead, "result_ttl_ms")), CmpOp::Lt,
                     val(Value::int64(now)));
  });
  ORVANE_TRY(second);
  return total + *second;
}

Result<uint64_t> SqliteStorage::purge_job_errors(int64_t cutoff) const {
  return purge_older(*this, "job_errors", "failed_at", cutoff);
}

Result<uint64_t> SqliteStorage::purge_metrics(int64_t cutoff) const {
  return purge_older(*this, "task_metrics", "recorded_at", cutoff);
}

Result<uint64_t> SqliteStorage::purge_task_logs(int64_t cutoff) const {
  return purge_older(*this, "task_logs", "logged_at", cutoff);
}

Result<uint64_t> SqliteStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  // Counted outside the batch transactions: rows written meanwhile can make
  // one trim miss the exact excess; the next cleanup evens it out.
  auto count = with_connection([&](Connection& conn) {
    return sqlite::query_int(
        conn, sc::Select(kDead, {sc::Expr::raw("COUNT(*)")}).where(dead_ns_cond(ns)).render(kDialect));
  });
  ORVANE_TRY(count);
  const int64_t excess = *count - std::max<int64_t>(max_rows, 0);
  return sc::purge::batched_delete(excess, [&](int64_t size) {
    return delete_selected(
        *this, kDead,
        [&](int64_t n) {
          return sc::Select(kDead, {col(kDead, "id")})
              .where(dead_ns_cond(ns))
              .order_by({sc::asc(col(kDead, "failed_at")), sc::asc(col(kDead, "id"))})
              .limit(n)
              .render(kDialect);
        },
        size);
  });
}

}  // namespace orvane::storage

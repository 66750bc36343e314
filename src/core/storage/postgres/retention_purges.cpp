// The retention purges of the maintenance tick on PostgreSQL (dead letters,
// job errors, task metrics, task logs) and the dead-letter row quota. Each is
// a sweep of the batched purge driver: one batch selects at most 500 ids and
// deletes exactly those rows in its own transaction on its own checkout.
// Thread-safety: as PostgresStorage.
#include <algorithm>
#include <functional>

#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/purge.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using sc::Statement;

namespace {

// A full sweep (or one of at most `limit` rows): each batch deletes from
// `table` exactly the ids `select` names for its size.
Result<uint64_t> sweep(const PostgresStorage& storage, std::optional<int64_t> limit, std::string_view table,
                       const std::function<Statement(int64_t)>& select) {
  return sc::purge::batched_delete(limit, [&](int64_t size) {
    return storage.transaction([&](Connection& conn) -> Result<uint64_t> {
      auto ids = postgres::query_texts(conn, select(size));
      ORVANE_TRY(ids);
      if (ids->empty()) return uint64_t{0};
      auto n = conn.execute(sc::delete_ids(kDialect, table, std::move(*ids)));
      ORVANE_TRY(n);
      return static_cast<uint64_t>(*n);
    });
  });
}

Result<uint64_t> purge_older(const PostgresStorage& storage, std::string_view table, std::string_view time_column,
                             int64_t cutoff) {
  return sweep(storage, std::nullopt, table,
               [&](int64_t n) { return sc::ids_older_than(kDialect, table, time_column, cutoff, n); });
}

}  // namespace

Result<uint64_t> PostgresStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  const int64_t now = now_ms();
  uint64_t total = 0;
  if (cutoff) {
    // Entries with a time-to-live of their own are left to the second sweep,
    // whatever the namespace window says.
    auto first =
        sweep(*this, std::nullopt, "dead_letter", [&](int64_t n) { return sc::dead_letter_expired_ids(kDialect, *cutoff, n); });
    ORVANE_TRY(first);
    total += *first;
  }
  auto second =
      sweep(*this, std::nullopt, "dead_letter", [&](int64_t n) { return sc::dead_letter_ttl_expired_ids(kDialect, now, n); });
  ORVANE_TRY(second);
  return total + *second;
}

Result<uint64_t> PostgresStorage::purge_job_errors(int64_t cutoff) const {
  return purge_older(*this, "job_errors", "failed_at", cutoff);
}

Result<uint64_t> PostgresStorage::purge_metrics(int64_t cutoff) const {
  return purge_older(*this, "task_metrics", "recorded_at", cutoff);
}

Result<uint64_t> PostgresStorage::purge_task_logs(int64_t cutoff) const {
  return purge_older(*this, "task_logs", "logged_at", cutoff);
}

Result<uint64_t> PostgresStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  // Counted outside the batch transactions: rows written meanwhile can make
  // one trim miss the exact excess; the next cleanup evens it out.
  auto count = with_connection([&](Connection& conn) {
    return postgres::query_int(conn, sc::dead_letter_count_in_namespace(kDialect, postgres::ns_view(ns)));
  });
  ORVANE_TRY(count);
  const int64_t excess = *count - std::max<int64_t>(max_rows, 0);
  return sweep(*this, excess, "dead_letter",
               [&](int64_t n) { return sc::dead_letter_oldest_ids(kDialect, postgres::ns_view(ns), n); });
}

}  // namespace orvane::storage

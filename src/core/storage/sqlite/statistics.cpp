// Status counts and admission counters on SQLite. Live statuses are counted
// in `jobs`, finished ones in `archived_jobs`; both reads of one call run in
// one read transaction, so a job archived meanwhile by another writer is
// counted once (a snapshot before or after its move, never both halves).
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// Runs the live statement, then the archived one, and folds their rows, read as status then count,
// into one QueueStats. It opens no transaction itself: the caller must hold one around both
// queries, or a job archived between them could be counted twice. A failed query returns its error
// and drops the counts gathered so far.
Result<QueueStats> status_counts(Connection& conn, const Statement& live, const Statement& archived) {
  QueueStats out;
  for (const Statement* st : {&live, &archived}) {
    auto rows = conn.query(*st);
    ORVANE_TRY(rows);
    for (const sqlite::Row& r : *rows) out.set(r.int64(0), r.int64(1));
  }
  return out;
}

}  // namespace

Result<QueueStats> SqliteStorage::stats(const std::optional<std::string>& ns) const {
  // A deferred transaction takes no write lock, so this runs on an ordinary pooled connection. The
  // first SELECT fixes the snapshot, and the second reads the same one.
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    return status_counts(conn, ns ? sc::status_counts_in_namespace(kDialect, *ns) : sc::status_counts(kDialect),
                         sc::archived_status_counts(kDialect, false, std::nullopt, sqlite::ns_view(ns)));
  });
}

Result<QueueStats> SqliteStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    return status_counts(conn,
                         ns ? sc::status_counts_of_queue_in_namespace(kDialect, queue, *ns)
                            : sc::status_counts_of_queue(kDialect, queue),
                         sc::archived_status_counts(kDialect, false, queue, sqlite::ns_view(ns)));
  });
}

Result<QueueStatsMap> SqliteStorage::stats_all_queues(const std::optional<std::string>& ns) const {
  return transaction(sqlite::Begin::Deferred, [&](Connection& conn) -> Result<QueueStatsMap> {
    QueueStatsMap out;
    // With ns set, the live counts come from a separate statement, while the archived builder
    // takes the optional namespace as an argument. Its `true` asks for rows that lead with the
    // queue, matching the live rows; the calls above pass `false` and read the status from column
    // 0.
    const Statement live = ns ? sc::queue_status_counts_in_namespace(kDialect, *ns) : sc::queue_status_counts(kDialect);
    const Statement archived = sc::archived_status_counts(kDialect, true, std::nullopt, sqlite::ns_view(ns));
    for (const Statement* st : {&live, &archived}) {
      auto rows = conn.query(*st);
      ORVANE_TRY(rows);
      // The first row of a queue creates its entry and later rows fill the same one, so a queue
      // with only archived jobs still appears, and one with no rows in either table is absent.
      for (const sqlite::Row& r : *rows) out[r.text(0)].set(r.int64(1), r.int64(2));
    }
    return out;
  });
}

Result<int64_t> SqliteStorage::count_running_by_task(std::string_view task_name,
                                                     const std::optional<std::string>& ns) const {
  // A single SELECT sees one snapshot by itself, so autocommit is enough here.
  return with_connection([&](Connection& conn) {
    return sqlite::query_int(conn, sc::running_count_of_task(kDialect, task_name, sqlite::ns_view(ns)));
  });
}

Result<int64_t> SqliteStorage::count_pending_by_queue(std::string_view queue,
                                                      const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return sqlite::query_int(conn, sc::pending_count_in_queue(kDialect, queue, sqlite::ns_view(ns)));
  });
}

}  // namespace orvane::storage

// The bulk deletions on SQLite (purge_flow.hpp): the explicit purges of dead
// letters and of completed jobs, the retention purges of the maintenance tick
// (dead letters, archived jobs, job errors, task metrics, task logs) and the
// row quotas of the dead letters and the archive. Each batch is its own BEGIN
// IMMEDIATE transaction, so a long purge never holds the write lock for long
// and enqueues get it in between.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/purge_flow.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

auto batch_tx(const SqliteStorage& storage) {
  return [&storage](auto&& body) { return storage.write_tx(body); };
}

Result<uint64_t> remove_archived(Connection& conn, std::vector<std::string> ids, bool with_history) {
  return sqlite::delete_children_chunked(conn, ids, with_history);
}

}  // namespace

Result<uint64_t> SqliteStorage::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_dead_on(batch_tx(*this), kDialect, cutoff, sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff,
                                                    const std::optional<std::string>& ns) const {
  return sc::purge_dead_with_ttl_on(batch_tx(*this), kDialect, cutoff, now_ms(), sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::JobErrors, cutoff, sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::TaskMetrics, cutoff, sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::TaskLogs, cutoff, sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  auto count = [this](const Statement& st) {
    return with_connection([&](Connection& conn) { return sqlite::query_int(conn, st); });
  };
  return sc::trim_dead_over_on(batch_tx(*this), count, kDialect, sqlite::ns_view(ns), max_rows);
}

Result<uint64_t> SqliteStorage::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_completed_on(batch_tx(*this), remove_archived, kDialect, cutoff, sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                         const std::optional<std::string>& ns) const {
  return sc::purge_completed_with_ttl_on(batch_tx(*this), remove_archived, kDialect, cutoff, now_ms(),
                                         sqlite::ns_view(ns));
}

Result<uint64_t> SqliteStorage::trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  auto count = [this](const Statement& st) {
    return with_connection([&](Connection& conn) { return sqlite::query_int(conn, st); });
  };
  return sc::trim_archived_over_on(batch_tx(*this), remove_archived, count, kDialect, sqlite::ns_view(ns), max_rows);
}

Result<uint64_t> SqliteStorage::count_dead(std::optional<int64_t> cutoff, int64_t now,
                                           const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return sc::count_dead_on(conn, kDialect, cutoff, now, sqlite::ns_view(ns)); });
}

Result<RetentionCounts> SqliteStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                                         const std::optional<std::string>& ns) const {
  return with_connection(
      [&](Connection& conn) { return sc::dry_run_retention_on(conn, kDialect, cutoffs, now, sqlite::ns_view(ns)); });
}

}  // namespace orvane::storage

// The bulk deletions on PostgreSQL (purge_flow.hpp): the explicit purges of dead
// letters and of completed jobs, the retention purges of the maintenance tick
// (dead letters, archived jobs, job errors, task metrics, task logs) and the
// row quotas of the dead letters and the archive. Each batch is its own transaction on its own checkout.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/purge_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;

namespace {

// Gives the purge flows their way to run one batch: each call of the returned lambda checks out a
// connection and wraps the body in its own BEGIN ... COMMIT. A flow that calls it three times
// commits three times, so a failure in the third batch leaves the first two deleted. The storage
// is captured by reference, so the lambda must not outlive the handle; here it lasts only for the
// call it is passed to.
auto batch_tx(const PostgresStorage& storage) {
  return [&storage](auto&& body) { return storage.transaction(body); };
}

// Opens no transaction of its own: run on a batch's connection, its deletes commit or roll back
// with that batch. The caller gives up its id list, which is moved on.
Result<uint64_t> remove_archived(Connection& conn, std::vector<std::string> ids, bool with_history) {
  return postgres::delete_archived(conn, std::move(ids), with_history);
}

}  // namespace

Result<uint64_t> PostgresStorage::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_dead_on(batch_tx(*this), kDialect, cutoff, ns_view(ns));
}

Result<uint64_t> PostgresStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff,
                                                      const std::optional<std::string>& ns) const {
  // The clock is read once, before the flow starts, so the flow gets a single instant however many
  // batches it runs. An absent cutoff is passed on as absent, which is not the same as a cutoff of
  // 0.
  return sc::purge_dead_with_ttl_on(batch_tx(*this), kDialect, cutoff, now_ms(), ns_view(ns));
}

Result<uint64_t> PostgresStorage::purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
  // The HistoryTable value alone picks the table here and in the next two purges.
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::JobErrors, cutoff, ns_view(ns));
}

Result<uint64_t> PostgresStorage::purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::TaskMetrics, cutoff, ns_view(ns));
}

Result<uint64_t> PostgresStorage::purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_history_on(batch_tx(*this), kDialect, sc::HistoryTable::TaskLogs, cutoff, ns_view(ns));
}

Result<uint64_t> PostgresStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  // Counts in autocommit on a checkout of its own, outside the batch transactions, so rows may
  // come or go between the count and a delete. Calling it inside a batch body would hold two
  // connections at once.
  auto count = [this](const sc::Statement& st) {
    return with_connection([&](Connection& conn) { return postgres::query_int(conn, st); });
  };
  return sc::trim_dead_over_on(batch_tx(*this), count, kDialect, ns_view(ns), max_rows);
}

Result<uint64_t> PostgresStorage::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sc::purge_completed_on(batch_tx(*this), remove_archived, kDialect, cutoff, ns_view(ns));
}

Result<uint64_t> PostgresStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                           const std::optional<std::string>& ns) const {
  return sc::purge_completed_with_ttl_on(batch_tx(*this), remove_archived, kDialect, cutoff, now_ms(), ns_view(ns));
}

Result<uint64_t> PostgresStorage::trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  auto count = [this](const sc::Statement& st) {
    return with_connection([&](Connection& conn) { return postgres::query_int(conn, st); });
  };
  return sc::trim_archived_over_on(batch_tx(*this), remove_archived, count, kDialect, ns_view(ns), max_rows);
}

// The caller supplies now, where purge_dead_with_ttl reads the clock itself, so a purge run
// afterwards may find a different number of rows.
Result<uint64_t> PostgresStorage::count_dead(std::optional<int64_t> cutoff, int64_t now,
                                             const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) { return sc::count_dead_on(conn, kDialect, cutoff, now, ns_view(ns)); });
}

Result<RetentionCounts> PostgresStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                                           const std::optional<std::string>& ns) const {
  // One checkout and one now serve all the counts, but no transaction is opened around them.
  return with_connection(
      [&](Connection& conn) { return sc::dry_run_retention_on(conn, kDialect, cutoffs, now, ns_view(ns)); });
}

}  // namespace orvane::storage

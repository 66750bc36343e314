// Status counts and admission counters on PostgreSQL. Live statuses are
// counted in `jobs`, finished ones in `archived_jobs`; the two reads share
// one REPEATABLE READ snapshot, so a job archived meanwhile counts once.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using sc::Statement;

namespace {

const Statement kSnapshot{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}};

// Each row sets its status's count: (status, count), or with `per_queue`
// (queue, status, count).
template <class Set>
Status fold(Connection& conn, std::initializer_list<const Statement*> statements, Set set) {
  ORVANE_TRY(postgres::run(conn, kSnapshot));
  for (const Statement* st : statements) {
    auto rows = conn.query(*st);
    ORVANE_TRY(rows);
    for (const postgres::Row& r : *rows) set(r);
  }
  return {};
}

}  // namespace

Result<QueueStats> PostgresStorage::stats(const std::optional<std::string>& ns) const {
  const Statement live = ns ? sc::status_counts_in_namespace(kDialect, *ns) : sc::status_counts(kDialect);
  const Statement archived = sc::archived_status_counts(kDialect, false, std::nullopt, postgres::ns_view(ns));
  return transaction([&](Connection& conn) -> Result<QueueStats> {
    QueueStats out;
    ORVANE_TRY(fold(conn, {&live, &archived}, [&](const postgres::Row& r) { out.set(r.int64(0), r.int64(1)); }));
    return out;
  });
}

Result<QueueStats> PostgresStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  const Statement live =
      ns ? sc::status_counts_of_queue_in_namespace(kDialect, queue, *ns) : sc::status_counts_of_queue(kDialect, queue);
  const Statement archived = sc::archived_status_counts(kDialect, false, queue, postgres::ns_view(ns));
  return transaction([&](Connection& conn) -> Result<QueueStats> {
    QueueStats out;
    ORVANE_TRY(fold(conn, {&live, &archived}, [&](const postgres::Row& r) { out.set(r.int64(0), r.int64(1)); }));
    return out;
  });
}

Result<QueueStatsMap> PostgresStorage::stats_all_queues(const std::optional<std::string>& ns) const {
  const Statement live = ns ? sc::queue_status_counts_in_namespace(kDialect, *ns) : sc::queue_status_counts(kDialect);
  const Statement archived = sc::archived_status_counts(kDialect, true, std::nullopt, postgres::ns_view(ns));
  return transaction([&](Connection& conn) -> Result<QueueStatsMap> {
    QueueStatsMap out;
    ORVANE_TRY(
        fold(conn, {&live, &archived}, [&](const postgres::Row& r) { out[r.text(0)].set(r.int64(1), r.int64(2)); }));
    return out;
  });
}

Result<int64_t> PostgresStorage::count_running_by_task(std::string_view task_name,
                                                       const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return postgres::query_int(conn, sc::running_count_of_task(kDialect, task_name, postgres::ns_view(ns)));
  });
}

Result<int64_t> PostgresStorage::count_pending_by_queue(std::string_view queue,
                                                        const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    return postgres::query_int(conn, sc::pending_count_in_queue(kDialect, queue, postgres::ns_view(ns)));
  });
}

Result<int64_t> PostgresStorage::count_namespace_jobs(const std::optional<std::string>& ns, int32_t status) const {
  return with_connection([&](Connection& conn) {
    return postgres::query_int(conn, sc::namespace_status_count(kDialect, status, postgres::ns_view(ns)));
  });
}

}  // namespace orvane::storage

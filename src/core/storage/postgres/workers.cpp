// The PostgreSQL worker registry: registration, heartbeats, drain requests,
// the live list and the dead-worker reap. Every operation runs its
// statements in autocommit on one pooled connection; each write is one
// atomic statement. Safe for concurrent use from any thread.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/worker_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;

Status PostgresStorage::register_worker(const WorkerRegistration& reg) const {
  const int64_t now = now_ms();
  const sc::WorkerRow row = registered_worker(reg, now);
  // A value absent from this registration keeps what the row stored (a
  // restarted worker's last health report, until its first heartbeat).
  return with_connection([&](Connection& conn) { return postgres::run(conn, sc::worker_upsert(row)); });
}

Result<std::vector<WorkerRecord>> PostgresStorage::list_workers(const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<WorkerRecord>> {
    auto rows = conn.query(sc::workers_list(kDialect, ns_view(ns)));
    ORVANE_TRY(rows);
    std::vector<WorkerRecord> out;
    out.reserve(rows->size());
    for (const postgres::Row& r : *rows) out.push_back(sc::worker_from_row(r));
    return out;
  });
}

Result<std::optional<bool>> PostgresStorage::worker_heartbeat(std::string_view worker_id,
                                                              const std::optional<std::string>& resource_health) const {
  const int64_t now = now_ms();
  return with_connection([&](Connection& conn) -> Result<std::optional<bool>> {
    ORVANE_TRY(postgres::run(conn, sc::worker_heartbeat_update(kDialect, worker_id, now, resource_health)));
    auto row = conn.query_one(sc::worker_status_read(kDialect, worker_id));
    ORVANE_TRY(row);
    if (!*row) return std::optional<bool>{};
    return std::optional<bool>((*row)->text(0) == "draining");
  });
}

Status PostgresStorage::set_worker_status(std::string_view worker_id, bool draining) const {
  return with_connection(
      [&](Connection& conn) { return postgres::run(conn, sc::worker_status_update(kDialect, worker_id, draining)); });
}

Result<bool> PostgresStorage::request_worker_drain(std::string_view worker_id,
                                                   const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::worker_drain_request(kDialect, worker_id, ns_view(ns)));
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Result<std::vector<std::string>> PostgresStorage::list_live_workers(int64_t cutoff) const {
  return with_connection(
      [&](Connection& conn) { return postgres::query_texts(conn, sc::workers_live(kDialect, cutoff)); });
}

Result<std::vector<std::string>> PostgresStorage::reap_dead_workers() const {
  const int64_t cutoff = now_ms() - kWorkerLivenessMs;
  return with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    // The scan alone writes nothing when nobody is silent; the delete repeats
    // the heartbeat test, so a worker that beat since the scan keeps its row,
    // and returns only the rows it deleted.
    auto ids = postgres::query_texts(conn, sc::workers_stale(kDialect, cutoff));
    if (!ids || ids->empty()) return ids;
    return postgres::query_texts(conn, sc::workers_delete_stale(kDialect, *ids, cutoff));
  });
}

Status PostgresStorage::unregister_worker(std::string_view worker_id) const {
  return with_connection([&](Connection& conn) { return postgres::run(conn, sc::worker_delete(kDialect, worker_id)); });
}

}  // namespace orvane::storage

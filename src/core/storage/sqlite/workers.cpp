// The SQLite worker registry: registration, heartbeats, drain requests, the
// live list and the dead-worker reap. Every operation runs its statements in
// autocommit on one pooled connection; each write is one atomic statement.
// Safe for concurrent use from any thread.
#include <vector>

#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/worker_statements.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// The view points into `ns` and owns nothing, so that string must outlive every use of the
// statement built from it. An absent namespace stays absent and does not turn into an empty one.
std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  return ns ? std::optional<std::string_view>(*ns) : std::nullopt;
}

// Collects column 0 of whatever rows `st` returns. The reap uses it for its scan and for its
// delete alike, so the delete has to return the ids of the rows it removed.
Result<std::vector<std::string>> ids_of(Connection& conn, const sc::Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const sqlite::Row& r : *rows) ids.push_back(r.text(0));
  return ids;
}

}  // namespace

Status SqliteStorage::register_worker(const WorkerRegistration& reg) const {
  // Read before the connection is asked for, so the row carries the time of the call and not the
  // time the statement got to run.
  const int64_t now = now_ms();
  const sc::WorkerRow row = registered_worker(reg, now);
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::worker_replace(row)));
    return {};
  });
}

Result<std::vector<WorkerRecord>> SqliteStorage::list_workers(const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<WorkerRecord>> {
    auto rows = conn.query(sc::workers_list(kDialect, ns_view(ns)));
    ORVANE_TRY(rows);
    std::vector<WorkerRecord> out;
    out.reserve(rows->size());
    for (const sqlite::Row& r : *rows) {
      out.push_back(sc::worker_from_row(r));
    }
    return out;
  });
}

// The answer has three values: empty when no row has this id, true when the row's status is
// "draining", false for another status. The update and the read are separate autocommit
// statements, so a drain request that lands between them already shows in this answer.
Result<std::optional<bool>> SqliteStorage::worker_heartbeat(std::string_view worker_id,
                                                            const std::optional<std::string>& resource_health) const {
  const int64_t now = now_ms();
  return with_connection([&](Connection& conn) -> Result<std::optional<bool>> {
    ORVANE_TRY(conn.execute(sc::worker_heartbeat_update(kDialect, worker_id, now, resource_health)));
    auto row = conn.query_one(sc::worker_status_read(kDialect, worker_id));
    ORVANE_TRY(row);
    // No row is not an error: a worker that was reaped or unregistered gets the empty answer,
    // which its caller can tell apart from "not draining".
    if (!*row) return std::optional<bool>{};
    return std::optional<bool>((*row)->text(0) == "draining");
  });
}

// The count of changed rows is not looked at, so an id without a row still gives success.
Status SqliteStorage::set_worker_status(std::string_view worker_id, bool draining) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::worker_status_update(kDialect, worker_id, draining)));
    return {};
  });
}

Result<bool> SqliteStorage::request_worker_drain(std::string_view worker_id,
                                                 const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::worker_drain_request(kDialect, worker_id, ns_view(ns)));
    ORVANE_TRY(n);
    // Zero changed rows is a normal result, reported as false; an error means that the statement
    // itself failed.
    return *n > 0;
  });
}

Result<std::vector<std::string>> SqliteStorage::list_live_workers(int64_t cutoff) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    return ids_of(conn, sc::workers_live(kDialect, cutoff));
  });
}

Result<std::vector<std::string>> SqliteStorage::reap_dead_workers() const {
  const int64_t cutoff = now_ms() - kWorkerLivenessMs;
  return with_connection([&](Connection& conn) -> Result<std::vector<std::string>> {
    auto ids = ids_of(conn, sc::workers_stale(kDialect, cutoff));
    // Covers a failed scan and an empty one. Returning here spares the usual pass, with nobody
    // stale, a write statement and so SQLite's single write lock.
    if (!ids || ids->empty()) return ids;
    // The heartbeat test is repeated so a worker that beat since the scan
    // keeps its row, and only the rows deleted are reported.
    return ids_of(conn, sc::workers_delete_stale(kDialect, *ids, cutoff));
  });
}

// Unregistering twice is harmless: a delete that matches no row still succeeds.
Status SqliteStorage::unregister_worker(std::string_view worker_id) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::worker_delete(kDialect, worker_id)));
    return {};
  });
}

}  // namespace orvane::storage

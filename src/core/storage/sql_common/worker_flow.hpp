// The worker registry, written once for both SQL backends over their session
// (sql_db.hpp): registration, heartbeats, drain requests, the live list and
// the dead-worker reap. Every operation runs its statements in autocommit on
// one pooled connection; each write is one atomic statement.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/worker_record.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/row_upserts.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/worker_statements.hpp"

namespace orvane::storage::sql_common {

template <class Db>
Status register_worker(const Db& db, const WorkerRegistration& reg) {
  const WorkerRow row = registered_worker(reg, now_ms());
  return db.autocommit([&](auto& conn) { return run_on(conn, worker_registration(Db::kDialect, row)); });
}

template <class Db>
Result<std::vector<WorkerRecord>> list_workers(const Db& db, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) -> Result<std::vector<WorkerRecord>> {
    auto rows = conn.query(workers_list(Db::kDialect, ns_view(ns)));
    ORVANE_TRY(rows);
    std::vector<WorkerRecord> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(worker_from_row(r));
    return out;
  });
}

// Whether the worker is asked to drain; none once its row is gone.
template <class Db>
Result<std::optional<bool>> worker_heartbeat(const Db& db, std::string_view worker_id,
                                             const std::optional<std::string>& resource_health) {
  const int64_t now = now_ms();
  return db.autocommit([&](auto& conn) -> Result<std::optional<bool>> {
    ORVANE_TRY(conn.execute(worker_heartbeat_update(Db::kDialect, worker_id, now, resource_health)));
    auto row = conn.query_one(worker_status_read(Db::kDialect, worker_id));
    ORVANE_TRY(row);
    if (!*row) return std::optional<bool>{};
    return std::optional<bool>((*row)->text(0) == "draining");
  });
}

template <class Db>
Status set_worker_status(const Db& db, std::string_view worker_id, bool draining) {
  return db.autocommit(
      [&](auto& conn) { return run_on(conn, worker_status_update(Db::kDialect, worker_id, draining)); });
}

template <class Db>
Result<bool> request_worker_drain(const Db& db, std::string_view worker_id, const std::optional<std::string>& ns) {
  return db.autocommit(
      [&](auto& conn) { return changed_on(conn, worker_drain_request(Db::kDialect, worker_id, ns_view(ns))); });
}

template <class Db>
Result<std::vector<std::string>> list_live_workers(const Db& db, int64_t cutoff) {
  return db.autocommit([&](auto& conn) { return first_texts(conn, workers_live(Db::kDialect, cutoff)); });
}

template <class Db>
Result<std::vector<std::string>> reap_dead_workers(const Db& db) {
  const int64_t cutoff = now_ms() - kWorkerLivenessMs;
  return db.autocommit([&](auto& conn) -> Result<std::vector<std::string>> {
    // The scan alone writes nothing when nobody is silent; the delete repeats
    // the heartbeat test, so a worker that beat since the scan keeps its row,
    // and returns only the rows it deleted.
    auto ids = first_texts(conn, workers_stale(Db::kDialect, cutoff));
    if (!ids || ids->empty()) return ids;
    return first_texts(conn, workers_delete_stale(Db::kDialect, *ids, cutoff));
  });
}

template <class Db>
Status unregister_worker(const Db& db, std::string_view worker_id) {
  return db.autocommit([&](auto& conn) { return run_on(conn, worker_delete(Db::kDialect, worker_id)); });
}

}  // namespace orvane::storage::sql_common

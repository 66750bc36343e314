// Statements on `workers`, the worker registry of the SQL backends, after
// registration (worker_replace / worker_upsert in row_upserts.hpp write the
// row). Each runs alone in autocommit; none opens a transaction. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The sixteen registry columns in table order, for full-row readers.
inline constexpr size_t kWorkerColumnCount = 16;

// SET last_heartbeat, resource_health (NULL without a report; always assigned).
Statement worker_heartbeat_update(Dialect d, std::string_view worker_id, int64_t now_ms,
                                  const std::optional<std::string>& resource_health);
// The worker's status, LIMIT 1.
Statement worker_status_read(Dialect d, std::string_view worker_id);
// "draining" or "active".
Statement worker_status_update(Dialect d, std::string_view worker_id, bool draining);
// Draining only when the worker is in the caller's namespace (none: NULL only).
Statement worker_drain_request(Dialect d, std::string_view worker_id, std::optional<std::string_view> ns);
Statement worker_delete(Dialect d, std::string_view worker_id);
// Ids with last_heartbeat < cutoff.
Statement workers_stale(Dialect d, int64_t cutoff);
// Deletes the listed ids that are still stale and returns the ids it deleted:
// a worker whose heartbeat landed after the scan keeps its row and is not
// returned.
Statement workers_delete_stale(Dialect d, std::span<const std::string> ids, int64_t cutoff);
// Ids with last_heartbeat >= cutoff.
Statement workers_live(Dialect d, int64_t cutoff);
// Every column of the namespace's workers (none: those without a namespace).
Statement workers_list(Dialect d, std::optional<std::string_view> ns);

}  // namespace orvane::storage::sql_common

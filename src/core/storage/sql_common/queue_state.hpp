// Statements on `queue_state` (paused queues). Every statement starts its
// WHERE clause with the namespace filter: (queue_state.namespace = $k) with a
// namespace, (queue_state.namespace IS NULL) without one, so no namespace
// means the rows without one, never all namespaces. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// Writes the paused row (paused = true); run when update_queue_paused changed no row.
Statement queue_state_insert(Dialect d, std::string_view queue, int64_t paused_at, std::optional<std::string_view> ns);
// Marks the queue's existing row paused at `now_ms`.
Statement update_queue_paused(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns);
Statement delete_queue_state(Dialect d, std::string_view queue, std::optional<std::string_view> ns);
Statement paused_queue_names(Dialect d, std::optional<std::string_view> ns);

}  // namespace orvane::storage::sql_common

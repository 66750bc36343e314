// Statements on `replay_history`: one row per replay of a job, never
// updated, deleted with the archived row of its original job. Pure functions
// over values; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records/records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// Absent results and errors: DEFAULT on PostgreSQL, left out on SQLite.
Statement replay_history_insert(Dialect d, const ReplayHistoryEntry& row);
// The eight columns in table order (replay_entry_from_row reads them),
// newest replay first.
Statement replay_history_by_original(Dialect d, std::string_view original_job_id);
Statement replay_history_delete_by_originals(Dialect d, std::vector<std::string> original_job_ids);

}  // namespace orvane::storage::sql_common

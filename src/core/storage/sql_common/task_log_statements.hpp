// Statements on `task_logs`: one row per log line a task writes, never
// updated. Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// Absent extra or namespace: DEFAULT on PostgreSQL, left out on SQLite.
Statement task_logs_insert(Dialect d, const LogEntry& row);
// The eight columns in table order (log_entry_from_row reads them).
// One job's lines oldest first, of the namespace when one is given.
Statement task_logs_by_job(Dialect d, std::string_view job_id, std::optional<std::string_view> ns);
// Lines at or after `since`, each filter only when given, newest first.
Statement task_logs_query(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                          std::optional<std::string_view> level, std::optional<std::string_view> ns, int64_t limit);
// Rows older than `cutoff` of the namespace (none: rows without one), the
// scope of one namespace's retention.
Statement task_logs_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
Statement task_logs_delete_ids(Dialect d, std::vector<std::string> ids);
Statement task_logs_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
Statement task_logs_delete_by_jobs(Dialect d, std::vector<std::string> job_ids);

}  // namespace orvane::storage::sql_common

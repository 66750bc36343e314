// Statements on `task_metrics`: one row per finished attempt, never updated.
// Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

struct TaskMetricRow {
  std::string_view id;
  std::string_view task_name;
  std::string_view job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = true;
  int64_t recorded_at = 0;
  std::optional<std::string_view> namespace_;  // absent: the column is left out (SQLite) or DEFAULT
};

Statement task_metrics_insert(Dialect d, const TaskMetricRow& row);
// Several rows in one INSERT (an absent namespace bound as NULL, the
// column's default); at most kMetricInsertRows of them, for the reason the
// archive's inserts give.
Statement task_metrics_insert_rows(Dialect d, std::span<const TaskMetricRow> rows);
inline constexpr size_t kMetricInsertRows = 32;
// The eight columns in table order, newest first.
Statement task_metrics_list(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                            std::optional<std::string_view> namespace_);
// Rows older than `cutoff` of the namespace (none: rows without one), the
// scope of one namespace's retention.
Statement task_metrics_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
Statement task_metrics_delete_ids(Dialect d, std::vector<std::string> ids);
Statement task_metrics_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
Statement task_metrics_delete_by_jobs(Dialect d, std::vector<std::string> job_ids);

}  // namespace orvane::storage::sql_common

// The history beside the jobs on SQLite (sql_common/history_flow.hpp on
// SQLite's session): task log lines, replay records and the task metric
// listing. Single statements in autocommit mode; the writes take the pool's
// writer connection.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

// The SqlDb is a temporary over this storage that lives until the full expression ends, so the
// shared body can use it throughout its run but must not keep a reference to it. The other methods
// here build theirs the same way.
Status SqliteStorage::write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                     std::string_view message, const std::optional<std::string>& extra,
                                     const std::optional<std::string>& ns) const {
  return sql_common::write_task_log(SqlDb{*this}, job_id, task_name, level, message, extra, ns);
}

Result<std::vector<LogEntry>> SqliteStorage::get_task_logs(std::string_view job_id,
                                                           const std::optional<std::string>& ns) const {
  return sql_common::get_task_logs(SqlDb{*this}, job_id, ns);
}

// The filters stay optional all the way down: nullopt and an empty string are different values and
// reach the shared body as such. No check or clamp is applied to since and limit, so a zero or
// negative value arrives there as given.
Result<std::vector<LogEntry>> SqliteStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                             const std::optional<std::string>& level, int64_t since,
                                                             int64_t limit,
                                                             const std::optional<std::string>& ns) const {
  return sql_common::query_task_logs(SqlDb{*this}, task_name, level, since, limit, ns);
}

Result<std::vector<MetricEntry>> SqliteStorage::get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                                            const std::optional<std::string>& ns) const {
  return sql_common::get_metrics(SqlDb{*this}, task_name, since, ns);
}

// Original and replay each have a separate optional result and error, and nothing here requires
// either to be set. An engaged but empty byte vector is distinct from nullopt. Neighbouring
// arguments share a type, so swapping original and replay would still compile.
Status SqliteStorage::record_replay(std::string_view original_job_id, std::string_view replay_job_id,
                                    const std::optional<std::vector<uint8_t>>& original_result,
                                    const std::optional<std::vector<uint8_t>>& replay_result,
                                    const std::optional<std::string>& original_error,
                                    const std::optional<std::string>& replay_error) const {
  return sql_common::record_replay(SqlDb{*this}, original_job_id, replay_job_id, original_result, replay_result,
                                   original_error, replay_error);
}

// Unlike the log and metric reads, this takes no namespace: the original job's id is the only key.
Result<std::vector<ReplayHistoryEntry>> SqliteStorage::get_replay_history(std::string_view original_job_id) const {
  return sql_common::get_replay_history(SqlDb{*this}, original_job_id);
}

}  // namespace orvane::storage

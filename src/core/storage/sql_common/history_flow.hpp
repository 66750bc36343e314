// The history writes and reads beside the jobs, written once for both SQL
// backends: task log lines, replay records, task metrics, and the generic
// reader of a statement's rows into records. Each is one statement outside
// any explicit transaction.
//
// `Conn` offers query(Statement) (rows with the readers of row_readers.hpp)
// and execute(Statement), each as Result. Runs on the caller's connection and
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/core_error.hpp"
#include "core/storage/job_id.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql_common/replay_history_statements.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/task_log_statements.hpp"

namespace orvane::storage::sql_common {

// Every row of `st` read by `read` (a callable on one row), in row order.
template <class Record, class Conn, class Read>
Result<std::vector<Record>> rows_on(Conn& conn, const Statement& st, const Read& read) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<Record> out;
  for (const auto& r : *rows) out.push_back(read(r));
  return out;
}

template <class Conn>
Status execute_on(Conn& conn, const Statement& st) {
  ORVANE_TRY(conn.execute(st));
  return {};
}

// A new line with a fresh id, stamped `now` and with the writer's namespace.
template <class Conn>
Status write_task_log_on(Conn& conn, Dialect d, std::string_view job_id, std::string_view task_name,
                         std::string_view level, std::string_view message, const std::optional<std::string>& extra,
                         const std::optional<std::string>& ns, int64_t now) {
  const LogEntry row{new_job_id(),
                     std::string(job_id),
                     std::string(task_name),
                     std::string(level),
                     std::string(message),
                     extra,
                     now,
                     ns};
  return execute_on(conn, task_logs_insert(d, row));
}

// A new replay record with a fresh id, replayed at `now`.
template <class Conn>
Status record_replay_on(Conn& conn, Dialect d, std::string_view original_job_id, std::string_view replay_job_id,
                        const std::optional<std::vector<uint8_t>>& original_result,
                        const std::optional<std::vector<uint8_t>>& replay_result,
                        const std::optional<std::string>& original_error,
                        const std::optional<std::string>& replay_error, int64_t now) {
  const ReplayHistoryEntry row{new_job_id(),
                               std::string(original_job_id),
                               std::string(replay_job_id),
                               now,
                               original_result,
                               replay_result,
                               original_error,
                               replay_error};
  return execute_on(conn, replay_history_insert(d, row));
}

}  // namespace orvane::storage::sql_common

// The history writes and reads beside the jobs, written once for both SQL
// backends: task log lines, replay records, task metrics, and the generic
// reader of a statement's rows into records. Each is one statement outside
// any explicit transaction.
//
// `Conn` offers query(Statement) (rows with the readers of row_readers.hpp)
// and execute(Statement), each as Result. Runs on the caller's connection and
// thread. The operations at the end take the backend's session (sql_db.hpp):
// the writes run on its writer, the reads in autocommit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/sql_common/replay_history_statements.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/task_log_statements.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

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

template <class Db>
Status write_task_log(const Db& db, std::string_view job_id, std::string_view task_name, std::string_view level,
                      std::string_view message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& ns) {
  return db.writer([&](auto& conn) {
    return write_task_log_on(conn, Db::kDialect, job_id, task_name, level, message, extra, ns, now_ms());
  });
}

template <class Db>
Result<std::vector<LogEntry>> get_task_logs(const Db& db, std::string_view job_id,
                                            const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) {
    return rows_on<LogEntry>(conn, task_logs_by_job(Db::kDialect, job_id, ns_view(ns)),
                             [](const auto& r) { return log_entry_from_row(r); });
  });
}

template <class Db>
Result<std::vector<LogEntry>> query_task_logs(const Db& db, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since, int64_t limit,
                                              const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<LogEntry>{};
  const Statement st = task_logs_query(Db::kDialect, since, ns_view(task_name), ns_view(level), ns_view(ns), limit);
  return db.autocommit(
      [&](auto& conn) { return rows_on<LogEntry>(conn, st, [](const auto& r) { return log_entry_from_row(r); }); });
}

template <class Db>
Result<std::vector<MetricEntry>> get_metrics(const Db& db, const std::optional<std::string>& task_name, int64_t since,
                                             const std::optional<std::string>& ns) {
  const Statement st = task_metrics_list(Db::kDialect, since, ns_view(task_name), ns_view(ns));
  return db.autocommit([&](auto& conn) {
    return rows_on<MetricEntry>(conn, st, [](const auto& r) { return metric_entry_from_row(r); });
  });
}

template <class Db>
Status record_replay(const Db& db, std::string_view original_job_id, std::string_view replay_job_id,
                     const std::optional<std::vector<uint8_t>>& original_result,
                     const std::optional<std::vector<uint8_t>>& replay_result,
                     const std::optional<std::string>& original_error, const std::optional<std::string>& replay_error) {
  return db.writer([&](auto& conn) {
    return record_replay_on(conn, Db::kDialect, original_job_id, replay_job_id, original_result, replay_result,
                            original_error, replay_error, now_ms());
  });
}

template <class Db>
Result<std::vector<ReplayHistoryEntry>> get_replay_history(const Db& db, std::string_view original_job_id) {
  return db.autocommit([&](auto& conn) {
    return rows_on<ReplayHistoryEntry>(conn, replay_history_by_original(Db::kDialect, original_job_id),
                                       [](const auto& r) { return replay_entry_from_row(r); });
  });
}

}  // namespace orvane::storage::sql_common

// The history beside the jobs on PostgreSQL (history_flow.hpp): task log
// lines, replay records and the task metric listing. Single statements
// without an explicit transaction.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::ns_view;
using postgres::Row;
using sc::Statement;

// The extra text and the namespace are optional and are handed on as given. The entry's time is
// not a parameter: it comes from this process's clock, not from the caller.
Status PostgresStorage::write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                       std::string_view message, const std::optional<std::string>& extra,
                                       const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    // now_ms() is evaluated inside the callback, so the timestamp is taken once a connection is in
    // hand and does not predate a wait for one.
    return sc::write_task_log_on(conn, kDialect, job_id, task_name, level, message, extra, ns, now_ms());
  });
}

Result<std::vector<LogEntry>> PostgresStorage::get_task_logs(std::string_view job_id,
                                                             const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) {
    // task_logs_by_job and task_logs_query share the reader log_entry_from_row, so a change to the
    // columns of one select has to be made in the other and in the reader too.
    return sc::rows_on<LogEntry>(conn, sc::task_logs_by_job(kDialect, job_id, ns_view(ns)),
                                 [](const Row& r) { return sc::log_entry_from_row(r); });
  });
}

// Task name, level and namespace are optional filters, while since and limit go into every query.
Result<std::vector<LogEntry>> PostgresStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                               const std::optional<std::string>& level, int64_t since,
                                                               int64_t limit,
                                                               const std::optional<std::string>& ns) const {
  // A limit of 0 or -5 gives an empty, successful result without using a connection; PostgreSQL
  // itself would reject a negative LIMIT with an error.
  if (limit < 1) return std::vector<LogEntry>{};
  const Statement st = sc::task_logs_query(kDialect, since, ns_view(task_name), ns_view(level), ns_view(ns), limit);
  return with_connection([&](Connection& conn) {
    return sc::rows_on<LogEntry>(conn, st, [](const Row& r) { return sc::log_entry_from_row(r); });
  });
}

// Unlike query_task_logs this takes no limit, so a caller narrows the listing only through since,
// the task name and the namespace.
Result<std::vector<MetricEntry>> PostgresStorage::get_metrics(const std::optional<std::string>& task_name,
                                                              int64_t since,
                                                              const std::optional<std::string>& ns) const {
  const Statement st = sc::task_metrics_list(kDialect, since, ns_view(task_name), ns_view(ns));
  return with_connection([&](Connection& conn) {
    return sc::rows_on<MetricEntry>(conn, st, [](const Row& r) { return sc::metric_entry_from_row(r); });
  });
}

// Results are raw bytes and errors are text, each optional on both sides, so a run that left no
// result or no error is passed on as nullopt rather than as an empty value.
Status PostgresStorage::record_replay(std::string_view original_job_id, std::string_view replay_job_id,
                                      const std::optional<std::vector<uint8_t>>& original_result,
                                      const std::optional<std::vector<uint8_t>>& replay_result,
                                      const std::optional<std::string>& original_error,
                                      const std::optional<std::string>& replay_error) const {
  return with_connection([&](Connection& conn) {
    return sc::record_replay_on(conn, kDialect, original_job_id, replay_job_id, original_result, replay_result,
                                original_error, replay_error, now_ms());
  });
}

// Looks up by the original job's id, the first id given to record_replay; the replay job's own id
// is not the key here.
Result<std::vector<ReplayHistoryEntry>> PostgresStorage::get_replay_history(std::string_view original_job_id) const {
  return with_connection([&](Connection& conn) {
    return sc::rows_on<ReplayHistoryEntry>(conn, sc::replay_history_by_original(kDialect, original_job_id),
                                           [](const Row& r) { return sc::replay_entry_from_row(r); });
  });
}

}  // namespace orvane::storage

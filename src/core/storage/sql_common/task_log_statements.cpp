// Statements on `task_logs`. The insert and the id lists render per call (an
// absent value changes the SQLite column list; SQLite expands lists).
#include "core/storage/sql_common/task_log_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kTaskLogsTable = "task_logs";

Expr log_col(std::string_view column) { return col(kTaskLogsTable, column); }

// The order here is the order of the result columns that log_entry_from_row reads for
// task_logs_by_job and task_logs_query, so a change to this list has to be matched in that reader.
std::vector<Expr> task_log_columns() {
  return {log_col("id"),      log_col("job_id"), log_col("task_name"), log_col("level"),
          log_col("message"), log_col("extra"),  log_col("logged_at"), log_col("namespace")};
}

}  // namespace

Statement task_logs_insert(Dialect d, const LogEntry& row) {
  // Names and cells pair up by position: a new column needs its name here and its cell at the same
  // place in the row below.
  return Insert(kTaskLogsTable, {"id", "job_id", "task_name", "level", "message", "extra", "logged_at", "namespace"})
      .row({Cell::of(Value::text(row.id)), Cell::of(Value::text(row.job_id)), Cell::of(Value::text(row.task_name)),
            Cell::of(Value::text(row.level)), Cell::of(Value::text(row.message)), opt_text_cell(row.extra),
            Cell::of(Value::int64(row.logged_at)), opt_text_cell(row.namespace_)})
      .render_one(d);
}

Statement task_logs_by_job(Dialect d, std::string_view job_id, std::optional<std::string_view> ns) {
  std::optional<Cond> where = eq(log_col("job_id"), val(Value::text(job_id)));
  // No namespace means no condition, so the job's lines come back whatever namespace they carry;
  // the retention statements below treat absence differently.
  if (ns) and_into(where, eq(log_col("namespace"), val(Value::text(*ns))));
  return Select(kTaskLogsTable, task_log_columns())
      .where(std::move(where))
      .order_by({asc(log_col("logged_at"))})
      .render(d);
}

Statement task_logs_query(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                          std::optional<std::string_view> level, std::optional<std::string_view> ns, int64_t limit) {
  // The time bound is set unconditionally, so the optional filters have a condition to join; with
  // since = 1000 a line logged at 1000 is included.
  std::optional<Cond> where = Cond::cmp(log_col("logged_at"), CmpOp::Ge, val(Value::int64(since)));
  if (task_name) and_into(where, eq(log_col("task_name"), val(Value::text(*task_name))));
  if (level) and_into(where, eq(log_col("level"), val(Value::text(*level))));
  if (ns) and_into(where, eq(log_col("namespace"), val(Value::text(*ns))));
  // Sorting newest first before the limit applies means a full result drops the oldest matching
  // lines, not the latest.
  return Select(kTaskLogsTable, task_log_columns())
      .where(std::move(where))
      .order_by({desc(log_col("logged_at"))})
      .limit(limit)
      .render(d);
}

Statement task_logs_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  // The comparison is strict: with cutoff = 1000 a row logged at 999 is picked and one at 1000
  // stays. There is no ordering, so which expired rows fill a limited batch is left to the
  // database.
  return Select(kTaskLogsTable, {log_col("id")})
      .where(Cond::cmp(log_col("logged_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kTaskLogsTable, ns))
      .limit(limit)
      .render(d);
}

Statement task_logs_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kTaskLogsTable).where(Cond::in_list(log_col("id"), Value::text_list(std::move(ids)))).render(d);
}

Statement task_logs_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  // Repeats the condition of task_logs_expired_ids without its limit, so the count covers all the
  // rows that repeated batches would pick; change both together.
  return Select(kTaskLogsTable, {Expr::raw("COUNT(*)")})
      .where(Cond::cmp(log_col("logged_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kTaskLogsTable, ns))
      .render(d);
}

Statement task_logs_delete_by_jobs(Dialect d, std::vector<std::string> job_ids) {
  // Matches on job id alone, so a job's lines go whatever their namespace.
  return Delete(kTaskLogsTable).where(Cond::in_list(log_col("job_id"), Value::text_list(std::move(job_ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

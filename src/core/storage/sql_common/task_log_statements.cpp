// Statements on `task_logs`. The insert and the id lists render per call (an
// absent value changes the SQLite column list; SQLite expands lists).
#include "core/storage/sql_common/task_log_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kTable = "task_logs";

Expr c(std::string_view column) { return col(kTable, column); }

Cell opt_text(const std::optional<std::string>& v) {
  return Cell::optional(v ? std::optional<Value>(Value::text(*v)) : std::nullopt);
}

std::vector<Expr> all_columns() {
  return {c("id"), c("job_id"), c("task_name"), c("level"), c("message"), c("extra"), c("logged_at"), c("namespace")};
}

}  // namespace

Statement task_logs_insert(Dialect d, const LogEntry& row) {
  return Insert(kTable, {"id", "job_id", "task_name", "level", "message", "extra", "logged_at", "namespace"})
      .row({Cell::of(Value::text(row.id)), Cell::of(Value::text(row.job_id)), Cell::of(Value::text(row.task_name)),
            Cell::of(Value::text(row.level)), Cell::of(Value::text(row.message)), opt_text(row.extra),
            Cell::of(Value::int64(row.logged_at)), opt_text(row.namespace_)})
      .render_one(d);
}

Statement task_logs_by_job(Dialect d, std::string_view job_id, std::optional<std::string_view> ns) {
  std::optional<Cond> where = eq(c("job_id"), val(Value::text(job_id)));
  if (ns) and_into(where, eq(c("namespace"), val(Value::text(*ns))));
  return Select(kTable, all_columns()).where(std::move(where)).order_by({asc(c("logged_at"))}).render(d);
}

Statement task_logs_query(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                          std::optional<std::string_view> level, std::optional<std::string_view> ns, int64_t limit) {
  std::optional<Cond> where = Cond::cmp(c("logged_at"), CmpOp::Ge, val(Value::int64(since)));
  if (task_name) and_into(where, eq(c("task_name"), val(Value::text(*task_name))));
  if (level) and_into(where, eq(c("level"), val(Value::text(*level))));
  if (ns) and_into(where, eq(c("namespace"), val(Value::text(*ns))));
  return Select(kTable, all_columns()).where(std::move(where)).order_by({desc(c("logged_at"))}).limit(limit).render(d);
}

Statement task_logs_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kTable, {c("id")})
      .where(Cond::cmp(c("logged_at"), CmpOp::Lt, val(Value::int64(cutoff))) && detail::strict_namespace(kTable, ns))
      .limit(limit)
      .render(d);
}

Statement task_logs_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kTable).where(Cond::in_list(c("id"), Value::text_list(std::move(ids)))).render(d);
}

Statement task_logs_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return Select(kTable, {Expr::raw("COUNT(*)")})
      .where(Cond::cmp(c("logged_at"), CmpOp::Lt, val(Value::int64(cutoff))) && detail::strict_namespace(kTable, ns))
      .render(d);
}

Statement task_logs_delete_by_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete(kTable).where(Cond::in_list(c("job_id"), Value::text_list(std::move(job_ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

// Statements on `task_metrics`. The insert renders per call because an absent
// namespace changes its column list on SQLite; the id lists render per call
// because SQLite expands them.
#include "core/storage/sql_common/task_metric_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kTable = "task_metrics";

Expr c(std::string_view column) { return col(kTable, column); }

}  // namespace

Statement task_metrics_insert(Dialect d, const TaskMetricRow& row) {
  std::optional<Value> ns;
  if (row.namespace_) ns = Value::text(*row.namespace_);
  return Insert(kTable,
                {"id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", "recorded_at", "namespace"})
      .row({Cell::of(Value::text(row.id)), Cell::of(Value::text(row.task_name)), Cell::of(Value::text(row.job_id)),
            Cell::of(Value::int64(row.wall_time_ns)), Cell::of(Value::int64(row.memory_bytes)),
            Cell::of(Value::boolean(row.succeeded)), Cell::of(Value::int64(row.recorded_at)),
            Cell::optional(std::move(ns))})
      .render_one(d);
}

Statement task_metrics_list(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                            std::optional<std::string_view> namespace_) {
  std::optional<Cond> where;
  and_into(where, Cond::cmp(c("recorded_at"), CmpOp::Ge, val(Value::int64(since))));
  if (task_name) and_into(where, eq(c("task_name"), val(Value::text(*task_name))));
  if (namespace_) and_into(where, eq(c("namespace"), val(Value::text(*namespace_))));
  return Select(kTable, {c("id"), c("task_name"), c("job_id"), c("wall_time_ns"), c("memory_bytes"), c("succeeded"),
                         c("recorded_at"), c("namespace")})
      .where(where)
      .order_by({desc(c("recorded_at"))})
      .render(d);
}

Statement task_metrics_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kTable, {c("id")})
      .where(Cond::cmp(c("recorded_at"), CmpOp::Lt, val(Value::int64(cutoff))) && detail::strict_namespace(kTable, ns))
      .limit(limit)
      .render(d);
}

Statement task_metrics_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kTable).where(Cond::in_list(c("id"), Value::text_list(std::move(ids)))).render(d);
}

Statement task_metrics_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return Select(kTable, {Expr::raw("COUNT(*)")})
      .where(Cond::cmp(c("recorded_at"), CmpOp::Lt, val(Value::int64(cutoff))) && detail::strict_namespace(kTable, ns))
      .render(d);
}

Statement task_metrics_delete_by_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete(kTable).where(Cond::in_list(c("job_id"), Value::text_list(std::move(job_ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

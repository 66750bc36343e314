// Statements on `task_metrics`. An absent namespace changes the insert's
// column list on SQLite, so it keeps a text per shape; the id lists render
// per call because SQLite expands them.
#include "core/storage/sql_common/task_metric_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/insert_shapes.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kMetricsTable = "task_metrics";

Expr metric_col(std::string_view column) { return col(kMetricsTable, column); }

const detail::InsertShapes& metric_shapes() {
  using T = ValueType;
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe in C++; later inserts share it. Only namespace carries the extra true, and it is
  // also the only slot metric_values can leave empty.
  static const detail::InsertShapes kShapes(std::string(kMetricsTable), {{"id", T::Text},
                                                                         {"task_name", T::Text},
                                                                         {"job_id", T::Text},
                                                                         {"wall_time_ns", T::Int64},
                                                                         {"memory_bytes", T::Int64},
                                                                         {"succeeded", T::Bool},
                                                                         {"recorded_at", T::Int64},
                                                                         {"namespace", T::Text, true}});
  return kShapes;
}

// Has to equal the number of columns listed in metric_shapes and of slots filled in metric_values,
// since it sizes the buffers of both inserts.
constexpr size_t kMetricColumns = 8;

// Writes one row into its eight slots in the column order of metric_shapes. Binding goes by
// position, so swapping two slots of the same type would compile and store the values in the wrong
// columns.
void metric_values(const TaskMetricRow& row, std::span<std::optional<Value>, kMetricColumns> out) {
  out[0] = Value::text(row.id);
  out[1] = Value::text(row.task_name);
  out[2] = Value::text(row.job_id);
  out[3] = Value::int64(row.wall_time_ns);
  out[4] = Value::int64(row.memory_bytes);
  out[5] = Value::boolean(row.succeeded);
  out[6] = Value::int64(row.recorded_at);
  // The explicit optional gives both arms of the conditional a common type; an empty slot is what
  // marks the namespace as absent.
  out[7] = row.namespace_ ? std::optional<Value>(Value::text(*row.namespace_)) : std::nullopt;
}

}  // namespace

Statement task_metrics_insert(Dialect d, const TaskMetricRow& row) {
  std::optional<Value> values[kMetricColumns];
  metric_values(row, values);
  return metric_shapes().bind(d, values);
}

Statement task_metrics_insert_rows(Dialect d, std::span<const TaskMetricRow> rows) {
  // One flat buffer holds the rows end to end: row i takes slots i * 8 to i * 8 + 7, so row 2
  // fills 16 to 23.
  std::vector<std::optional<Value>> values(rows.size() * kMetricColumns);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A span of fixed extent needs this explicit construction from pointer and length, and the
    // length must equal the extent.
    metric_values(rows[i],
                  std::span<std::optional<Value>, kMetricColumns>(values.data() + i * kMetricColumns, kMetricColumns));
  }
  // The row count is not checked here, so keeping to kMetricInsertRows is up to the caller; 32
  // full rows make 256 values.
  return metric_shapes().bind_rows(d, values);
}

Statement task_metrics_list(Dialect d, int64_t since, std::optional<std::string_view> task_name,
                            std::optional<std::string_view> namespace_) {
  std::optional<Cond> where;
  // This first condition goes into an empty optional, so the clause is there even when neither
  // filter is given; the bound is inclusive.
  and_into(where, Cond::cmp(metric_col("recorded_at"), CmpOp::Ge, val(Value::int64(since))));
  if (task_name) and_into(where, eq(metric_col("task_name"), val(Value::text(*task_name))));
  if (namespace_) and_into(where, eq(metric_col("namespace"), val(Value::text(*namespace_))));
  return Select(kMetricsTable, {metric_col("id"), metric_col("task_name"), metric_col("job_id"),
                                metric_col("wall_time_ns"), metric_col("memory_bytes"), metric_col("succeeded"),
                                metric_col("recorded_at"), metric_col("namespace")})
      .where(where)
      .order_by({desc(metric_col("recorded_at"))})
      .render(d);
}

Statement task_metrics_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  // Strictly older than the cutoff, so a row recorded exactly at it is kept. The batch has a limit
  // but no order.
  return Select(kMetricsTable, {metric_col("id")})
      .where(Cond::cmp(metric_col("recorded_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kMetricsTable, ns))
      .limit(limit)
      .render(d);
}

Statement task_metrics_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kMetricsTable).where(Cond::in_list(metric_col("id"), Value::text_list(std::move(ids)))).render(d);
}

Statement task_metrics_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  // Must keep the same condition as task_metrics_expired_ids, or the count would stop matching
  // what the batches remove.
  return Select(kMetricsTable, {Expr::raw("COUNT(*)")})
      .where(Cond::cmp(metric_col("recorded_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kMetricsTable, ns))
      .render(d);
}

Statement task_metrics_delete_by_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete(kMetricsTable)
      .where(Cond::in_list(metric_col("job_id"), Value::text_list(std::move(job_ids))))
      .render(d);
}

}  // namespace orvane::storage::sql_common

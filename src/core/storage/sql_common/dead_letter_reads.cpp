// Dead-letter reads and retention batches; composed per call. Safe from any
// thread.
#include "core/storage/sql_common/dead_letter_reads.hpp"

#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kDead = "dead_letter";

Expr dcol(std::string_view c) { return col(kDead, c); }

}  // namespace

std::vector<Expr> dead_letter_summary_columns() {
  std::vector<Expr> out;
  for (std::string_view c : {"id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at",
                             "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms",
                             "namespace", "dlq_retry_count", "origin_job_id"})
    out.push_back(dcol(c));
  return out;
}

Statement dlq_retry_candidates_select(Dialect d, int64_t cutoff, uint32_t max_retries,
                                      std::optional<std::string_view> ns, const std::vector<std::string>& queues,
                                      int64_t limit) {
  return Select(kDead, dead_letter_summary_columns())
      .where(Cond::cmp(dcol("failed_at"), CmpOp::Le, val(Value::int64(cutoff))) &&
             Cond::cmp(dcol("dlq_retry_count"), CmpOp::Lt, val(Value::int64(int64_t{max_retries}))) &&
             Cond::in_list(dcol("queue"), Value::text_list(queues)) &&
             eq(dcol("shed"), val(Value::boolean(false))) && detail::strict_namespace(kDead, ns))
      .order_by({asc(dcol("failed_at"))})
      .limit(limit)
      .render(d);
}

Statement dead_letter_retry_source(Dialect d, std::string_view id) {
  std::vector<Expr> columns;
  for (std::string_view c : {"queue", "task_name", "payload", "metadata", "notes", "priority", "max_retries",
                             "timeout_ms", "result_ttl_ms", "namespace", "dlq_retry_count", "origin_job_id",
                             "original_job_id", "job_metadata", "enqueued_by"})
    columns.push_back(dcol(c));
  return Select(kDead, std::move(columns)).where(eq(dcol("id"), val(Value::text(id)))).limit(1).render(d);
}

Statement dead_letter_delete(Dialect d, std::string_view id) {
  return Delete(kDead).where(eq(dcol("id"), val(Value::text(id)))).render(d);
}

Statement dead_letter_count_in_namespace(Dialect d, std::optional<std::string_view> ns) {
  return Select(kDead, {Expr::raw("COUNT(*)")}).where(detail::strict_namespace(kDead, ns)).render(d);
}

Statement dead_letter_oldest_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kDead, {dcol("id")})
      .where(detail::strict_namespace(kDead, ns))
      .order_by({asc(dcol("failed_at")), asc(dcol("id"))})
      .limit(limit)
      .render(d);
}

Statement dead_letter_expired_ids(Dialect d, int64_t cutoff, int64_t limit) {
  return Select(kDead, {dcol("id")})
      .where(Cond::is_null(dcol("result_ttl_ms")) &&
             Cond::cmp(dcol("failed_at"), CmpOp::Lt, val(Value::int64(cutoff))))
      .limit(limit)
      .render(d);
}

Statement dead_letter_ttl_expired_ids(Dialect d, int64_t now, int64_t limit) {
  return Select(kDead, {dcol("id")})
      .where(Cond::is_not_null(dcol("result_ttl_ms")) &&
             Cond::cmp(Expr::add(dcol("failed_at"), dcol("result_ttl_ms")), CmpOp::Lt, val(Value::int64(now))))
      .limit(limit)
      .render(d);
}

Statement ids_older_than(Dialect d, std::string_view table, std::string_view time_column, int64_t cutoff,
                         int64_t limit) {
  return Select(table, {col(table, "id")})
      .where(Cond::cmp(col(table, time_column), CmpOp::Lt, val(Value::int64(cutoff))))
      .limit(limit)
      .render(d);
}

Statement delete_ids(Dialect d, std::string_view table, std::vector<std::string> ids) {
  return Delete(table).where(Cond::in_list(col(table, "id"), Value::text_list(std::move(ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

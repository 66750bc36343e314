// Archive reads; every text is composed per call from the filters present.
// Safe from any thread.
#include "core/storage/sql_common/archive_reads.hpp"

#include "core/records/job.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/replay_history_statements.hpp"
#include "core/storage/sql_common/statement_internal.hpp"
#include "core/storage/sql_common/task_log_statements.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage::sql_common {

namespace {

// Serves both as the table in FROM and as the qualifier that acol puts on columns, so the same
// column helpers also work where job_dependencies is joined in.
constexpr std::string_view kArchive = "archived_jobs";

Expr acol(std::string_view c) { return col(kArchive, c); }

std::vector<Expr> refs(std::initializer_list<std::string_view> names) {
  std::vector<Expr> out;
  for (auto n : names) out.push_back(acol(n));
  return out;
}

// No namespace gives no condition, so the listing covers the rows of every namespace. This differs
// from detail::strict_namespace, used by the retention selections, where none picks only the rows
// without one.
std::optional<Cond> optional_ns(std::optional<std::string_view> ns) {
  if (!ns) return std::nullopt;
  return eq(acol("namespace"), val(Value::text(*ns)));
}

// There is no ORDER BY, so when more rows match than the limit allows, the database chooses which
// ids come back. Without a namespace the selection spans all of them.
Statement ids_where(Dialect d, Cond where, std::optional<std::string_view> ns, int64_t limit) {
  Select s(kArchive, {acol("id")});
  s.where(std::move(where));
  if (ns) s.and_where(eq(acol("namespace"), val(Value::text(*ns))));
  return s.limit(limit).render(d);
}

// Rows without a time-to-live of their own completed before `cutoff`.
Cond archive_ttl_window(int64_t cutoff) {
  // The comparison is strict: a row completed exactly at the cutoff stays. A NULL completion time
  // makes the comparison unknown, so such a row is not selected either. The NULL test on
  // result_ttl_ms keeps this set disjoint from archive_ttl_row, so no row falls under both rules.
  return Cond::is_null(acol("result_ttl_ms")) && Cond::cmp(acol("completed_at"), CmpOp::Lt, val(Value::int64(cutoff)));
}

// Rows whose own time-to-live ran out before `now`; never one without a
// completion time.
Cond archive_ttl_row(int64_t now) {
  // The database adds the two columns per row. With completed_at 1000 and result_ttl_ms 500 the
  // sum is 1500, so the row is not selected at now = 1500 and is selected from 1501 on.
  return Cond::is_not_null(acol("result_ttl_ms")) && Cond::is_not_null(acol("completed_at")) &&
         Cond::cmp(Expr::add(acol("completed_at"), acol("result_ttl_ms")), CmpOp::Lt, val(Value::int64(now)));
}

}  // namespace

// The order fixes each column's position in the result row, so code that reads by index has to
// change together with this list.
std::vector<Expr> archived_job_columns() {
  return refs({"id",          "queue",         "task_name",    "payload",    "status",
               "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
               "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
               "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
               "expires_at",  "result_ttl_ms", "namespace",    "enqueued_by"});
}

// Leaving out payload and result shifts the later positions: status is at index 3 here but 4 in
// the full list, and error at 11 instead of 13.
std::vector<Expr> archived_job_summary_columns() {
  return refs({"id",           "queue",         "task_name",    "status",      "priority",    "created_at",
               "scheduled_at", "started_at",    "completed_at", "retry_count", "max_retries", "error",
               "timeout_ms",   "unique_key",    "progress",     "metadata",    "notes",       "cancel_requested",
               "expires_at",   "result_ttl_ms", "namespace",    "enqueued_by"});
}

Statement archived_job_by_id(Dialect d, std::string_view id) {
  return Select(kArchive, archived_job_columns()).where(eq(acol("id"), val(Value::text(id)))).limit(1).render(d);
}

Statement archived_status_by_id(Dialect d, std::string_view id) {
  return Select(kArchive, {acol("status"), acol("namespace")})
      .where(eq(acol("id"), val(Value::text(id))))
      .limit(1)
      .render(d);
}

// One row is enough to show that some listed job ended otherwise. An id that is not in the archive
// yields no row, so an empty result does not prove that every listed job completed.
Statement archived_unfinished_among(Dialect d, std::span<const std::string> ids) {
  return Select(kArchive, {acol("id"), acol("status")})
      .where(Cond::in_list(acol("id"), detail::text_list(ids)) &&
             Cond::cmp(acol("status"), CmpOp::Ne, val(Value::int32(job_status_number(JobStatus::Complete)))))
      .limit(1)
      .render(d);
}

// The chunks cut the list of waiting jobs, not their dependencies, so one job's dependencies come
// from the same statement.
std::vector<Statement> ended_dependencies_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids) {
  return detail::chunked(d, job_ids, kIdChunk, [d](std::span<const std::string> part) {
    const Expr waiting = col("job_dependencies", "job_id");
    // A dependency missing from the archive joins as NULLs, and the status test then drops it. If
    // a job depends on A (archived as Failed), B (archived as Complete) and C (not archived), only
    // A is returned.
    return Select("job_dependencies", {waiting, acol("id"), acol("status")})
        .left_join(kArchive, eq(acol("id"), col("job_dependencies", "depends_on_job_id")))
        .where(Cond::in_list(waiting, detail::text_list(part)) &&
               Cond::cmp(acol("status"), CmpOp::Ne, val(Value::int32(job_status_number(JobStatus::Complete)))))
        .render(d);
  });
}

// Rows archived or purged between two calls shift the offset, so a page can repeat or miss rows;
// archived_list_page_after continues from a cursor instead.
Statement archived_list_page(Dialect d, const JobListFilters& f, int64_t limit, int64_t offset) {
  return Select(kArchive, archived_job_summary_columns())
      .where(job_list_condition(kArchive, f))
      .order_by(page_order(kArchive))
      .limit(limit)
      .offset(offset)
      .render(d);
}

// The cursor becomes part of the filter condition, and page_order must sort by the same keys that
// it compares. Without a cursor this is the first page.
Statement archived_list_page_after(Dialect d, const JobListFilters& f, const std::optional<PageCursor>& cursor,
                                   int64_t limit) {
  return Select(kArchive, archived_job_summary_columns())
      .where(job_list_condition(kArchive, f, cursor))
      .order_by(page_order(kArchive))
      .limit(limit)
      .render(d);
}

// The id breaks ties between equal completion times, which keeps the order the same from page to
// page.
Statement archived_by_completion(Dialect d, int64_t limit, int64_t offset, std::optional<std::string_view> ns) {
  Select s(kArchive, archived_job_summary_columns());
  s.where(optional_ns(ns));
  return s.order_by({desc(acol("completed_at")), desc(acol("id"))}).limit(limit).offset(offset).render(d);
}

Statement archived_by_completion_after(Dialect d, int64_t limit, const std::optional<PageCursor>& cursor,
                                       std::optional<std::string_view> ns) {
  std::optional<Cond> w = optional_ns(ns);
  if (cursor) {
    // The cursor's created_at field carries the completion time of the last row seen, not its
    // creation time. After (1000, "b") come rows completed before 1000 with any id, and rows
    // completed at 1000 with an id below "b". Both comparisons must match the descending order
    // below.
    and_into(w, Cond::cmp(acol("completed_at"), CmpOp::Lt, val(Value::int64(cursor->created_at))) ||
                    (eq(acol("completed_at"), val(Value::int64(cursor->created_at))) &&
                     Cond::cmp(acol("id"), CmpOp::Lt, val(Value::text(cursor->id)))));
  }
  return Select(kArchive, archived_job_summary_columns())
      .where(w)
      .order_by({desc(acol("completed_at")), desc(acol("id"))})
      .limit(limit)
      .render(d);
}

// With per_queue the queue comes first and moves status from column 0 to 1 and the count from 1 to
// 2. A status without rows has no group, so it is absent rather than zero.
Statement archived_status_counts(Dialect d, bool per_queue, std::optional<std::string_view> queue,
                                 std::optional<std::string_view> ns) {
  std::vector<Expr> select;
  std::vector<Expr> group;
  if (per_queue) {
    select.push_back(acol("queue"));
    group.push_back(acol("queue"));
  }
  select.push_back(acol("status"));
  select.push_back(Expr::call("count", acol("id")));
  group.push_back(acol("status"));
  std::optional<Cond> w;
  if (queue) and_into(w, eq(acol("queue"), val(Value::text(*queue))));
  if (ns) and_into(w, eq(acol("namespace"), val(Value::text(*ns))));
  return Select(kArchive, std::move(select)).where(w).group_by(std::move(group)).render(d);
}

Statement archived_namespace_count(Dialect d, std::optional<std::string_view> ns) {
  return Select(kArchive, {Expr::raw("COUNT(*)")}).where(detail::strict_namespace(kArchive, ns)).render(d);
}

// The limit is the number of rows to trim, not the number to keep; the caller works it out
// beforehand.
Statement archived_trim_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kArchive, {acol("id")})
      .where(detail::strict_namespace(kArchive, ns))
      .order_by({asc(acol("completed_at")), asc(acol("id"))})
      .limit(limit)
      .render(d);
}

// Unlike the time-to-live selections below, no namespace here means all namespaces.
Statement archived_completed_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return ids_where(d,
                   eq(acol("status"), val(Value::int32(job_status_number(JobStatus::Complete)))) &&
                       Cond::cmp(acol("completed_at"), CmpOp::Lt, val(Value::int64(cutoff))),
                   ns, limit);
}

Statement archived_ttl_window_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kArchive, {acol("id")})
      .where(archive_ttl_window(cutoff) && detail::strict_namespace(kArchive, ns))
      .limit(limit)
      .render(d);
}

Statement archived_ttl_row_ids(Dialect d, int64_t now, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kArchive, {acol("id")})
      .where(archive_ttl_row(now) && detail::strict_namespace(kArchive, ns))
      .limit(limit)
      .render(d);
}

// Shares its condition with archived_ttl_window_ids, so the count covers exactly the rows that the
// id batches draw from; a change to one must reach the other.
Statement archived_ttl_window_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return Select(kArchive, {Expr::raw("COUNT(*)")})
      .where(archive_ttl_window(cutoff) && detail::strict_namespace(kArchive, ns))
      .render(d);
}

Statement archived_ttl_row_count(Dialect d, int64_t now, std::optional<std::string_view> ns) {
  return Select(kArchive, {Expr::raw("COUNT(*)")})
      .where(archive_ttl_row(now) && detail::strict_namespace(kArchive, ns))
      .render(d);
}

// Only builds the statements; the caller has to execute both for the links to be gone.
std::vector<Statement> archived_links_delete(Dialect d, std::span<const std::string> ids) {
  std::vector<std::string> list(ids.begin(), ids.end());
  return {delete_dependencies_of_jobs(d, ids), replay_history_delete_by_originals(d, std::move(list))};
}

std::vector<Statement> archived_history_delete(Dialect d, std::span<const std::string> ids) {
  std::vector<std::string> list(ids.begin(), ids.end());
  // Elements of a braced list are evaluated left to right, so the list may be moved only in the
  // last one, after the other two have used it.
  return {job_errors_delete_by_jobs(d, list), task_logs_delete_by_jobs(d, list),
          task_metrics_delete_by_jobs(d, std::move(list))};
}

}  // namespace orvane::storage::sql_common

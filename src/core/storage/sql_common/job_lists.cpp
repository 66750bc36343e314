// Job lists, counts and statistics. Fixed texts render once; list pages are
// composed per call from the filters that are present. Safe from any thread.
#include "core/storage/sql_common/job_lists.hpp"

#include <algorithm>
#include <vector>

#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

// Builds SELECTs on `jobs` as a text plus its bound values; running them is left to callers such
// as the job query flow. Statistics and single-job reads keep a text with slots in a
// function-local static, and a call only binds values, in the order the slots stand in the SQL.
// List pages and id chunks carry their values inside the conditions and are rendered anew. Where a
// namespace is optional, its presence picks both the text variant and the number of binds, so the
// two must change together.
constexpr int32_t kListPending = 0;
constexpr int32_t kListRunning = 1;

Expr count_id() { return Expr::call("count", jobs_col("id")); }

// Only the text survives: values that render collects are dropped, so the caller must bind them
// again in placeholder order. Plain columns in `select` have to be repeated in `group`, or
// PostgreSQL rejects the query.
std::string grouped(Dialect d, std::vector<Expr> select, std::vector<Expr> group, std::optional<Cond> where) {
  Select s("jobs", std::move(select));
  s.where(std::move(where)).group_by(std::move(group));
  return s.render(d).sql;
}

// The slots are the id, then the limit; both callers bind the id and 1. `locked` is for PostgreSQL
// alone, as SQLite has no FOR UPDATE.
std::string claim_state_text(Dialect d, bool locked) {
  Select s("jobs", {jobs_col("status"), jobs_col("retry_count"), jobs_col("namespace")});
  s.where(eq(jobs_col("id"), slot(T::Text))).limit(slot(T::Int64));
  if (locked) s.suffix("FOR UPDATE");
  return s.render(d).sql;
}

}  // namespace

// Columns are qualified with `table`, so a table passed here needs the same column names as
// `jobs`.
std::optional<Cond> job_list_condition(std::string_view table, const JobListFilters& f,
                                       const std::optional<PageCursor>& cursor) {
  auto c = [&](std::string_view column) { return col(table, column); };
  std::optional<Cond> w;
  // The test is for presence, not for the value: status 0 (Pending) still filters, and an empty
  // queue name matches only rows whose queue is empty.
  if (f.status) and_into(w, eq(c("status"), val(Value::int32(*f.status))));
  if (f.queue) and_into(w, eq(c("queue"), val(Value::text(*f.queue))));
  if (f.task_name) and_into(w, eq(c("task_name"), val(Value::text(*f.task_name))));
  if (f.metadata_like) {
    and_into(w, Cond::cmp(c("metadata"), CmpOp::Like, val(Value::text(like_contains(*f.metadata_like)))));
  }
  if (f.error_like) {
    and_into(w, Cond::cmp(c("error"), CmpOp::Like, val(Value::text(like_contains(*f.error_like)))));
  }
  // With both bounds at 1000 only rows created at exactly 1000 match; a lower bound above the
  // upper one matches nothing.
  if (f.created_after) {
    and_into(w, Cond::cmp(c("created_at"), CmpOp::Ge, val(Value::int64(*f.created_after))));
  }
  if (f.created_before) {
    and_into(w, Cond::cmp(c("created_at"), CmpOp::Le, val(Value::int64(*f.created_before))));
  }
  if (f.ns) and_into(w, eq(c("namespace"), val(Value::text(*f.ns))));
  // Keeps the rows strictly after the cursor in newest-first order, with the id breaking ties.
  // After (500, "m") come (500, "k") and (499, "z"), but not (500, "m") or (500, "p"). The
  // comparison must mirror the page order, or pages would repeat or lose rows.
  if (cursor) {
    and_into(w, Cond::cmp(c("created_at"), CmpOp::Lt, val(Value::int64(cursor->created_at))) ||
                    (eq(c("created_at"), val(Value::int64(cursor->created_at))) &&
                     Cond::cmp(c("id"), CmpOp::Lt, val(Value::text(cursor->id)))));
  }
  return w;
}

// When no status is given, the merged listing asks this for limit + offset rows at offset 0 and
// skips after merging: limit 20 with offset 40 reads up to 60 rows from each table.
Statement job_list_page(Dialect d, const JobListFilters& f, int64_t limit, int64_t offset) {
  Select s("jobs", job_summary_columns());
  s.where(job_list_condition("jobs", f)).order_by(page_order()).limit(limit).offset(offset);
  return s.render(d);
}

// The cursor condition does the skipping, so the cost does not grow with an offset. Without a
// cursor this is the first page.
Statement job_list_page_after(Dialect d, const JobListFilters& f, const std::optional<PageCursor>& cursor,
                              int64_t limit) {
  Select s("jobs", job_summary_columns());
  s.where(job_list_condition("jobs", f, cursor)).order_by(page_order()).limit(limit);
  return s.render(d);
}

// GROUP BY gives no row for a status that no job has, so a reader must take a missing status as
// zero.
Statement status_counts(Dialect d) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("status"), count_id()}, {jobs_col("status")}, std::nullopt);
  });
  return text.bind(d, {});
}

// Equality never matches NULL, so jobs without a namespace are left out here.
Statement status_counts_in_namespace(Dialect d, std::string_view ns) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("status"), count_id()}, {jobs_col("status")}, eq(jobs_col("namespace"), slot(T::Text)));
  });
  return text.bind(d, {Value::text(ns)});
}

Statement status_counts_of_queue(Dialect d, std::string_view queue) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("status"), count_id()}, {jobs_col("status")}, eq(jobs_col("queue"), slot(T::Text)));
  });
  return text.bind(d, {Value::text(queue)});
}

// Both slots are text: swapping the two binds would raise no error and just count the wrong jobs.
Statement status_counts_of_queue_in_namespace(Dialect d, std::string_view queue, std::string_view ns) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("status"), count_id()}, {jobs_col("status")},
                   eq(jobs_col("queue"), slot(T::Text)) && eq(jobs_col("namespace"), slot(T::Text)));
  });
  return text.bind(d, {Value::text(queue), Value::text(ns)});
}

Statement queue_status_counts(Dialect d) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("queue"), jobs_col("status"), count_id()}, {jobs_col("queue"), jobs_col("status")},
                   std::nullopt);
  });
  return text.bind(d, {});
}

Statement queue_status_counts_in_namespace(Dialect d, std::string_view ns) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("queue"), jobs_col("status"), count_id()}, {jobs_col("queue"), jobs_col("status")},
                   eq(jobs_col("namespace"), slot(T::Text)));
  });
  return text.bind(d, {Value::text(ns)});
}

Statement subscription_backlog_counts(Dialect d) {
  // The status list is constant, so even SQLite's expanded form never changes.
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status"), count_id()},
                   {jobs_col("topic"), jobs_col("subscription_name"), jobs_col("status")},
                   Cond::is_not_null(jobs_col("subscription_name")) &&
                       Cond::in_list(jobs_col("status"), Value::int32_list({kListPending, kListRunning})));
  });
  // The binds must have the form in_list rendered: one list value for PostgreSQL, one value per
  // status for SQLite.
  if (d == Dialect::Postgres) return text.bind(d, {Value::int32_list({kListPending, kListRunning})});
  return text.bind(d, {Value::int32(kListPending), Value::int32(kListRunning)});
}

// A subscription with no Pending job has no row at all, rather than a NULL minimum.
Statement subscription_oldest_pending(Dialect d) {
  static const FixedText<> text([](Dialect d, size_t) {
    return grouped(d, {jobs_col("topic"), jobs_col("subscription_name"), Expr::call("min", jobs_col("created_at"))},
                   {jobs_col("topic"), jobs_col("subscription_name")},
                   Cond::is_not_null(jobs_col("subscription_name")) && eq(jobs_col("status"), slot(T::Int32)));
  });
  return text.bind(d, {Value::int32(kListPending)});
}

// An absent namespace is itself a condition here, unlike in running_count_of_task. That variant
// has no namespace slot, so the status is its only bind.
Statement namespace_status_count(Dialect d, int32_t status, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Select("jobs", {Expr::raw("COUNT(*)")})
        .where(eq(jobs_col("status"), slot(T::Int32)) && detail::strict_namespace_slot("jobs", has_ns))
        .render(d)
        .sql;
  });
  std::vector<Value> binds{Value::int32(status)};
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement running_count_of_task(Dialect d, std::string_view task_name, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s("jobs", {Expr::raw("COUNT(*)")});
    s.where(eq(jobs_col("task_name"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)));
    // Without a namespace the condition is dropped, and the count covers the task's Running jobs
    // across namespaces.
    if (has_ns) s.and_where(eq(jobs_col("namespace"), slot(T::Text)));
    return s.render(d).sql;
  });
  std::vector<Value> binds{Value::text(task_name), Value::int32(kListRunning)};
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// The namespace is selected instead of filtered on, so that is_cancel_requested can check
// visibility itself. It reads the flag at index 0 and the namespace at 1, so the column order
// matters.
Statement cancel_flag_of_job(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select("jobs", {jobs_col("cancel_requested"), jobs_col("namespace")})
        .where(eq(jobs_col("id"), slot(T::Text)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(id), Value::int64(1)});
}

std::vector<Statement> cancel_requested_among_chunks(Dialect d, std::span<const std::string> ids) {
  return detail::chunked(d, ids, kIdChunk, [&](std::span<const std::string> part) {
    std::vector<std::string> list(part.begin(), part.end());
    if (d == Dialect::Sqlite) {
      // A placeholder an id, and a connection caches a statement a text: a
      // worker asks about the jobs it holds, as many as it holds each time,
      // and each count would be a statement of its own in the cache. The
      // list is padded with its last id (asked twice, found once) to one of
      // a few lengths: 8, 16, 32, then multiples of 32.
      size_t padded = 8;
      while (padded < list.size() && padded < 32) padded *= 2;
      // 5 ids pad to 8 and 20 to 32; 33 ids leave the loop at 32 and round up to (33 + 31) / 32 *
      // 32 = 64.
      if (padded < list.size()) padded = (list.size() + 31) / 32 * 32;
      // The inner max keeps resize from ever dropping an id, and the outer min keeps padding from
      // pushing a list past kIdChunk. Were kIdChunk 100, 97 ids would round to 128 and be held at
      // 100. back() needs a non-empty part.
      list.resize(std::min(padded, std::max(kIdChunk, list.size())), list.back());
    }
    return Select("jobs", {jobs_col("id")})
        .where(Cond::in_list(jobs_col("id"), Value::text_list(std::move(list))) &&
               Cond::cmp(jobs_col("cancel_requested"), CmpOp::Ne, val(Value::int32(0))))
        .render(d);
  });
}

Statement claim_state_of_job(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) { return claim_state_text(d, false); });
  return text.bind(d, {Value::text(id), Value::int64(1)});
}

// The dialect is fixed, so a plain static string does. PostgreSQL holds the row lock until the
// transaction ends, so the read belongs in the transaction that acts on the state.
Statement claim_state_of_job_locked(std::string_view id) {
  static const std::string text = claim_state_text(Dialect::Postgres, true);
  return Statement{text, {Value::text(id), Value::int64(1)}};
}

}  // namespace orvane::storage::sql_common

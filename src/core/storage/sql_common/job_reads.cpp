// Job reads. Texts that depend only on the dialect and a namespace/ordering
// shape are rendered once into function-local statics; reads that bind a list
// of ids are composed per call, since SQLite spells out one placeholder per id.
// Safe from any thread.
#include "core/storage/sql_common/job_reads.hpp"

#include <limits>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

// Builds the SELECTs on live `jobs` rows that precede a change of state: claiming, debouncing,
// unique keys, dependencies, expiry and time-outs. Fixed shapes bind values to a stored text in
// slot order, while id lists are rendered per call and cut into chunks. An absent namespace has
// two meanings: the strict helpers then match only jobs without one, whereas the other reads drop
// the condition and cover all namespaces. Reads with a locking suffix on PostgreSQL must share a
// transaction with the update that follows, since the locks end with it.
constexpr int32_t kReadPending = 0;
constexpr int32_t kReadRunning = 1;
constexpr int32_t kComplete = 2;

// No namespace adds no condition, so the read spans all of them; detail::strict_namespace differs
// in this.
void add_ns(Select& s, std::optional<std::string_view> ns) {
  if (ns) s.and_where(eq(jobs_col("namespace"), val(Value::text(*ns))));
}

}  // namespace

// Asks for four candidates per free place, at most 400: room 5 gives 20, while room 100 and room
// 250 both give 400.
int64_t batch_claim_candidate_limit(int64_t room) {
  // Besides giving no rows for no room, this keeps a negative number out of a LIMIT, which SQLite
  // would take as unlimited.
  if (room <= 0) return 0;
  // Checked before multiplying, because room * 4 could overflow, which is undefined for signed
  // integers.
  if (room > std::numeric_limits<int64_t>::max() / 4) return 400;
  return std::min<int64_t>(400, room * 4);
}

Statement claim_candidates(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns,
                           bool lifo, int64_t limit) {
  // Shape bit 0: a namespace is given; bit 1: newest first.
  static const FixedText<4> text([](Dialect d, size_t shape) {
    Select s("jobs", claim_candidate_columns(d));
    // A job scheduled for exactly now_ms is already due.
    s.where(eq(jobs_col("queue"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)) &&
            Cond::cmp(jobs_col("scheduled_at"), CmpOp::Le, slot(T::Int64)) &&
            detail::strict_namespace_slot("jobs", shape & 1));
    s.order_by(claim_order(shape & 2)).limit(slot(T::Int64));
    // Concurrent claimers on other connections get disjoint rows and never
    // wait; SQLite's immediate transaction already excludes other writers.
    if (d == Dialect::Postgres) s.suffix("FOR UPDATE SKIP LOCKED");
    return s.render(d).sql;
  });
  // The order follows the slots: queue, status, time, the namespace if given, and the limit last.
  // A namespace pushed after the limit would land in the wrong placeholder.
  std::vector<Value> binds{Value::text(queue), Value::int32(kReadPending), Value::int64(now_ms)};
  if (ns) binds.push_back(Value::text(*ns));
  binds.push_back(Value::int64(limit));
  // A namespace with newest first gives 1 | 2 = 3, and neither gives 0, so the four texts cover
  // the combinations.
  return text.bind(d, (ns ? 1 : 0) | (lifo ? 2 : 0), std::move(binds));
}

// The namespace is strict: a debounce key used in one namespace does not find a Pending job of
// another, nor one without a namespace.
Statement debounce_candidates(Dialect d, std::string_view debounce_key, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s("jobs", job_summary_columns());
    s.where(eq(jobs_col("debounce_key"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)) &&
            detail::strict_namespace_slot("jobs", has_ns));
    s.order_by(debounce_order()).limit(slot(T::Int64));
    // Waits for rows another enqueue holds (no SKIP LOCKED): the absorbing
    // enqueue must see the candidate, not skip it.
    if (d == Dialect::Postgres) s.suffix("FOR UPDATE");
    return s.render(d).sql;
  });
  std::vector<Value> binds{Value::text(debounce_key), Value::int32(kReadPending)};
  if (ns) binds.push_back(Value::text(*ns));
  binds.push_back(Value::int64(kDebounceCandidateLimit));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// A key is held while its job is Pending or Running; a job in another status does not count. The
// strict namespace lets two namespaces hold the same key at once. No lock is taken, so the answer
// alone does not reserve the key.
Statement unique_holder(Dialect d, std::string_view unique_key, std::optional<std::string_view> ns) {
  Select s("jobs", job_columns());
  s.where(eq(jobs_col("unique_key"), val(Value::text(unique_key))) &&
          Cond::in_list(jobs_col("status"), Value::int32_list({kReadPending, kReadRunning})) &&
          detail::strict_namespace("jobs", ns));
  s.limit(1);
  return s.render(d);
}

Statement pending_count_in_queue(Dialect d, std::string_view queue, std::optional<std::string_view> ns) {
  // Shape 1: a namespace is given.
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s("jobs", {Expr::raw("COUNT(*)")});
    s.where(eq(jobs_col("queue"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)));
    // Without a namespace the whole queue is counted, jobs of any namespace included.
    if (has_ns) s.and_where(eq(jobs_col("namespace"), slot(T::Text)));
    return s.render(d).sql;
  });
  std::vector<Value> binds{Value::text(queue), Value::int32(kReadPending)};
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Counts only rows still in `jobs`: an id with no row there, unknown or archived, adds nothing.
// Zero therefore means that no live row among the ids is incomplete, not that each dependency
// succeeded.
Statement incomplete_dependency_count(Dialect d, std::span<const std::string> ids) {
  return Select("jobs", {Expr::raw("COUNT(*)")})
      .where(Cond::in_list(jobs_col("id"), detail::text_list(ids)) &&
             Cond::cmp(jobs_col("status"), CmpOp::Ne, val(Value::int32(kComplete))))
      .render(d);
}

// Each statement returns the count of its own chunk, so the total is their sum.
std::vector<Statement> incomplete_dependency_count_chunks(Dialect d, std::span<const std::string> ids) {
  return detail::chunked(d, ids, kIdChunk,
                         [&](std::span<const std::string> part) { return incomplete_dependency_count(d, part); });
}

// Looks at live rows only and applies no namespace, so a caller that serves one namespace has to
// check the row itself.
Statement job_by_id(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select("jobs", job_columns()).where(eq(jobs_col("id"), slot(T::Text))).limit(slot(T::Int64)).render(d).sql;
  });
  return text.bind(d, {Value::text(id), Value::int64(1)});
}

// No row means no such live job, while a row holding NULL means a job without a namespace; readers
// must keep the two apart.
Statement job_namespace_by_id(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select("jobs", {jobs_col("namespace")})
        .where(eq(jobs_col("id"), slot(T::Text)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(id), Value::int64(1)});
}

// An empty result covers both a missing job and one that has left Pending. The row is not locked,
// so a later update should test the status again.
Statement pending_job_by_id(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select("jobs", job_columns())
        .where(eq(jobs_col("id"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(id), Value::int32(kReadPending), Value::int64(1)});
}

Statement running_job_by_id(Dialect d, std::string_view id, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s("jobs", job_columns());
    s.where(eq(jobs_col("id"), slot(T::Text)) && eq(jobs_col("status"), slot(T::Int32)));
    if (has_ns) s.and_where(eq(jobs_col("namespace"), slot(T::Text)));
    return s.limit(slot(T::Int64)).render(d).sql;
  });
  std::vector<Value> binds{Value::text(id), Value::int32(kReadRunning)};
  if (ns) binds.push_back(Value::text(*ns));
  // LIMIT ends the statement, so its value goes in after the optional namespace.
  binds.push_back(Value::int64(1));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Ids that are unknown, no longer Pending or outside `ns` are simply absent from the result, which
// has no set order; match rows by id, not by position.
Statement pending_jobs_among_ids(Dialect d, std::span<const std::string> ids, std::optional<std::string_view> ns) {
  // SQLite, given a long list, reads this through the status index, so the
  // cascade of each pass of a purge walked the whole Pending backlog (a
  // purge of 1,000,000 jobs with 20,000 dependents took over 3 minutes); the
  // status as an expression leaves it the primary key.
  const Expr status = d == Dialect::Sqlite ? Expr::add(jobs_col("status"), Expr::raw("0")) : jobs_col("status");
  Select s("jobs", job_columns());
  // Adding 0 leaves the set of matching rows unchanged; it only stops SQLite from using an index
  // on the bare column.
  s.where(Cond::in_list(jobs_col("id"), detail::text_list(ids)) && eq(status, val(Value::int32(kReadPending))));
  add_ns(s, ns);
  return s.render(d);
}

std::vector<Statement> pending_jobs_among_ids_chunks(Dialect d, std::span<const std::string> ids,
                                                     std::optional<std::string_view> ns) {
  return detail::chunked(d, ids, kIdChunk,
                         [&](std::span<const std::string> part) { return pending_jobs_among_ids(d, part, ns); });
}

// Returns at most kJobBatchLimit rows in no set order. A caller that loops must move the rows out
// of Pending first, or it may get the same batch again.
Statement expired_pending_batch(Dialect d, int64_t now_ms) {
  static const FixedText<> text([](Dialect d, size_t) {
    // SQLite, left to itself, reads this through the status index, so every
    // reap walked the whole Pending backlog (some 10 ms a reap at 20,000
    // jobs) to find the few with an expiry; the status as an expression
    // leaves it the partial index of the jobs that have one.
    const Expr status = d == Dialect::Sqlite ? Expr::add(jobs_col("status"), Expr::raw("0")) : jobs_col("status");
    // The comparison is strict: expires_at 1000 is not expired at 1000, but is at 1001. The NOT
    // NULL test changes no result, as NULL never compares true; it states the condition of the
    // partial index.
    return Select("jobs", job_columns())
        .where(eq(status, slot(T::Int32)) && Cond::is_not_null(jobs_col("expires_at")) &&
               Cond::cmp(jobs_col("expires_at"), CmpOp::Lt, slot(T::Int64)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::int32(kReadPending), Value::int64(now_ms), Value::int64(kJobBatchLimit)});
}

// Finds Pending jobs that can no longer run because a dependency was archived with a status other
// than Complete. One such edge is enough: with one dependency Complete and another archived as 3,
// the job is returned. A dependency still in `jobs` has no archived row and dooms nothing.
Statement doomed_pending_ids(Dialect d) {
  static const FixedText<> text([](Dialect d, size_t) {
    const Expr edge_from = col("job_dependencies", "depends_on_job_id");
    const Cond ended =
        Cond::exists("archived_jobs", eq(col("archived_jobs", "id"), edge_from) &&
                                          Cond::cmp(col("archived_jobs", "status"), CmpOp::Ne, slot(T::Int32)));
    // has_deps rules out jobs without dependencies before the edge tables are consulted.
    return Select("jobs", {jobs_col("id")})
        .where(eq(jobs_col("status"), slot(T::Int32)) && eq(jobs_col("has_deps"), slot(T::Bool)) &&
               Cond::exists("job_dependencies", eq(col("job_dependencies", "job_id"), jobs_col("id")) && ended))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  // Binds follow the position in the SQL, not the order of building: `ended` is made first, but
  // its slot sits in the inner EXISTS, so kComplete comes third, after the status and has_deps.
  return text.bind(
      d, {Value::int32(kReadPending), Value::boolean(true), Value::int32(kComplete), Value::int64(kJobBatchLimit)});
}

namespace {

// Pairs with pending_batch_text: status first, then the column's value, the optional namespace and
// the limit. A change to the slots there needs the same change here.
Statement pending_batch_by(Dialect d, const FixedText<2>& text, std::string_view v,
                           std::optional<std::string_view> ns) {
  std::vector<Value> binds{Value::int32(kReadPending), Value::text(v)};
  if (ns) binds.push_back(Value::text(*ns));
  binds.push_back(Value::int64(kJobBatchLimit));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// `column` becomes part of the SQL as an identifier and cannot be bound, so pass only fixed names,
// as the two callers do.
std::string pending_batch_text(Dialect d, std::string_view column, bool has_ns) {
  Select s("jobs", job_columns());
  s.where(eq(jobs_col("status"), slot(T::Int32)) && eq(jobs_col(column), slot(T::Text)));
  if (has_ns) s.and_where(eq(jobs_col("namespace"), slot(T::Text)));
  return s.limit(slot(T::Int64)).render(d).sql;
}

}  // namespace

// Each caller needs a static of its own, because the stored text has the column name built in.
Statement pending_batch_of_queue(Dialect d, std::string_view queue, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) { return pending_batch_text(d, "queue", has_ns != 0); });
  return pending_batch_by(d, text, queue, ns);
}

Statement pending_batch_of_task(Dialect d, std::string_view task_name, std::optional<std::string_view> ns) {
  static const FixedText<2> text(
      [](Dialect d, size_t has_ns) { return pending_batch_text(d, "task_name", has_ns != 0); });
  return pending_batch_by(d, text, task_name, ns);
}

Statement timed_out_jobs(Dialect d, int64_t now_ms, std::optional<std::string_view> ns) {
  // A time-out of 0 (or less) is none: such a job is never timed out, here
  // as in every pool's watchdog.
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s("jobs", job_summary_columns());
    // A job is late only once the sum is below now: started at 1000 with a time-out of 500, it is
    // not returned at 1500 but is at 1501. The literal 0 is part of the text and takes no bind, so
    // only status and time are bound before the namespace.
    s.where(eq(jobs_col("status"), slot(T::Int32)) && Cond::is_not_null(jobs_col("started_at")) &&
            Cond::cmp(jobs_col("timeout_ms"), CmpOp::Gt, Expr::raw("0")) &&
            Cond::cmp(Expr::add(jobs_col("started_at"), jobs_col("timeout_ms")), CmpOp::Lt, slot(T::Int64)));
    if (has_ns) s.and_where(eq(jobs_col("namespace"), slot(T::Text)));
    // There is no LIMIT, so all overdue jobs come back at once.
    return s.render(d).sql;
  });
  std::vector<Value> binds{Value::int32(kReadRunning), Value::int64(now_ms)};
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Ids whose job has finished or is not Running drop out silently, so the result can be shorter
// than `ids`.
Statement running_jobs_among_ids(Dialect d, std::span<const std::string> ids, std::optional<std::string_view> ns) {
  Select s("jobs", job_summary_columns());
  s.where(Cond::in_list(jobs_col("id"), detail::text_list(ids)) &&
          eq(jobs_col("status"), val(Value::int32(kReadRunning))));
  add_ns(s, ns);
  return s.render(d);
}

// The namespace condition is repeated in each chunk, so the rows of all chunks together form the
// answer.
std::vector<Statement> running_jobs_among_ids_chunks(Dialect d, std::span<const std::string> ids,
                                                     std::optional<std::string_view> ns) {
  return detail::chunked(d, ids, kIdChunk,
                         [&](std::span<const std::string> part) { return running_jobs_among_ids(d, part, ns); });
}

}  // namespace orvane::storage::sql_common

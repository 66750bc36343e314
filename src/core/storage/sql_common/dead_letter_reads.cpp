// Dead-letter reads, retention batches and counts; composed per call. Safe
// from any thread.
#include "core/storage/sql_common/dead_letter_reads.hpp"

#include <algorithm>
#include <limits>

#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

// Every select here reads this one table, and dead_col ties each column to it, so the table name
// is spelled once.
constexpr std::string_view kDeadLetters = "dead_letter";

Expr dead_col(std::string_view c) { return col(kDeadLetters, c); }

// The order of the names is kept, and it matters: rows are read back by column position, not by
// name.
std::vector<Expr> dead_columns(std::initializer_list<std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view c : names) out.push_back(dead_col(c));
  return out;
}

Cond text_eq(std::string_view column, std::string_view v) { return eq(dead_col(column), val(Value::text(v))); }

// Strictly before the cutoff: with a cutoff of 1000, a failure at 999 matches and one at 1000 does
// not. The keyset page reuses this as its "older than the cursor" half, so turning it into <=
// would return rows of the cursor's own timestamp again.
Cond failed_before(int64_t cutoff) { return Cond::cmp(dead_col("failed_at"), CmpOp::Lt, val(Value::int64(cutoff))); }

// The null test here and the non-null test in dead_ttl_row split the entries between the two
// retention passes, so no entry is selected by both.
Cond dead_ttl_window(int64_t cutoff) { return Cond::is_null(dead_col("result_ttl_ms")) && failed_before(cutoff); }

// Due once its time-to-live has run out: at failed_at + result_ttl_ms itself.
Cond dead_ttl_row(int64_t now) {
  // An entry that failed at 1000 with a time-to-live of 500 is selected from now = 1500 on, not at
  // 1499.
  return Cond::is_not_null(dead_col("result_ttl_ms")) &&
         Cond::cmp(Expr::add(dead_col("failed_at"), dead_col("result_ttl_ms")), CmpOp::Le, val(Value::int64(now)));
}

Expr count_all() { return Expr::raw("COUNT(*)"); }

}  // namespace

// The auto-retry scan uses this list too, so a candidate comes back without its payload;
// retry_dead_on reads the entry again by id with the wider list below.
std::vector<Expr> dead_letter_list_columns() {
  return dead_columns({"id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
                       "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace",
                       "dlq_retry_count", "origin_job_id"});
}

// dead_letter_retry_job reads these by index: payload is 4, metadata 8, dlq_retry_count 15,
// origin_job_id 16, job_metadata 17 and enqueued_by 18. Inserting or moving a name shifts every
// later index, so change both places together.
std::vector<Expr> dead_letter_retry_columns() {
  return dead_columns({"id", "original_job_id", "queue", "task_name", "payload", "error", "retry_count", "failed_at",
                       "metadata", "notes", "priority", "max_retries", "timeout_ms", "result_ttl_ms", "namespace",
                       "dlq_retry_count", "origin_job_id", "job_metadata", "enqueued_by"});
}

namespace {

// The offset page, with the task condition first when one is given.
Statement offset_page(Dialect d, std::optional<std::string_view> task_name, int64_t limit, int64_t offset,
                      std::optional<std::string_view> ns) {
  // Stays empty when neither filter is given, and the page then runs over the whole table.
  std::optional<Cond> where;
  if (task_name) and_into(where, text_eq("task_name", *task_name));
  if (ns) and_into(where, text_eq("namespace", *ns));
  return Select(kDeadLetters, dead_letter_list_columns())
      .where(std::move(where))
      .order_by({desc(dead_col("failed_at"))})
      .limit(limit)
      .offset(offset)
      .render(d);
}

}  // namespace

Statement dead_letters_page(Dialect d, int64_t limit, int64_t offset, std::optional<std::string_view> ns) {
  return offset_page(d, std::nullopt, limit, offset, ns);
}

// The numbers go into the statement unchecked; dead_letters_by_task answers a limit below 1 with
// an empty list and raises a negative offset to 0 before it calls this.
Statement dead_letters_by_task_page(Dialect d, std::string_view task_name, int64_t limit, int64_t offset,
                                    std::optional<std::string_view> ns) {
  return offset_page(d, task_name, limit, offset, ns);
}

Statement dead_letters_after_page(Dialect d, const std::optional<KeysetCursor>& cursor,
                                  std::optional<std::string_view> ns, std::optional<std::string_view> queue,
                                  std::optional<std::string_view> task_name, int64_t limit) {
  std::optional<Cond> where;
  if (cursor) {
    // The pair comparison (failed_at, id) < cursor, written out. After the cursor (1000, "m"), the
    // entries (1000, "k") and (999, "z") qualify, while (1000, "m") itself and (1000, "p") do not.
    // The id half is what lets a page end in the middle of several entries with the same failure
    // time without losing or repeating one.
    and_into(where, failed_before(cursor->key) || (eq(dead_col("failed_at"), val(Value::int64(cursor->key))) &&
                                                   Cond::cmp(dead_col("id"), CmpOp::Lt, val(Value::text(cursor->id)))));
  }
  // An absent filter adds no condition, so without a namespace the page spans all of them, unlike
  // the strict_namespace selections below.
  if (ns) and_into(where, text_eq("namespace", *ns));
  if (queue) and_into(where, text_eq("queue", *queue));
  if (task_name) and_into(where, text_eq("task_name", *task_name));
  // Both sort keys must stay descending and in this order, because the cursor condition above
  // assumes exactly this order.
  return Select(kDeadLetters, dead_letter_list_columns())
      .where(std::move(where))
      .order_by({desc(dead_col("failed_at")), desc(dead_col("id"))})
      .limit(limit)
      .render(d);
}

Statement dlq_retry_candidates_select(Dialect d, int64_t cutoff, uint32_t max_retries,
                                      std::optional<std::string_view> ns, const std::vector<std::string>& queues,
                                      int64_t limit) {
  // The column is a 32-bit integer: a larger bound admits every count.
  const auto bound = static_cast<int32_t>(std::min<uint32_t>(max_retries, std::numeric_limits<int32_t>::max()));
  // The cutoff is inclusive here, unlike in failed_before. The count must be below the bound: with
  // max_retries 3, entries at 0, 1 and 2 qualify and one at 3 does not. Each retry stamps a raised
  // count into the new job's metadata, and dead_letter_row_of copies it back if that job dies too,
  // which is how a chain of retries comes to an end.
  return Select(kDeadLetters, dead_letter_list_columns())
      .where(Cond::cmp(dead_col("failed_at"), CmpOp::Le, val(Value::int64(cutoff))) &&
             Cond::cmp(dead_col("dlq_retry_count"), CmpOp::Lt, val(Value::int32(bound))) &&
             Cond::in_list(dead_col("queue"), Value::text_list(queues)) &&
             eq(dead_col("shed"), val(Value::boolean(false))) && detail::strict_namespace(kDeadLetters, ns))
      .order_by({asc(dead_col("failed_at"))})
      .limit(limit)
      .render(d);
}

// No namespace condition: retry_dead_on compares the namespace itself on the row it gets and
// reports a mismatch as a missing job.
Statement dead_letter_by_id_first(Dialect d, std::string_view id) {
  return Select(kDeadLetters, dead_letter_retry_columns()).where(text_eq("id", id)).limit(1).render(d);
}

// Has the same scope as dead_letter_trim_ids, so the number counted and the ids trimmed refer to
// the same set of rows.
Statement dead_letter_namespace_count(Dialect d, std::optional<std::string_view> ns) {
  return Select(kDeadLetters, {count_all()}).where(detail::strict_namespace(kDeadLetters, ns)).render(d);
}

// The exact reverse of the keyset listing order, so trimming takes entries from the end that a
// listing reaches last. The id settles which entry goes first among equal failure times.
Statement dead_letter_trim_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kDeadLetters, {dead_col("id")})
      .where(detail::strict_namespace(kDeadLetters, ns))
      .order_by({asc(dead_col("failed_at")), asc(dead_col("id"))})
      .limit(limit)
      .render(d);
}

// The condition starts out filled, and the namespace only narrows it. Without an ORDER BY, the
// database chooses which matching ids fill a batch.
Statement dead_letter_purge_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  std::optional<Cond> where = failed_before(cutoff);
  if (ns) and_into(where, text_eq("namespace", *ns));
  return Select(kDeadLetters, {dead_col("id")}).where(std::move(where)).limit(limit).render(d);
}

Statement dead_letter_ttl_window_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kDeadLetters, {dead_col("id")})
      .where(dead_ttl_window(cutoff) && detail::strict_namespace(kDeadLetters, ns))
      .limit(limit)
      .render(d);
}

// Shares its condition with dead_letter_ttl_window_ids but has no limit, so it gives the full
// total rather than one batch. Keep the two conditions equal, or the preview stops matching what
// the pass selects.
Statement dead_letter_ttl_window_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return Select(kDeadLetters, {count_all()})
      .where(dead_ttl_window(cutoff) && detail::strict_namespace(kDeadLetters, ns))
      .render(d);
}

Statement dead_letter_ttl_row_ids(Dialect d, int64_t now, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kDeadLetters, {dead_col("id")})
      .where(dead_ttl_row(now) && detail::strict_namespace(kDeadLetters, ns))
      .limit(limit)
      .render(d);
}

// The same pairing as above, for entries with their own time-to-live: the condition of
// dead_letter_ttl_row_ids, without its limit.
Statement dead_letter_ttl_row_count(Dialect d, int64_t now, std::optional<std::string_view> ns) {
  return Select(kDeadLetters, {count_all()})
      .where(dead_ttl_row(now) && detail::strict_namespace(kDeadLetters, ns))
      .render(d);
}

}  // namespace orvane::storage::sql_common

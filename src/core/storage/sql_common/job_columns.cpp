// Column lists and orderings of the jobs reads. Constant data; safe from any
// thread.
#include "core/storage/sql_common/job_columns.hpp"

#include <array>

namespace orvane::storage::sql_common {
namespace {

// The same order as kJob with topic and subscription_name added before debounce_key, so
// debounce_key sits at index 26 here and 24 there. A reader that takes values by position must
// match the list it was selected with.
constexpr std::array<std::string_view, 28> kAll = {
    "id",           "queue",
    "task_name",    "payload",
    "status",       "priority",
    "created_at",   "scheduled_at",
    "started_at",   "completed_at",
    "retry_count",  "max_retries",
    "result",       "error",
    "timeout_ms",   "unique_key",
    "progress",     "metadata",
    "notes",        "cancel_requested",
    "expires_at",   "result_ttl_ms",
    "namespace",    "has_deps",
    "topic",        "subscription_name",
    "debounce_key", "enqueued_by",
};

// The array size is written by hand: a name removed without lowering it still compiles and leaves
// an empty name at the end, while one too many fails to compile.
constexpr std::array<std::string_view, 26> kJob = {
    "id",          "queue",         "task_name",    "payload",    "status",
    "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
    "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
    "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
    "expires_at",  "result_ttl_ms", "namespace",    "has_deps",   "debounce_key",
    "enqueued_by",
};

// Dropping payload and result shifts what follows them: status moves from index 4 to 3, and error
// from 13 to 11.
constexpr std::array<std::string_view, 24> kSummary = {
    "id",           "queue",         "task_name",    "status",      "priority",     "created_at",
    "scheduled_at", "started_at",    "completed_at", "retry_count", "max_retries",  "error",
    "timeout_ms",   "unique_key",    "progress",     "metadata",    "notes",        "cancel_requested",
    "expires_at",   "result_ttl_ms", "namespace",    "has_deps",    "debounce_key", "enqueued_by",
};

std::vector<Expr> refs(std::string_view table, std::span<const std::string_view> names) {
  std::vector<Expr> out;
  out.reserve(names.size());
  for (std::string_view n : names) out.push_back(col(table, n));
  return out;
}

}  // namespace

// The spans view constant arrays with static storage, so callers may keep them for the life of the
// program.
std::span<const std::string_view> jobs_all_column_names() { return kAll; }
std::span<const std::string_view> job_column_names() { return kJob; }
std::span<const std::string_view> job_summary_column_names() { return kSummary; }

std::vector<Expr> jobs_all_columns(std::string_view table) { return refs(table, kAll); }
std::vector<Expr> job_columns(std::string_view table) { return refs(table, kJob); }
std::vector<Expr> job_summary_columns(std::string_view table) { return refs(table, kSummary); }

// Index 3 of a candidate row is payload on SQLite but status on PostgreSQL, so the code that reads
// the window has to branch on the dialect in the same way.
std::vector<Expr> claim_candidate_columns(Dialect d) {
  return d == Dialect::Sqlite ? job_columns() : job_summary_columns();
}

// Of two jobs with equal priority scheduled at 100 and 200, the default order takes 100 first and
// LIFO takes 200; a job of higher priority precedes both either way. The id settles equal times,
// so the order is the same on each run.
std::vector<OrderTerm> claim_order(bool lifo) {
  if (lifo) {
    return {desc(col("jobs", "priority")), desc(col("jobs", "scheduled_at")), desc(col("jobs", "id"))};
  }
  return {desc(col("jobs", "priority")), asc(col("jobs", "scheduled_at")), asc(col("jobs", "id"))};
}

// Oldest first, with id deciding between jobs created in the same instant.
std::vector<OrderTerm> debounce_order() { return {asc(col("jobs", "created_at")), asc(col("jobs", "id"))}; }

// Both terms descend together, so a page's "after this row" condition must compare created_at and
// then id in that direction, or rows with equal times would be skipped or repeated.
std::vector<OrderTerm> page_order(std::string_view table) {
  return {desc(col(table, "created_at")), desc(col(table, "id"))};
}

}  // namespace orvane::storage::sql_common

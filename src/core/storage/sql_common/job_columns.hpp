// The column lists and orderings that reads of `jobs` select and sort by.
// Rows come back with their values in list order. Pure functions; safe from
// any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

// Bare names, in select order.
std::span<const std::string_view> jobs_all_column_names();     // 28 columns
std::span<const std::string_view> job_column_names();          // 26: one per Job field
std::span<const std::string_view> job_summary_column_names();  // 24: without payload, result

// A column of the jobs table.
inline Expr jobs_col(std::string_view column) { return col("jobs", column); }

// The same lists as table-qualified references on `table` (jobs, or a table
// with the same columns).
std::vector<Expr> jobs_all_columns(std::string_view table = "jobs");
std::vector<Expr> job_columns(std::string_view table = "jobs");
std::vector<Expr> job_summary_columns(std::string_view table = "jobs");
// The columns of a claim's candidate window. Differs by dialect: SQLite steps
// the window in process and starts the first runnable row it meets, so the
// row comes whole (job_columns) and the claim needs no read-back of it;
// PostgreSQL reads a window of rows it locks and reads the claimed ones back
// in one statement, so the window leaves the payload out (job_summary_columns).
std::vector<Expr> claim_candidate_columns(Dialect d);

// Priority first in both claim orders; LIFO turns scheduled_at and id around.
std::vector<OrderTerm> claim_order(bool lifo);
std::vector<OrderTerm> debounce_order();
// Newest first, id as the tie-break (keyset pages).
std::vector<OrderTerm> page_order(std::string_view table = "jobs");

}  // namespace orvane::storage::sql_common

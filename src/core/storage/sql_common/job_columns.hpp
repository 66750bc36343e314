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

// The same lists as table-qualified references on `table` (jobs, or a table
// with the same columns).
std::vector<Expr> jobs_all_columns(std::string_view table = "jobs");
std::vector<Expr> job_columns(std::string_view table = "jobs");
std::vector<Expr> job_summary_columns(std::string_view table = "jobs");

// Priority first in both claim orders; LIFO turns scheduled_at and id around.
std::vector<OrderTerm> claim_order(bool lifo);
std::vector<OrderTerm> debounce_order();
// Newest first, id as the tie-break (keyset pages).
std::vector<OrderTerm> page_order(std::string_view table = "jobs");

}  // namespace orvane::storage::sql_common

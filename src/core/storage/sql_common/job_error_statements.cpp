// Statements on `job_errors`. Fixed texts render once; the list deletes render
// per call because SQLite expands the list into one placeholder per id.
#include "core/storage/sql_common/job_error_statements.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kJobErrorsTable = "job_errors";

Expr error_col(std::string_view column) { return col(kJobErrorsTable, column); }

}  // namespace

Statement job_errors_insert(Dialect d, std::string_view id, std::string_view job_id, int32_t attempt,
                            std::string_view error, int64_t failed_at, std::optional<std::string_view> ns) {
  // The namespace always has a slot, even when absent, so a single text per dialect serves every
  // call.
  static const detail::FixedText<> text([](Dialect dd, size_t) {
    return Insert(kJobErrorsTable, {"id", "job_id", "attempt", "error", "failed_at", "namespace"})
        .row({Cell::slot(ValueType::Text), Cell::slot(ValueType::Text), Cell::slot(ValueType::Int32),
              Cell::slot(ValueType::Text), Cell::slot(ValueType::Int64), Cell::slot(ValueType::Text)})
        .render_one(dd)
        .sql;
  });
  // An absent namespace is bound as a NULL of type text to fill its slot. The order of the values
  // must match the column list in the text above.
  return text.bind(d, {Value::text(id), Value::text(job_id), Value::int32(attempt), Value::text(error),
                       Value::int64(failed_at), ns ? Value::text(*ns) : Value::null(ValueType::Text)});
}

// Returns five columns, without namespace, in the order a reader by position must expect. Rows
// come by rising attempt; two rows with the same attempt have no fixed order between them.
Statement job_errors_by_job(Dialect d, std::string_view job_id) {
  static const detail::FixedText<> text([](Dialect dd, size_t) {
    return Select(kJobErrorsTable, {error_col("id"), error_col("job_id"), error_col("attempt"), error_col("error"),
                                    error_col("failed_at")})
        .where(eq(error_col("job_id"), slot(ValueType::Text)))
        .order_by({asc(error_col("attempt"))})
        .render(dd)
        .sql;
  });
  return text.bind(d, {Value::text(job_id)});
}

// The comparison is strict: with a cutoff of 1000, an error that failed at 999 is picked and one
// at 1000 stays. There is no ordering, so when more rows qualify than `limit` allows, the database
// chooses which ones come back.
Statement job_errors_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit) {
  return Select(kJobErrorsTable, {error_col("id")})
      .where(Cond::cmp(error_col("failed_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kJobErrorsTable, ns))
      .limit(limit)
      .render(d);
}

// Takes the errors' own ids, as job_errors_expired_ids selects them, not job ids. The list is not
// split here, so on SQLite its length must stay within the limit on bound values.
Statement job_errors_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kJobErrorsTable).where(Cond::in_list(error_col("id"), Value::text_list(std::move(ids)))).render(d);
}

// Uses the same condition as job_errors_expired_ids without the limit. The two must change
// together, or the count would no longer describe the rows that read picks.
Statement job_errors_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return Select(kJobErrorsTable, {Expr::raw("COUNT(*)")})
      .where(Cond::cmp(error_col("failed_at"), CmpOp::Lt, val(Value::int64(cutoff))) &&
             detail::strict_namespace(kJobErrorsTable, ns))
      .render(d);
}

// Matches on job_id, so every recorded attempt of each listed job goes, whatever its age or
// namespace. As with the delete by id, the caller keeps the list short enough for SQLite.
Statement job_errors_delete_by_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete(kJobErrorsTable)
      .where(Cond::in_list(error_col("job_id"), Value::text_list(std::move(job_ids))))
      .render(d);
}

}  // namespace orvane::storage::sql_common

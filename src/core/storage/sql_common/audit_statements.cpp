// Statements on `audit_log`. The insert renders per call (an absent value
// changes the SQLite column list), the id list too (SQLite expands lists).
#include "core/storage/sql_common/audit_statements.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

namespace {

// Builds the insert of one audit record and the two halves of a namespaced purge, a select of a
// limited number of matching ids and a delete by id list, so that a caller can bound how much each
// transaction removes.
constexpr std::string_view kAuditTable = "audit_log";

Expr audit_col(std::string_view column) { return col(kAuditTable, column); }

}  // namespace

Statement audit_log_insert(Dialect d, const AuditRecord& r) {
  // Cells pair with these names by position, so a new column needs its cell at the same index in
  // row().
  return Insert(kAuditTable, {"id", "namespace", "at_ms", "token_id", "principal", "operation", "target_kind", "target",
                              "outcome", "principal_kind", "access"})
      .row({Cell::of(Value::text(r.id)), Cell::of(Value::text(r.namespace_)), Cell::of(Value::int64(r.at_ms)),
            Cell::of(Value::text(r.token_id)), Cell::of(Value::text(r.principal)), Cell::of(Value::text(r.operation)),
            opt_text_cell(r.target_kind), opt_text_cell(r.target), Cell::of(Value::text(r.outcome)),
            Cell::of(Value::text(r.principal_kind)), Cell::of(Value::text(r.access))})
      .on_conflict_do_nothing()
      .render_one(d);
}

Statement audit_log_purge_ids(Dialect d, std::string_view ns, int64_t cutoff, std::optional<std::string_view> access,
                              int64_t limit) {
  // The cutoff is exclusive: with cutoff 1000, a row at 999 is selected and one at 1000 is kept.
  // Without `access`, rows match whatever their access value.
  std::optional<Cond> where = eq(audit_col("namespace"), val(Value::text(ns))) &&
                              Cond::cmp(audit_col("at_ms"), CmpOp::Lt, val(Value::int64(cutoff)));
  if (access) and_into(where, eq(audit_col("access"), val(Value::text(*access))));
  return Select(kAuditTable, {audit_col("id")}).where(std::move(where)).limit(limit).render(d);
}

Statement audit_log_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kAuditTable).where(Cond::in_list(audit_col("id"), Value::text_list(std::move(ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

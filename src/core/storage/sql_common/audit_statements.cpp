// Statements on `audit_log`. The insert renders per call (an absent value
// changes the SQLite column list), the id list too (SQLite expands lists).
#include "core/storage/sql_common/audit_statements.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kTable = "audit_log";

Expr c(std::string_view column) { return col(kTable, column); }

Cell opt_text(const std::optional<std::string>& v) {
  return Cell::optional(v ? std::optional<Value>(Value::text(*v)) : std::nullopt);
}

}  // namespace

Statement audit_log_insert(Dialect d, const AuditRecord& r) {
  return Insert(kTable, {"id", "namespace", "at_ms", "token_id", "principal", "operation", "target_kind", "target",
                         "outcome", "principal_kind", "access"})
      .row({Cell::of(Value::text(r.id)), Cell::of(Value::text(r.namespace_)), Cell::of(Value::int64(r.at_ms)),
            Cell::of(Value::text(r.token_id)), Cell::of(Value::text(r.principal)), Cell::of(Value::text(r.operation)),
            opt_text(r.target_kind), opt_text(r.target), Cell::of(Value::text(r.outcome)),
            Cell::of(Value::text(r.principal_kind)), Cell::of(Value::text(r.access))})
      .on_conflict_do_nothing()
      .render_one(d);
}

Statement audit_log_purge_ids(Dialect d, std::string_view ns, int64_t cutoff, std::optional<std::string_view> access,
                              int64_t limit) {
  std::optional<Cond> where =
      eq(c("namespace"), val(Value::text(ns))) && Cond::cmp(c("at_ms"), CmpOp::Lt, val(Value::int64(cutoff)));
  if (access) and_into(where, eq(c("access"), val(Value::text(*access))));
  return Select(kTable, {c("id")}).where(std::move(where)).limit(limit).render(d);
}

Statement audit_log_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kTable).where(Cond::in_list(c("id"), Value::text_list(std::move(ids)))).render(d);
}

}  // namespace orvane::storage::sql_common

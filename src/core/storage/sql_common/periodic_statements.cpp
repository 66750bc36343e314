// periodic_tasks statements. Every text but the insert's is fixed per
// dialect and shape (namespace given or not; for the declaration also a time
// zone declared or not) and rendered once; the insert leaves absent values
// out (SQLite) or writes DEFAULT (PostgreSQL), so it is built per call.
// Safe from any thread.
#include "core/storage/sql_common/periodic_statements.hpp"

#include <span>
#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

// Pairs a SQL text with the values for its slots. Apart from the insert, each statement function
// turns the presence of its optional arguments into a shape index, and FixedText supplies the text
// for that dialect and shape. The binds are gathered separately on each call, so they must follow
// the slots' order in the text: in an update, SET values first, then the namespace if given, then
// the name. A change to a set or where call therefore needs the matching change to the pushes
// below it.
constexpr std::string_view kPeriodicTable = "periodic_tasks";

Expr pcol(std::string_view c) { return col(kPeriodicTable, c); }

// periodic_from_row reads these by position (enabled at 6, next_run at 8, namespace at 10), so a
// column added or moved here must be matched there.
std::vector<Expr> periodic_columns() {
  std::vector<Expr> out;
  for (std::string_view c : {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run",
                             "next_run", "timezone", "namespace"}) {
    out.push_back(pcol(c));
  }
  return out;
}

// Condition A: the task's namespace, or the tasks without one.
Cond periodic_ns_filter(bool has_ns) { return detail::strict_namespace_slot(kPeriodicTable, has_ns); }
// The namespace slot comes before the name slot, so callers push the namespace first.
Cond ns_and_name(bool has_ns) { return periodic_ns_filter(has_ns) && eq(pcol("name"), slot(T::Text)); }

Cond ne(Expr a, Expr b) { return Cond::cmp(std::move(a), CmpOp::Ne, std::move(b)); }

// Condition B: the stored schedule differs from the declared one. A NULL
// time zone matches only a declaration without one, which `!=` alone would
// not see (a comparison with NULL is never true).
Cond schedule_changed(bool has_tz) {
  // With equal cron expressions, a stored NULL zone against a declared "UTC" counts as changed
  // through is_null, and a stored "UTC" against no declared zone through is_not_null. Only the
  // shape with a zone has a second slot.
  Cond cron_changed = ne(pcol("cron_expr"), slot(T::Text));
  if (!has_tz) return cron_changed || Cond::is_not_null(pcol("timezone"));
  return (cron_changed || Cond::is_null(pcol("timezone"))) || ne(pcol("timezone"), slot(T::Text));
}

// The update's text is fixed, so absent bytes still have to fill their slot; the typed NULL clears
// what an earlier declaration stored.
Value bytes_or_null(const std::optional<std::vector<uint8_t>>& v) {
  if (!v) return Value::null(T::Bytes);
  return Value::bytes(std::span<const uint8_t>(*v));
}

// Without a namespace the filter has no slot, so nothing may be pushed; the shape index must come
// from the same test.
void push_ns(std::vector<Value>& binds, std::optional<std::string_view> ns) {
  if (ns) binds.push_back(Value::text(*ns));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

Statement periodic_tasks_select(Dialect d, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Select(kPeriodicTable, periodic_columns()).where(periodic_ns_filter(has_ns)).render(d).sql;
  });
  std::vector<Value> binds;
  push_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement periodic_tasks_select_due(Dialect d, int64_t now, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Cond due = eq(pcol("enabled"), slot(T::Bool)) && Cond::cmp(pcol("next_run"), CmpOp::Le, slot(T::Int64));
    Select s(kPeriodicTable, periodic_columns());
    s.where(due);
    // Unlike the other statements, no namespace here means no filter at all, not the tasks without
    // one.
    if (has_ns) s.and_where(periodic_ns_filter(true));
    return s.render(d).sql;
  });
  std::vector<Value> binds{Value::boolean(true), Value::int64(now)};
  push_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement periodic_tasks_update_declaration(Dialect d, const NewPeriodic& p) {
  // Shape: 2 * (time zone declared) + (namespace given).
  static const FixedText<4> text([](Dialect d, size_t shape) {
    // A declaration with both a time zone and a namespace has shape 2 + 1 = 3, which reads back as
    // true and true.
    const bool has_tz = shape >= 2;
    const bool has_ns = shape % 2 == 1;
    // SQL evaluates SET expressions against the row as it was before the update, so the CASE still
    // compares the old cron_expr and timezone although both are assigned in the same statement.
    return Update(kPeriodicTable)
        .set("task_name", slot(T::Text))
        .set("cron_expr", slot(T::Text))
        .set("args", slot(T::Bytes))
        .set("kwargs", slot(T::Bytes))
        .set("queue", slot(T::Text))
        .set("timezone", slot(T::Text))
        .set("next_run", Expr::case_when(schedule_changed(has_tz), slot(T::Int64), pcol("next_run")))
        .where(ns_and_name(has_ns))
        .render(d)
        ->sql;
  });
  // The cron expression is bound twice, once to be stored and once for the CASE comparison; a
  // declared time zone likewise. With zone and namespace that makes 11 binds, with neither 9.
  std::vector<Value> binds{Value::text(p.task_name), Value::text(p.cron_expr), bytes_or_null(p.args),
                           bytes_or_null(p.kwargs),  Value::text(p.queue),     Value::nullable_text(p.timezone),
                           Value::text(p.cron_expr)};
  if (p.timezone) binds.push_back(Value::text(*p.timezone));
  binds.push_back(Value::int64(p.next_run));
  push_ns(binds, view_of(p.namespace_));
  binds.push_back(Value::text(p.name));
  return text.bind(d, (p.timezone ? 2 : 0) + (p.namespace_ ? 1 : 0), std::move(binds));
}

// Here `enabled` is taken from the declaration, while last_run is not among the columns written.
Statement periodic_tasks_insert(Dialect d, const NewPeriodic& p) {
  return Insert(kPeriodicTable, {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "next_run",
                                 "timezone", "namespace"})
      .row({Cell::of(Value::text(p.name)), Cell::of(Value::text(p.task_name)), Cell::of(Value::text(p.cron_expr)),
            Cell::optional(opt_bytes(p.args)), Cell::optional(opt_bytes(p.kwargs)), Cell::of(Value::text(p.queue)),
            Cell::of(Value::boolean(p.enabled)), Cell::of(Value::int64(p.next_run)),
            Cell::optional(opt_text(p.timezone)), Cell::optional(opt_text(p.namespace_))})
      .render_one(d);
}

// The stored next_run stays as it is, so a task enabled again after that time has passed is due at
// once.
Statement periodic_tasks_update_enabled(Dialect d, std::string_view name, bool enabled,
                                        std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Update(kPeriodicTable).set("enabled", slot(T::Bool)).where(ns_and_name(has_ns)).render(d)->sql;
  });
  std::vector<Value> binds{Value::boolean(enabled)};
  push_ns(binds, ns);
  binds.push_back(Value::text(name));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement periodic_tasks_update_runs(Dialect d, std::string_view name, std::optional<int64_t> last_run,
                                     int64_t next_run, int64_t expected_next_run, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Update(kPeriodicTable)
        .set("last_run", slot(T::Int64))
        .set("next_run", slot(T::Int64))
        .where(ns_and_name(has_ns))
        .and_where(eq(pcol("next_run"), slot(T::Int64)))
        .render(d)
        ->sql;
  });
  // An absent last_run is written as NULL and does not keep the stored value. If two schedulers
  // expect 1000 and the first stores 2000, the second matches no row; this holds only while
  // next_run differs from expected_next_run.
  std::vector<Value> binds{Value::nullable_int64(last_run), Value::int64(next_run)};
  push_ns(binds, ns);
  binds.push_back(Value::text(name));
  binds.push_back(Value::int64(expected_next_run));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement periodic_tasks_delete_by_name(Dialect d, std::string_view name, std::optional<std::string_view> ns) {
  static const FixedText<2> text(
      [](Dialect d, size_t has_ns) { return Delete(kPeriodicTable).where(ns_and_name(has_ns)).render(d).sql; });
  std::vector<Value> binds;
  push_ns(binds, ns);
  binds.push_back(Value::text(name));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

}  // namespace orvane::storage::sql_common

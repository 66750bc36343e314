// Statements on `periodic_tasks`, one row per declared periodic task. The
// table has no primary key: a task is the pair (namespace, name), held unique
// by idx_periodic_tasks_identity, with tasks without a namespace a group of
// their own. So every statement but the due listing selects its rows with
// the namespace filter (periodic_tasks.namespace = $k) or, without a
// namespace, (periodic_tasks.namespace IS NULL); the due listing without a
// namespace spans every namespace. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/periodic_entry.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// Every task of the namespace, paused ones included; columns in table order
// (periodic_from_row reads them).
Statement periodic_tasks_select(Dialect d, std::optional<std::string_view> ns);
// The enabled tasks whose next run is at or before `now`.
Statement periodic_tasks_select_due(Dialect d, int64_t now, std::optional<std::string_view> ns);
// A declaration of an existing task: every defined column is replaced but
// `enabled` and `last_run`, and `next_run` only when the stored schedule (cron
// expression, or time zone with none counting as a value of its own) differs
// from the declared one.
Statement periodic_tasks_update_declaration(Dialect d, const NewPeriodic& declaration);
// The first declaration; fails on the identity index when the row exists.
Statement periodic_tasks_insert(Dialect d, const NewPeriodic& declaration);
Statement periodic_tasks_update_enabled(Dialect d, std::string_view name, bool enabled,
                                        std::optional<std::string_view> ns);
// Moves the schedule on only while it still holds `expected_next_run`: of the
// schedulers that saw one occurrence due, exactly one changes the row (a
// compare-and-set on the stored value).
Statement periodic_tasks_update_runs(Dialect d, std::string_view name, std::optional<int64_t> last_run,
                                     int64_t next_run, int64_t expected_next_run, std::optional<std::string_view> ns);
Statement periodic_tasks_delete_by_name(Dialect d, std::string_view name, std::optional<std::string_view> ns);

// A row of periodic_tasks_select or periodic_tasks_select_due.
template <class Row>
PeriodicEntry periodic_from_row(const Row& r) {
  PeriodicEntry e;
  e.name = r.text(0);
  e.task_name = r.text(1);
  e.cron_expr = r.text(2);
  e.args = r.opt_blob(3);
  e.kwargs = r.opt_blob(4);
  e.queue = r.text(5);
  e.enabled = r.boolean(6);
  e.last_run = r.opt_int64(7);
  e.next_run = r.int64(8);
  e.timezone = r.opt_text(9);
  e.namespace_ = r.opt_text(10);
  return e;
}

// Every row of a result of either backend, in the order it came.
template <class Rows>
std::vector<PeriodicEntry> periodic_from_rows(const Rows& rows) {
  std::vector<PeriodicEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(periodic_from_row(r));
  return out;
}

}  // namespace orvane::storage::sql_common

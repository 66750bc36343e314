// Statement texts of the SQL workflow stores. Thread-safety: each text is a
// function-local constant, built on first use.
#include "workflows/sql_common/statements.hpp"

#include <fmt/format.h>

#include <span>
#include <vector>

namespace orvane::workflows::sql_common {
namespace {

std::string joined(std::span<const std::string_view> columns, std::string_view prefix = {}) {
  std::string out;
  for (const auto c : columns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

const std::string& run_columns() {
  static const std::string s = joined(kRunColumns);
  return s;
}
const std::string& joined_run_columns() {
  static const std::string s = joined(kRunColumns, "r.");
  return s;
}
const std::string& node_columns() {
  static const std::string s = joined(kNodeColumns);
  return s;
}
const std::string& definition_columns() {
  static const std::string s = joined(kDefinitionColumns);
  return s;
}

constexpr std::string_view kScope = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
constexpr std::string_view kJoinedScope = "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";
// The runs still to come after a keyset cursor (created_at desc, id desc).
constexpr std::string_view kAfter = "(created_at < ? OR (created_at = ? AND id < ?))";
constexpr std::string_view kJoinedAfter = "(r.created_at < ? OR (r.created_at = ? AND r.id < ?))";

// The listing's WHERE clause: its filters, then the scope.
std::string listing_where(ListingShape shape) {
  if (!shape.by_name) return fmt::format("WHERE {}{}", shape.by_state ? "state = ? AND " : "", kScope);
  return fmt::format("WHERE d.name = ? AND {}{}", shape.by_state ? "r.state = ? AND " : "", kJoinedScope);
}

std::string listing_from(ListingShape shape) {
  if (!shape.by_name) return fmt::format("SELECT {} FROM workflow_runs", run_columns());
  return fmt::format("SELECT {} FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id",
                     joined_run_columns());
}

size_t shape_index(ListingShape shape) { return (shape.by_name ? 2 : 0) + (shape.by_state ? 1 : 0); }

template <class Build>
const std::string& by_shape(ListingShape shape, Build build) {
  // Built for the four shapes at once, the first time any is asked for.
  static const std::array<std::string, 4> texts = [&] {
    std::array<std::string, 4> t;
    for (const bool name : {false, true}) {
      for (const bool state : {false, true}) t[shape_index({name, state})] = build(ListingShape{name, state});
    }
    return t;
  }();
  return texts[shape_index(shape)];
}

std::string update_node(std::string_view sets) {
  return fmt::format("UPDATE workflow_nodes SET {} WHERE run_id = ? AND node_name = ?", sets);
}

// The stored names of `listed`, quoted and comma-separated, for an IN list.
template <class E, size_t N>
std::string quoted(const std::array<E, N>& listed) {
  std::string out;
  for (const E s : listed) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", as_str(s));
  return out;
}

// A gate is decided only while its run is open: a cancel that lands between
// the decider's check of the run and this write keeps the decision out. NOT
// IN rather than IN, as for the run's own state writes: a stored name no
// state has reads as pending, which is open.
std::string decide_gate(std::string_view sets) {
  std::string not_open;
  for (const WorkflowRunState state : states_not_open()) {
    not_open += fmt::format("{}'{}'", not_open.empty() ? "" : ", ", as_str(state));
  }
  return fmt::format("{} AND status = '{}' AND EXISTS (SELECT 1 FROM workflow_runs WHERE id = ? AND state NOT IN ({}))",
                     update_node(sets), as_str(WorkflowNodeStatus::WaitingApproval), not_open);
}

// A fan-out parent changes only while its status is not closed, so of two
// finishers only one changes the row.
std::string finish_node(std::string_view sets) {
  return fmt::format("{} AND status NOT IN ({})", update_node(sets), quoted(kClosedNodeStatuses));
}

// The settled children of a parent, whose prefix (its name and "[") is bound
// five times: the prefix, then digits, then "]". The same children the
// triggers of 0006_workflow_fan_out_settled count, in words both dialects
// share.
std::string count_settled_children() {
  return fmt::format(
      "(SELECT COUNT(*) FROM workflow_nodes c WHERE c.run_id = ? AND substr(c.node_name, 1, length(?)) = ? AND "
      "length(c.node_name) > length(?) + 1 AND substr(c.node_name, length(c.node_name), 1) = ']' AND "
      "rtrim(substr(c.node_name, length(?) + 1, length(c.node_name) - length(?) - 1), '0123456789') = '' AND "
      "c.status IN ({}))",
      quoted(kSettledNodeStatuses));
}

#define ORVANE_SQL_TEXT(fn, expr)      \
  const std::string& fn() {            \
    static const std::string s = expr; \
    return s;                          \
  }

}  // namespace

ORVANE_SQL_TEXT(run_outside_scope_sql, "SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?")

ORVANE_SQL_TEXT(insert_definition_sql, fmt::format("INSERT INTO workflow_definitions ({}) VALUES ({})",
                                                   definition_columns(), marks(kDefinitionColumns.size())))
ORVANE_SQL_TEXT(definition_by_id_sql,
                fmt::format("SELECT {} FROM workflow_definitions WHERE id = ?", definition_columns()))
ORVANE_SQL_TEXT(definition_by_name_version_sql,
                fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? AND version = ?", definition_columns()))
ORVANE_SQL_TEXT(latest_definition_by_name_sql,
                fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? ORDER BY version DESC LIMIT 1",
                            definition_columns()))

ORVANE_SQL_TEXT(insert_run_sql,
                "INSERT INTO workflow_runs (id, definition_id, params, state, started_at, completed_at, error, "
                "parent_run_id, parent_node_name, created_at, namespace, traceparent, tracestate) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
ORVANE_SQL_TEXT(run_by_id_sql, fmt::format("SELECT {} FROM workflow_runs WHERE id = ? AND {}", run_columns(), kScope))
ORVANE_SQL_TEXT(child_runs_sql,
                fmt::format("SELECT {} FROM workflow_runs WHERE parent_run_id = ? AND {}", run_columns(), kScope))

const std::string& list_runs_sql(ListingShape shape) {
  return by_shape(shape, [](ListingShape s) {
    return fmt::format("{} {} ORDER BY {}created_at DESC LIMIT ? OFFSET ?", listing_from(s), listing_where(s),
                       s.by_name ? "r." : "");
  });
}

const std::string& list_runs_after_sql(ListingShape shape) {
  return by_shape(shape, [](ListingShape s) {
    const std::string_view p = s.by_name ? "r." : "";
    return fmt::format("{} {} AND {} ORDER BY {}created_at DESC, {}id DESC LIMIT ?", listing_from(s), listing_where(s),
                       s.by_name ? kJoinedAfter : kAfter, p, p);
  });
}

const std::string& set_run_state_sql(WorkflowRunState to) {
  // One text per target state, its refused origins written out: the test of
  // the stored state sits in the UPDATE, so no writer can slip in between a
  // read and the write. NOT IN rather than IN keeps a stored name no state
  // has movable, as it reads as pending.
  static const std::array<std::string, 10> texts = [] {
    std::array<std::string, 10> t;
    for (size_t i = 0; i < t.size(); ++i) {
      std::string refused;
      for (const WorkflowRunState from : states_that_may_not_move_to(static_cast<WorkflowRunState>(i))) {
        refused += fmt::format("{}'{}'", refused.empty() ? "" : ", ", as_str(from));
      }
      t[i] = fmt::format(
          "UPDATE workflow_runs SET state = ?, error = ?, completed_at = COALESCE(CAST(? AS BIGINT), completed_at) "
          "WHERE id = ? AND {} AND state NOT IN ({})",
          kScope, refused);
    }
    return t;
  }();
  return texts.at(static_cast<size_t>(to));
}
ORVANE_SQL_TEXT(set_run_completed_at_sql,
                fmt::format("UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND {}", kScope))

ORVANE_SQL_TEXT(insert_node_sql,
                fmt::format("INSERT INTO workflow_nodes ({}) VALUES ({})", node_columns(), marks(kNodeColumns.size())))
ORVANE_SQL_TEXT(node_by_name_sql,
                fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND node_name = ?", node_columns()))
ORVANE_SQL_TEXT(nodes_of_run_sql, fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ?", node_columns()))
// Not LIKE: a "%" or "_" in a node name would act as a wildcard and SQLite's
// LIKE ignores the case of ASCII letters, so one fan-out parent would count
// another's children. substr and length count characters on both dialects,
// and text equality is byte equality on both.
ORVANE_SQL_TEXT(nodes_by_prefix_sql,
                fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND substr(node_name, 1, length(?)) = ?",
                            node_columns()))

ORVANE_SQL_TEXT(set_node_job_sql, update_node("job_id = ?"))
ORVANE_SQL_TEXT(set_node_running_sql, update_node("status = 'running', started_at = ?"))
ORVANE_SQL_TEXT(start_pending_node_sql,
                update_node("status = 'running', started_at = ?, job_id = COALESCE(job_id, ?)") +
                    " AND status = 'pending' AND (job_id IS NULL OR job_id = ?)")
ORVANE_SQL_TEXT(complete_node_sql, update_node("status = 'completed', completed_at = ?, result_hash = ?"))
ORVANE_SQL_TEXT(fail_node_sql, update_node("status = 'failed', error = ?"))
ORVANE_SQL_TEXT(set_node_status_sql, update_node("status = ?"))
ORVANE_SQL_TEXT(set_pending_node_status_sql,
                update_node("status = ?") + fmt::format(" AND status = '{}'", as_str(WorkflowNodeStatus::Pending)))
ORVANE_SQL_TEXT(skip_unstarted_node_sql,
                fmt::format("{} AND status IN ({})", update_node("status = 'skipped'"), quoted(kUnstartedNodeStatuses)))
ORVANE_SQL_TEXT(approve_waiting_gate_sql, decide_gate("status = 'completed', completed_at = ?, result_hash = NULL"))
ORVANE_SQL_TEXT(reject_waiting_gate_sql, decide_gate("status = 'failed', error = ?"))
ORVANE_SQL_TEXT(set_node_fan_out_count_sql, update_node("fan_out_count = ?, status = 'running'"))
ORVANE_SQL_TEXT(
    claim_node_compensation_sql,
    fmt::format("{} AND status = '{}' AND compensation_job_id IS NULL AND EXISTS (SELECT 1 FROM "
                "workflow_runs WHERE id = ? AND state = '{}')",
                update_node("status = 'compensating', compensation_job_id = ?, compensation_started_at = ?"),
                as_str(WorkflowNodeStatus::Completed), as_str(WorkflowRunState::Compensating)))
ORVANE_SQL_TEXT(node_compensation_state_sql,
                "SELECT n.status, n.compensation_job_id, r.state FROM workflow_nodes n LEFT JOIN workflow_runs r "
                "ON r.id = n.run_id WHERE n.run_id = ? AND n.node_name = ?")
ORVANE_SQL_TEXT(set_node_compensation_job_sql,
                update_node("status = 'compensating', compensation_job_id = ?, compensation_started_at = ?"))
ORVANE_SQL_TEXT(set_node_compensated_sql, update_node("status = 'compensated', compensation_completed_at = ?"))
ORVANE_SQL_TEXT(set_node_compensation_failed_sql,
                update_node("status = 'compensation_failed', compensation_completed_at = ?, compensation_error = ?"))
ORVANE_SQL_TEXT(claim_node_job_sql, update_node("job_id = ?") + " AND job_id IS NULL")
ORVANE_SQL_TEXT(node_job_sql, "SELECT job_id FROM workflow_nodes WHERE run_id = ? AND node_name = ?")
ORVANE_SQL_TEXT(finish_fan_out_succeeded_sql, finish_node("status = 'completed', completed_at = ?"))
ORVANE_SQL_TEXT(finish_fan_out_failed_sql, finish_node("status = 'failed', error = ?"))
ORVANE_SQL_TEXT(fan_out_progress_sql,
                "SELECT fan_out_count, fan_out_settled FROM workflow_nodes WHERE run_id = ? AND node_name = ?")
ORVANE_SQL_TEXT(lock_node_sql, "SELECT 1 FROM workflow_nodes WHERE run_id = ? AND node_name = ? FOR UPDATE")
ORVANE_SQL_TEXT(recount_fan_out_sql, update_node(fmt::format("fan_out_settled = {}", count_settled_children())))
ORVANE_SQL_TEXT(count_fan_out_if_absent_sql, recount_fan_out_sql() + " AND fan_out_settled IS NULL")

}  // namespace orvane::workflows::sql_common

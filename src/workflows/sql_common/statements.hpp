// The statement texts of the SQL workflow stores, written once with "?"
// placeholders: SQLite runs them as they are, PostgreSQL after
// number_placeholders. Column lists are declared once and shared by the
// SELECTs, the INSERTs and the row readers (rows.cpp reads in these orders).
//
// Every statement over workflow_runs carries the namespace filter
// "(CAST(? AS TEXT) IS NULL OR namespace = ?)", both placeholders bound to the
// store's scope (NULL unscoped, which matches every run).
//
// Thread-safety: constant texts built once.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "workflows/states.hpp"

namespace orvane::workflows::sql_common {

inline constexpr std::array<std::string_view, 6> kDefinitionColumns = {"id",       "name",          "version",
                                                                       "dag_data", "step_metadata", "created_at"};
inline constexpr std::array<std::string_view, 12> kRunColumns = {
    "id",    "definition_id", "params",           "state",      "started_at",  "completed_at",
    "error", "parent_run_id", "parent_node_name", "created_at", "traceparent", "tracestate"};
inline constexpr std::array<std::string_view, 14> kNodeColumns = {"id",
                                                                  "run_id",
                                                                  "node_name",
                                                                  "job_id",
                                                                  "status",
                                                                  "result_hash",
                                                                  "fan_out_count",
                                                                  "started_at",
                                                                  "completed_at",
                                                                  "error",
                                                                  "compensation_job_id",
                                                                  "compensation_started_at",
                                                                  "compensation_completed_at",
                                                                  "compensation_error"};

// Which listing: by definition name, by state, both, or neither.
struct ListingShape {
  bool by_name = false;
  bool by_state = false;
};

const std::string& run_outside_scope_sql();

const std::string& insert_definition_sql();
const std::string& definition_by_id_sql();
const std::string& definition_by_name_version_sql();
const std::string& latest_definition_by_name_sql();

const std::string& insert_run_sql();
const std::string& run_by_id_sql();
const std::string& child_runs_sql();
// binds: [name], [state], scope, scope, limit, offset
const std::string& list_runs_sql(ListingShape shape);
// binds: [name], [state], scope, scope, cursor created_at twice, cursor id, limit
const std::string& list_runs_after_sql(ListingShape shape);
// binds: state, error, completed_at (NULL keeps it), run id, scope, scope;
// changes the row only while its state may move to `to`.
const std::string& set_run_state_sql(WorkflowRunState to);
const std::string& set_run_completed_at_sql();

// The one node insert, also run once per node of a multi-node insert.
const std::string& insert_node_sql();
const std::string& node_by_name_sql();
const std::string& nodes_of_run_sql();
// binds: run id, prefix, prefix. The prefix is matched by its exact bytes.
const std::string& nodes_by_prefix_sql();

const std::string& set_node_job_sql();
const std::string& set_node_running_sql();
// set_node_running_sql for the start of the node's own job: only a pending
// node tied to that job, or to none yet, moves. binds: started_at, run id,
// node name, job id
const std::string& start_pending_node_sql();
// set_node_status_sql only while the node is pending. binds: status, run id,
// node name
const std::string& set_pending_node_status_sql();
// Status skipped, only while the node has not started. binds: run id, node
// name
const std::string& skip_unstarted_node_sql();
// A gate's decision, only while it waits for approval and its run is open.
// approve binds: completed_at, run id, node name, run id; reject binds:
// error, run id, node name, run id
const std::string& approve_waiting_gate_sql();
const std::string& reject_waiting_gate_sql();
const std::string& complete_node_sql();
const std::string& fail_node_sql();
const std::string& set_node_status_sql();
const std::string& set_node_fan_out_count_sql();
const std::string& set_node_compensation_job_sql();
const std::string& set_node_compensated_sql();
const std::string& set_node_compensation_failed_sql();
// The compensation tie, as one UPDATE whose WHERE holds the whole test (the
// node completed and untied, its run compensating), so that on PostgreSQL a
// second caller waits on the row lock and then finds the tie.
// binds: compensation job id, started_at, run id, node name, run id
const std::string& claim_node_compensation_sql();
// The node's status and compensation job and its run's state, read when the
// claim changed nothing. binds: run id, node name
const std::string& node_compensation_state_sql();
// The node job tie, as one UPDATE that only an untied node passes; on
// PostgreSQL a second caller waits on the row lock and then finds the tie.
// binds: job id, run id, node name
const std::string& claim_node_job_sql();
// The node's job, read when the claim changed nothing. binds: run id, node name
const std::string& node_job_sql();
// binds: completed_at, run id, node name
const std::string& finish_fan_out_succeeded_sql();
// binds: error, run id, node name
const std::string& finish_fan_out_failed_sql();
// A fan-out parent's count and its settled children's number (run id, node
// name); the lock of its row (PostgreSQL); the number counted again from the
// children, always or only while it is absent (binds: run id, then the
// parent's name and "[" five times, then run id and node name).
const std::string& fan_out_progress_sql();
const std::string& lock_node_sql();
const std::string& recount_fan_out_sql();
const std::string& count_fan_out_if_absent_sql();

}  // namespace orvane::workflows::sql_common

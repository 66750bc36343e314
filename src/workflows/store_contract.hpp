// The workflow store contract: the operations every store (SQLite,
// PostgreSQL, Redis) carries under the same names, with the same inputs,
// results, namespace scope and refusals. Stores are not objects behind an
// interface: WorkflowStore (workflow_store.hpp) holds one of them and each of
// its operations matches on it; the concept below states the contract once,
// and every store asserts that it meets it.
//
// Scope. A store is built with an optional namespace, the queue's. An
// unscoped store sees every run and inserts runs with no namespace. A scoped
// store sees only runs stored with exactly its namespace; a run stored
// without one lies outside every scope. Definitions are seen by every store.
//
// Refusals (CoreError::Other, the text alone):
//   "workflow run not found: {run}"             a node insert into a run outside the scope
//   "node '{node}' not found in workflow run {run}"
//                                              a node update of a missing node, or of a
//                                              node whose run lies outside the scope
//   "parent workflow run not found: {parent}"   a scoped insert of a sub-workflow's run
//                                              whose parent lies outside the scope
//   "workflow run id already taken: {run}"      an insert of a run id in use (Redis; the SQL
//                                              stores refuse it through the primary key,
//                                              as CoreError::Database)
// A refused call changes nothing. Reads that find nothing give none, an empty
// list or false; run writes never report a missing run. Of node writes the
// store checks no status transition: whether a change is allowed is the
// caller's decision. A run's state is the exception: set_workflow_run_state
// writes only a move that may_move (states.hpp) allows, so that a run that
// ended cannot be reopened by a late or racing writer.
//
// Atomicity: each operation is atomic on its own; insert_workflow_nodes is
// all or nothing; finish_fan_out_parent, set_workflow_run_state,
// create_compensation_job and the guarded node moves (those answering
// whether they moved the node) are the read-and-change ones, the test and
// the write in one step, so of concurrent writers only those whose move is
// allowed when they write change the row. Every other update writes its
// fields unconditionally: the last writer wins.
//
// Thread-safety: a store value may be copied and used from any thread; it
// holds no lock and no state beyond its scope and its backend handle.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "workflows/compensation_tie.hpp"
#include "workflows/records.hpp"
#include "workflows/states.hpp"

namespace orvane::workflows {

// How a fan-out parent's children ended: every one succeeded, or one failed.
enum class FanOutOutcome : uint8_t { Succeeded, Failed };
// What a decision makes of a gate that waits for approval.
enum class GateDecision : uint8_t { Approve, Reject };

// The error a failed fan-out parent carries when the caller gives none.
inline constexpr std::string_view kFanOutChildFailed = "fan-out child failed";

using OptText = std::optional<std::string>;

// The 27 operations, in the order: guard, definitions, runs, nodes, node
// updates, fan-out finish, compensation tie.
template <class S>
concept WorkflowStoreContract =
    requires(const S& s, std::string_view text, const OptText& opt_text, std::optional<int32_t> version,
             std::optional<WorkflowRunState> state, int64_t n, std::optional<int64_t> opt_n, int32_t count,
             const std::optional<RunCursor>& cursor, const WorkflowDefinition& definition, const WorkflowRun& run,
             const WorkflowNode& node, const std::vector<WorkflowNode>& nodes, WorkflowRunState run_state,
             WorkflowNodeStatus node_status, FanOutOutcome outcome, GateDecision decision, NewJob new_job) {
      // The store's namespace; none for an unscoped store.
      { s.scope() } -> std::same_as<const OptText&>;

      // True when the run lies outside the scope: always false unscoped (no
      // lookup); scoped, true unless a run with that id carries the scope, so a
      // missing run is outside.
      { s.run_outside_scope(text) } -> std::same_as<Result<bool>>;

      // ---- Definitions (no namespace) ----
      // Stores all six fields, step_metadata as the writer's JSON. The caller
      // looks for an existing (name, version) first; a second one is refused.
      { s.insert_workflow_definition(definition) } -> std::same_as<Status>;
      { s.get_workflow_definition(text) } -> std::same_as<Result<std::optional<WorkflowDefinition>>>;
      // With a version: that version. Without: the highest version of the name.
      { s.get_workflow_definition_by_name(text, version) } -> std::same_as<Result<std::optional<WorkflowDefinition>>>;

      // ---- Runs (confined to the scope) ----
      // Stores the run with the scope as its namespace. Refuses an id in use and,
      // on a scoped store, a parent outside the scope; stores nothing then.
      { s.insert_workflow_run(run) } -> std::same_as<Status>;
      // None for a run outside the scope.
      { s.get_workflow_run(text) } -> std::same_as<Result<std::optional<WorkflowRun>>>;
      // (definition name of any version, state, limit, offset): newest
      // created_at first; the order among equal created_at is not fixed.
      { s.list_workflow_runs(opt_text, state, n, n) } -> std::same_as<Result<std::vector<WorkflowRun>>>;
      // (definition name, state, limit, cursor): the keyset page of runs sorting
      // strictly after the cursor by (created_at desc, id desc, ids as bytes);
      // without a cursor the page starts at the newest run.
      { s.list_workflow_runs_after(opt_text, state, n, cursor) } -> std::same_as<Result<std::vector<WorkflowRun>>>;
      // Runs whose parent_run_id is the id, in no fixed order.
      { s.get_child_workflow_runs(text) } -> std::same_as<Result<std::vector<WorkflowRun>>>;
      // (run id, state, error, completed_at): sets state and error (none
      // clears it) and, when given, completed_at, all in one step and only
      // while the stored state may move to `state` (may_move). True when the
      // run was written; false when its state kept it, and when it is missing
      // or outside the scope (nothing reported then).
      { s.set_workflow_run_state(text, run_state, opt_text, opt_n) } -> std::same_as<Result<bool>>;
      { s.set_workflow_run_completed_at(text, n) } -> std::same_as<Status>;

      // ---- Nodes (each applies run_outside_scope to the node's run first) ----
      // All 14 fields; a run outside the scope: "workflow run not found: {}".
      { s.insert_workflow_node(node) } -> std::same_as<Status>;
      // Each distinct run checked once, in list order, before anything is
      // stored; then all nodes or none.
      { s.insert_workflow_nodes(nodes) } -> std::same_as<Status>;
      { s.get_workflow_node(text, text) } -> std::same_as<Result<std::optional<WorkflowNode>>>;
      // In no fixed order; empty for a run outside the scope.
      { s.get_workflow_nodes(text) } -> std::same_as<Result<std::vector<WorkflowNode>>>;
      // The nodes whose name begins with exactly the bytes of the prefix (the
      // caller passes a parent's name and "[" to collect its fan-out children).
      { s.get_workflow_nodes_by_prefix(text, text) } -> std::same_as<Result<std::vector<WorkflowNode>>>;

      // ---- Node updates: (run id, node name, ...); a missing node or a run
      // outside the scope gives "node '{}' not found in workflow run {}". None
      // looks at the current status.
      // job_id
      { s.set_workflow_node_job(text, text, text) } -> std::same_as<Status>;
      // status running, started_at
      { s.set_workflow_node_running(text, text, n) } -> std::same_as<Status>;
      // The same for the start of the node's job (run id, node name, job id,
      // started_at), and only while the node is pending and tied to that job
      // or to none yet, in one write: true when it moved; a missing node or a
      // run outside the scope moves nothing. A worker that read the node
      // pending and then stalled would otherwise write running over whatever
      // the node became meanwhile (its job settled by another worker's
      // attempt).
      { s.start_pending_workflow_node(text, text, text, n) } -> std::same_as<Result<bool>>;
      // The node's status, only while it is pending, in one write: true when
      // it moved; a missing node or a run outside the scope moves nothing. A
      // decider that read a gate pending and stalled would otherwise write
      // waiting_approval over the decision a user made meanwhile.
      { s.set_pending_workflow_node_status(text, text, node_status) } -> std::same_as<Result<bool>>;
      // Status skipped, only while the node has not started
      // (kUnstartedNodeStatuses), in one write: true when it moved; a missing
      // node or a run outside the scope moves nothing. A fail-fast skipper
      // that read the node pending would otherwise write skipped over a node
      // another worker started or settled meanwhile.
      { s.skip_unstarted_workflow_node(text, text) } -> std::same_as<Result<bool>>;
      // (run id, node name, decision, error, completed_at): a node waiting for
      // approval becomes completed with completed_at (the result hash as
      // complete_workflow_node leaves it with none given) on approval, or
      // failed with the error on rejection, in one write and only
      // while it waits and its run is open (kOpenRunStates): true when this
      // call decided it; a node in any other status, a run no longer open
      // (cancelled between the caller's check and this write), a missing
      // node and a run outside the scope give false and write nothing. Of
      // two deciders at once exactly one is told true.
      { s.decide_waiting_gate(text, text, decision, text, n) } -> std::same_as<Result<bool>>;
      // status completed, completed_at, result_hash (none: cleared on the SQL
      // stores, kept on Redis)
      { s.complete_workflow_node(text, text, n, opt_text) } -> std::same_as<Status>;
      // status failed, error; completed_at untouched
      { s.fail_workflow_node(text, text, text) } -> std::same_as<Status>;
      { s.set_workflow_node_status(text, text, node_status) } -> std::same_as<Status>;
      // fan_out_count, status running
      { s.set_workflow_node_fan_out_count(text, text, count) } -> std::same_as<Status>;
      // status compensating, compensation_job_id, compensation_started_at
      { s.set_workflow_node_compensation_job(text, text, text, n) } -> std::same_as<Status>;
      // status compensated, compensation_completed_at
      { s.set_workflow_node_compensated(text, text, n) } -> std::same_as<Status>;
      // (error, completed_at): status compensation_failed, compensation_error,
      // compensation_completed_at
      { s.set_workflow_node_compensation_failed(text, text, text, n) } -> std::same_as<Status>;

      // (run id, node name, outcome, error, completed_at): finishes a fan-out
      // parent unless its status is closed. Succeeded: completed and
      // completed_at (the SQL stores keep the node's error, Redis removes it).
      // Failed: failed and the error, or "fan-out child failed"; completed_at
      // is not written.
      // True only for the call that changed the node; a missing node or a run
      // outside the scope gives false and writes nothing.
      { s.finish_fan_out_parent(text, text, outcome, opt_text, n) } -> std::same_as<Result<bool>>;

      // (run id, node name, job, started_at): the compensation job of a
      // completed node of a compensating run, created and tied to the node
      // (status compensating, compensation_job_id, compensation_started_at)
      // in one transaction or script, so that of any number of callers, at
      // any time, one job is made for the node: a node that names a
      // compensation job already gives that job and nothing is written. The
      // live holder of the job's unique key is tied instead of a new job.
      // A missing node or a run outside the scope: the node refusal above.
      { s.create_compensation_job(text, text, new_job, n) } -> std::same_as<Result<CompensationTie>>;
      // (run id, node name, job): the job of a node that has none, made
      // through the namespace quota and tied to the node (job_id) in one
      // transaction or script, so that of any number of callers, at any
      // time, one job is made for the node: a node that names a job already
      // gives that job and nothing is written. A job the quota sheds is
      // tied as its dead letter; the live holder of the job's unique key is
      // tied instead of a new job. A missing node or a run outside the
      // scope: the node refusal above.
      { s.create_node_job(text, text, new_job) } -> std::same_as<Result<NodeJobTie>>;
    };

}  // namespace orvane::workflows

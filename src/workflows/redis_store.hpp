// The Redis workflow store: the workflow records as hashes on the queue's own
// Redis server, under the Redis backend's key prefix, reached through the
// facade's Redis session; of the backend it includes only its key builders
// (redis_backend/keys.hpp), which name these keys. Keys, after the prefix:
//
//   wf:def:<id>                 hash        a definition
//   wf:def:by_name:<name>       sorted set  definition ids by version
//   wf:run:<id>                 hash        a run, with its namespace
//   wf:runs:all                 sorted set  every run id by created_at
//   wf:runs:by_def:<def id>     sorted set  the runs of one definition
//   wf:runs:by_name:<name>      sorted set  the runs of every version of a name
//   wf:runs:by_state:<state>    sorted set  the runs in one state
//   wf:children:<run id>        set         the runs started by a run
//   wf:run_nodes:<run id>       set         the node names of a run
//   wf:node:<run id>:<name>     hash        a node
//
// Ids and names enter keys as they are; a namespace never does (it lives in
// the run's hash). Each write is one script or one MULTI/EXEC transaction,
// so a refused or failed write leaves nothing half done: the run and
// definition inserts refuse an id or a (name, version) in use, a run write
// creates no hash for a run that is not there and moves the run between the
// state indexes in the same step, and a node list is stored whole or not at
// all.
//
// Thread-safety: safe for concurrent use from any thread; a value holds its
// scope, its key prefix and a storage handle, and every call takes a pooled
// connection of its own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/redis_session.hpp"
#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/redis_documents.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::storage::redis_backend {
class Script;
}  // namespace orvane::storage::redis_backend

namespace orvane::workflows {

class RedisWorkflowStore {
 public:
  // The store on `storage`'s Redis server, scoped to `ns`; sends nothing.
  // Redis keeps no workflow schema, so open and assemble are one. An SQL
  // backend is refused.
  static Result<RedisWorkflowStore> open(storage::Storage storage, OptText ns);
  static Result<RedisWorkflowStore> assemble(storage::Storage storage, OptText ns) {
    return open(std::move(storage), std::move(ns));
  }

  const OptText& scope() const { return scope_; }
  const std::string& prefix() const { return prefix_; }
  // Nothing to apply: the keys come into being with the first write.
  Result<std::vector<std::string>> migrate() const { return std::vector<std::string>(); }

  Result<bool> run_outside_scope(std::string_view run_id) const;

  Status insert_workflow_definition(const WorkflowDefinition& definition) const;
  Result<std::optional<WorkflowDefinition>> get_workflow_definition(std::string_view id) const;
  Result<std::optional<WorkflowDefinition>> get_workflow_definition_by_name(std::string_view name,
                                                                            std::optional<int32_t> version) const;

  Status insert_workflow_run(const WorkflowRun& run) const;
  Result<std::optional<WorkflowRun>> get_workflow_run(std::string_view id) const;
  Result<std::vector<WorkflowRun>> list_workflow_runs(const OptText& definition_name,
                                                      std::optional<WorkflowRunState> state, int64_t limit,
                                                      int64_t offset) const;
  Result<std::vector<WorkflowRun>> list_workflow_runs_after(const OptText& definition_name,
                                                            std::optional<WorkflowRunState> state, int64_t limit,
                                                            const std::optional<RunCursor>& cursor) const;
  Result<std::vector<WorkflowRun>> get_child_workflow_runs(std::string_view parent_run_id) const;
  Result<bool> set_workflow_run_state(std::string_view run_id, WorkflowRunState state, const OptText& error,
                                      std::optional<int64_t> completed_at = std::nullopt) const;
  Status set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at) const;

  Status insert_workflow_node(const WorkflowNode& node) const;
  Status insert_workflow_nodes(const std::vector<WorkflowNode>& nodes) const;
  Result<std::optional<WorkflowNode>> get_workflow_node(std::string_view run_id, std::string_view node_name) const;
  Result<std::vector<WorkflowNode>> get_workflow_nodes(std::string_view run_id) const;
  Result<std::vector<WorkflowNode>> get_workflow_nodes_by_prefix(std::string_view run_id,
                                                                 std::string_view prefix) const;

  Status set_workflow_node_job(std::string_view run_id, std::string_view node_name, std::string_view job_id) const;
  // Every node's job, or none of them when a node is missing.
  Status set_workflow_node_jobs(std::string_view run_id,
                                std::span<const std::pair<std::string, std::string>> jobs) const;
  Status set_workflow_node_running(std::string_view run_id, std::string_view node_name, int64_t started_at) const;
  Result<bool> start_pending_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view job_id,
                                           int64_t started_at) const;
  Result<bool> set_pending_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                WorkflowNodeStatus status) const;
  Result<bool> skip_unstarted_workflow_node(std::string_view run_id, std::string_view node_name) const;
  Result<bool> decide_waiting_gate(std::string_view run_id, std::string_view node_name, GateDecision decision,
                                   std::string_view error, int64_t completed_at) const;
  Status complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                                const OptText& result_hash) const;
  Status fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error) const;
  Status set_workflow_node_status(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status) const;
  Status set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name, int32_t count) const;
  Status set_workflow_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                            std::string_view job_id, int64_t started_at) const;
  Status set_workflow_node_compensated(std::string_view run_id, std::string_view node_name, int64_t completed_at) const;
  Status set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                               std::string_view error, int64_t completed_at) const;

  Result<bool> finish_fan_out_parent(std::string_view run_id, std::string_view node_name, FanOutOutcome outcome,
                                     const OptText& error, int64_t completed_at) const;

  Result<CompensationTie> create_compensation_job(std::string_view run_id, std::string_view node_name, NewJob job,
                                                  int64_t started_at) const;
  Result<NodeJobTie> create_node_job(std::string_view run_id, std::string_view node_name, NewJob job) const;

 private:
  RedisWorkflowStore(storage::Storage storage, std::string prefix, OptText scope)
      : storage_(std::move(storage)), prefix_(std::move(prefix)), scope_(std::move(scope)) {}

  // A pooled connection; a pool failure is "redis conn: {}".
  Result<std::unique_ptr<storage::RedisSession>> session() const;
  std::string node_key(std::string_view run_id, std::string_view node_name) const;
  // A tied enqueue's tie to a node of a run inside the scope, by `id_field`.
  Result<storage::JobTie> node_tie(std::string_view run_id, std::string_view node_name,
                                   std::string_view id_field) const;

  // The run's hash, or none when it is missing or outside the scope.
  Result<std::optional<WorkflowRun>> read_run(storage::RedisSession& s, std::string_view run_id) const;
  // Runs of `ids` in their order, read in one pipeline; the missing, those
  // outside the scope and, with a state, those in another state left out.
  Result<std::vector<WorkflowRun>> read_runs(storage::RedisSession& s, std::span<const std::string> ids,
                                             std::optional<WorkflowRunState> state) const;
  // The sorted set a listing walks: by name (every version), else by state,
  // else all.
  std::string listing_key(const OptText& definition_name, std::optional<WorkflowRunState> state) const;
  // A compare-and-set script on the node's hash (KEYS[1]), given its run's
  // hash too (KEYS[2]), that answers 1 when it wrote; a run outside the
  // scope writes nothing.
  Result<bool> guarded_node_write(std::string_view run_id, std::string_view node_name,
                                  const storage::redis_backend::Script& script,
                                  std::span<const std::string> args) const;
  // The node's fields set in one step, only while its hash exists; the
  // node-not-found error otherwise, and for a run outside the scope.
  Status update_node(std::string_view run_id, std::string_view node_name,
                     const redis_documents::FieldPairs& pairs) const;
  // Writes the nodes in one transaction unless one of them is stored
  // already (or repeats in the list), all checked under WATCH.
  Status store_nodes(std::span<const WorkflowNode> nodes) const;

  storage::Storage storage_;
  std::string prefix_;
  OptText scope_;
};

static_assert(WorkflowStoreContract<RedisWorkflowStore>);

}  // namespace orvane::workflows

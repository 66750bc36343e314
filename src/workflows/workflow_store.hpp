// WorkflowStore: the one workflow store value of a queue, holding the store
// of the queue's backend scoped to the queue's namespace. Each operation
// matches on the store it holds and calls the operation of the same name,
// with the same inputs, returning its result unchanged: no dispatch
// converts, retries or logs. The operations are those of the contract
// (store_contract.hpp).
//
// A backend joins by adding its store to Variant and its case to open().
// Redis keeps no workflow schema: its migration applies nothing.
//
// Thread-safety: copies are cheap (the stores share the queue's pool) and
// may be used from any thread at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/storage/storage.hpp"
#include "workflows/postgres_store.hpp"
#include "workflows/records.hpp"
#include "workflows/redis_store.hpp"
#include "workflows/sqlite_store.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::workflows {

class WorkflowStore {
 public:
  using Variant = std::variant<SqliteWorkflowStore, PostgresWorkflowStore, RedisWorkflowStore>;

  explicit WorkflowStore(SqliteWorkflowStore store) : store_(std::move(store)) {}
  explicit WorkflowStore(PostgresWorkflowStore store) : store_(std::move(store)) {}
  explicit WorkflowStore(RedisWorkflowStore store) : store_(std::move(store)) {}

  // The store of `storage`'s backend, scoped to `ns`. With `auto_migrate` the
  // workflow schema is brought up to date first (the first workflow call of
  // a queue); a migration failure is returned and no store is built.
  static Result<WorkflowStore> open(const storage::Storage& storage, OptText ns, bool auto_migrate);
  // The workflow migrations that this call applied on `storage`'s database,
  // in order (PyQueue.migrate's "workflow_applied"); empty on a backend
  // without workflow tables.
  static Result<std::vector<std::string>> migrate_schema(const storage::Storage& storage);

  const Variant& variant() const { return store_; }

  // ---- The contract, dispatched ----
  const OptText& scope() const;
  Result<std::vector<std::string>> migrate() const;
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
  // The jobs of several nodes of one run, all or none (one transaction on
  // the SQL stores, one script on Redis).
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
  Variant store_;
};

static_assert(WorkflowStoreContract<WorkflowStore>);

}  // namespace orvane::workflows

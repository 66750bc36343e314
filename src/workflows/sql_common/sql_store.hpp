// The operations of the SQL workflow stores, written once over the facade's
// SQL session: the same statement texts on SQLite and PostgreSQL (numbered on
// PostgreSQL), the namespace scope bound into every run statement, and the
// run guard in front of every node operation. SqliteWorkflowStore and
// PostgresWorkflowStore are this body on their backend.
//
// Every operation takes its connections from the queue's pool and holds at
// most one at a time: the guard's session is given back before the
// operation takes its own, so guard and statement are two steps, not one
// transaction. insert_workflow_nodes is the one operation with a transaction.
//
// Thread-safety: safe for concurrent use from any thread (see
// store_contract.hpp); a value holds its scope and a storage handle only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sql_session.hpp"
#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/store_contract.hpp"

namespace orvane::workflows::sql_common {

class SqlWorkflowStore {
 public:
  SqlWorkflowStore(storage::Storage storage, OptText scope, storage::SqlDialect dialect);

  const OptText& scope() const { return scope_; }
  storage::SqlDialect dialect() const { return dialect_; }

  // The workflow migrations on one pooled connection, ledger
  // "workflow_schema_migrations"; the versions this call applied.
  Result<std::vector<std::string>> migrate() const;

  // The node insert once per node in list order inside one transaction: a
  // plain BEGIN, or a savepoint when `session` is inside a transaction
  // already. The first failing insert rolls all of them back and is returned
  // (the rollback's own failure instead, should it fail). An empty list
  // still opens and commits.
  static Status insert_nodes_tx(storage::SqlSession& session, std::span<const WorkflowNode> nodes);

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
  // set_workflow_node_job for each (node name, job id) of one run, in one
  // transaction: a fan-out's children get their jobs in one commit rather
  // than one each. A node that is missing rolls all of them back.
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

 protected:
  const storage::Storage& storage() const { return storage_; }

 private:
  Result<std::unique_ptr<storage::SqlSession>> session() const;
  // The statement as this store's dialect runs it.
  std::string text(const std::string& sql) const;
  Result<int64_t> execute(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<storage::SqlRow>> query(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<WorkflowRun>> runs(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::vector<WorkflowNode>> nodes(const std::string& sql, std::span<const storage::SqlParam> params) const;
  Result<std::optional<WorkflowDefinition>> definition(const std::string& sql,
                                                       std::span<const storage::SqlParam> params) const;
  // A node update under the guard: the node-not-found error when the run lies
  // outside the scope or no row changed.
  Status update_node(std::string_view run_id, std::string_view node_name, const std::string& sql,
                     std::vector<storage::SqlParam> own) const;
  // The scope bound for both placeholders of the namespace filter.
  storage::SqlParam scope_param() const { return storage::SqlParam::nullable_text(scope_); }

  storage::Storage storage_;
  OptText scope_;
  storage::SqlDialect dialect_;
};

static_assert(WorkflowStoreContract<SqlWorkflowStore>);

}  // namespace orvane::workflows::sql_common

// The workflow store dispatch and the opening of a queue's store.
// Thread-safety: see workflow_store.hpp.
#include "workflows/workflow_store.hpp"

// Calls store.op(args...) on whichever store the value holds.
#define ORVANE_WORKFLOW_DISPATCH(op, ...) \
  std::visit([&](const auto& workflow_store_) { return workflow_store_.op(__VA_ARGS__); }, store_)

namespace orvane::workflows {
namespace {

template <class Store>
Result<WorkflowStore> open_store(const storage::Storage& storage, OptText ns, bool auto_migrate) {
  auto store = auto_migrate ? Store::open(storage.clone_handle(), std::move(ns))
                            : Store::assemble(storage.clone_handle(), std::move(ns));
  ORVANE_TRY(store);
  return WorkflowStore(std::move(*store));
}

}  // namespace

Result<WorkflowStore> WorkflowStore::open(const storage::Storage& storage, OptText ns, bool auto_migrate) {
  const auto dialect = storage.sql_dialect();
  if (!dialect) return open_store<RedisWorkflowStore>(storage, std::move(ns), auto_migrate);
  if (*dialect == storage::SqlDialect::Postgres) {
    return open_store<PostgresWorkflowStore>(storage, std::move(ns), auto_migrate);
  }
  return open_store<SqliteWorkflowStore>(storage, std::move(ns), auto_migrate);
}

Result<std::vector<std::string>> WorkflowStore::migrate_schema(const storage::Storage& storage) {
  // Redis keeps no workflow tables: nothing to apply.
  if (!storage.sql_dialect()) return std::vector<std::string>();
  auto store = open(storage, std::nullopt, false);
  ORVANE_TRY(store);
  return store->migrate();
}

const OptText& WorkflowStore::scope() const {
  return std::visit([](const auto& s) -> const OptText& { return s.scope(); }, store_);
}

Result<std::vector<std::string>> WorkflowStore::migrate() const { return ORVANE_WORKFLOW_DISPATCH(migrate); }

Result<bool> WorkflowStore::run_outside_scope(std::string_view run_id) const {
  return ORVANE_WORKFLOW_DISPATCH(run_outside_scope, run_id);
}

Status WorkflowStore::insert_workflow_definition(const WorkflowDefinition& definition) const {
  return ORVANE_WORKFLOW_DISPATCH(insert_workflow_definition, definition);
}

Result<std::optional<WorkflowDefinition>> WorkflowStore::get_workflow_definition(std::string_view id) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_definition, id);
}

Result<std::optional<WorkflowDefinition>> WorkflowStore::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_definition_by_name, name, version);
}

Status WorkflowStore::insert_workflow_run(const WorkflowRun& run) const {
  return ORVANE_WORKFLOW_DISPATCH(insert_workflow_run, run);
}

Result<std::optional<WorkflowRun>> WorkflowStore::get_workflow_run(std::string_view id) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_run, id);
}

Result<std::vector<WorkflowRun>> WorkflowStore::list_workflow_runs(const OptText& definition_name,
                                                                   std::optional<WorkflowRunState> state, int64_t limit,
                                                                   int64_t offset) const {
  return ORVANE_WORKFLOW_DISPATCH(list_workflow_runs, definition_name, state, limit, offset);
}

Result<std::vector<WorkflowRun>> WorkflowStore::list_workflow_runs_after(const OptText& definition_name,
                                                                         std::optional<WorkflowRunState> state,
                                                                         int64_t limit,
                                                                         const std::optional<RunCursor>& cursor) const {
  return ORVANE_WORKFLOW_DISPATCH(list_workflow_runs_after, definition_name, state, limit, cursor);
}

Result<std::vector<WorkflowRun>> WorkflowStore::get_child_workflow_runs(std::string_view parent_run_id) const {
  return ORVANE_WORKFLOW_DISPATCH(get_child_workflow_runs, parent_run_id);
}

Result<bool> WorkflowStore::set_workflow_run_state(std::string_view run_id, WorkflowRunState state,
                                                   const OptText& error, std::optional<int64_t> completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_run_state, run_id, state, error, completed_at);
}

Status WorkflowStore::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_run_completed_at, run_id, completed_at);
}

Status WorkflowStore::insert_workflow_node(const WorkflowNode& node) const {
  return ORVANE_WORKFLOW_DISPATCH(insert_workflow_node, node);
}

Status WorkflowStore::insert_workflow_nodes(const std::vector<WorkflowNode>& nodes) const {
  return ORVANE_WORKFLOW_DISPATCH(insert_workflow_nodes, nodes);
}

Result<std::optional<WorkflowNode>> WorkflowStore::get_workflow_node(std::string_view run_id,
                                                                     std::string_view node_name) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_node, run_id, node_name);
}

Result<std::vector<WorkflowNode>> WorkflowStore::get_workflow_nodes(std::string_view run_id) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_nodes, run_id);
}

Result<std::vector<WorkflowNode>> WorkflowStore::get_workflow_nodes_by_prefix(std::string_view run_id,
                                                                              std::string_view prefix) const {
  return ORVANE_WORKFLOW_DISPATCH(get_workflow_nodes_by_prefix, run_id, prefix);
}

Status WorkflowStore::set_workflow_node_jobs(std::string_view run_id,
                                             std::span<const std::pair<std::string, std::string>> jobs) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_jobs, run_id, jobs);
}

Status WorkflowStore::set_workflow_node_job(std::string_view run_id, std::string_view node_name,
                                            std::string_view job_id) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_job, run_id, node_name, job_id);
}

Status WorkflowStore::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                int64_t started_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_running, run_id, node_name, started_at);
}

Result<bool> WorkflowStore::start_pending_workflow_node(std::string_view run_id, std::string_view node_name,
                                                        std::string_view job_id, int64_t started_at) const {
  return ORVANE_WORKFLOW_DISPATCH(start_pending_workflow_node, run_id, node_name, job_id, started_at);
}

Result<bool> WorkflowStore::set_pending_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                             WorkflowNodeStatus status) const {
  return ORVANE_WORKFLOW_DISPATCH(set_pending_workflow_node_status, run_id, node_name, status);
}

Result<bool> WorkflowStore::skip_unstarted_workflow_node(std::string_view run_id, std::string_view node_name) const {
  return ORVANE_WORKFLOW_DISPATCH(skip_unstarted_workflow_node, run_id, node_name);
}

Result<bool> WorkflowStore::decide_waiting_gate(std::string_view run_id, std::string_view node_name,
                                                GateDecision decision, std::string_view error,
                                                int64_t completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(decide_waiting_gate, run_id, node_name, decision, error, completed_at);
}

Status WorkflowStore::complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                                             const OptText& result_hash) const {
  return ORVANE_WORKFLOW_DISPATCH(complete_workflow_node, run_id, node_name, completed_at, result_hash);
}

Status WorkflowStore::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                         std::string_view error) const {
  return ORVANE_WORKFLOW_DISPATCH(fail_workflow_node, run_id, node_name, error);
}

Status WorkflowStore::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                               WorkflowNodeStatus status) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_status, run_id, node_name, status);
}

Status WorkflowStore::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                      int32_t count) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_fan_out_count, run_id, node_name, count);
}

Status WorkflowStore::set_workflow_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                         std::string_view job_id, int64_t started_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_compensation_job, run_id, node_name, job_id, started_at);
}

Status WorkflowStore::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                    int64_t completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_compensated, run_id, node_name, completed_at);
}

Status WorkflowStore::set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                            std::string_view error, int64_t completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(set_workflow_node_compensation_failed, run_id, node_name, error, completed_at);
}

Result<bool> WorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                  FanOutOutcome outcome, const OptText& error,
                                                  int64_t completed_at) const {
  return ORVANE_WORKFLOW_DISPATCH(finish_fan_out_parent, run_id, node_name, outcome, error, completed_at);
}

Result<CompensationTie> WorkflowStore::create_compensation_job(std::string_view run_id, std::string_view node_name,
                                                               NewJob job, int64_t started_at) const {
  return ORVANE_WORKFLOW_DISPATCH(create_compensation_job, run_id, node_name, std::move(job), started_at);
}

Result<NodeJobTie> WorkflowStore::create_node_job(std::string_view run_id, std::string_view node_name,
                                                  NewJob job) const {
  return ORVANE_WORKFLOW_DISPATCH(create_node_job, run_id, node_name, std::move(job));
}

}  // namespace orvane::workflows

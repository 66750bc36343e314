// PyQueue run finalisation, compensation records and run cancellation. Only
// finalize_run_if_terminal decides anything; the compensation writers record
// what the tracker passes and never look at the current state, so a tracker
// that restarts may write a state again. Each method takes the store while
// holding the interpreter lock and releases it once around all its store
// calls, stopping at the first error (earlier writes of the call stay).
// Thread-safety: the queue is borrowed shared; any thread may call.
#include "python/py_queue/workflow_ops/lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/storage/clock.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/py_queue/workflow_ops/nodes.hpp"
#include "workflows/records.hpp"
#include "workflows/states.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

using std::optional;
using std::string;
using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

constexpr std::string_view kTarget = "_orvane::py_queue::workflow_ops::lifecycle";
constexpr std::string_view kFanOutFailed = "fan-out child failed";

// A node the tracker has settled for good. Compensating is not: its
// compensation job still runs.
bool settled(WorkflowNodeStatus status) {
  switch (status) {
    case WorkflowNodeStatus::Completed:
    case WorkflowNodeStatus::Failed:
    case WorkflowNodeStatus::Skipped:
    case WorkflowNodeStatus::CacheHit:
    case WorkflowNodeStatus::Compensated:
    case WorkflowNodeStatus::CompensationFailed:
      return true;
    case WorkflowNodeStatus::Pending:
    case WorkflowNodeStatus::Running:
    case WorkflowNodeStatus::WaitingApproval:
    case WorkflowNodeStatus::Compensating:
      return false;
  }
  return false;
}

// A child run that a cancellation still has to reach.
bool unfinished(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Pending:
    case WorkflowRunState::Running:
    case WorkflowRunState::Paused:
    case WorkflowRunState::Compensating:
      return true;
    case WorkflowRunState::Completed:
    case WorkflowRunState::CompletedWithFailures:
    case WorkflowRunState::Failed:
    case WorkflowRunState::Cancelled:
    case WorkflowRunState::Compensated:
    case WorkflowRunState::CompensationFailed:
      return false;
  }
  return false;
}

// The run's state, then (when given) its completion time: a failing second
// write leaves the new state in place.
Status write_run_end(const WorkflowStore& store, const string& run_id, WorkflowRunState state,
                     const optional<string>& error, optional<int64_t> completed_at) {
  ORVANE_TRY(store.set_workflow_run_state(run_id, state, error));
  if (completed_at) ORVANE_TRY(store.set_workflow_run_completed_at(run_id, *completed_at));
  return {};
}

nb::object run_state_write(PyQueue& q, const string& run_id, WorkflowRunState state, const optional<string>& error,
                           optional<int64_t> completed_at) {
  const WorkflowStore wf = store(q);
  unwrap(without_gil([&] { return write_run_end(wf, run_id, state, error, completed_at); }));
  return nb::none();
}

nb::object finalize_run_if_terminal(PyQueue& q, string run_id) {
  const WorkflowStore wf = store(q);
  auto outcome = without_gil([&]() -> Result<optional<WorkflowRunState>> {
    auto nodes = wf.get_workflow_nodes(run_id);
    ORVANE_TRY(nodes);
    bool failed = false;
    for (const WorkflowNode& node : *nodes) {
      if (!settled(node.status)) return optional<WorkflowRunState>{};
      failed = failed || node.status == WorkflowNodeStatus::Failed;
    }
    // Read after the nodes, right before the write: a reconcile pass that
    // found the run running may get here after its saga began compensating,
    // which a write of "failed" would end for good.
    auto moved_on = run_moved_past_its_nodes(wf, run_id);
    ORVANE_TRY(moved_on);
    if (*moved_on) return optional<WorkflowRunState>{};
    const int64_t now = now_ms();
    const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
    const optional<string> error = failed ? optional<string>(kFanOutFailed) : std::nullopt;
    ORVANE_TRY(write_run_end(wf, run_id, state, error, now));
    return optional<WorkflowRunState>(state);
  });
  const optional<WorkflowRunState> state = unwrap(std::move(outcome));
  if (!state) return nb::none();
  return nb::str(string(workflows::as_str(*state)).c_str());
}

nb::object set_run_completed_with_failures(PyQueue& q, string run_id) {
  return run_state_write(q, run_id, WorkflowRunState::CompletedWithFailures, std::nullopt, std::nullopt);
}

nb::object set_run_compensating(PyQueue& q, string run_id) {
  return run_state_write(q, run_id, WorkflowRunState::Compensating, std::nullopt, std::nullopt);
}

nb::object set_run_compensated(PyQueue& q, string run_id, int64_t completed_at) {
  return run_state_write(q, run_id, WorkflowRunState::Compensated, std::nullopt, completed_at);
}

nb::object set_run_compensation_failed(PyQueue& q, string run_id, int64_t completed_at, optional<string> error) {
  return run_state_write(q, run_id, WorkflowRunState::CompensationFailed, error, completed_at);
}

nb::object set_node_compensation_job(PyQueue& q, string run_id, string node_name, string job_id, int64_t started_at) {
  const WorkflowStore wf = store(q);
  unwrap(without_gil([&] { return wf.set_workflow_node_compensation_job(run_id, node_name, job_id, started_at); }));
  return nb::none();
}

nb::object set_node_compensated(PyQueue& q, string run_id, string node_name, int64_t completed_at) {
  const WorkflowStore wf = store(q);
  unwrap(without_gil([&] { return wf.set_workflow_node_compensated(run_id, node_name, completed_at); }));
  return nb::none();
}

nb::object set_node_compensation_failed(PyQueue& q, string run_id, string node_name, string error,
                                        int64_t completed_at) {
  const WorkflowStore wf = store(q);
  unwrap(without_gil([&] { return wf.set_workflow_node_compensation_failed(run_id, node_name, error, completed_at); }));
  return nb::none();
}

// Iterative, with a visited set: parent links written by hand or by a buggy
// tracker may form a cycle, which must end the walk rather than recurse
// without end.
Status cancel_tree(const PyQueue& q, const WorkflowStore& wf, const string& root) {
  const int64_t now = now_ms();
  std::unordered_set<string> visited;
  std::vector<string> stack{root};
  while (!stack.empty()) {
    string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    auto nodes = wf.get_workflow_nodes(id);
    ORVANE_TRY(nodes);
    cancel_node_job(q.storage(), wf, id, *nodes, q.ns());
    ORVANE_TRY(write_run_end(wf, id, WorkflowRunState::Cancelled, std::nullopt, now));
    auto children = wf.get_child_workflow_runs(id);
    if (!children) {
      ORVANE_LOG_WARN(kTarget, "[orvane] get_child_workflow_runs({}) failed during cancel: {}", id,
                      children.error().message());
      continue;
    }
    for (WorkflowRun& child : *children) {
      if (unfinished(child.state) && !visited.contains(child.id)) stack.push_back(std::move(child.id));
    }
  }
  return {};
}

nb::object cancel_workflow_run(PyQueue& q, string run_id) {
  const WorkflowStore wf = store(q);
  unwrap(without_gil([&] { return cancel_tree(q, wf, run_id); }));
  return nb::none();
}

}  // namespace

void def_lifecycle_methods(nb::handle cls) {
  using namespace kind;
  def_method<&finalize_run_if_terminal>(
      cls, "finalize_run_if_terminal", params(arg<Text>("run_id")),
      "Check whether all workflow nodes are terminal and finalize the run.\n\n"
      "When every node is completed, failed, skipped, cache_hit, compensated or\n"
      "compensation_failed (also when the run has no nodes), the run is stamped\n"
      "\"failed\" (error \"fan-out child failed\") if any node failed, else \"completed\"\n"
      "with its error cleared, and completed_at is set to now. Returns that outcome,\n"
      "or None when a node is still pending, running, waiting for approval or\n"
      "compensating, or the run is compensating or compensated (nothing is\n"
      "written then).");
  def_method<&set_run_completed_with_failures>(
      cls, "set_workflow_run_completed_with_failures", params(arg<Text>("run_id")),
      "Override a run that finalized as `Failed` to `CompletedWithFailures`.\n\n"
      "Called after mark_workflow_node_result answered \"failed\" for a run with\n"
      "on_failure=\"continue\" built with compensate_on_continue=True, before the run\n"
      "goes to the saga orchestrator. Clears the run's error; completed_at stays.");
  def_method<&set_run_compensating>(cls, "set_workflow_run_compensating", params(arg<Text>("run_id")),
                                    "Set a workflow run's state to `Compensating`.\n\nClears the run's error.");
  def_method<&set_run_compensated>(cls, "set_workflow_run_compensated",
                                   params(arg<Text>("run_id"), arg<I64>("completed_at")),
                                   "Set a workflow run's state to `Compensated` and stamp `completed_at`.\n\n"
                                   "Clears the run's error.");
  def_method<&set_run_compensation_failed>(
      cls, "set_workflow_run_compensation_failed",
      params(arg<Text>("run_id"), arg<I64>("completed_at"), arg<OptText>("error", kNone)),
      "Set a workflow run's state to `CompensationFailed` and stamp\n"
      "`completed_at`; `error` is stored as the run's error (None clears it).");
  def_method<&set_node_compensation_job>(
      cls, "set_workflow_node_compensation_job",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("compensation_job_id"), arg<I64>("started_at")),
      "Mark a node as `Compensating`, recording the compensation job id\n"
      "and the time its compensation started.");
  def_method<&set_node_compensated>(cls, "set_workflow_node_compensated",
                                    params(arg<Text>("run_id"), arg<Text>("node_name"), arg<I64>("completed_at")),
                                    "Mark a node as `Compensated`.\n\n"
                                    "Records compensation_completed_at; the node's own completed_at stays.");
  def_method<&set_node_compensation_failed>(
      cls, "set_workflow_node_compensation_failed",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("error"), arg<I64>("completed_at")),
      "Mark a node as `CompensationFailed`, recording the error and\n"
      "the time the compensation ended.");
  def_method<&cancel_workflow_run>(cls, "cancel_workflow_run", params(arg<Text>("run_id")),
                                   "Cancel a workflow run and all of its sub-workflow descendants.\n\n"
                                   "Each visited run is marked cancelled with one completion time, its nodes\n"
                                   "that have not started are skipped and their jobs cancelled; nodes already\n"
                                   "running are left alone, as cancel_job leaves running jobs alone. Only\n"
                                   "unfinished children (pending, running, paused, compensating) are followed.\n"
                                   "The traversal is iterative with a visited set, so an accidental cycle in the\n"
                                   "parent_run_id links ends the walk instead of recursing without end.");
}

}  // namespace orvane::py_queue::workflow_ops

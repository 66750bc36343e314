// PyQueue run finalisation, compensation records and run cancellation. Only
// finalize_run_if_terminal decides anything; the run writers record what the
// tracker passes, through the store's conditional write, which refuses a
// move out of a state the run may not leave (states.hpp): a tracker that
// restarts may write a state again, but no late writer reopens a run that
// ended. Each method takes the store while holding the interpreter lock and
// releases it once around all its store calls, stopping at the first error
// (earlier writes of the call stay).
// Thread-safety: the queue is borrowed shared; any thread may call.
#include "python/py_queue/workflow_ops/lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/results.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/py_queue/workflow_ops/nodes.hpp"
#include "python/py_queue/workflow_ops/refusals.hpp"
#include "workflows/records.hpp"
#include "workflows/states.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

using std::optional;
using std::string;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

constexpr std::string_view kTarget = "_orvane::py_queue::workflow_ops::lifecycle";
constexpr std::string_view kFanOutFailed = "fan-out child failed";

// The run's state and (when given) its completion time, in one conditional
// write; True when the run moved, False when its state kept it (or there is
// no such run).
nb::object run_state_write(PyQueue& q, const string& run_id, WorkflowRunState state, const optional<string>& error,
                           optional<int64_t> completed_at) {
  const WorkflowStore wf = store(q);
  const bool written =
      unwrap(without_gil([&] { return wf.set_workflow_run_state(run_id, state, error, completed_at); }));
  return nb::bool_(written);
}

nb::object finalize_run_if_terminal(PyQueue& q, string run_id) {
  const WorkflowStore wf = store(q);
  auto outcome = without_gil([&]() -> workflows::Outcome<optional<WorkflowRunState>> {
    auto nodes = wf.get_workflow_nodes(run_id);
    if (!nodes) return workflows::refuse(std::move(nodes.error()));
    return transitions(q, wf).end_run_if_settled(run_id, *nodes, false, string(kFanOutFailed), now_ms());
  });
  const optional<WorkflowRunState> state = unwrap_outcome(std::move(outcome));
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

// A compensation is not passed through the namespace quota: shedding it
// would leave a step done that its saga has decided to undo. The job counts
// toward the quota once it is written, as every job does.
nb::object create_node_compensation_job(PyQueue& q, string run_id, string node_name, string task_name, string payload,
                                        string unique_key, string metadata, int64_t started_at, string queue,
                                        optional<int32_t> priority, optional<int32_t> max_retries,
                                        optional<string> depends_on) {
  const WorkflowStore wf = store(q);
  const int64_t now = now_ms();
  NewJob job;
  job.scheduled_at = now;
  job.timeout_ms = ms_from_seconds("timeout", q.default_timeout());
  job.queue = std::move(queue);
  job.task_name = std::move(task_name);
  job.payload = to_bytes(std::move(payload));
  if (depends_on) job.depends_on.push_back(std::move(*depends_on));
  job.unique_key = std::move(unique_key);
  job.metadata = std::move(metadata);
  job.namespace_ = q.ns();
  job.priority = priority.value_or(q.default_priority());
  job.max_retries = max_retries.value_or(q.default_retry());
  const workflows::CompensationTie tie =
      unwrap(without_gil([&] { return wf.create_compensation_job(run_id, node_name, std::move(job), started_at); }));
  if (!tie.job_id) return nb::none();
  return nb::str(tie.job_id->data(), tie.job_id->size());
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
// without end. Each run's state is written before its nodes are read: a
// node job created meanwhile is then either seen and cancelled here or
// taken back by its creator, which reads the state after linking the job
// (NodeTransitions::withdraw_if_closed). A run that already ended keeps its state
// and time; its pending nodes and unfinished children are still cancelled.
Status cancel_tree(const PyQueue& q, const WorkflowStore& wf, const string& root) {
  const int64_t now = now_ms();
  std::unordered_set<string> visited;
  std::vector<string> stack{root};
  while (!stack.empty()) {
    string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    ORVANE_TRY(wf.set_workflow_run_state(id, WorkflowRunState::Cancelled, std::nullopt, now));
    auto nodes = wf.get_workflow_nodes(id);
    ORVANE_TRY(nodes);
    transitions(q, wf).cancel_node_jobs(id, *nodes);
    auto children = wf.get_child_workflow_runs(id);
    if (!children) {
      ORVANE_LOG_WARN(kTarget, "[orvane] get_child_workflow_runs({}) failed during cancel: {}", id,
                      children.error().message());
      continue;
    }
    for (WorkflowRun& child : *children) {
      // A child run that has not ended is one the cancellation still has to reach.
      if (!workflows::is_terminal(child.state) && !visited.contains(child.id)) stack.push_back(std::move(child.id));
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
      "\"failed\" if any node failed (its error \"gate 'g' was rejected: reason\" when a rejected\n"
      "gate failed it, else \"fan-out child failed\"), else \"completed\"\n"
      "with its error cleared, and completed_at is set to now. Returns that outcome,\n"
      "or None when a node is still pending, running, waiting for approval or\n"
      "compensating (nothing is written then). A run that has already ended\n"
      "(completed, cancelled, compensated, ...) or is compensating keeps its state\n"
      "and completed_at, and its state is returned.");
  def_method<&set_run_completed_with_failures>(
      cls, "set_workflow_run_completed_with_failures", params(arg<Text>("run_id")),
      "Override a run that finalized as `Failed` to `CompletedWithFailures`.\n\n"
      "Called after mark_workflow_node_result answered \"failed\" for a run with\n"
      "on_failure=\"continue\" built with compensate_on_continue=True, before the run\n"
      "goes to the saga orchestrator. Clears the run's error; completed_at stays.\n\n"
      "Like every run state write, it returns True when the run moved and False when\n"
      "the run's state keeps it (a run that ended never reopens; failed moves only to\n"
      "completed_with_failures or into compensation) or there is no such run.");
  def_method<&set_run_compensating>(cls, "set_workflow_run_compensating", params(arg<Text>("run_id")),
                                    "Set a workflow run's state to `Compensating`.\n\n"
                                    "Clears the run's error. Only a failed or completed_with_failures run (or an\n"
                                    "open one) moves; returns whether it did.");
  def_method<&set_run_compensated>(cls, "set_workflow_run_compensated",
                                   params(arg<Text>("run_id"), arg<I64>("completed_at")),
                                   "Set a workflow run's state to `Compensated` and stamp `completed_at`.\n\n"
                                   "Clears the run's error. Returns whether the run moved.");
  def_method<&set_run_compensation_failed>(
      cls, "set_workflow_run_compensation_failed",
      params(arg<Text>("run_id"), arg<I64>("completed_at"), arg<OptText>("error", kNone)),
      "Set a workflow run's state to `CompensationFailed` and stamp\n"
      "`completed_at`; `error` is stored as the run's error (None clears it).\n\n"
      "Returns whether the run moved.");
  def_method<&set_node_compensation_job>(
      cls, "set_workflow_node_compensation_job",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("compensation_job_id"), arg<I64>("started_at")),
      "Mark a node as `Compensating`, recording the compensation job id\n"
      "and the time its compensation started.");
  def_method<&create_node_compensation_job>(
      cls, "create_workflow_node_compensation_job",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("task_name"), arg<Bytes>("payload"),
             arg<Text>("unique_key"), arg<Text>("metadata"), arg<I64>("started_at"), arg<Text>("queue", "default"),
             arg<OptI32>("priority", kNone), arg<OptI32>("max_retries", kNone), arg<OptText>("depends_on", kNone)),
      "Create the compensation job of a completed node of a compensating run\n"
      "and tie the node to it (`Compensating`, its compensation job id and\n"
      "`started_at`) in one transaction, the job after `depends_on` when\n"
      "given.\n\n"
      "Returns the id of the job the node is tied to: this call's, or the one\n"
      "another caller tied first, in which case nothing is written. None, with\n"
      "nothing written, when the node is not completed and has no compensation\n"
      "job, or when the run is not compensating.");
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
                                   "Each visited run is marked cancelled with one completion time (a run that\n"
                                   "has already ended keeps its state and time), its nodes\n"
                                   "that have not started are skipped and their jobs cancelled; nodes already\n"
                                   "running are left alone, as cancel_job leaves running jobs alone. Only\n"
                                   "unfinished children (pending, running, paused, compensating) are followed.\n"
                                   "The traversal is iterative with a visited set, so an accidental cycle in the\n"
                                   "parent_run_id links ends the walk instead of recursing without end.");
}

}  // namespace orvane::py_queue::workflow_ops

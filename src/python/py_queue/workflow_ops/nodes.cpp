// The node methods of PyQueue. Every body follows one course: arguments are
// converted and the store obtained with the interpreter lock held; all
// storage work runs with it released and reports either a value or a
// Refusal; the lock is taken back before any Python object is made or any
// error raised.
#include "python/py_queue/workflow_ops/nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/trace_context.hpp"
#include "core/records/workflow_tie.hpp"
#include "python/py_job/py_job.hpp"
#include "python/py_queue/convert.hpp"
#include "python/py_queue/errors.hpp"
#include "python/py_queue/method_table.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/results.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/py_queue/workflow_ops/tracker_call.hpp"
#include "python/workflows/views.hpp"
#include "workflows/errors.hpp"
#include "workflows/states.hpp"
#include "workflows/submission.hpp"

namespace orvane::py_queue::workflow_ops {
namespace {

using std::string;
using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

// Why a lock-free section gave up: a store or enqueue failure (RuntimeError
// with its text) or a request the method refuses itself (ValueError).
struct Refusal {
  std::optional<CoreError> core;
  string value_text;
  // The orvane.exceptions class a refusal the tracker branches on is raised
  // as; none for a plain ValueError.
  const char* kind = nullptr;
};

// The kinds of refusal, by the class each is raised as.
constexpr const char* kRunClosed = "WorkflowRunClosed";
constexpr const char* kAlreadyExpanded = "FanOutAlreadyExpanded";
constexpr const char* kNodeHasJob = "WorkflowNodeHasJob";
constexpr const char* kNodeNotFound = "WorkflowNodeNotFound";
constexpr const char* kNotAGate = "NotAGate";
constexpr const char* kGateNotWaiting = "GateNotWaiting";
constexpr const char* kGateDecided = "GateAlreadyDecided";

// A rejected gate's error when the rejection gives no reason.
constexpr std::string_view kRejected = "rejected";

template <class T>
using Outcome = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(CoreError error) { return std::unexpected(Refusal{std::move(error), {}}); }
std::unexpected<Refusal> refuse_value(string text, const char* kind = nullptr) {
  return std::unexpected(Refusal{std::nullopt, std::move(text), kind});
}

[[noreturn]] void raise_refusal(const Refusal& refused) {
  if (refused.core) runtime_error_from_core(*refused.core);
  if (refused.kind != nullptr) workflow_refusal(refused.kind, refused.value_text);
  value_error(refused.value_text);
}

#define WF_TRY(expr)                                                       \
  do {                                                                     \
    auto&& wf_try_result_ = (expr);                                        \
    if (!wf_try_result_) return refuse(std::move(wf_try_result_.error())); \
  } while (0)

template <class T>
T unwrap_outcome(Outcome<T>&& outcome) {
  if (!outcome) raise_refusal(outcome.error());
  return std::move(*outcome);
}

// Runs a store write that reports only success with the lock released.
nb::object write_node(const PyQueue& q, const auto& work) {
  WorkflowStore wf = store(q);
  Status status = without_gil([&]() -> Status { return work(wf); });
  unwrap(std::move(status));
  return nb::none();
}

// The node a job belongs to, from the two members its metadata carries;
// none for a job that is not a workflow node job.
std::optional<std::pair<string, string>> node_of_job(const Job& job) {
  auto tie = storage::workflow_tie(job);
  if (!tie || !tie->node_name) return std::nullopt;
  return std::pair{std::move(tie->run_id), std::move(*tie->node_name)};
}

// Nodes start (jobs are enqueued for them) only in a run that is still open;
// the refusal's text is what the tracker tells apart.
Outcome<void> check_run_open(const workflows::WorkflowRun& run) {
  if (workflows::is_open(run.state)) return {};
  return refuse_value(
      fmt::format("workflow run {} is {}: no further nodes start", run.id, workflows::as_str(run.state)), kRunClosed);
}

// Read once the new jobs are linked to their nodes: a run that stopped being
// open since the check before the enqueue gets those jobs cancelled and
// their nodes skipped, and the call is refused as it would have been. A
// cancellation writes the run's state before it reads the nodes, so either
// its read saw these jobs (and cancelled them) or this read sees its state:
// no job of a cancelled run is left to run.
Outcome<void> withdraw_if_closed(const PyQueue& q, const WorkflowStore& wf, const string& run_id,
                                 std::span<const std::pair<string, string>> linked) {
  auto run = load_run(wf, run_id);
  WF_TRY(run);
  if (workflows::is_open(run->state)) return {};
  std::vector<WorkflowNode> started;
  started.reserve(linked.size());
  for (const auto& [node_name, job_id] : linked) {
    started.push_back({.run_id = run_id, .node_name = node_name, .job_id = job_id});
  }
  cancel_node_job(q.storage(), wf, run_id, started, q.ns());
  return check_run_open(*run);
}

bool any_unfinished(const std::vector<WorkflowNode>& nodes) {
  for (const auto& n : nodes) {
    if (!workflows::is_settled(n.status)) return true;
  }
  return false;
}

// The job of a child or deferred node: everything the tracker names, the
// queue's namespace and result lifetime, and the node's metadata.
struct JobSpec {
  string task_name;
  string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
};

NewJob node_job(const PyQueue& q, const JobSpec& spec, const string& payload, std::string_view run_id,
                std::string_view node_name, const std::optional<TraceContext>& trace, int64_t now) {
  NewJob job;
  job.queue = spec.queue;
  job.task_name = spec.task_name;
  job.payload.assign(payload.begin(), payload.end());
  job.priority = spec.priority;
  job.max_retries = spec.max_retries;
  job.timeout_ms = spec.timeout_ms;
  job.scheduled_at = now;
  job.metadata = workflows::node_job_metadata(run_id, node_name, trace);
  job.namespace_ = q.ns();
  job.result_ttl_ms = q.result_ttl_ms();
  return job;
}

// A job made for a node after submission carries the node's unique key
// (workflows::node_job_unique_key), which names the node's own job even
// before the node's link to it is written.
using workflows::node_job_unique_key;

// ---- Node results -------------------------------------------------------------

// A job's metadata only claims its node: any job of the namespace can carry
// those members, and one that named another run's node would complete or
// fail it. The outcome counts when the job is the one the node holds, or,
// for a node not linked to its job (yet, in an expansion under way, or for
// good, when create_deferred_job was cut off between its job and its link,
// which were two writes before they became one), the job made under the
// node's unique key.
bool is_own_job(const WorkflowNode& node, const Job& job, std::string_view run_id) {
  if (node.job_id) return *node.job_id == job.id;
  return job.unique_key && *job.unique_key == node_job_unique_key(run_id, node.node_name);
}

// One node's outcome as its job reports it. `job_id` names the job whose
// outcome it is, where the caller knows it: a node that holds no job is
// linked to it.
struct NodeResult {
  string node_name;
  bool succeeded = false;
  std::optional<string> error;
  std::optional<string> result_hash;
  std::optional<string> job_id;
};

// Records the outcomes of nodes of run `run_id`, in list order, then the
// fail-fast cascade (once, for all the failures) and the run's end, reading
// the run's nodes once (twice after a failure) for the whole list: one call
// per outcome read every node again, which made a reconcile pass over a
// large fan-out quadratic. The run's state once it ended (the last result's
// error when it failed, as when each was recorded on its own and the last
// one ended the run), none while a node is unsettled.
Outcome<std::optional<string>> record_node_results(const PyQueue& q, const WorkflowStore& wf, const string& run_id,
                                                   std::span<const NodeResult> results, bool skip_cascade) {
  if (results.empty()) return std::optional<string>{};
  const int64_t now = now_ms();
  bool reported_failure = false;
  for (const NodeResult& r : results) {
    if (r.succeeded) {
      WF_TRY(wf.complete_workflow_node(run_id, r.node_name, now, r.result_hash));
    } else {
      WF_TRY(wf.fail_workflow_node(run_id, r.node_name, r.error.value_or("failed")));
      reported_failure = true;
    }
  }
  if (reported_failure && !skip_cascade) {
    auto nodes = wf.get_workflow_nodes(run_id);
    WF_TRY(nodes);
    cancel_node_job(q.storage(), wf, run_id, *nodes, q.ns());
  }
  auto nodes = wf.get_workflow_nodes(run_id);
  WF_TRY(nodes);
  // A node not linked to its job (create_deferred_job cut off between what
  // were two writes, or a fan-out child whose job settled before the expansion
  // wrote the ids) is linked by its job's outcome, so that the run's record
  // names the job that settled the node.
  for (const NodeResult& r : results) {
    if (!r.job_id) continue;
    for (const auto& n : *nodes) {
      if (n.node_name != r.node_name || n.job_id) continue;
      if (auto linked = wf.set_workflow_node_job(run_id, r.node_name, *r.job_id); !linked) {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] linking node '{}' of workflow run {} to its job {} failed: {}",
                        r.node_name, run_id, *r.job_id, linked.error().message());
      }
    }
  }
  auto ended = end_run_if_settled(wf, run_id, *nodes, reported_failure, results.back().error, now);
  WF_TRY(ended);
  if (!*ended) return std::optional<string>{};
  return std::optional<string>(string(workflows::as_str(**ended)));
}

using MarkResult = std::optional<std::tuple<string, string, std::optional<string>>>;

// The one check of a job's claim to a node, for the tracker as for the
// calls here: the node when `job` is its own job, else None.
nb::object workflow_node_of_job(PyQueue& q, const python::PyJob* held, string run_id, string node_name) {
  WorkflowStore wf = store(q);
  auto stored = unwrap(without_gil([&] { return wf.get_workflow_node(run_id, node_name); }));
  if (!stored || !is_own_job(*stored, held->job, run_id)) return nb::none();
  return python::workflows::PyWorkflowRunNode::new_object(python::workflows::PyWorkflowRunNode::from_record(*stored));
}

// The job a caller holds already (the tracker is handed the one the worker
// read), or none: the call then reads it.
std::optional<Job> held_job(nb::handle job, std::string_view job_id) {
  if (job.is_none()) return std::nullopt;
  python::PyJob* held = nullptr;
  if (!nb::try_cast<python::PyJob*>(job, held) || held == nullptr) throw nb::type_error("job must be a PyJob or None");
  if (held->job.id != job_id) value_error(fmt::format("job is job '{}', not job '{}'", held->job.id, job_id));
  return held->job;
}

nb::object mark_workflow_node_result(PyQueue& q, string job_id, bool succeeded, std::optional<string> error,
                                     bool skip_cascade, std::optional<string> result_hash, nb::handle job_handle,
                                     std::optional<string> tie_run_id, std::optional<string> tie_node_name) {
  WorkflowStore wf = store(q);
  std::optional<Job> held = held_job(job_handle, job_id);
  Outcome<MarkResult> outcome = without_gil([&]() -> Outcome<MarkResult> {
    std::optional<Job> job = std::move(held);
    if (!job) {
      auto read = q.storage().get_job(job_id, q.ns());
      WF_TRY(read);
      job = std::move(*read);
    }
    if (!job) return refuse_value(fmt::format("job '{}' not found", job_id));
    // A held job's tie, as the caller parsed it, is not parsed again.
    auto node = held && tie_run_id && tie_node_name
                    ? std::optional<std::pair<string, string>>(std::pair{*tie_run_id, *tie_node_name})
                    : node_of_job(*job);
    if (!node) return MarkResult{};
    const auto& [run_id, node_name] = *node;
    auto stored = wf.get_workflow_node(run_id, node_name);
    WF_TRY(stored);
    if (!*stored) {
      return refuse_value(workflows::WorkflowError::node_not_found(run_id, node_name).message(), kNodeNotFound);
    }
    if (!is_own_job(**stored, *job, run_id)) {
      ORVANE_LOG_DEBUG(kNodesLogTarget,
                       "[orvane] job {} names node '{}' of workflow run {}, which is not its job: ignored", job_id,
                       node_name, run_id);
      return MarkResult{};
    }
    const NodeResult result[] = {{node_name, succeeded, std::move(error), std::move(result_hash), job_id}};
    auto state = record_node_results(q, wf, run_id, result, skip_cascade);
    if (!state) return std::unexpected(std::move(state.error()));
    return MarkResult{std::tuple{run_id, node_name, std::move(*state)}};
  });
  MarkResult result = unwrap_outcome(std::move(outcome));
  if (!result) return nb::none();
  auto& [run_id, node_name, state] = *result;
  return nb::make_tuple(nb::str(run_id.data(), run_id.size()), nb::str(node_name.data(), node_name.size()),
                        state ? nb::object(nb::str(state->data(), state->size())) : nb::none());
}

std::vector<NodeResult> node_results_from_py(nb::handle results) {
  std::vector<NodeResult> out;
  const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(results.ptr()));
  out.reserve(n);
  PyObject** items = PySequence_Fast_ITEMS(results.ptr());
  for (size_t i = 0; i < n; ++i) {
    nb::object item = to_sequence(items[i], "results");
    if (PySequence_Fast_GET_SIZE(item.ptr()) != 3) {
      value_error("results must hold (node_name, succeeded, error) triples");
    }
    PyObject** fields = PySequence_Fast_ITEMS(item.ptr());
    out.push_back({to_text(fields[0], "results"), to_flag(fields[1], "results"), to_opt_text(fields[2], "results")});
  }
  return out;
}

// The outcomes of many nodes of one run, as a reconcile pass finds them.
nb::object mark_workflow_node_results(PyQueue& q, string run_id, nb::object results_seq, bool skip_cascade) {
  std::vector<NodeResult> results = node_results_from_py(results_seq);
  WorkflowStore wf = store(q);
  Outcome<std::optional<string>> outcome =
      without_gil([&] { return record_node_results(q, wf, run_id, results, skip_cascade); });
  std::optional<string> state = unwrap_outcome(std::move(outcome));
  return state ? nb::object(nb::str(state->data(), state->size())) : nb::none();
}

// ---- Fan-out -------------------------------------------------------------------

// A parent is expanded once: a count on the parent, or a child already
// stored under its prefix, means an earlier expansion ran (or failed part
// way), and a second one would add a second set of jobs.
Outcome<void> check_not_expanded(const WorkflowStore& wf, const string& run_id, const string& parent) {
  auto node = wf.get_workflow_node(run_id, parent);
  WF_TRY(node);
  if (!*node) return refuse(workflows::WorkflowError::node_not_found(run_id, parent).into_core());
  auto children = wf.get_workflow_nodes_by_prefix(run_id, parent + "[");
  WF_TRY(children);
  if ((*node)->fan_out_count || !children->empty()) {
    return refuse_value(fmt::format("fan-out node '{}' in workflow run {} was already expanded", parent, run_id),
                        kAlreadyExpanded);
  }
  return {};
}

nb::object expand_fan_out(PyQueue& q, string run_id, string parent, std::vector<string> child_names,
                          nb::object child_payloads, string task_name, string queue, int32_t max_retries,
                          int64_t timeout_ms, int32_t priority) {
  const auto n = static_cast<size_t>(PySequence_Fast_GET_SIZE(child_payloads.ptr()));
  if (child_names.size() != n) value_error("child_names and child_payloads must have the same length");
  if (n > kMaxFanOutChildren) {
    value_error(fmt::format("fan-out of {} children exceeds the limit of {}", n, kMaxFanOutChildren));
  }
  std::vector<string> payloads;
  payloads.reserve(n);
  PyObject** items = PySequence_Fast_ITEMS(child_payloads.ptr());
  for (size_t i = 0; i < n; ++i) payloads.push_back(payload_from_py(items[i], "child_payloads"));

  WorkflowStore wf = store(q);
  const JobSpec spec{std::move(task_name), std::move(queue), max_retries, timeout_ms, priority};
  Outcome<std::vector<string>> outcome = without_gil([&]() -> Outcome<std::vector<string>> {
    auto run = load_run(wf, run_id);
    WF_TRY(run);
    if (auto open = check_run_open(*run); !open) return std::unexpected(open.error());
    const auto trace = TraceContext::make(run->traceparent, run->tracestate);
    const int64_t now = now_ms();
    if (auto checked = check_not_expanded(wf, run_id, parent); !checked) return std::unexpected(checked.error());

    if (child_names.empty()) {
      WF_TRY(wf.set_workflow_node_fan_out_count(run_id, parent, 0));
      WF_TRY(wf.complete_workflow_node(run_id, parent, now, std::nullopt));
      return std::vector<string>{};
    }

    // The child rows go in first, all or none, so no job ever exists
    // without its node; a concurrent second expansion fails here, on the
    // unique node name, before it enqueues anything.
    std::vector<WorkflowNode> rows(n);
    for (size_t i = 0; i < n; ++i) {
      rows[i].id = new_job_id();
      rows[i].run_id = run_id;
      rows[i].node_name = child_names[i];
      rows[i].status = WorkflowNodeStatus::Pending;
    }
    if (auto inserted = wf.insert_workflow_nodes(rows); !inserted) {
      // A second expander that passed the check at the same time loses on
      // the unique node name: it is told the parent was expanded, as it
      // would be a moment later, so that a tracker does not take the lost
      // race for a failed expansion.
      if (auto again = check_not_expanded(wf, run_id, parent); !again) return std::unexpected(again.error());
      return refuse(std::move(inserted.error()));
    }

    // One write for every job: a refusal enqueues none of them. A worker can
    // claim a child's job, and settle it, before the rows' job ids are
    // written below: the node's unique key lets the dispatch and the outcome
    // know the job for the node's own meanwhile.
    std::vector<NewJob> jobs;
    jobs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      jobs.push_back(node_job(q, spec, payloads[i], run_id, child_names[i], trace, now));
      jobs.back().unique_key = node_job_unique_key(run_id, child_names[i]);
    }
    auto stored = quota_gate::enqueue_unique_batch(q.storage(), std::move(jobs));
    WF_TRY(stored);
    std::vector<std::pair<string, string>> assigned;
    assigned.reserve(n);
    for (size_t i = 0; i < n; ++i) assigned.emplace_back(child_names[i], (*stored)[i].first.id);
    WF_TRY(wf.set_workflow_node_jobs(run_id, assigned));
    if (auto open = withdraw_if_closed(q, wf, run_id, assigned); !open) return std::unexpected(open.error());
    std::vector<string> job_ids;
    job_ids.reserve(n);
    for (auto& [name, id] : assigned) job_ids.push_back(std::move(id));
    WF_TRY(wf.set_workflow_node_fan_out_count(run_id, parent, static_cast<int32_t>(n)));
    return job_ids;
  });
  return str_list(unwrap_outcome(std::move(outcome)));
}

using FanOutResult = std::optional<std::pair<bool, std::vector<string>>>;

nb::object check_fan_out_completion(PyQueue& q, string run_id, string parent) {
  WorkflowStore wf = store(q);
  Outcome<FanOutResult> outcome = without_gil([&]() -> Outcome<FanOutResult> {
    // The expander writes the count last, after every child's job id: a
    // child's job can run and settle before that, and finishing the parent
    // then would start the fan-in without the ids of its children. The
    // expander looks again once it has written the count.
    auto node = wf.get_workflow_node(run_id, parent);
    WF_TRY(node);
    if (!*node || !(*node)->fan_out_count) return FanOutResult{};
    auto children = wf.get_workflow_nodes_by_prefix(run_id, parent + "[");
    WF_TRY(children);
    if (children->empty() || any_unfinished(*children)) return FanOutResult{};
    bool all_succeeded = true;
    std::vector<string> job_ids;
    for (const auto& child : *children) {
      all_succeeded = all_succeeded && child.status != WorkflowNodeStatus::Failed;
      if (child.job_id) job_ids.push_back(*child.job_id);
    }
    const auto fan_out = all_succeeded ? workflows::FanOutOutcome::Succeeded : workflows::FanOutOutcome::Failed;
    auto changed = wf.finish_fan_out_parent(run_id, parent, fan_out, std::nullopt, now_ms());
    WF_TRY(changed);
    if (!*changed) return FanOutResult{};
    return FanOutResult{std::pair{all_succeeded, std::move(job_ids)}};
  });
  FanOutResult result = unwrap_outcome(std::move(outcome));
  if (!result) return nb::none();
  return nb::make_tuple(nb::bool_(result->first), str_list(result->second));
}

nb::object create_deferred_job(PyQueue& q, string run_id, string node_name, string payload, string task_name,
                               string queue, int32_t max_retries, int64_t timeout_ms, int32_t priority) {
  WorkflowStore wf = store(q);
  const JobSpec spec{std::move(task_name), std::move(queue), max_retries, timeout_ms, priority};
  Outcome<string> outcome = without_gil([&]() -> Outcome<string> {
    auto run = load_run(wf, run_id);
    WF_TRY(run);
    if (auto open = check_run_open(*run); !open) return std::unexpected(open.error());
    const auto trace = TraceContext::make(run->traceparent, run->tracestate);
    const int64_t now = now_ms();
    // The node's check, its job and its link to the job are one store step:
    // a caller that checked the node, then froze while another caller's job
    // ran and ended, found the unique key free after it and made a second
    // job over the first one's link, and the node ran twice. The unique key
    // stays, so a job left by an older caller cut off before its link is
    // tied rather than doubled; a job the quota sheds is tied as its dead
    // letter, which the node's settle reads as the job's end.
    NewJob new_job = node_job(q, spec, payload, run_id, node_name, trace, now);
    new_job.unique_key = node_job_unique_key(run_id, node_name);
    auto tie = wf.create_node_job(run_id, node_name, std::move(new_job));
    WF_TRY(tie);
    if (tie->already_tied) {
      return refuse_value(
          fmt::format("node '{}' in workflow run {} already has job {}", node_name, run_id, tie->job_id), kNodeHasJob);
    }
    const std::pair<string, string> linked[] = {{node_name, tie->job_id}};
    if (auto open = withdraw_if_closed(q, wf, run_id, linked); !open) return std::unexpected(open.error());
    return std::move(tie->job_id);
  });
  string id = unwrap_outcome(std::move(outcome));
  return nb::str(id.data(), id.size());
}

// ---- Single-node state writes ------------------------------------------------------

nb::object set_workflow_node_running(PyQueue& q, string run_id, string node_name) {
  return write_node(q,
                    [&](const WorkflowStore& wf) { return wf.set_workflow_node_running(run_id, node_name, now_ms()); });
}

nb::object set_workflow_node_fan_out_count(PyQueue& q, string run_id, string node_name, int32_t count) {
  return write_node(
      q, [&](const WorkflowStore& wf) { return wf.set_workflow_node_fan_out_count(run_id, node_name, count); });
}

nb::object fail_workflow_node(PyQueue& q, string run_id, string node_name, string error) {
  return write_node(q, [&](const WorkflowStore& wf) { return wf.fail_workflow_node(run_id, node_name, error); });
}

// A gate waits only from pending: a decider that read it pending and then
// stalled must not put a gate back to waiting once a user decided it. False
// when the node was no longer pending; a missing node is the node-not-found
// error, as for every node write.
nb::object set_workflow_node_waiting_approval(PyQueue& q, string run_id, string node_name) {
  const WorkflowStore wf = store(q);
  Outcome<bool> outcome = without_gil([&]() -> Outcome<bool> {
    auto moved = wf.set_pending_workflow_node_status(run_id, node_name, WorkflowNodeStatus::WaitingApproval);
    WF_TRY(moved);
    if (*moved) return true;
    auto node = wf.get_workflow_node(run_id, node_name);
    WF_TRY(node);
    if (!*node) return refuse(workflows::WorkflowError::node_not_found(run_id, node_name).into_core());
    return false;
  });
  return nb::bool_(unwrap_outcome(std::move(outcome)));
}

// Why a decision of a gate found in `status` was not taken; none when it is
// the same answer as the one the gate already has (nothing to do).
std::optional<Refusal> refused_decision(const string& run_id, const string& node_name, WorkflowNodeStatus status,
                                        workflows::GateDecision decision) {
  using workflows::GateDecision;
  const bool approve = decision == GateDecision::Approve;
  if ((status == WorkflowNodeStatus::Completed && approve) || (status == WorkflowNodeStatus::Failed && !approve)) {
    return std::nullopt;
  }
  if (status == WorkflowNodeStatus::Completed || status == WorkflowNodeStatus::Failed) {
    return refuse_value(fmt::format("gate '{}' of run {} was {} already: the first decision stands", node_name, run_id,
                                    approve ? "rejected" : "approved"),
                        kGateDecided)
        .error();
  }
  if (workflows::is_settled(status)) {
    return refuse_value(fmt::format("gate '{}' of run {} is {}: there is nothing left to decide", node_name, run_id,
                                    workflows::as_str(status)),
                        kGateDecided)
        .error();
  }
  return refuse_value(fmt::format("gate '{}' of run {} is {}: it can be decided once it waits for approval", node_name,
                                  run_id, workflows::as_str(status)),
                      kGateNotWaiting)
      .error();
}

// Whether the definition of `run` gives step `node_name` a gate; a
// definition that is not there gives none.
Result<bool> is_gate(const WorkflowStore& wf, const workflows::WorkflowRun& run, std::string_view node_name) {
  auto definition = wf.get_workflow_definition(run.definition_id);
  ORVANE_TRY(definition);
  if (!*definition) return false;
  const auto& steps = (*definition)->step_metadata;
  const auto step = steps.find(string(node_name));
  return step != steps.end() && step->second.gate.has_value();
}

// The one place a gate's decision is accepted: only a gate that waits for
// approval is decided, in one guarded write, so that of two deciders at once
// (two users, or a user and a stale tracker) one wins and the other is told.
// A decision before the gate waits, of a step that is not a gate, or against
// the answer a gate already has is refused with its class; the same answer
// again is quiet.
nb::object resolve_workflow_gate(PyQueue& q, string run_id, string node_name, bool approved,
                                 std::optional<string> error) {
  const WorkflowStore wf = store(q);
  const auto decision = approved ? workflows::GateDecision::Approve : workflows::GateDecision::Reject;
  Outcome<void> outcome = without_gil([&]() -> Outcome<void> {
    const auto missing = [&] {
      return refuse(workflows::WorkflowError::node_not_found(run_id, node_name).into_core());
    };
    auto run = wf.get_workflow_run(run_id);
    WF_TRY(run);
    if (!*run) return missing();
    auto node = wf.get_workflow_node(run_id, node_name);
    WF_TRY(node);
    if (!*node) return missing();
    auto gate = is_gate(wf, **run, node_name);
    WF_TRY(gate);
    if (!*gate) {
      return refuse_value(
          fmt::format("step '{}' of run {} is not a gate: only a step submitted with a gate is approved or rejected",
                      node_name, run_id),
          kNotAGate);
    }
    WorkflowNodeStatus status = (*node)->status;
    if (!workflows::is_settled(status)) {
      if (auto open = check_run_open(**run); !open) return open;
    }
    // A pending gate that starts to wait between a refused write and the
    // read after it is written again; a node waits once, so this ends. The
    // write itself refuses a run that is no longer open, so a cancel landing
    // after the check above is told apart here and refused as that check
    // would have refused it.
    for (int attempt = 0; attempt < 3 && status == WorkflowNodeStatus::WaitingApproval; ++attempt) {
      auto decided = wf.decide_waiting_gate(run_id, node_name, decision, error.value_or(string(kRejected)), now_ms());
      WF_TRY(decided);
      if (*decided) return {};
      auto now = wf.get_workflow_node(run_id, node_name);
      WF_TRY(now);
      if (!*now) return missing();
      status = (*now)->status;
      if (status != WorkflowNodeStatus::WaitingApproval) break;
      auto again = wf.get_workflow_run(run_id);
      WF_TRY(again);
      if (!*again) return missing();
      if (auto open = check_run_open(**again); !open) return open;
    }
    if (auto refused = refused_decision(run_id, node_name, status, decision)) return std::unexpected(*refused);
    return {};
  });
  if (!outcome) raise_refusal(outcome.error());
  advance_after_decision(nb::find(q), run_id);
  return nb::none();
}

nb::object skip_workflow_node(PyQueue& q, string run_id, string node_name) {
  return write_node(q, [&](const WorkflowStore& wf) -> Status {
    auto node = wf.get_workflow_node(run_id, node_name);
    ORVANE_TRY(node);
    if (!*node) return {};
    if (const auto& job_id = (*node)->job_id) {
      // A job no longer pending is left alone; a failed cancel must not keep
      // the node from being skipped.
      auto cancelled = q.storage().cancel_job(*job_id, q.ns());
      if (!cancelled) {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] cancel_job({}) failed while skipping node '{}' in run {}: {}",
                        *job_id, node_name, run_id, cancelled.error().message());
      }
    }
    return wf.set_workflow_node_status(run_id, node_name, WorkflowNodeStatus::Skipped);
  });
}

#undef WF_TRY

}  // namespace

namespace {

// A pending node whose job has already ended lost its job's outcome (its
// worker killed, or the store cut off, before the tracker recorded it): the
// step ran, so it is recorded, not skipped; a saga compensates a completed
// step only when its node says so. True when the node was recorded.
bool record_ended_job(const storage::Storage& storage, const WorkflowStore& store, std::string_view run_id,
                      const WorkflowNode& node, const std::optional<string>& ns) {
  auto job = storage.get_job(*node.job_id, ns);
  if (!job || !*job) return false;
  Status recorded;
  if ((*job)->status == JobStatus::Complete) {
    recorded =
        store.complete_workflow_node(run_id, node.node_name, (*job)->completed_at.value_or(now_ms()), std::nullopt);
  } else if ((*job)->status == JobStatus::Dead) {
    recorded = store.fail_workflow_node(run_id, node.node_name, (*job)->error.value_or("failed"));
  } else {
    return false;
  }
  if (!recorded) {
    ORVANE_LOG_WARN(kOpsLogTarget, "[orvane] recording the ended job of node '{}' failed for run {}: {}",
                    node.node_name, run_id, recorded.error().message());
    return false;
  }
  return true;
}

// Skips a node read as not started: its job cancelled first (a failed cancel
// is given to `cancel_failed` and does not stop the skip; a job that ended
// meanwhile is recorded as the node's outcome instead), then the node
// skipped only while it still has not started. True when it was skipped.
template <class OnCancelError>
Result<bool> skip_unstarted(const storage::Storage& storage, const WorkflowStore& store, std::string_view run_id,
                            const WorkflowNode& node, const std::optional<string>& ns,
                            const OnCancelError& cancel_failed) {
  if (node.job_id) {
    auto cancelled = storage.cancel_job(*node.job_id, ns);
    if (!cancelled) {
      cancel_failed(cancelled.error());
    } else if (!cancelled->first && record_ended_job(storage, store, run_id, node, ns)) {
      return false;
    }
  }
  return store.skip_unstarted_workflow_node(run_id, node.node_name);
}

// The tracker's fail-fast skips: a node it read as not started is skipped
// only while it still has not started, so a skipper whose read went stale
// leaves a node another worker started or settled as that worker left it.
// False when the node had moved on, or there is no such node.
nb::object skip_unstarted_workflow_node(PyQueue& q, string run_id, string node_name) {
  const WorkflowStore wf = store(q);
  Result<bool> skipped = without_gil([&]() -> Result<bool> {
    auto node = wf.get_workflow_node(run_id, node_name);
    ORVANE_TRY(node);
    if (!*node || !workflows::is_unstarted((*node)->status)) return false;
    return skip_unstarted(q.storage(), wf, run_id, **node, q.ns(), [&](const CoreError& e) {
      ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] cancel_job({}) failed while skipping node '{}' in run {}: {}",
                      *(*node)->job_id, node_name, run_id, e.message());
    });
  });
  return nb::bool_(unwrap(std::move(skipped)));
}

// The run's error when a rejected gate failed it: the gate and its reason,
// for the first such gate by name; none when no failed node is a gate. The
// definition is read only when a failed node holds no job (gates hold none).
Result<std::optional<string>> rejected_gate(const WorkflowStore& wf, std::string_view run_id,
                                            const std::vector<WorkflowNode>& nodes) {
  std::vector<const WorkflowNode*> jobless;
  for (const auto& n : nodes) {
    if (n.status == WorkflowNodeStatus::Failed && !n.job_id) jobless.push_back(&n);
  }
  if (jobless.empty()) return std::optional<string>{};
  auto run = wf.get_workflow_run(run_id);
  ORVANE_TRY(run);
  if (!*run) return std::optional<string>{};
  std::ranges::sort(jobless, {}, &WorkflowNode::node_name);
  for (const WorkflowNode* n : jobless) {
    auto gate = is_gate(wf, **run, n->node_name);
    ORVANE_TRY(gate);
    if (!*gate) continue;
    const string reason = n->error.value_or(string(kRejected));
    if (reason == kRejected) return std::optional<string>(fmt::format("gate '{}' was rejected", n->node_name));
    return std::optional<string>(fmt::format("gate '{}' was rejected: {}", n->node_name, reason));
  }
  return std::optional<string>{};
}

}  // namespace

Result<WorkflowRunState> end_run(const WorkflowStore& wf, std::string_view run_id, WorkflowRunState state,
                                 const std::optional<string>& error, int64_t completed_at) {
  auto written = wf.set_workflow_run_state(run_id, state, error, completed_at);
  ORVANE_TRY(written);
  if (*written) return state;
  auto run = wf.get_workflow_run(run_id);
  ORVANE_TRY(run);
  // No run there (or none in the scope): the outcome is the nodes' alone, as
  // a run write on a missing run reports nothing.
  return *run ? (*run)->state : state;
}

Result<std::optional<WorkflowRunState>> end_run_if_settled(const WorkflowStore& wf, std::string_view run_id,
                                                           const std::vector<WorkflowNode>& nodes, bool failed,
                                                           const std::optional<string>& error, int64_t completed_at) {
  if (any_unfinished(nodes)) return std::optional<WorkflowRunState>{};
  std::optional<string> text = failed ? error : std::nullopt;
  if (!failed) {
    auto rejected = rejected_gate(wf, run_id, nodes);
    ORVANE_TRY(rejected);
    for (const auto& n : nodes) failed = failed || n.status == WorkflowNodeStatus::Failed;
    text = failed ? (*rejected ? std::move(*rejected) : error) : std::nullopt;
  }
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  auto ended = end_run(wf, run_id, state, text, completed_at);
  ORVANE_TRY(ended);
  return std::optional<WorkflowRunState>(*ended);
}

namespace {

// The queue's workflow store for the worker's own calls, built on first use;
// none (logged as failing `what` for the node) when it cannot be built.
std::optional<WorkflowStore> worker_store(const PyQueue& q, std::string_view what, std::string_view run_id,
                                          std::string_view node_name) {
  std::optional<WorkflowStore> wf = q.workflow_store_slot().get();
  if (wf) return wf;
  auto built = WorkflowStore::open(q.storage(), q.ns(), q.auto_migrate());
  if (!built) {
    ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] {} node '{}' of workflow run {} failed: {}", what, node_name, run_id,
                    built.error().message());
    return std::nullopt;
  }
  q.workflow_store_slot().offer(*built);
  return std::optional<WorkflowStore>(std::move(*built));
}

}  // namespace

namespace {

// What a worker does with a workflow job it is about to run again or for
// the first time. Its node's run decides: a job whose node settled (skipped
// by a cancel or a failure, or its outcome recorded) or whose run is no
// longer open is withdrawn, and an open node of a closed run is skipped
// with it, so that the node and its job's end agree. A job that is not its
// node's own, and a store that does not answer, run as any job would.
enum class NodeJob { Runs, Withdrawn };

NodeJob judge_node_job(const PyQueue& q, const Job& job, bool starting) {
  auto node = node_of_job(job);
  if (!node) return NodeJob::Runs;
  const auto& [run_id, node_name] = *node;
  std::optional<WorkflowStore> wf = worker_store(q, "recording the start of", run_id, node_name);
  if (!wf) return NodeJob::Runs;
  auto stored = wf->get_workflow_node(run_id, node_name);
  if (!stored) {
    ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] reading node '{}' of workflow run {} for its job {} failed: {}",
                    node_name, run_id, job.id, stored.error().message());
    return NodeJob::Runs;
  }
  if (!*stored || !is_own_job(**stored, job, run_id)) return NodeJob::Runs;
  const WorkflowNodeStatus status = (*stored)->status;
  if (workflows::is_settled(status)) return NodeJob::Withdrawn;
  auto run = load_run(*wf, run_id);
  if (!run) {
    ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] reading workflow run {} for the job {} of its node '{}' failed: {}",
                    run_id, job.id, node_name, run.error().message());
    return NodeJob::Runs;
  }
  if (!workflows::is_open(run->state)) {
    if (status == WorkflowNodeStatus::Pending || status == WorkflowNodeStatus::Running) {
      if (auto st = wf->set_workflow_node_status(run_id, node_name, WorkflowNodeStatus::Skipped); !st) {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] skip node '{}' failed for run {}: {}", node_name, run_id,
                        st.error().message());
      }
    }
    return NodeJob::Withdrawn;
  }
  // Only a pending node moves: a retry finds it running already. The move
  // is guarded in the store, since this attempt may be a stale one whose
  // worker stalled after the read while another attempt settled the node.
  if (starting && status == WorkflowNodeStatus::Pending) {
    if (auto moved = wf->start_pending_workflow_node(run_id, node_name, job.id, now_ms()); !moved) {
      ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] recording node '{}' of workflow run {} as running failed: {}",
                      node_name, run_id, moved.error().message());
    }
  }
  return NodeJob::Runs;
}

}  // namespace

bool record_node_job_started(const PyQueue& q, const Job& job) { return judge_node_job(q, job, true) == NodeJob::Runs; }

bool node_job_withdrawn(const PyQueue& q, const Job& job) {
  return judge_node_job(q, job, false) == NodeJob::Withdrawn;
}

// The skip is written only while the node has not started: it was read so,
// but another worker may have started its job or settled it since, and
// what it became stands.
void cancel_node_job(const storage::Storage& storage, const WorkflowStore& store, std::string_view run_id,
                     const std::vector<WorkflowNode>& nodes, const std::optional<string>& ns) {
  for (const auto& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending) continue;
    auto skipped = skip_unstarted(storage, store, run_id, node, ns, [&](const CoreError& e) {
      ORVANE_LOG_WARN(kOpsLogTarget, "[orvane] cancel_job({}) failed during cascade skip for run {}: {}", *node.job_id,
                      run_id, e.message());
    });
    if (!skipped) {
      ORVANE_LOG_WARN(kOpsLogTarget, "[orvane] skip node '{}' failed for run {}: {}", node.node_name, run_id,
                      skipped.error().message());
    }
  }
}

void def_workflow_node_methods(nb::handle cls) {
  using namespace kind;
  def_method<&mark_workflow_node_result>(
      cls, "mark_workflow_node_result",
      params(arg<Text>("job_id"), arg<Flag>("succeeded"), arg<OptText>("error", kNone),
             arg<Flag>("skip_cascade", false), arg<OptText>("result_hash", kNone), arg<Object>("job", kNone),
             arg<OptText>("run_id", kNone), arg<OptText>("node_name", kNone)),
      "Record the outcome of a workflow node's job and finalize the run when every node has finished.\n\n"
      "The node is found through the job's metadata; a job that is not the node's own (the node\n"
      "holds another job) records nothing and gets None, and a node the run does not have raises\n"
      "WorkflowNodeNotFound. A caller that holds the job (a PyJob) passes it as job, and with\n"
      "it run_id and node_name from its tie: neither is read again. A failure, unless skip_cascade is set,\n"
      "skips the run's pending nodes and cancels their jobs (fail-fast). Returns None for a job\n"
      "that is not a workflow node job, else (run_id, node_name, final_state), final_state being\n"
      "\"completed\" or \"failed\" when this call finished the run and None otherwise. A run\n"
      "that ended before (cancelled while this node's job ran, finished by another caller)\n"
      "keeps its state: the node's outcome is recorded and final_state is the run's state. A\n"
      "node that names no job is linked to the job created for it (create_deferred_job).");
  def_method<&workflow_node_of_job>(
      cls, "workflow_node_of_job", params(arg<HeldJob>("job"), arg<Text>("run_id"), arg<Text>("node_name")),
      "The node node_name of run run_id when job (a PyJob) is its own job, else None.\n\n"
      "A job's metadata only claims a node: the job is the node's own when the node holds it, or\n"
      "holds no job yet and the job was made under the node's unique key.");
  def_method<&mark_workflow_node_results>(
      cls, "mark_workflow_node_results",
      params(arg<Text>("run_id"), arg<Sequence>("results"), arg<Flag>("skip_cascade", false)),
      "Record the outcomes of several nodes of one run and finalize the run when every node has finished.\n\n"
      "results holds (node_name, succeeded, error) triples; each is recorded as\n"
      "mark_workflow_node_result records its node's, in list order, then the failures' cascade\n"
      "runs once (unless skip_cascade is set) and the run is finished as the last of those calls\n"
      "would have finished it, its error being the last result's. The run's nodes are read once\n"
      "(twice after a failure) for the whole list. Returns the run's state when every node has\n"
      "finished (a run that ended before keeps its state), else None.");
  def_method<&expand_fan_out>(
      cls, "expand_fan_out",
      params(arg<Text>("run_id"), arg<Text>("parent_node_name"), arg<TextList>("child_names"),
             arg<Sequence>("child_payloads"), arg<Text>("task_name"), arg<Text>("queue"), arg<I32>("max_retries"),
             arg<I64>("timeout_ms"), arg<I32>("priority")),
      "Expand a fan-out node into one child node and one job per child.\n\n"
      "Children are named with the parent's name followed by \"[\"; at most 10000 per expansion.\n"
      "A parent is expanded once. An empty expansion completes the parent at once. Returns the\n"
      "children's job ids in the order of child_names. A run that is no longer pending, running\n"
      "or paused starts no children: ValueError \"workflow run {} is {}: no further nodes start\".");
  def_method<&check_fan_out_completion>(
      cls, "check_fan_out_completion", params(arg<Text>("run_id"), arg<Text>("parent_node_name")),
      "Finish a fan-out parent once all its children have finished.\n\n"
      "Returns (all_succeeded, child_job_ids) to the one caller that finished the parent, and None\n"
      "while a child is unfinished, while the expansion has not yet written its child count, when\n"
      "there are no children, or when the parent was already finished.");
  def_method<&create_deferred_job>(
      cls, "create_deferred_job",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Bytes>("payload"), arg<Text>("task_name"),
             arg<Text>("queue"), arg<I32>("max_retries"), arg<I64>("timeout_ms"), arg<I32>("priority")),
      "Create the job of a node that was submitted without one (deferred or fan-in nodes).\n\n"
      "The node must exist and have no job yet, and the run must be pending, running or paused\n"
      "(else ValueError \"workflow run {} is {}: no further nodes start\"). Returns the new job's\n"
      "id; the node's status is not changed. A job of the node still waiting or running (its\n"
      "link to the node lost) is linked and returned instead of a second one.");
  def_method<&set_workflow_node_running>(
      cls, "set_workflow_node_running", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Transition a workflow node to `Running` with a `started_at` timestamp.\n\n"
      "Used to promote a sub-workflow parent node once the child workflow was compiled and submitted.");
  def_method<&set_workflow_node_fan_out_count>(cls, "set_workflow_node_fan_out_count",
                                               params(arg<Text>("run_id"), arg<Text>("node_name"), arg<I32>("count")),
                                               "Set a node's fan_out_count and transition to Running.");
  def_method<&fail_workflow_node>(
      cls, "fail_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Text>("error")),
      "Mark a workflow node as `Failed` with an error message.\n\n"
      "Gives a sub-workflow parent a terminal status when compiling or submitting the child fails,\n"
      "so that the outer run can finalize.");
  def_method<&skip_workflow_node>(cls, "skip_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name")),
                                  "Mark a single workflow node as `Skipped` and cancel its job.\n\n"
                                  "Used for condition-based skip propagation; a failed job cancellation is logged\n"
                                  "and never aborts the skip.");
  def_method<&skip_unstarted_workflow_node>(
      cls, "skip_unstarted_workflow_node", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Mark a workflow node that has not started as `Skipped` and cancel its job.\n\n"
      "Used by the fail-fast skips of a run: only a pending node, or a gate waiting for\n"
      "approval, moves, in one guarded write, so a node another worker started or settled\n"
      "since the caller read it keeps what it became. A pending node whose job has ended\n"
      "already gets that outcome recorded instead. Returns True when this call skipped the\n"
      "node, False when it had moved on or does not exist; a failed job cancellation is\n"
      "logged and never aborts the skip.");
  def_method<&set_workflow_node_waiting_approval>(
      cls, "set_workflow_node_waiting_approval", params(arg<Text>("run_id"), arg<Text>("node_name")),
      "Transition a workflow node to `WaitingApproval` status.\n\n"
      "Marks an approval gate node that became evaluable. Only a pending\n"
      "node moves, in one guarded write: returns True when it did, False\n"
      "when the node had moved on (a gate decided meanwhile stays decided).");
  def_method<&resolve_workflow_gate>(
      cls, "resolve_workflow_gate",
      params(arg<Text>("run_id"), arg<Text>("node_name"), arg<Flag>("approved"), arg<OptText>("error", kNone)),
      "Approve or reject an approval gate node.\n\n"
      "Approval completes the node; rejection fails it with error, or \"rejected\" when none is given.\n"
      "Only a gate step (its step metadata names a gate) that waits for approval is decided, in one\n"
      "guarded write, so that of two deciders at once exactly one wins. Refused, with the\n"
      "orvane.exceptions class named: a step that is not a gate (NotAGate); a gate that does not\n"
      "wait yet (GateNotWaiting, \"gate 'g' of run R is pending: it can be decided once it waits\n"
      "for approval\"); a gate decided the other way, or skipped (GateAlreadyDecided); a waiting\n"
      "gate of a run that is no longer open (WorkflowRunClosed, \"workflow run {} is {}: no further\n"
      "nodes start\"). The same answer again returns quietly. Once a decision is accepted, the workflow\n"
      "tracker moves the run on in the same call (the next step's job, the run's end).");
}

}  // namespace orvane::py_queue::workflow_ops

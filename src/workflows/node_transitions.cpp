// The node moves. Each reads what it decides on, then writes through the
// store's guarded operations; where a read may have gone stale by the time of
// the write, the write itself carries the condition and the comment at the
// move says who loses.
// Thread-safety: see node_transitions.hpp.
#include "workflows/node_transitions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/quota/quota_gate.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/workflow_tie.hpp"
#include "workflows/errors.hpp"
#include "workflows/fan_out_names.hpp"
#include "workflows/states.hpp"
#include "workflows/submission.hpp"

namespace orvane::workflows {
namespace {

using std::string;

// A rejected gate's error when the rejection gives no reason.
constexpr std::string_view kRejected = "rejected";

#define ORVANE_OUTCOME_TRY(expr)                                                     \
  do {                                                                               \
    auto&& orvane_outcome_try_ = (expr);                                             \
    if (!orvane_outcome_try_) return refuse(std::move(orvane_outcome_try_.error())); \
  } while (0)

// Nodes start (jobs are enqueued for them) only in a run that is still open;
// the refusal's kind is what the tracker tells apart.
Outcome<void> check_run_open(const WorkflowRun& run) {
  if (is_open(run.state)) return {};
  return refuse(run_closed(run.id, run.state));
}

bool any_unfinished(std::span<const WorkflowNode> nodes) {
  return std::ranges::any_of(nodes, [](const WorkflowNode& n) { return !is_settled(n.status); });
}

CoreError missing_node(std::string_view run_id, std::string_view node_name) {
  return WorkflowError::node_not_found(string(run_id), string(node_name)).into_core();
}

// Why a decision of a gate found in `status` was not taken; none when it is
// the same answer as the one the gate already has (nothing to do).
std::optional<Refusal> refused_decision(std::string_view run_id, std::string_view node_name, WorkflowNodeStatus status,
                                        GateDecision decision) {
  const bool approve = decision == GateDecision::Approve;
  if ((status == WorkflowNodeStatus::Completed && approve) || (status == WorkflowNodeStatus::Failed && !approve)) {
    return std::nullopt;
  }
  if (status == WorkflowNodeStatus::Completed || status == WorkflowNodeStatus::Failed) {
    return gate_decided_otherwise(run_id, node_name, approve);
  }
  if (is_settled(status)) return gate_settled(run_id, node_name, status);
  return gate_not_waiting(run_id, node_name, status);
}

}  // namespace

std::optional<NodeClaim> node_claim(const Job& job) {
  auto tie = storage::workflow_tie(job);
  if (!tie || !tie->node_name) return std::nullopt;
  return NodeClaim{std::move(tie->run_id), std::move(*tie->node_name)};
}

Outcome<WorkflowRun> NodeTransitions::load_run(std::string_view run_id) const {
  auto run = store_.get_workflow_run(run_id);
  ORVANE_OUTCOME_TRY(run);
  if (!*run) return refuse(WorkflowError::run_not_found(string(run_id)).into_core());
  return std::move(**run);
}

Outcome<Job> NodeTransitions::load_job(std::string_view job_id) const {
  auto job = storage_.get_job(job_id, ns_);
  ORVANE_OUTCOME_TRY(job);
  if (!*job) return refuse(value_refusal(fmt::format("job '{}' not found", job_id)));
  return std::move(**job);
}

// A job's metadata only claims its node: any job of the namespace can carry
// those members, and one that named another run's node would complete or
// fail it. The outcome counts when the job is the one the node holds, or,
// for a node not linked to its job (yet, in an expansion under way, or for
// good, when create_deferred_job was cut off between its job and its link,
// which were two writes before they became one), the job made under the
// node's unique key.
bool NodeTransitions::is_own_job(const WorkflowNode& node, const Job& job, std::string_view run_id) {
  if (node.job_id) return *node.job_id == job.id;
  return job.unique_key && *job.unique_key == node_job_unique_key(run_id, node.node_name);
}

Outcome<std::optional<WorkflowNode>> NodeTransitions::node_of_job(const Job& job, const NodeClaim& claim) const {
  auto stored = store_.get_workflow_node(claim.run_id, claim.node_name);
  ORVANE_OUTCOME_TRY(stored);
  if (!*stored || !is_own_job(**stored, job, claim.run_id)) return std::optional<WorkflowNode>{};
  return std::move(*stored);
}

// ---- Node results -------------------------------------------------------------

Outcome<std::optional<RecordedResult>> NodeTransitions::record_job_result(const Job& job, const NodeClaim& claim,
                                                                          bool succeeded, std::optional<string> error,
                                                                          std::optional<string> result_hash,
                                                                          bool skip_cascade) const {
  const auto& [run_id, node_name] = claim;
  auto stored = store_.get_workflow_node(run_id, node_name);
  ORVANE_OUTCOME_TRY(stored);
  if (!*stored) return refuse(node_not_found(run_id, node_name));
  if (!is_own_job(**stored, job, run_id)) {
    ORVANE_LOG_DEBUG(kNodesLogTarget,
                     "[orvane] job {} names node '{}' of workflow run {}, which is not its job: ignored", job.id,
                     node_name, run_id);
    return std::optional<RecordedResult>{};
  }
  // The job id goes along only for a node not linked to it yet.
  std::optional<string> link;
  if (!(*stored)->job_id) link = job.id;
  const NodeResult result[] = {{node_name, succeeded, std::move(error), std::move(result_hash), std::move(link)}};
  auto state = record_results(run_id, result, skip_cascade);
  if (!state) return refuse(std::move(state.error()));
  return std::optional<RecordedResult>(RecordedResult{run_id, node_name, *state});
}

// The run's nodes are read once (twice after a failure) for the whole list:
// one call per outcome read every node again, which made a reconcile pass
// over a large fan-out quadratic. The run's error when it failed is the last
// result's, as when each was recorded on its own and the last one ended it.
Outcome<std::optional<WorkflowRunState>> NodeTransitions::record_results(std::string_view run_id,
                                                                         std::span<const NodeResult> results,
                                                                         bool skip_cascade) const {
  if (results.empty()) return std::optional<WorkflowRunState>{};
  const int64_t now = now_ms();
  bool reported_failure = false;
  for (const NodeResult& r : results) {
    if (r.succeeded) {
      ORVANE_OUTCOME_TRY(store_.complete_workflow_node(run_id, r.node_name, now, r.result_hash));
    } else {
      ORVANE_OUTCOME_TRY(store_.fail_workflow_node(run_id, r.node_name, r.error.value_or("failed")));
      reported_failure = true;
    }
  }
  // Fan-out children whose parents are still open cannot end the run: the
  // run's nodes are not read for them, which made each child's outcome cost
  // as much as its siblings.
  if (!reported_failure) {
    auto held = held_open_by_fan_out(run_id, results);
    ORVANE_OUTCOME_TRY(held);
    if (*held) {
      for (const NodeResult& r : results) {
        if (!r.job_id) continue;
        if (auto linked = store_.set_workflow_node_job(run_id, r.node_name, *r.job_id); !linked) {
          ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] linking node '{}' of workflow run {} to its job {} failed: {}",
                          r.node_name, run_id, *r.job_id, linked.error().message());
        }
      }
      return std::optional<WorkflowRunState>{};
    }
  }
  if (reported_failure && !skip_cascade) {
    auto nodes = store_.get_workflow_nodes(run_id);
    ORVANE_OUTCOME_TRY(nodes);
    cancel_node_jobs(run_id, *nodes);
  }
  auto nodes = store_.get_workflow_nodes(run_id);
  ORVANE_OUTCOME_TRY(nodes);
  // A node not linked to its job (create_deferred_job cut off between what
  // were two writes, or a fan-out child whose job settled before the expansion
  // wrote the ids) is linked by its job's outcome, so that the run's record
  // names the job that settled the node.
  for (const NodeResult& r : results) {
    if (!r.job_id) continue;
    for (const auto& n : *nodes) {
      if (n.node_name != r.node_name || n.job_id) continue;
      if (auto linked = store_.set_workflow_node_job(run_id, r.node_name, *r.job_id); !linked) {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] linking node '{}' of workflow run {} to its job {} failed: {}",
                        r.node_name, run_id, *r.job_id, linked.error().message());
      }
    }
  }
  return end_run_if_settled(run_id, *nodes, reported_failure, results.back().error, now);
}

// Whether every one of `results` is a fan-out child whose parent is stored
// and not settled: the run cannot end while that parent is open.
Result<bool> NodeTransitions::held_open_by_fan_out(std::string_view run_id, std::span<const NodeResult> results) const {
  std::optional<std::string_view> checked;
  for (const NodeResult& r : results) {
    const auto parent = fan_out_parent_name(r.node_name);
    if (!parent) return false;
    if (checked == parent) continue;
    auto node = store_.get_workflow_node(run_id, *parent);
    ORVANE_TRY(node);
    if (!*node || is_settled((*node)->status)) return false;
    checked = parent;
  }
  return !results.empty();
}

// ---- A node's job at its dispatch and recovery ------------------------------------

// Its node's run decides, so that the node and its job's end agree.
NodeJobVerdict NodeTransitions::judge_node_job(const Job& job, const NodeClaim& claim, bool starting) const {
  const auto& [run_id, node_name] = claim;
  auto stored = store_.get_workflow_node(run_id, node_name);
  if (!stored) {
    ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] reading node '{}' of workflow run {} for its job {} failed: {}",
                    node_name, run_id, job.id, stored.error().message());
    return NodeJobVerdict::Runs;
  }
  if (!*stored || !is_own_job(**stored, job, run_id)) return NodeJobVerdict::Runs;
  const WorkflowNodeStatus status = (*stored)->status;
  if (is_settled(status)) return NodeJobVerdict::Withdrawn;
  auto run = load_run(run_id);
  if (!run) {
    ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] reading workflow run {} for the job {} of its node '{}' failed: {}",
                    run_id, job.id, node_name, run.error().message());
    return NodeJobVerdict::Runs;
  }
  if (!is_open(run->state)) {
    if (status == WorkflowNodeStatus::Pending || status == WorkflowNodeStatus::Running) {
      if (auto st = store_.set_workflow_node_status(run_id, node_name, WorkflowNodeStatus::Skipped); !st) {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] skip node '{}' failed for run {}: {}", node_name, run_id,
                        st.error().message());
      }
    }
    return NodeJobVerdict::Withdrawn;
  }
  // Only a pending node moves: a retry finds it running already. The move
  // is guarded in the store, since this attempt may be a stale one whose
  // worker stalled after the read while another attempt settled the node.
  if (starting && status == WorkflowNodeStatus::Pending) {
    if (auto moved = store_.start_pending_workflow_node(run_id, node_name, job.id, now_ms()); !moved) {
      ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] recording node '{}' of workflow run {} as running failed: {}",
                      node_name, run_id, moved.error().message());
    }
  }
  return NodeJobVerdict::Runs;
}

// ---- Gates ----------------------------------------------------------------------

// Whether the definition of `run` gives step `node_name` a gate; a
// definition that is not there gives none.
Result<bool> NodeTransitions::is_gate(const WorkflowRun& run, std::string_view node_name) const {
  auto definition = store_.get_workflow_definition(run.definition_id);
  ORVANE_TRY(definition);
  if (!*definition) return false;
  const auto& steps = (*definition)->step_metadata;
  const auto step = steps.find(string(node_name));
  return step != steps.end() && step->second.gate.has_value();
}

// The one place a gate's decision is accepted: of two deciders at once (two
// users, or a user and a stale tracker) one wins and the other is told.
Outcome<void> NodeTransitions::decide_gate(std::string_view run_id, std::string_view node_name, GateDecision decision,
                                           const std::optional<string>& error) const {
  auto run = store_.get_workflow_run(run_id);
  ORVANE_OUTCOME_TRY(run);
  if (!*run) return refuse(missing_node(run_id, node_name));
  auto node = store_.get_workflow_node(run_id, node_name);
  ORVANE_OUTCOME_TRY(node);
  if (!*node) return refuse(missing_node(run_id, node_name));
  auto gate = is_gate(**run, node_name);
  ORVANE_OUTCOME_TRY(gate);
  if (!*gate) return refuse(not_a_gate(run_id, node_name));
  WorkflowNodeStatus status = (*node)->status;
  if (!is_settled(status)) {
    if (auto open = check_run_open(**run); !open) return open;
  }
  // A pending gate that starts to wait between a refused write and the
  // read after it is written again; a node waits once, so this ends. The
  // write itself refuses a run that is no longer open, so a cancel landing
  // after the check above is told apart here and refused as that check
  // would have refused it.
  for (int attempt = 0; attempt < 3 && status == WorkflowNodeStatus::WaitingApproval; ++attempt) {
    auto decided = store_.decide_waiting_gate(run_id, node_name, decision, error.value_or(string(kRejected)), now_ms());
    ORVANE_OUTCOME_TRY(decided);
    if (*decided) return {};
    auto now = store_.get_workflow_node(run_id, node_name);
    ORVANE_OUTCOME_TRY(now);
    if (!*now) return refuse(missing_node(run_id, node_name));
    status = (*now)->status;
    if (status != WorkflowNodeStatus::WaitingApproval) break;
    auto again = store_.get_workflow_run(run_id);
    ORVANE_OUTCOME_TRY(again);
    if (!*again) return refuse(missing_node(run_id, node_name));
    if (auto open = check_run_open(**again); !open) return open;
  }
  if (auto refused = refused_decision(run_id, node_name, status, decision)) return refuse(std::move(*refused));
  return {};
}

// A decider that read the gate pending and then stalled must not put it
// back to waiting once a user decided it. A missing node is the
// node-not-found error, as for every node write.
Outcome<bool> NodeTransitions::wait_for_approval(std::string_view run_id, std::string_view node_name) const {
  auto moved = store_.set_pending_workflow_node_status(run_id, node_name, WorkflowNodeStatus::WaitingApproval);
  ORVANE_OUTCOME_TRY(moved);
  if (*moved) return true;
  auto node = store_.get_workflow_node(run_id, node_name);
  ORVANE_OUTCOME_TRY(node);
  if (!*node) return refuse(missing_node(run_id, node_name));
  return false;
}

// ---- Fan-out and deferred jobs ------------------------------------------------------

NewJob NodeTransitions::node_job(const NodeJobSpec& spec, std::string_view payload, std::string_view run_id,
                                 std::string_view node_name, const std::optional<TraceContext>& trace,
                                 int64_t now) const {
  NewJob job;
  job.queue = spec.queue;
  job.task_name = spec.task_name;
  job.payload.assign(payload.begin(), payload.end());
  job.priority = spec.priority;
  job.max_retries = spec.max_retries;
  job.timeout_ms = spec.timeout_ms;
  job.scheduled_at = now;
  job.metadata = node_job_metadata(run_id, node_name, trace);
  job.namespace_ = ns_;
  job.result_ttl_ms = result_ttl_ms_;
  // The node's unique key names the node's own job even before the node's
  // link to it is written.
  job.unique_key = node_job_unique_key(run_id, node_name);
  return job;
}

// Read once the new jobs are linked to their nodes: a run that stopped being
// open since the check before the enqueue gets those jobs cancelled and
// their nodes skipped, and the call is refused as it would have been. A
// cancellation writes the run's state before it reads the nodes, so either
// its read saw these jobs (and cancelled them) or this read sees its state:
// no job of a cancelled run is left to run.
Outcome<void> NodeTransitions::withdraw_if_closed(std::string_view run_id,
                                                  std::span<const std::pair<string, string>> linked) const {
  auto run = load_run(run_id);
  if (!run) return refuse(std::move(run.error()));
  if (is_open(run->state)) return {};
  std::vector<WorkflowNode> started;
  started.reserve(linked.size());
  for (const auto& [node_name, job_id] : linked) {
    started.push_back({.run_id = string(run_id), .node_name = node_name, .job_id = job_id});
  }
  cancel_node_jobs(run_id, started);
  return check_run_open(*run);
}

// A count on the parent, or a child already stored under its prefix, means
// an earlier expansion ran (or failed part way), and a second one would add
// a second set of jobs.
Outcome<void> NodeTransitions::check_not_expanded(std::string_view run_id, std::string_view parent) const {
  auto node = store_.get_workflow_node(run_id, parent);
  ORVANE_OUTCOME_TRY(node);
  if (!*node) return refuse(missing_node(run_id, parent));
  auto children = store_.get_workflow_nodes_by_prefix(run_id, string(parent) + "[");
  ORVANE_OUTCOME_TRY(children);
  if ((*node)->fan_out_count || !children->empty()) return refuse(already_expanded(run_id, parent));
  return {};
}

Outcome<std::vector<string>> NodeTransitions::expand_fan_out(std::string_view run_id, std::string_view parent,
                                                             std::span<const string> child_names,
                                                             std::span<const string> child_payloads,
                                                             const NodeJobSpec& spec) const {
  const size_t n = child_names.size();
  auto run = load_run(run_id);
  if (!run) return refuse(std::move(run.error()));
  if (auto open = check_run_open(*run); !open) return refuse(std::move(open.error()));
  const auto trace = TraceContext::make(run->traceparent, run->tracestate);
  const int64_t now = now_ms();
  if (auto checked = check_not_expanded(run_id, parent); !checked) return refuse(std::move(checked.error()));

  if (child_names.empty()) {
    ORVANE_OUTCOME_TRY(store_.set_workflow_node_fan_out_count(run_id, parent, 0));
    ORVANE_OUTCOME_TRY(store_.complete_workflow_node(run_id, parent, now, std::nullopt));
    return std::vector<string>{};
  }

  // The child rows go in first, all or none, so no job ever exists without
  // its node; a concurrent second expansion fails here, on the unique node
  // name, before it enqueues anything.
  std::vector<WorkflowNode> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].id = new_job_id();
    rows[i].run_id = string(run_id);
    rows[i].node_name = child_names[i];
    rows[i].status = WorkflowNodeStatus::Pending;
  }
  if (auto inserted = store_.insert_workflow_nodes(rows); !inserted) {
    // A second expander that passed the check at the same time loses on the
    // unique node name: it is told the parent was expanded, as it would be a
    // moment later, so that a tracker does not take the lost race for a
    // failed expansion.
    if (auto again = check_not_expanded(run_id, parent); !again) return refuse(std::move(again.error()));
    return refuse(std::move(inserted.error()));
  }

  // One write for every job: a refusal enqueues none of them. A worker can
  // claim a child's job, and settle it, before the rows' job ids are written
  // below: the node's unique key lets the dispatch and the outcome know the
  // job for the node's own meanwhile.
  std::vector<NewJob> jobs;
  jobs.reserve(n);
  for (size_t i = 0; i < n; ++i) jobs.push_back(node_job(spec, child_payloads[i], run_id, child_names[i], trace, now));
  auto stored = quota_gate::enqueue_unique_batch(storage_, std::move(jobs));
  ORVANE_OUTCOME_TRY(stored);
  std::vector<std::pair<string, string>> assigned;
  assigned.reserve(n);
  for (size_t i = 0; i < n; ++i) assigned.emplace_back(child_names[i], (*stored)[i].first.id);
  ORVANE_OUTCOME_TRY(store_.set_workflow_node_jobs(run_id, assigned));
  if (auto open = withdraw_if_closed(run_id, assigned); !open) return refuse(std::move(open.error()));
  std::vector<string> job_ids;
  job_ids.reserve(n);
  for (auto& [name, id] : assigned) job_ids.push_back(std::move(id));
  ORVANE_OUTCOME_TRY(store_.set_workflow_node_fan_out_count(run_id, parent, static_cast<int32_t>(n)));
  return job_ids;
}

// The expander writes the count last, after every child's job id: a child's
// job can run and settle before that, and finishing the parent then would
// start the fan-in without the ids of its children. The expander looks again
// once it has written the count.
// The store keeps the parent's number of settled children with each child's
// write, so a child's outcome costs one read of its parent here, however many
// siblings it has; only the callers that find them all settled (the last
// child, the expander looking again, a repeated outcome) read the children,
// and the guarded finish lets one of them through.
Outcome<std::optional<FanOutFinish>> NodeTransitions::check_fan_out_completion(std::string_view run_id,
                                                                               std::string_view parent,
                                                                               bool recount) const {
  auto progress = store_.fan_out_progress(run_id, parent, recount);
  ORVANE_OUTCOME_TRY(progress);
  if (!*progress || (*progress)->count <= 0 || (*progress)->settled < (*progress)->count) {
    return std::optional<FanOutFinish>{};
  }
  auto children = store_.get_workflow_nodes_by_prefix(run_id, string(parent) + "[");
  ORVANE_OUTCOME_TRY(children);
  if (children->empty() || any_unfinished(*children)) return std::optional<FanOutFinish>{};
  FanOutFinish finish{.all_succeeded = true};
  for (const auto& child : *children) {
    finish.all_succeeded = finish.all_succeeded && child.status != WorkflowNodeStatus::Failed;
    if (child.job_id) finish.child_job_ids.push_back(*child.job_id);
  }
  const auto fan_out = finish.all_succeeded ? FanOutOutcome::Succeeded : FanOutOutcome::Failed;
  auto changed = store_.finish_fan_out_parent(run_id, parent, fan_out, std::nullopt, now_ms());
  ORVANE_OUTCOME_TRY(changed);
  if (!*changed) return std::optional<FanOutFinish>{};
  return std::optional<FanOutFinish>(std::move(finish));
}

// The node's check, its job and its link to the job are one store step: a
// caller that checked the node, then froze while another caller's job ran
// and ended, found the unique key free after it and made a second job over
// the first one's link, and the node ran twice. The unique key stays, so a
// job left by an older caller cut off before its link is tied rather than
// doubled; a job the quota sheds is tied as its dead letter, which the
// node's settle reads as the job's end.
Outcome<string> NodeTransitions::create_deferred_job(std::string_view run_id, std::string_view node_name,
                                                     std::string_view payload, const NodeJobSpec& spec) const {
  auto run = load_run(run_id);
  if (!run) return refuse(std::move(run.error()));
  if (auto open = check_run_open(*run); !open) return refuse(std::move(open.error()));
  const auto trace = TraceContext::make(run->traceparent, run->tracestate);
  auto tie = store_.create_node_job(run_id, node_name, node_job(spec, payload, run_id, node_name, trace, now_ms()));
  ORVANE_OUTCOME_TRY(tie);
  if (tie->already_tied) return refuse(node_has_job(run_id, node_name, tie->job_id));
  const std::pair<string, string> linked[] = {{string(node_name), tie->job_id}};
  if (auto open = withdraw_if_closed(run_id, linked); !open) return refuse(std::move(open.error()));
  return std::move(tie->job_id);
}

// ---- Skips --------------------------------------------------------------------------

Outcome<void> NodeTransitions::skip(std::string_view run_id, std::string_view node_name) const {
  auto node = store_.get_workflow_node(run_id, node_name);
  ORVANE_OUTCOME_TRY(node);
  if (!*node) return {};
  if (const auto& job_id = (*node)->job_id) {
    // A job no longer pending is left alone; a failed cancel must not keep
    // the node from being skipped.
    auto cancelled = storage_.cancel_job(*job_id, ns_);
    if (!cancelled) {
      ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] cancel_job({}) failed while skipping node '{}' in run {}: {}", *job_id,
                      node_name, run_id, cancelled.error().message());
    }
  }
  ORVANE_OUTCOME_TRY(store_.set_workflow_node_status(run_id, node_name, WorkflowNodeStatus::Skipped));
  return {};
}

// A pending node whose job has already ended lost its job's outcome (its
// worker killed, or the store cut off, before the tracker recorded it): the
// step ran, so it is recorded, not skipped; a saga compensates a completed
// step only when its node says so. True when the node was recorded.
bool NodeTransitions::record_ended_job(std::string_view run_id, const WorkflowNode& node) const {
  auto job = storage_.get_job(*node.job_id, ns_);
  if (!job || !*job) return false;
  Status recorded;
  if ((*job)->status == JobStatus::Complete) {
    recorded =
        store_.complete_workflow_node(run_id, node.node_name, (*job)->completed_at.value_or(now_ms()), std::nullopt);
  } else if ((*job)->status == JobStatus::Dead) {
    recorded = store_.fail_workflow_node(run_id, node.node_name, (*job)->error.value_or("failed"));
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

// The job is cancelled first (a job that ended meanwhile is recorded as the
// node's outcome instead), then the node skipped only while it still has not
// started: a skipper whose read went stale leaves a node another worker
// started or settled as that worker left it.
Result<bool> NodeTransitions::skip_read_unstarted(std::string_view run_id, const WorkflowNode& node,
                                                  bool cascade) const {
  if (node.job_id) {
    auto cancelled = storage_.cancel_job(*node.job_id, ns_);
    if (!cancelled) {
      if (cascade) {
        ORVANE_LOG_WARN(kOpsLogTarget, "[orvane] cancel_job({}) failed during cascade skip for run {}: {}",
                        *node.job_id, run_id, cancelled.error().message());
      } else {
        ORVANE_LOG_WARN(kNodesLogTarget, "[orvane] cancel_job({}) failed while skipping node '{}' in run {}: {}",
                        *node.job_id, node.node_name, run_id, cancelled.error().message());
      }
    } else if (!cancelled->first && record_ended_job(run_id, node)) {
      return false;
    }
  }
  return store_.skip_unstarted_workflow_node(run_id, node.node_name);
}

Outcome<bool> NodeTransitions::skip_unstarted(std::string_view run_id, std::string_view node_name) const {
  auto node = store_.get_workflow_node(run_id, node_name);
  ORVANE_OUTCOME_TRY(node);
  if (!*node || !is_unstarted((*node)->status)) return false;
  auto skipped = skip_read_unstarted(run_id, **node, false);
  ORVANE_OUTCOME_TRY(skipped);
  return *skipped;
}

void NodeTransitions::cancel_node_jobs(std::string_view run_id, std::span<const WorkflowNode> nodes) const {
  for (const auto& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending) continue;
    if (auto skipped = skip_read_unstarted(run_id, node, true); !skipped) {
      ORVANE_LOG_WARN(kOpsLogTarget, "[orvane] skip node '{}' failed for run {}: {}", node.node_name, run_id,
                      skipped.error().message());
    }
  }
}

// ---- The run's end ------------------------------------------------------------------

Outcome<WorkflowRunState> NodeTransitions::end_run(std::string_view run_id, WorkflowRunState state,
                                                   const std::optional<string>& error, int64_t completed_at) const {
  auto written = store_.set_workflow_run_state(run_id, state, error, completed_at);
  ORVANE_OUTCOME_TRY(written);
  if (*written) return state;
  auto run = store_.get_workflow_run(run_id);
  ORVANE_OUTCOME_TRY(run);
  // No run there (or none in the scope): the outcome is the nodes' alone, as
  // a run write on a missing run reports nothing.
  return *run ? (*run)->state : state;
}

// The run's error when a rejected gate failed it: the gate and its reason,
// for the first such gate by name; none when no failed node is a gate. The
// definition is read only when a failed node holds no job (gates hold none).
Result<std::optional<string>> NodeTransitions::rejected_gate(std::string_view run_id,
                                                             std::span<const WorkflowNode> nodes) const {
  std::vector<const WorkflowNode*> jobless;
  for (const auto& n : nodes) {
    if (n.status == WorkflowNodeStatus::Failed && !n.job_id) jobless.push_back(&n);
  }
  if (jobless.empty()) return std::optional<string>{};
  auto run = store_.get_workflow_run(run_id);
  ORVANE_TRY(run);
  if (!*run) return std::optional<string>{};
  std::ranges::sort(jobless, {}, &WorkflowNode::node_name);
  for (const WorkflowNode* n : jobless) {
    auto gate = is_gate(**run, n->node_name);
    ORVANE_TRY(gate);
    if (!*gate) continue;
    const string reason = n->error.value_or(string(kRejected));
    if (reason == kRejected) return std::optional<string>(fmt::format("gate '{}' was rejected", n->node_name));
    return std::optional<string>(fmt::format("gate '{}' was rejected: {}", n->node_name, reason));
  }
  return std::optional<string>{};
}

Outcome<std::optional<WorkflowRunState>> NodeTransitions::end_run_if_settled(std::string_view run_id,
                                                                             std::span<const WorkflowNode> nodes,
                                                                             bool failed,
                                                                             const std::optional<string>& error,
                                                                             int64_t completed_at) const {
  if (any_unfinished(nodes)) return std::optional<WorkflowRunState>{};
  std::optional<string> text = failed ? error : std::nullopt;
  if (!failed) {
    auto rejected = rejected_gate(run_id, nodes);
    ORVANE_OUTCOME_TRY(rejected);
    for (const auto& n : nodes) failed = failed || n.status == WorkflowNodeStatus::Failed;
    text = failed ? (*rejected ? std::move(*rejected) : error) : std::nullopt;
  }
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  auto ended = end_run(run_id, state, text, completed_at);
  if (!ended) return refuse(std::move(ended.error()));
  return std::optional<WorkflowRunState>(*ended);
}

#undef ORVANE_OUTCOME_TRY

}  // namespace orvane::workflows

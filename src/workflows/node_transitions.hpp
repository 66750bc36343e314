// The guarded moves of a run's nodes as its jobs start and finish and as the
// run unfolds: node results with the fail-fast cascade and the run's end,
// the judgement of a node's job at its dispatch or recovery, a gate's
// decision, fan-out expansion and completion, the deferred job, and the
// skips. Each move reads what it decides on and writes through the store's
// guarded operations (store_contract.hpp), so that of two movers of one node
// (two deciders, a canceller and a starter, two expanders) the one that
// loses is told so, or leaves what the winner wrote.
//
// A move reports its value, or a Refusal (refusal.hpp): a store or enqueue
// failure, or a request refused with its kind and text. Nothing here touches
// Python: the binding converts arguments, releases the interpreter lock,
// calls one member and raises the refusal.
//
// Thread-safety: a value borrows the queue's storage and workflow store,
// which its caller keeps alive while it is used; it may be used from any thread at once. Every
// member runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/job.hpp"
#include "core/records/trace_context.hpp"
#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/refusal.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::workflows {

// The loggers the moves write to (the Python loggers of these names).
inline constexpr std::string_view kOpsLogTarget = "_orvane::py_queue::workflow_ops";
inline constexpr std::string_view kNodesLogTarget = "_orvane::py_queue::workflow_ops::nodes";

// One expansion creates at most this many children.
inline constexpr size_t kMaxFanOutChildren = 10000;

// The node a job claims: its run and node name, as its metadata carries them.
struct NodeClaim {
  std::string run_id;
  std::string node_name;
};

// The claim of a job's metadata; none for a job that is not a node job.
std::optional<NodeClaim> node_claim(const Job& job);

// One node's outcome as its job reports it. `job_id` names the job whose
// outcome it is, where the caller knows it: a node that holds no job is
// linked to it.
struct NodeResult {
  std::string node_name;
  bool succeeded = false;
  std::optional<std::string> error;
  std::optional<std::string> result_hash;
  std::optional<std::string> job_id;
};

// What one job's outcome did: the node it was recorded on and the run's
// state when this outcome ended the run (none while a node is unsettled).
struct RecordedResult {
  std::string run_id;
  std::string node_name;
  std::optional<WorkflowRunState> run_state;
};

// The job of a child or deferred node, as the tracker names it.
struct NodeJobSpec {
  std::string task_name;
  std::string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
};

// The one caller that finished a fan-out parent: whether every child
// succeeded, and the children's job ids in the order the store gave them.
struct FanOutFinish {
  bool all_succeeded = false;
  std::vector<std::string> child_job_ids;
};

// What a worker does with a workflow job it is about to run.
enum class NodeJobVerdict : uint8_t { Runs, Withdrawn };

class NodeTransitions {
 public:
  // The moves on `store`, enqueuing node jobs on `storage` in namespace `ns`
  // with the queue's result lifetime.
  NodeTransitions(const storage::Storage& storage, const WorkflowStore& store, std::optional<std::string> ns,
                  std::optional<int64_t> result_ttl_ms)
      : storage_(storage), store_(store), ns_(std::move(ns)), result_ttl_ms_(result_ttl_ms) {}

  // Run `run_id` within the store's scope; "workflow run not found: {}"
  // (a store failure) when there is none.
  Outcome<WorkflowRun> load_run(std::string_view run_id) const;
  // Job `job_id` of the namespace; refused "job '{}' not found".
  Outcome<Job> load_job(std::string_view job_id) const;

  // Whether `job` is the node's own job: the one the node holds or, for a
  // node that holds none, the one made under the node's unique key.
  static bool is_own_job(const WorkflowNode& node, const Job& job, std::string_view run_id);
  // The node `claim` names, when `job` is its own job; none otherwise.
  Outcome<std::optional<WorkflowNode>> node_of_job(const Job& job, const NodeClaim& claim) const;

  // Records the outcome of `job` (its claim as its caller parsed it) on its
  // node, then the cascade and the run's end as record_results does. None
  // for a job that is not its node's own; refused NodeNotFound when the run
  // has no such node.
  Outcome<std::optional<RecordedResult>> record_job_result(const Job& job, const NodeClaim& claim, bool succeeded,
                                                           std::optional<std::string> error,
                                                           std::optional<std::string> result_hash,
                                                           bool skip_cascade) const;
  // Records the outcomes of nodes of run `run_id` in list order, then the
  // fail-fast cascade (once, unless `skip_cascade`) and the run's end. The
  // run's state once it ended, none while a node is unsettled.
  Outcome<std::optional<WorkflowRunState>> record_results(std::string_view run_id, std::span<const NodeResult> results,
                                                          bool skip_cascade) const;

  // The verdict on `job` (claiming `claim`) at its dispatch (`starting`: its
  // pending node is recorded running) or at its recovery. A job whose node
  // settled, or whose run is no longer open, is withdrawn, and an open node
  // of a closed run is skipped with it. A job that is not its node's own,
  // and a store that does not answer (logged), run as any job would.
  NodeJobVerdict judge_node_job(const Job& job, const NodeClaim& claim, bool starting) const;

  // Approves or rejects gate `node_name` (a rejection's error `error`, or
  // "rejected"): only a gate step that waits for approval in an open run
  // is decided, in one guarded write, so that of two deciders exactly one
  // succeeds. The same answer again succeeds quietly; everything else is
  // refused with its kind.
  Outcome<void> decide_gate(std::string_view run_id, std::string_view node_name, GateDecision decision,
                            const std::optional<std::string>& error) const;
  // A gate starts to wait only from pending: false when it had moved on.
  Outcome<bool> wait_for_approval(std::string_view run_id, std::string_view node_name) const;

  // One child node and one job per child (names and payloads in step) under
  // fan-out node `parent`, which is expanded once: the children's job ids in
  // order. An empty expansion completes the parent at once.
  Outcome<std::vector<std::string>> expand_fan_out(std::string_view run_id, std::string_view parent,
                                                   std::span<const std::string> child_names,
                                                   std::span<const std::string> child_payloads,
                                                   const NodeJobSpec& spec) const;
  // Finishes `parent` once every child has settled; the finish for the one
  // caller that made it, none for every other and while a child is
  // unsettled or the expansion has not written its count. Costs one read
  // while children are unsettled (the store keeps their number); `recount`
  // counts them again from the children first (the reconcile's repair of a
  // number a writer without it left behind).
  Outcome<std::optional<FanOutFinish>> check_fan_out_completion(std::string_view run_id, std::string_view parent,
                                                                bool recount = false) const;
  // The job of a node submitted without one, made and tied in one store
  // step; refused NodeHasJob when the node has one, RunClosed when the run
  // is not open (a job made meanwhile is withdrawn).
  Outcome<std::string> create_deferred_job(std::string_view run_id, std::string_view node_name,
                                           std::string_view payload, const NodeJobSpec& spec) const;

  // Skips the node whatever its status, cancelling its job first (a failed
  // cancel is logged and does not stop the skip); a missing node is left.
  Outcome<void> skip(std::string_view run_id, std::string_view node_name) const;
  // Skips the node only while it has not started (a job that ended meanwhile
  // is recorded as its outcome instead): true when this call skipped it.
  Outcome<bool> skip_unstarted(std::string_view run_id, std::string_view node_name) const;
  // Skips every pending node of `nodes` (records of run `run_id` as the store
  // returned them) as skip_unstarted does. Never fails: each failure is
  // logged and the walk goes on.
  void cancel_node_jobs(std::string_view run_id, std::span<const WorkflowNode> nodes) const;

  // Writes the run's end through the store's conditional write: `state` when
  // it was allowed (or there is no such run), else the state that kept it.
  Outcome<WorkflowRunState> end_run(std::string_view run_id, WorkflowRunState state,
                                    const std::optional<std::string>& error, int64_t completed_at) const;
  // Ends the run once every one of `nodes` settled: failed (with `error`, or
  // a rejected gate's text) when one failed or `failed` says so, else
  // completed. None, and nothing written, while a node is unsettled.
  Outcome<std::optional<WorkflowRunState>> end_run_if_settled(std::string_view run_id,
                                                              std::span<const WorkflowNode> nodes, bool failed,
                                                              const std::optional<std::string>& error,
                                                              int64_t completed_at) const;

 private:
  Result<bool> held_open_by_fan_out(std::string_view run_id, std::span<const NodeResult> results) const;
  Outcome<void> check_not_expanded(std::string_view run_id, std::string_view parent) const;
  Outcome<void> withdraw_if_closed(std::string_view run_id,
                                   std::span<const std::pair<std::string, std::string>> linked) const;
  NewJob node_job(const NodeJobSpec& spec, std::string_view payload, std::string_view run_id,
                  std::string_view node_name, const std::optional<TraceContext>& trace, int64_t now) const;
  Result<bool> is_gate(const WorkflowRun& run, std::string_view node_name) const;
  Result<std::optional<std::string>> rejected_gate(std::string_view run_id, std::span<const WorkflowNode> nodes) const;
  bool record_ended_job(std::string_view run_id, const WorkflowNode& node) const;
  // skip_unstarted of a node read as not started; a failed cancel is logged
  // as the cascade's (`cascade`) or as a single skip's.
  Result<bool> skip_read_unstarted(std::string_view run_id, const WorkflowNode& node, bool cascade) const;

  const storage::Storage& storage_;
  const WorkflowStore& store_;
  std::optional<std::string> ns_;
  std::optional<int64_t> result_ttl_ms_;
};

}  // namespace orvane::workflows

// The node methods of PyQueue that the workflow tracker calls as node jobs
// finish and as a run unfolds: node results with the fail-fast cascade,
// fan-out and its completion, deferred jobs, and the single-node state
// writes (running, fan-out count, failed, skipped, waiting for approval,
// gate resolution). Each converts its arguments and obtains the queue's
// workflow store with the interpreter lock held, then releases the lock for
// every store read, write and enqueue.
// Thread-safety: registration in the exec step; cancel_node_job runs
// without the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/storage.hpp"
#include "workflows/records.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue {
class PyQueue;
}  // namespace orvane::py_queue

namespace orvane::py_queue::workflow_ops {

namespace nb = nanobind;

inline constexpr std::string_view kOpsLogTarget = "_orvane::py_queue::workflow_ops";
inline constexpr std::string_view kNodesLogTarget = "_orvane::py_queue::workflow_ops::nodes";

// One expansion creates at most this many children.
inline constexpr size_t kMaxFanOutChildren = 10000;

// Skips every pending node of `nodes` (records of run `run_id` as the store
// returned them), cancelling its job first when it has one; a node whose job
// had already completed or died (its outcome lost) is recorded completed or
// failed instead. Nodes in any other status are left alone. Never fails:
// each failure is logged and the walk goes on with the next node.
void cancel_node_job(const storage::Storage& storage, const workflows::WorkflowStore& store, std::string_view run_id,
                     const std::vector<workflows::WorkflowNode>& nodes, const std::optional<std::string>& ns);

// Writes a run's end (`state`, `error`, `completed_at`) through the store's
// conditional write and returns the state the run has afterwards: `state`
// when the write was allowed (or no run is stored under the id), else the
// state that kept the run, such as cancelled for a run cancelled while its
// last node's job ran. Runs without the interpreter lock.
Result<workflows::WorkflowRunState> end_run(const workflows::WorkflowStore& store, std::string_view run_id,
                                            workflows::WorkflowRunState state, const std::optional<std::string>& error,
                                            int64_t completed_at);

// Ends run `run_id` once every one of `nodes` (its nodes as just read) has
// settled: failed, with `error`, when one of them failed or `failed` says an
// outcome just recorded did, else completed (end_run). The state the run has
// then; none, and nothing written, while a node is unsettled. Runs without
// the interpreter lock.
Result<std::optional<workflows::WorkflowRunState>> end_run_if_settled(
    const workflows::WorkflowStore& store, std::string_view run_id, const std::vector<workflows::WorkflowNode>& nodes,
    bool failed, const std::optional<std::string>& error, int64_t completed_at);

// Records the node of a workflow job that starts as running, with its
// started_at, when the node is pending and holds that job; false when the
// job must not run at all: its node settled (skipped by a cancel or a
// failure, its outcome recorded) or its run is no longer open (an open node
// of such a run is skipped). Any other job (one whose metadata names a node
// that is not its own) changes nothing and runs. Builds the queue's workflow
// store on its first use. A store failure is logged and the job runs, its
// node reading pending until its outcome. Runs without the interpreter lock,
// on the worker's dispatching thread.
bool record_node_job_started(const PyQueue& q, const Job& job);

// Whether the attempt of a workflow job recovered from a dead worker (or a
// time-out) must not run again, by the same rules. Runs without the
// interpreter lock, on the worker's run loop.
bool node_job_withdrawn(const PyQueue& q, const Job& job);

void def_workflow_node_methods(nb::handle cls);

}  // namespace orvane::py_queue::workflow_ops

// The node methods of PyQueue that the workflow tracker calls as node jobs
// finish and as a run unfolds: node results with the fail-fast cascade,
// fan-out and its completion, deferred jobs, and the single-node state
// writes (running, fan-out count, failed, skipped, waiting for approval,
// gate resolution). Each converts its arguments and obtains the queue's
// workflow store with the interpreter lock held, then releases the lock for
// its one move of the node transitions (workflows/node_transitions.hpp).
// Thread-safety: registration in the exec step; the worker's calls run
// without the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include "core/records/job.hpp"
#include "workflows/node_transitions.hpp"
#include "workflows/workflow_store.hpp"

namespace orvane::py_queue {
class PyQueue;
}  // namespace orvane::py_queue

namespace orvane::py_queue::workflow_ops {

namespace nb = nanobind;

// The node moves of queue `q` on its workflow store `wf`; both must outlive
// the value.
workflows::NodeTransitions transitions(const PyQueue& q, const workflows::WorkflowStore& wf);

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

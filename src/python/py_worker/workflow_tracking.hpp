// The worker's side of the package's workflow tracker
// (orvane.workflows.tracker): the settled outcomes of workflow jobs go to it,
// and it reconciles the runs in the background while the run lasts.
// Jobs of plain queues never reach Python here: the dispatch record tells
// which jobs a workflow enqueued (scheduler::is_workflow_job).
// Thread-safety: interpreter lock held, on the result-loop thread.
#pragma once

#include <nanobind/nanobind.h>

#include "core/scheduler/job_result.hpp"

namespace orvane::python::py_worker {

// Hands a completed, dead or cancelled workflow job to the tracker with the
// worker's own queue, with the reader of the job and its tie that the
// tracker calls on its outcome threads (the read releases the lock); other
// outcomes (retrying, sleeping, superseded) and jobs of no workflow are
// passed over. Problems are logged, never raised.
void track_workflow_outcome(nanobind::handle native_queue, const scheduler::ResultOutcome& o);

// The tracker's background reconcile for one worker run: started with the
// run, stopped (and joined) when the run ends. A tracker that cannot start
// is logged and the run goes on without it.
class WorkflowTrackerRun {
 public:
  explicit WorkflowTrackerRun(nanobind::handle native_queue);
  ~WorkflowTrackerRun();
  WorkflowTrackerRun(const WorkflowTrackerRun&) = delete;
  WorkflowTrackerRun& operator=(const WorkflowTrackerRun&) = delete;

 private:
  nanobind::object handle_;
};

}  // namespace orvane::python::py_worker

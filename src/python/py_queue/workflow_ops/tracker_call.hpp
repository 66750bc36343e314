// The binding's calls into the package's workflow tracker
// (orvane.workflows.tracker): the worker hands it its workflow outcomes, and
// a decision a queue method accepted (a gate approved or rejected) moves its
// run on in the same call instead of at the tracker's next reconcile.
// Thread-safety: interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace orvane::py_queue::workflow_ops {

// The tracker module, taken from sys.modules once imported (this runs for
// each workflow outcome). Raises nb::python_error when it does not import.
nanobind::object tracker_module();

// After an accepted decision on `run_id`: the tracker decides what follows
// (the next step's job, the run's end). A failure is logged, never raised:
// the decision stands, and the reconcile moves the run on. Ctrl-C is raised.
void advance_after_decision(nanobind::handle native_queue, std::string_view run_id);

}  // namespace orvane::py_queue::workflow_ops

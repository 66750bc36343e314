// PyQueue methods that close workflow runs: finalisation from the nodes'
// statuses, the saga's compensation records, and the cancellation of a run
// with its unfinished sub-workflow runs.
// Thread-safety: registration in the exec step only.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane::py_queue::workflow_ops {

void def_lifecycle_methods(nanobind::handle cls);

}  // namespace orvane::py_queue::workflow_ops

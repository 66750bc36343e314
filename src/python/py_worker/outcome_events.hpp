// Job events and middleware hooks for the outcomes a worker run settles.
#pragma once

#include "core/scheduler/job_result.hpp"

namespace orvane::python::py_worker {

// Emits the outcome's event on the registered queue object and runs its
// middleware hooks; errors are logged, never raised. Interpreter lock held.
void dispatch_outcome(const scheduler::ResultOutcome& o);

}  // namespace orvane::python::py_worker

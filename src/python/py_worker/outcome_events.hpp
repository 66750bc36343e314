// Job events and middleware hooks for the outcomes a worker run settles:
// retries, dead letters and cancellations are emitted through the published
// queue object (orvane.context._queue_ref) and given to its middleware chain.
// Completed, superseded and sleeping outcomes produce nothing here.
// Thread-safety: interpreter lock held, on the result-loop thread.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "core/scheduler/job_result.hpp"

namespace orvane::python::py_worker {

// Emits the outcome's event and runs its hooks; every problem is logged,
// never raised, so a broken hook cannot stop the worker.
void dispatch_outcome(const scheduler::ResultOutcome& o);

// A fresh types.SimpleNamespace(id, task_name, queue_name, retry_count=0).
nanobind::object middleware_context(const std::string& job_id, const std::string& task_name,
                                    const std::string& queue_name);

// Run one hook over queue._get_middleware_chain(task_name). A hook that
// raises (or is missing) is logged as a warning on the "orvane" logger and
// the next middleware still runs; a failure to get or walk the chain, or to
// log, propagates as nb::python_error.
void middleware_chain(nanobind::handle queue, const std::string& task_name, const char* hook, nanobind::handle context);
void call_on_retry(nanobind::handle queue, const std::string& task_name, nanobind::handle context,
                   nanobind::handle error, int32_t retry_count);
void call_on_dead_letter(nanobind::handle queue, const std::string& task_name, nanobind::handle context,
                         nanobind::handle error);

}  // namespace orvane::python::py_worker

// The outcome of an attempt whose task raised: a durable sleep, a
// cancellation, or a failure with its error text and retry verdict.
// Thread-safety: call with the interpreter lock held; keeps no state.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "core/records/job.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::python::py_worker {

// Never fails: a Python error met on the way is cleared and the next rule
// applies. `filters` is the run's retry-filter table.
scheduler::JobResult task_outcome(nanobind::python_error& err, nanobind::handle filters, const Job& job,
                                  int64_t wall_ns);

// The outcome of an attempt whose return value `result` cannot be stored
// (`err` is the serializer's error): a failure that is never retried, with
// the text of orvane.task_errors.result_error_text. Never fails.
scheduler::JobResult result_failure(nanobind::python_error& err, nanobind::handle result, const Job& job,
                                    int64_t wall_ns);

// "<type qualname>: <str()>", or "<type qualname>: <exception str() failed>".
std::string exception_text(nanobind::handle type, nanobind::handle value);

}  // namespace orvane::python::py_worker

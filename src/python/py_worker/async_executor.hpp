// The Python package's in-process asynchronous executor for one worker run:
// built around a PyResultSender, started, and stopped at the end of the run.
// Thread-safety: call with the interpreter lock held.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/worker_run/worker_pool.hpp"

namespace orvane::python::py_worker {

// orvane.async_support.executor.AsyncTaskExecutor(sender, registry,
// orvane.context._queue_ref, async_limit, worker_steps), started. Raises the
// first Python error.
nanobind::object build_async_executor(std::shared_ptr<worker_run::ResultSink> results, nanobind::handle registry,
                                      uint64_t async_limit, nanobind::handle worker_steps);

// Calls its stop(timeout=...) with the seconds left until `deadline` (a
// coroutine deaf to cancellation is waited for no longer); a failure is
// logged as a warning, never raised.
void stop_async_executor(nanobind::handle executor, std::chrono::steady_clock::time_point deadline);

}  // namespace orvane::python::py_worker

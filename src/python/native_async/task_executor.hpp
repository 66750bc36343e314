// One blocking attempt of the native async pool: find the task, set the job
// context, decode the payload, call the task, encode its result, and turn
// the attempt into a JobResult.
//
// The payload is decoded only by the registered queue object (the owner of
// its format): without one the attempt is refused rather than unpickled,
// since unpickling runs code chosen by whoever wrote the job row.
//
// Thread-safety: construct and destroy with the interpreter lock held;
// run_job is called on any thread without it, by several threads at once.
#pragma once

#include <nanobind/nanobind.h>

#include "core/records/job.hpp"
#include "core/scheduler/job_result.hpp"

namespace orvane::native_async {

namespace nb = nanobind;

class TaskExecutor {
 public:
  // Looks the package's job-context functions up once for the run.
  TaskExecutor(nb::object registry, nb::object retry_filters, nb::object worker_steps);

  // Takes the interpreter lock for the Python part of the attempt only.
  scheduler::JobResult run_job(const Job& job) const;

  const nb::object& registry() const { return registry_; }

 private:
  nb::object find_task(const std::string& name) const;

  nb::object registry_;
  nb::object retry_filters_;
  nb::object worker_steps_;
  nb::object context_;  // orvane.context, for a fresh _queue_ref per job
  nb::object set_context_;
  nb::object clear_context_;
  nb::object resolve_task_;  // orvane.task_queue.resolve_task
};

}  // namespace orvane::native_async

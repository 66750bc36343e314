// The per-task and per-queue settings of a worker run: PyTaskConfig objects
// and the queue_configs JSON turned into the scheduler's tables, and the
// fingerprint of the task registry stored with the worker's registration.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>

#include "core/scheduler/scheduler.hpp"

namespace orvane::python::py_worker {

// Converts everything up front (raising the run's set-up errors with the
// interpreter lock held); the returned step fills a scheduler before it is
// shared and touches no Python object.
std::function<void(scheduler::Scheduler&)> scheduler_settings(nanobind::handle task_configs,
                                                              const std::optional<std::string>& queue_configs);

// FNV-1a over the registry's sorted str keys; none for a non-dict registry or
// one without str keys.
std::optional<std::string> registry_fingerprint(nanobind::handle task_registry);

}  // namespace orvane::python::py_worker

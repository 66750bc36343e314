// PyTaskConfig: the options of one registered task as the Python package
// hands them to run_worker. A plain record: it converts and stores what it is
// given and judges nothing; the worker run validates the values when it
// starts (task_settings.hpp) and copies them, so later changes do not reach a
// running worker.
// Thread-safety: interpreter lock held for every access.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::python {

namespace nb = nanobind;

struct PyTaskConfig {
  std::string name;
  // Set, these govern every job of the task in place of the job's own
  // enqueue(max_retries=, timeout=); unset, each job keeps its own.
  std::optional<int32_t> max_retries;
  double retry_backoff = 1.0;      // seconds
  std::optional<int64_t> timeout;  // seconds, 0 for none
  // Never set: a priority orders claims, so it can only act at the enqueue;
  // the constructor and the attribute refuse any value (kPriorityRefusal).
  std::optional<int32_t> priority;
  std::optional<std::string> rate_limit;
  std::string queue = "default";  // enqueue side only
  std::optional<int32_t> circuit_breaker_threshold;
  std::optional<int64_t> circuit_breaker_window;    // seconds
  std::optional<int64_t> circuit_breaker_cooldown;  // seconds
  std::optional<std::vector<double>> retry_delays;  // seconds, in retry order
  std::optional<int64_t> max_retry_delay;           // seconds
  std::optional<int32_t> max_concurrent;
  std::optional<int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

// The refusal of a task priority.
inline constexpr const char* kPriorityRefusal =
    "PyTaskConfig takes no priority: a job's priority orders the claims, so it is given when the job is "
    "enqueued, as enqueue(priority=...)";

// The record inside a PyTaskConfig object, or nullptr for any other object.
const PyTaskConfig* task_config_of(nb::handle obj);

// Adds PyTaskConfig to the module (exec step).
void register_py_task_config(nb::module_& m);

}  // namespace orvane::python

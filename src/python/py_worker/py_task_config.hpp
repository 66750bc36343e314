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
  int32_t max_retries = 3;
  double retry_backoff = 1.0;  // seconds
  int64_t timeout = 300;       // seconds; enqueue side only
  int32_t priority = 0;        // enqueue side only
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

// The record inside a PyTaskConfig object, or nullptr for any other object.
const PyTaskConfig* task_config_of(nb::handle obj);

// Adds PyTaskConfig to the module (exec step).
void register_py_task_config(nb::module_& m);

}  // namespace orvane::python

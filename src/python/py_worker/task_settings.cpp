#include "python/py_worker/task_settings.hpp"

#include "python/py_queue/errors.hpp"

namespace orvane::python::py_worker {

namespace nb = nanobind;

std::function<void(scheduler::Scheduler&)> scheduler_settings(nb::handle task_configs,
                                                              const std::optional<std::string>& queue_configs) {
  if (!task_configs.is_none()) {
    if (nb::isinstance<nb::str>(task_configs)) py_queue::value_error("task_configs must be a sequence, not a str");
    if (PySequence_Check(task_configs.ptr()) == 0 || PySequence_Size(task_configs.ptr()) != 0)
      py_queue::value_error("task_configs: per-task settings are not built in this version yet");
  }
  if (queue_configs) py_queue::value_error("queue_configs: per-queue settings are not built in this version yet");
  return {};
}

std::optional<std::string> registry_fingerprint(nb::handle) { return std::nullopt; }

}  // namespace orvane::python::py_worker

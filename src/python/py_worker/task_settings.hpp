// The per-task and per-queue settings of a worker run: PyTaskConfig objects
// and the queue_configs JSON turned into the scheduler's tables, and the
// fingerprint of the task registry stored with the worker's registration.
// Thread-safety: every function here runs with the interpreter lock held,
// except the returned configure step, which touches no Python object.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::python::py_worker {

// Converts everything up front (raising the run's set-up errors with the
// interpreter lock held); the returned step fills a scheduler before it is
// shared.
std::function<void(scheduler::Scheduler&)> scheduler_settings(nanobind::handle task_configs,
                                                              const std::optional<std::string>& queue_configs);

// FNV-1a over the registry's sorted str keys; none for a non-dict registry or
// one without str keys.
std::optional<std::string> registry_fingerprint(nanobind::handle task_registry);

// A rate text as (capacity, refill per second), or ValueError naming the
// option, the value, the owner kind ("task" or "queue") and the owner.
scheduler::RateLimit parse_rate(std::string_view option, std::string_view value, std::string_view owner_kind,
                                std::string_view owner);
// None or "defer" -> false, "drop" -> true; anything else raises ValueError.
bool parse_on_excess(const std::optional<std::string>& value, std::string_view task);
// The "rate_limit" of one queue_configs entry; raises for a bad string or a
// value that is neither a string nor null.
std::optional<scheduler::RateLimit> parse_rate_limit(const json::Value& entry, std::string_view queue);
// (target_ms, interval_ms) when both are positive JSON integers; else none.
std::optional<std::pair<int64_t, int64_t>> parse_codel(const json::Value& entry);

}  // namespace orvane::python::py_worker

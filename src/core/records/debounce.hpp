// The settings of a debounced enqueue and their checks, shared by the facade
// and every backend's debounced enqueue (which checks first). Pure; thread-safe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"

namespace orvane::storage {

struct DebounceOptions {
  int64_t window_ms = 0;
  int64_t max_wait_ms = 0;
  bool replace_payload = false;
  std::optional<int64_t> max_pending;
};

// The job's debounce key (a copy), or the first refusal in a fixed order.
inline Result<std::string> validate_debounce(const NewJob& job, const DebounceOptions& opts) {
  if (!job.debounce_key || job.debounce_key->empty())
    return fail(CoreError::config("enqueue_debounced requires a non-empty debounce_key"));
  if (opts.window_ms <= 0)
    return fail(CoreError::config(fmt::format("debounce window_ms must be positive, got {}", opts.window_ms)));
  if (opts.max_wait_ms < opts.window_ms)
    return fail(CoreError::config(
        fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})", opts.max_wait_ms, opts.window_ms)));
  if (opts.max_pending && *opts.max_pending < 0)
    return fail(CoreError::config(fmt::format(
        "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a negative cap",
        *opts.max_pending)));
  return *job.debounce_key;
}

}  // namespace orvane::storage

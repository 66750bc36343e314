// The settings that create a task's breaker row. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/records.hpp"

namespace orvane::scheduler {

// The stored breaker row of a task (state: 0 closed, 1 open, 2 half-open;
// any other value behaves as closed).
using CircuitBreakerState = ::orvane::CircuitBreakerState;

struct BreakerSettings {
  int32_t threshold = 0;
  int64_t window_ms = 60000;
  int64_t cooldown_ms = 300000;
  double half_open_success_rate = 0.8;
  int32_t half_open_max_probes = 5;
};

}  // namespace orvane::scheduler

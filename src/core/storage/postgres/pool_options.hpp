// The settings of the PostgreSQL connection pool. Only the size is
// configurable by users; tests shorten the time limits. Plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::storage::postgres {

struct PoolOptions {
  uint32_t max_size = 10;
  std::chrono::milliseconds checkout_timeout{10'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds sweep_interval{30'000};
  // A connection idle at least this long gets a "SELECT 1" round trip at
  // check-out; one used more recently only a look at its socket.
  std::chrono::milliseconds ping_after_idle{1'000};
};

}  // namespace orvane::storage::postgres

// The settings of the PostgreSQL connection pool. Only the size is
// configurable by users; tests shorten the time limits. Plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvane::storage::postgres {

// How long a connection waits for each reply of the server before it asks
// the server whether the statement still runs: a request whose reply never
// comes (a dropped NAT or firewall entry, a partition that drops packets)
// brings neither an answer nor a reset, and a statement waiting for a lock
// looks the same from here. One still running is waited for, a bound at a
// time (session_probe.hpp); otherwise the operation fails as unavailable
// and the connection is closed. Those that may run long by nature
// (migrations, the vacuum) are not bounded this way, and rely on the
// keep-alive probes set at connect.
inline constexpr std::chrono::milliseconds kReplyTimeout{10'000};

struct PoolOptions {
  uint32_t max_size = 10;
  std::chrono::milliseconds checkout_timeout{10'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{300'000};
  std::chrono::milliseconds sweep_interval{30'000};
  // A connection idle at least this long gets a "SELECT 1" round trip at
  // check-out; one used more recently only a look at its socket.
  std::chrono::milliseconds ping_after_idle{1'000};
  // Each connection's wait for a reply.
  std::chrono::milliseconds reply_timeout{kReplyTimeout};
};

}  // namespace orvane::storage::postgres

// Job counts by status, as the statistics operations of every backend return
// them. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvane::storage {

// Six counts in status order; a status without rows counts 0.
struct QueueStats {
  int64_t pending = 0;
  int64_t running = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t dead = 0;
  int64_t cancelled = 0;

  // Sets the count of status 0..5; any other status is ignored.
  void set(int64_t status, int64_t count) {
    switch (status) {
      case 0:
        pending = count;
        break;
      case 1:
        running = count;
        break;
      case 2:
        completed = count;
        break;
      case 3:
        failed = count;
        break;
      case 4:
        dead = count;
        break;
      case 5:
        cancelled = count;
        break;
      default:
        break;
    }
  }

  bool operator==(const QueueStats&) const = default;
};

// Per queue; only queues with at least one row appear.
using QueueStatsMap = std::map<std::string, QueueStats>;

}  // namespace orvane::storage

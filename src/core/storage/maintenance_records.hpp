// What the maintenance scans hand the tick: timed-out and orphaned Running
// jobs (read without payload and result). Plain values; thread-safe.
#pragma once

#include <string>

#include "core/storage/job.hpp"

namespace orvane::storage {

struct TimedOutJob {
  Job job;
  bool settle_overdue = false;  // its claim's settle deadline has passed
};

struct OrphanedJob {
  Job job;
  std::string owner;  // the claim's worker id, no longer live
};

}  // namespace orvane::storage

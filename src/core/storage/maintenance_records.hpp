// What the maintenance scans hand the tick: timed-out and orphaned Running
// jobs (read without payload and result), and the observer of expired jobs.
// Plain values; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// Called with each committed pass of jobs that expired before they ran.
using ExpiredObserver = std::function<void(const std::vector<Job>&)>;

}  // namespace orvane::storage

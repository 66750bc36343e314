// What one queue's claim took, as each SQL backend's claim hands it to the
// walk over the queues (claim_flow.hpp). A plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage::sql_common {

struct QueueClaim {
  std::vector<Job> claimed;
  std::vector<int64_t> epochs;  // with an owner, one per claimed job
  std::vector<Job> expired;
};

}  // namespace orvane::storage::sql_common

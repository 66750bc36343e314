// One success of a drained result batch, as complete_batch records it.
// Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/claim_outcome.hpp"

namespace orvane::storage {

struct BatchCompletion {
  std::string job_id;
  std::string task_name;
  // The job's result, as the executor reported it (complete_job takes the same).
  std::optional<std::vector<uint8_t>> result;
  int64_t wall_time_ns = 0;
  // With a fence, the entry is fenced by it in the batch's transaction.
  std::optional<AttemptFence> fence;
};

}  // namespace orvane::storage

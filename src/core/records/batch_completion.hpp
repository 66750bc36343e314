// One success of a drained result batch, as complete_batch records it.
// Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/claim_outcome.hpp"

namespace orvane::storage {

struct BatchCompletion {
  std::string job_id;
  std::string task_name;
  std::optional<std::string> result;  // bytes
  int64_t wall_time_ns = 0;
  // With a fence, the entry is fenced by it in the batch's transaction.
  std::optional<AttemptFence> fence;
};

}  // namespace orvane::storage

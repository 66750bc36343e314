// One dead letter as the listings and the auto-retry scan return it: the
// `dead_letter` row without its payload, shed flag, topic pair, job metadata
// and enqueuer. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::storage {

struct DeadJobEntry {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  int32_t dlq_retry_count = 0;  // re-creations of this entry's job so far
  std::optional<std::string> origin_job_id;
};

}  // namespace orvane::storage

// The dead-letter document of the Redis backend: one JSON object of twenty
// members at `dlq:<id>`, indexed by `dlq:all` and `dlq:by_ns:<seg>` with its
// failed_at as score. Other processes read the same documents, so the member
// order, the nulls written for absent values and the byte-array payload are
// fixed. A dead letter never changes once written.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/records/job.hpp"

namespace orvane::storage::redis_backend {

struct DeadLetterDoc {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::vector<uint8_t> payload;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  // The replacement text when the move gave one (a shed marker, the retry
  // budget's word), else the job's own metadata, which then is job_metadata.
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  int32_t dlq_retry_count = 0;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;

  // A new dead letter of `job` with a fresh id. `replacement` stands in for
  // the metadata; the job's own moves to job_metadata.
  static DeadLetterDoc from_job(const Job& job, std::string_view error, const std::optional<std::string>& replacement,
                                bool shed, int64_t failed_at);
  std::string serialize() const;
  // By the document reading rules: the ten identity members required, a
  // repeated member refused, unknown members ignored.
  static json::Expected<DeadLetterDoc> parse(std::string_view text);
  // The backend-independent record the listings answer.
  DeadJobEntry entry() const;

  friend bool operator==(const DeadLetterDoc&, const DeadLetterDoc&) = default;
};

// The dead copy of a job as the archive keeps it: status Dead, the error
// given, completed at `at`; every other field as in the job.
Job dead_copy(const Job& job, std::string_view error, int64_t at);

}  // namespace orvane::storage::redis_backend

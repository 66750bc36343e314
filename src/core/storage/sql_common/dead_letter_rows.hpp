// The rows the SQL backends write when a job becomes a dead letter, and the
// metadata of the job a dead-letter retry re-creates. Pure functions over
// values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/job.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"

namespace orvane::storage::sql_common {

// The dead_letter row of `job` with a fresh id: its own fields, `error`,
// failed_at, the retry count and origin its metadata carries, the topic pair
// of its notes; with a `reason` the reason is the entry's metadata and the
// job's metadata moves to job_metadata.
DeadLetterRow dead_letter_row_of(const Job& job, std::string_view error, const std::optional<std::string>& reason,
                                 bool shed, int64_t failed_at);

// The re-created job's metadata: the job's own object (job_metadata, else
// metadata; anything that is not an object starts empty), with the retry
// count raised and the chain's origin stamped, keys in byte order.
std::string dead_letter_retry_metadata(const std::optional<std::string>& source, int32_t dlq_retry_count,
                                       const std::string& origin);

}  // namespace orvane::storage::sql_common

// The rows the SQL backends write when a job becomes a dead letter, and the
// metadata of the job a dead-letter retry re-creates. Pure functions over
// values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/job.hpp"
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

// The job a retry re-creates from an entry read with
// dead_letter_retry_columns: the entry's queue, task, payload, limits, notes,
// namespace and sender, due at `now`, with the retry metadata; no expiry,
// unique key, debounce key or dependencies.
template <class Row>
NewJob dead_letter_retry_job(const Row& r, int64_t now) {
  NewJob n;
  n.queue = r.text(2);
  n.task_name = r.text(3);
  n.payload = r.blob(4);
  n.notes = r.opt_text(9);
  n.priority = r.int32(10);
  n.max_retries = r.int32(11);
  n.timeout_ms = r.int64(12);
  n.result_ttl_ms = r.opt_int64(13);
  n.namespace_ = r.opt_text(14);
  n.enqueued_by = r.opt_text(18);
  const auto job_metadata = r.opt_text(17);
  std::string origin = r.opt_text(16).value_or("");
  if (origin.empty()) origin = r.text(1);
  n.metadata = dead_letter_retry_metadata(job_metadata ? job_metadata : r.opt_text(8), r.int32(15), origin);
  n.scheduled_at = now;
  return n;
}

}  // namespace orvane::storage::sql_common

// The row the SQL backends insert for a new job, and the helpers that read or
// write the reserved keys of a job's notes and metadata. Pure functions; the
// row borrows from its job and topic pair, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/records/job.hpp"

namespace orvane::storage {

using TopicSubscription = std::pair<std::string, std::string>;

// The 23 written `jobs` columns, in the insert order of the SQL statements:
// id, queue, task_name, payload, status, priority, created_at, scheduled_at,
// retry_count, max_retries, timeout_ms, unique_key, metadata, notes,
// cancel_requested, expires_at, result_ttl_ms, namespace, has_deps, topic,
// subscription_name, debounce_key, enqueued_by. started_at, completed_at,
// result, error and progress keep their column defaults (NULL).
struct NewJobRow {
  std::string_view id;
  std::string_view queue;
  std::string_view task_name;
  std::span<const uint8_t> payload;
  int32_t status = 0;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<std::string_view> unique_key;
  std::optional<std::string_view> metadata;
  std::optional<std::string_view> notes;
  int32_t cancel_requested = 0;  // always written as 0: a new row is never cancelled
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string_view> namespace_;
  bool has_deps = false;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> subscription_name;
  std::optional<std::string_view> debounce_key;
  std::optional<std::string_view> enqueued_by;
};

// Pass metadata_topic_subscription(job.notes) as `topic`.
NewJobRow new_job_row(const Job& job, const std::optional<TopicSubscription>& topic);

// Reading a stored integer flag (SQL `cancel_requested`): any non-zero is true.
inline bool flag_from_column(int64_t v) { return v != 0; }

// (topic, subscription) from notes that are a JSON object holding both as
// strings; none otherwise (both or neither).
std::optional<TopicSubscription> metadata_topic_subscription(const std::optional<std::string>& notes);
std::optional<TopicSubscription> metadata_topic_subscription(std::string_view notes);

// Sets "__origin_job_id" in a metadata object (changed in place; must be an
// object): a non-empty `preferred` wins, else an existing non-empty string
// value stays, else `fallback`. The key is always written as a string.
void stamp_origin_job_id(json::Value& metadata, const std::optional<std::string>& preferred, std::string_view fallback);

}  // namespace orvane::storage

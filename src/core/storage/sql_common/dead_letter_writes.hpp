// The writes of `dead_letter`: the single-row insert and the three deletes. A
// dead-letter row is written once and later deleted; nothing updates it. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The 22 columns in table (and bind) order; optional fields left empty take
// the column default (NULL): DEFAULT on PostgreSQL, left out on SQLite.
struct DeadLetterRow {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::string payload;  // bytes
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;
  int32_t dlq_retry_count = 0;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;
};

Statement dead_letter_insert(Dialect d, const DeadLetterRow& row);

// DELETE of exactly the listed entries (no ids: nothing, WHERE (1=0) on SQLite).
Statement dead_letter_delete_ids(Dialect d, std::vector<std::string> ids);
// DELETE of one entry whatever its namespace (the retry's take).
Statement dead_letter_delete_by_id(Dialect d, std::string_view id);

// What dead_letter_delete_filtered matches on.
enum class DeadLetterKey { Id, TaskName };
// DELETE of the entries whose id (or task name) is `value`, and whose
// namespace is `ns` when one is given; a bound namespace never matches NULL.
Statement dead_letter_delete_filtered(Dialect d, DeadLetterKey key, std::string_view value,
                                      std::optional<std::string_view> ns);

}  // namespace orvane::storage::sql_common

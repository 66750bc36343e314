// INSERT statements on `jobs`: one job row, and the batch enqueue's chunks.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The 23 written columns of a job, in column (and bind) order. Optional
// fields left empty take the column default (NULL). cancel_requested is
// always written as 0. Bytes are held in std::string.
struct JobRow {
  std::string id;
  std::string queue;
  std::string task_name;
  std::string payload;
  int32_t status = 0;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;  // the namespace column
  bool has_deps = false;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;
};

inline constexpr size_t kJobInsertChunk = 50;

Statement job_insert(Dialect d, const JobRow& row);

// The rows cut, in input order, into chunks of at most 50; one batch per
// chunk. PostgreSQL: one multi-row INSERT per chunk. SQLite: one job_insert
// per row inside a savepoint per chunk. No rows: no batch.
std::vector<StatementBatch> job_insert_batch(Dialect d, std::span<const JobRow> rows);

}  // namespace orvane::storage::sql_common

// Job errors on Redis: one list per job, job_errors:<id>, of compact JSON
// records {"id","job_id","attempt","error","failed_at"}, oldest first, and
// one set per namespace, job_errors_by_ns:<seg>, of the ids of the jobs whose
// list holds records of that namespace, which the namespace's retention
// walks. Private to the backend.
//
// Thread-safety: functions over the caller's pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// Appends the record of one failed attempt (a new id, written now by the
// caller's pipeline or transaction) and its namespace index entry.
Status pipe_job_error(const RedisStorage& store, Pipeline& pipe, std::string_view job_id, int32_t attempt,
                      std::string_view error, int64_t failed_at, const std::optional<std::string>& ns,
                      const std::optional<std::string>& id = std::nullopt);
// Adds one task metric (metrics.cpp) to the caller's pipeline or
// transaction: the document and its two index entries.
void pipe_metric(const RedisStorage& store, Pipeline& pipe, const MetricEntry& entry);
// The failed attempt's error record and, when its body began, its metric.
Status pipe_failed_attempt(const RedisStorage& store, Pipeline& pipe, std::string_view job_id,
                           const FailedAttempt& failed, int64_t failed_at);

}  // namespace orvane::storage::redis_backend

// The records kept by age (task metrics, task log lines): each id is in one
// index scored by its time, its document sits under a key of its own, and a
// document that reads names its namespace and the index of its owner (a
// task's metrics, a job's lines), which holds the id too. The purge works
// through the time index oldest first, in batches, and takes only its
// namespace's records; without a namespace, those stored without one and
// those whose document is gone or does not read, which belong to no
// namespace anyone can name. The count is what the purge would take.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/connection.hpp"

namespace orvane::storage::redis_backend {

struct AgedRecord {
  std::optional<std::string> namespace_;
  std::string owner_index;
};

struct AgedRecords {
  std::string time_index;
  std::function<std::string(const std::string& id)> document_key;
  // The record of a document's text; nullopt for one that does not read.
  std::function<std::optional<AgedRecord>(std::string_view json)> read;
};

// Members scored below `cutoff` that are the namespace's: purged, or counted.
Result<uint64_t> purge_aged_records(Connection& conn, const AgedRecords& records, int64_t cutoff,
                                    const std::optional<std::string>& ns);
Result<uint64_t> count_aged_records(Connection& conn, const AgedRecords& records, int64_t cutoff,
                                    const std::optional<std::string>& ns);

}  // namespace orvane::storage::redis_backend

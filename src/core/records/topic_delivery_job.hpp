// The publish request and the job one fan-out subscription makes of it.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.hpp"
#include "core/records/records.hpp"

namespace orvane::storage {

// One publish as the queue API hands it to storage. The options override the
// subscription's own; the defaults are the publishing queue's.
struct PublishRequest {
  std::optional<int64_t> timeout_ms;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::string topic;
  std::vector<uint8_t> payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  int64_t scheduled_at = 0;
  int64_t default_timeout_ms = 0;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
};

// "<key>::<topic bytes>:<subscription bytes>:<topic><subscription>": the
// lengths keep topic "ab" + subscription "c" apart from "a" + "bc".
std::string fanout_unique_key(std::string_view idempotency_key, std::string_view topic,
                              std::string_view subscription_name);

// The publish's notes as a JSON object (an empty one when absent or not an
// object) with "topic" and "subscription" set, written compactly with its
// members in byte order of their names: the backends route the job by them.
std::string routing_notes(const std::optional<std::string>& notes, std::string_view topic,
                          std::string_view subscription_name);

// The job of one fan-out subscription for one publish.
NewJob topic_delivery_job(const PublishRequest& request, const SubEntry& subscription);

}  // namespace orvane::storage

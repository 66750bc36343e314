// The operational records that the storage facade passes between the backends
// and the layers above, each with its JSON document form (compact, keys in
// field order, null for an absent value, byte strings as arrays of byte
// values). Readers follow the strict record rules of core/json and name
// themselves "struct <Record>" in shape errors. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace orvane {

// One failed attempt of a job.
struct JobError {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  std::string to_json() const;
  static json::Expected<JobError> from_json(std::string_view text);
  friend bool operator==(const JobError&, const JobError&) = default;
};

// One answered dashboard request.
struct AuditRecord {
  std::string id;
  std::string namespace_;  // `namespace` is a C++ keyword; the key is "namespace"
  int64_t at_ms = 0;
  std::string principal_kind = "token";
  std::string token_id;
  std::string principal;
  std::string operation;
  std::optional<std::string> target_kind;
  std::optional<std::string> target;
  std::string outcome;
  std::string access = "write";

  std::string to_json() const;
  static json::Expected<AuditRecord> from_json(std::string_view text);
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The breaker of one task. `state`: 0 closed, 1 open, 2 half-open.
struct CircuitBreakerState {
  std::string task_name;
  int32_t state = 0;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;  // written as null when not finite
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;

  std::string to_json() const;
  static json::Expected<CircuitBreakerState> from_json(std::string_view text);
  friend bool operator==(const CircuitBreakerState&, const CircuitBreakerState&) = default;
};

// The word the Python layer shows for a breaker state; unknown states show as
// "closed".
std::string_view circuit_state_word(int32_t state);

// One log line written by a task.
struct LogEntry {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> namespace_;

  std::string to_json() const;
  static json::Expected<LogEntry> from_json(std::string_view text);
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The measurements of one finished attempt.
struct MetricEntry {
  std::string id;
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  int64_t recorded_at = 0;
  std::optional<std::string> namespace_;

  std::string to_json() const;
  static json::Expected<MetricEntry> from_json(std::string_view text);
  friend bool operator==(const MetricEntry&, const MetricEntry&) = default;
};

// One replay of a job.
struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  int64_t replayed_at = 0;
  std::optional<std::vector<uint8_t>> original_result;
  std::optional<std::vector<uint8_t>> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  std::string to_json() const;
  static json::Expected<ReplayHistoryEntry> from_json(std::string_view text);
  friend bool operator==(const ReplayHistoryEntry&, const ReplayHistoryEntry&) = default;
};

// How a topic or subscription delivers messages.
enum class TopicMode : int32_t { Fanout = 0, Log = 1 };

// Stored text: "fanout" / "log".
std::string_view topic_mode_text(TopicMode m);
// Display name: "Fanout" / "Log".
std::string_view topic_mode_name(TopicMode m);
// Exact lower-case text; anything else gives the caller-facing message
// "unknown subscription mode '<text>' (expected 'fanout' or 'log')".
std::expected<TopicMode, std::string> parse_topic_mode(std::string_view text);

// One subscription of a topic. `mode` is the stored TopicMode text.
struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode = "fanout";
  std::optional<std::string> cursor;

  std::string to_json() const;
  static json::Expected<SubEntry> from_json(std::string_view text);
  friend bool operator==(const SubEntry&, const SubEntry&) = default;
};

}  // namespace orvane

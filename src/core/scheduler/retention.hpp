// Retention windows: how a queue's configuration becomes the five windows in
// force, the notice the cleaner logs when the recommended defaults apply, and
// the document it publishes so any process can read the policy in force.
// Pure functions over plain values, plus one settings write; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/storage/core_error.hpp"

namespace orvane::storage {
class Storage;
}

namespace orvane::scheduler::retention {

// Five optional windows in milliseconds; an absent window keeps that table
// forever. The field order is the order of every serialised form.
struct RetentionConfig {
  std::optional<int64_t> archived_jobs_ttl_ms;
  std::optional<int64_t> dead_letter_ttl_ms;
  std::optional<int64_t> task_logs_ttl_ms;
  std::optional<int64_t> task_metrics_ttl_ms;
  std::optional<int64_t> job_errors_ttl_ms;

  bool any() const {
    return archived_jobs_ttl_ms || dead_letter_ttl_ms || task_logs_ttl_ms || task_metrics_ttl_ms ||
           job_errors_ttl_ms;
  }
  bool operator==(const RetentionConfig&) const = default;
};

struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string namespace_;  // "default" for a queue without one
  int64_t reported_at = 0;
  RetentionConfig windows;
};

inline constexpr std::string_view kEffectiveKeyPrefix = "retention:effective:";

// A configuration decides alone (negative windows read as absent); else a
// single result time-to-live sets all five (negative: none); else the
// recommended defaults.
RetentionConfig default_windows(const std::optional<RetentionConfig>& configured,
                                std::optional<int64_t> result_ttl_ms);
// True exactly when default_windows falls back to the recommended defaults.
inline bool is_defaulted(const std::optional<RetentionConfig>& configured, std::optional<int64_t> result_ttl_ms) {
  return !configured && !result_ttl_ms;
}

// "7d", "90m", "1500ms": the largest whole unit of days, hours, minutes,
// seconds or milliseconds.
std::string window_text(int64_t ms);
// RFC 3339 in UTC with "+00:00", fractional seconds only when not zero; a
// time outside years 0 to 9999 as its milliseconds followed by "ms".
std::string cutoff_text(int64_t ms);
// The warning that history is deleted on the recommended windows.
std::string notice_text(std::string_view ns_shown, const RetentionConfig& windows, int64_t now);
void default_notice(std::string_view ns_shown, const RetentionConfig& windows, int64_t now);

std::string serialize(const EffectiveRetention& doc);
std::string effective_key(const std::optional<std::string>& ns);
Status publish_effective(const storage::Storage& storage, const std::optional<std::string>& ns,
                         const EffectiveRetention& doc);

}  // namespace orvane::scheduler::retention

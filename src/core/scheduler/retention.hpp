// Retention windows: how a queue's configuration becomes the five windows in
// force, the notice logged when the recommended defaults apply, the document
// each scheduler publishes for its namespace (the elected cleaner purges every
// namespace by the windows that namespace published, never by its own), and
// the dry-run report of what a purge would remove. Pure functions over plain
// values, plus settings reads and writes and storage counts; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/records/core_error.hpp"
#include "core/records/maintenance_records.hpp"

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
    return archived_jobs_ttl_ms || dead_letter_ttl_ms || task_logs_ttl_ms || task_metrics_ttl_ms || job_errors_ttl_ms;
  }
  bool operator==(const RetentionConfig&) const = default;

  // The windows object, or the array of the five values in field order; an
  // absent key or element, or null, is an absent window.
  static json::Expected<RetentionConfig> deserialize(const json::Value& v);
};

struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string namespace_;  // "default" for a queue without one
  int64_t reported_at = 0;
  RetentionConfig windows;

  bool operator==(const EffectiveRetention&) const = default;

  // All five fields required, as an object (any order, no key twice,
  // unknown keys ignored) or an array in field order.
  static json::Expected<EffectiveRetention> deserialize(const json::Value& v);
  static json::Expected<EffectiveRetention> parse(std::string_view text);
};

inline constexpr std::string_view kEffectiveKeyPrefix = "retention:effective:";

// A configuration decides alone (negative windows read as absent); else a
// single result time-to-live sets all five (negative: none); else the
// recommended defaults.
RetentionConfig default_windows(const std::optional<RetentionConfig>& configured, std::optional<int64_t> result_ttl_ms);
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

// The "windows" entry of the published document and of the reports.
json::Writer& write_windows(json::Writer& w, const RetentionConfig& windows);
std::string serialize(const EffectiveRetention& doc);
std::string effective_key(const std::optional<std::string>& ns);
// The namespace a published document's settings key names (none for
// "default"), or nothing when the key is not one of them.
std::optional<std::optional<std::string>> namespace_of_key(std::string_view key);
Status publish_effective(const storage::Storage& storage, const std::optional<std::string>& ns,
                         const EffectiveRetention& doc);
// The namespace's published document in its compact form; none when nothing
// was published or the stored text does not read (logged as a warning).
Result<std::optional<std::string>> effective_for(const storage::Storage& storage, const std::optional<std::string>& ns);
// Reads a stored document; an unreadable one is logged with `ns_shown` and
// gives none.
std::optional<EffectiveRetention> read_published(std::string_view ns_shown, std::string_view text);

// One cutoff per present, non-negative window: `now` minus it, saturating.
storage::RetentionCutoffs cutoffs_at(const RetentionConfig& windows, int64_t now);
// What a retention purge at `now` would remove, without deleting, as compact
// JSON: "enabled", "defaulted", "namespace" ("default" without one),
// "reference_time", "windows", "counts" (archived_jobs, dead_letter,
// task_logs, task_metrics, job_errors) and "total".
Result<std::string> dry_run_report(const storage::Storage& storage, const std::optional<RetentionConfig>& configured,
                                   std::optional<int64_t> result_ttl_ms, const std::optional<std::string>& ns,
                                   int64_t now);

}  // namespace orvane::scheduler::retention

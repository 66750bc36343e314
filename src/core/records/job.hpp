// The job record, its status and the enqueue input, plus the job document (the
// JSON text form in which the Redis backend stores jobs).
//
// `Job` and `NewJob` are plain values owning all their fields: copy or move
// them between threads freely. `Job::create` draws on the process-wide id
// generator (job_id.hpp), which is safe from any thread.
//
// Job status. The backends and the result handler make the moves; this file
// only fixes the states and their stored numbers:
//
//   Pending --batch claim--> Running --success---------------> Complete
//      ^                        |------failure, retry left----> Pending
//      |                        |------failure, none left-----> Dead
//      |                        \------cancellation-----------> Cancelled
//      \-- dead-letter retry / replay create a new job (Job::create)
//
// Failed marks a failed attempt; Complete, Dead and Cancelled are final.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace orvane {

// Numbers are stored (SQL `jobs.status`, Redis status sets): keep them.
enum class JobStatus : int32_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

inline int32_t job_status_number(JobStatus s) { return static_cast<int32_t>(s); }
// A stored number outside 0..5 reads as Pending: an unknown state must not
// stop a job from being seen at all.
JobStatus job_status_from_number(int64_t n);
// Variant name as written in the job document: "Pending" .. "Cancelled".
std::string_view job_status_name(JobStatus s);
// Lower-case word the Python layer shows: "pending" .. "cancelled".
std::string_view job_status_word(JobStatus s);
// Exact (case-sensitive) variant name; none for anything else.
std::optional<JobStatus> job_status_from_name(std::string_view name);

// The enqueue input. `scheduled_at` already includes any delay.
struct NewJob {
  std::string queue;
  std::string task_name;
  std::vector<uint8_t> payload;
  int32_t priority = 0;
  int64_t scheduled_at = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;  // JSON object text
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;  // `namespace` is a C++ keyword
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;
  std::vector<std::string> depends_on;
  // The id the job is stored under; a fresh UUIDv7 when absent. Set by a
  // caller that must name its jobs before they exist, as a workflow run's
  // node rows do, written before their jobs so no outcome finds its node
  // missing or unlinked.
  std::optional<std::string> id;
};

// The stored job: 26 fields in the order of the job document and of every
// field list in the system. Times are ms since 1970-01-01 UTC.
struct Job {
  std::string id;  // UUIDv7, 36 lower-case hyphenated characters
  std::string queue;
  std::string task_name;
  std::vector<uint8_t> payload;
  JobStatus status = JobStatus::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;  // also the attempt number of a dispatch
  int32_t max_retries = 0;
  std::optional<std::vector<uint8_t>> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;  // JSON object text
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;  // `namespace` is a C++ keyword
  bool has_deps = false;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;

  // The one constructor of stored jobs (`new` is reserved in C++, hence the
  // name): a fresh id, created_at = now_ms(), status Pending, no attempt data,
  // has_deps = !depends_on.empty(); the dependency list itself is dropped, so
  // a backend that records dependencies takes it out first. Validates nothing.
  static Job create(NewJob input);

  // The id this job descends from through dead-letter retries: a non-empty
  // string "__origin_job_id" in the metadata object, else the job's own id.
  std::string origin_job_id() const;

  // The job document: compact, all 26 keys in field order, null for absent
  // values, payload/result as arrays of byte values, status as its name.
  std::string to_json() const;
  // Reads a job document (object form with keys in any order, or the array
  // form by position). Errors carry the reader's text with its position;
  // callers report them as CoreError::json(error.text()).
  static json::Expected<Job> from_json(std::string_view text);
  static json::Expected<Job> from_value(const json::Value& doc);

  friend bool operator==(const Job&, const Job&) = default;
};

// The 26 field names in order (the job document's keys).
extern const std::string_view kJobFieldNames[26];

}  // namespace orvane

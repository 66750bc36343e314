// The two message families of the executor wire protocol: ExecutorMessage
// (executor to scheduler) and SchedulerMessage (scheduler to executor), with
// their header encoding and decoding. Messages are plain values; encoding and
// decoding hold no state and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/step_records.hpp"

namespace orvane::wire {

inline constexpr uint32_t WORKER_PROTOCOL_VERSION = 1;
inline constexpr std::string_view CAP_LEASE = "lease";
inline constexpr std::string_view CAP_STEPS = "steps";

using orvane::step_kind_text;
using orvane::StepKind;

// Why a step commit was refused; the numbering is part of the contract.
enum class StepFailureKind { Retryable = 0, Permanent = 1, Superseded = 2 };
std::string_view step_failure_kind_text(StepFailureKind k);

// ---- executor to scheduler -------------------------------------------------

struct Hello {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;
  bool operator==(const Hello&) const = default;
};
struct Heartbeat {
  uint32_t free_slots = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct Progress {
  std::string job_id;
  int32_t progress = 0;
  std::optional<std::string> lease;
  bool operator==(const Progress&) const = default;
};
struct TaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<uint64_t> extra_len;
  std::optional<std::string> lease;
  bool operator==(const TaskLog&) const = default;
};
struct Success {
  std::string job_id;
  std::optional<uint64_t> result_len;  // none: no result; 0: a result of no bytes
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Success&) const = default;
};
struct Failure {
  std::string job_id;
  std::string error;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string task_name;
  int64_t wall_time_ns = 0;
  bool should_retry = false;
  bool timed_out = false;
  std::optional<std::string> lease;
  bool operator==(const Failure&) const = default;
};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Cancelled&) const = default;
};
struct StepCommit {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;
  uint64_t payload_len = 0;
  std::optional<std::string> lease;
  bool operator==(const StepCommit&) const = default;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Slept&) const = default;
};

using ExecutorMessage =
    std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled, StepCommit, Slept>;

// ---- scheduler to executor -------------------------------------------------

struct HelloAck {
  std::string scheduler_id;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  bool operator==(const HelloAck&) const = default;
};
struct Job {
  std::string id;
  std::string task_name;
  uint64_t payload_len = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string queue;
  int64_t timeout_ms = 0;
  std::optional<std::string> namespace_;  // key "namespace"
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> metadata;
  std::optional<std::string> lease;
  bool operator==(const Job&) const = default;
};
struct JobSteps {
  std::string job_id;
  uint64_t payload_len = 0;
  bool operator==(const JobSteps&) const = default;
};
struct StepAck {
  std::string job_id;
  int32_t seq = 0;
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailureKind> failure;
  bool operator==(const StepAck&) const = default;
};
struct Cancel {
  std::string job_id;
  bool operator==(const Cancel&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

using SchedulerMessage = std::variant<HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown>;

// `m` with its lease replaced by `lease` (none clears it). Hello and
// heartbeat carry no lease and come back unchanged.
ExecutorMessage with_lease(ExecutorMessage m, std::optional<std::string> lease);

// ---- codec -----------------------------------------------------------------

// The tag text of a message ("hello", "job", ...).
std::string_view tag_of(const ExecutorMessage& m);
std::string_view tag_of(const SchedulerMessage& m);

// Compact header JSON, "type" first, keys in declaration order, no newline.
std::string encode_header(const ExecutorMessage& m);
std::string encode_header(const SchedulerMessage& m);

// The payload length a message declares (0 for types without one).
uint64_t declared_payload_len(const ExecutorMessage& m);
uint64_t declared_payload_len(const SchedulerMessage& m);

// Decode one header (with or without its line end). The error is the decoder's
// message text, e.g. "missing field `job_id`".
std::expected<ExecutorMessage, std::string> decode_executor_message(std::string_view header);
std::expected<SchedulerMessage, std::string> decode_scheduler_message(std::string_view header);

// The two-field view the tolerant reader falls back to.
struct FramePreamble {
  std::string type;
  uint64_t payload_len = 0;
};
std::expected<FramePreamble, std::string> decode_preamble(std::string_view header);

}  // namespace orvane::wire

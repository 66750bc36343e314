// The records of durable steps that storage, the step engine and the wire
// protocol share: the step kind, the caps of a session, the lease a commit is
// fenced on, one step to commit, one recorded step and a sleep's outcome.
// Plain values; safe to move between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Stored as the text "run" or "sleep"; the numbering is part of the contract.
enum class StepKind { Run = 0, Sleep = 1 };
std::string_view step_kind_text(StepKind k);

// The three caps of one job's steps. Every commit clamps them to the
// ceilings first, so no caller can configure a larger cap into storage.
struct StepLimits {
  static constexpr uint64_t kResultBytesCeiling = 1048576;  // 1 MiB
  static constexpr uint64_t kTotalBytesCeiling = 67108864;  // 64 MiB
  static constexpr uint64_t kStepsCeiling = 100000;

  uint64_t max_result_bytes = 262144;
  uint64_t max_total_bytes = 4194304;
  uint64_t max_steps = 1000;

  StepLimits clamped() const {
    return StepLimits{std::min(max_result_bytes, kResultBytesCeiling), std::min(max_total_bytes, kTotalBytesCeiling),
                      std::min(max_steps, kStepsCeiling)};
  }
  bool operator==(const StepLimits&) const = default;
};

// The claim a commit presents: the owner of the execution claim, the attempt
// (the retry_count the job was dispatched with) and, when known, the epoch.
struct StepLease {
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;
};

// One step to record at position `seq`; `result` only for a run step.
struct StepCommit {
  std::string job_id;
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<std::string> result;  // bytes
};

// One recorded step as loaded, in position order.
struct StepRecord {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::string> result;  // bytes
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;
  bool operator==(const StepRecord&) const = default;
};

// What a sleep commit settled: whether the row was there before, and the
// deadline in force (the stored one when it was).
struct SleepCommit {
  bool already = false;
  int64_t wake_at = 0;
  bool operator==(const SleepCommit&) const = default;
};

}  // namespace orvane

// Step commits of attached jobs, relayed over the link: the step_commit frame
// goes out under the job's lease and the caller (a prefork reader thread)
// waits for the matching step_ack. Safe from any number of threads at once,
// for different jobs or the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/worker/executor_link.hpp"

namespace orvane::executor {

struct StepCommitRequest {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;
  std::string result;
  int64_t time_limit_ms = 0;  // 0 or less: the link's step_ack_timeout alone
};

// The scheduler's answer, or a retryable refusal saying why there is none
// (no step store, the send failed, no answer in time, the link ended).
// Blocks for at most the wait limit; never fails otherwise.
wire::StepAck commit_step(ExecutorLink& link, StepCommitRequest request);

// 30000 -> "30s", 1500 -> "1.5s", 250 -> "250ms".
std::string short_duration(std::chrono::milliseconds d);

}  // namespace orvane::executor

// Per-task retry policy: explicit delays or full-jitter exponential back-off.
// Plain value; next_run_at draws on the calling thread's random generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::scheduler {

struct RetryPolicy {
  std::optional<std::vector<int64_t>> retry_delays;  // delay before retry n, from 0
  int64_t base_ms = 1000;
  int64_t cap_ms = 300000;
  // The task's own retry count when its configuration sets one: it governs
  // every job of the task, whatever count the job was enqueued with.
  std::optional<int32_t> max_retries;

  // The retries allowed after the attempt that `job_max_retries` came with.
  int32_t allowed_retries(int32_t job_max_retries) const { return max_retries.value_or(job_max_retries); }

  // The back-off window for attempt n: base * 2^min(n, 30), saturating, then
  // capped. A negative n is treated as 0.
  int64_t backoff_window(int32_t n) const;
  // now + delays[n] when n indexes the explicit delays (no jitter, no cap);
  // otherwise now + a uniform draw from [0, backoff_window(n)].
  int64_t next_run_at(int32_t n, int64_t now) const;
};

struct RetryBudget {
  double capacity = 0;
  double refill_per_sec = 0;
};

// "retry::{namespace or empty}::{task}".
std::string retry_budget_key(const std::optional<std::string>& ns, const std::string& task);

}  // namespace orvane::scheduler

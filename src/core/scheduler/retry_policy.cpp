// Back-off arithmetic of the retry decision. Stateless apart from the
// per-thread generator behind the jitter.
#include "core/scheduler/retry_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/runtime/signal_set.hpp"
#include "core/scheduler/saturating.hpp"

namespace orvane::scheduler {

int64_t RetryPolicy::backoff_window(int32_t n) const {
  const int e = std::clamp<int32_t>(n, 0, 30);
  int64_t window;
  if (__builtin_mul_overflow(base_ms, int64_t{1} << e, &window)) {
    window = base_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return std::min(window, cap_ms);
}

int64_t RetryPolicy::next_run_at(int32_t n, int64_t now) const {
  if (retry_delays && n >= 0 && static_cast<size_t>(n) < retry_delays->size()) {
    return sat_add(now, (*retry_delays)[static_cast<size_t>(n)]);
  }
  const int64_t window = backoff_window(n);
  if (window <= 0) return now;
  // Full jitter: modulo window + 1 keeps the draw in [0, window]. A window of
  // the largest value cannot add one; its draw is taken as it comes.
  const uint64_t draw = runtime::random_u64();
  const uint64_t span = static_cast<uint64_t>(window);
  const uint64_t jitter = span == std::numeric_limits<uint64_t>::max() ? draw : draw % (span + 1);
  return sat_add(now, static_cast<int64_t>(jitter));
}

std::string retry_budget_key(const std::optional<std::string>& ns, const std::string& task) {
  return fmt::format("retry::{}::{}", ns ? *ns : std::string(), task);
}

}  // namespace orvane::scheduler

// The token bucket of the rate limits, as both SQL backends keep it in
// `rate_limits`: the row read under the caller's transaction goes in, the row
// to write back comes out. Pure arithmetic; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvane::storage::sql_common {

struct BucketDraw {
  double tokens = 0;        // the balance to store
  bool granted = false;     // whether `count` tokens were taken
  int64_t refilled_at = 0;  // the last_refill to store
};

// Refills the stored balance for the time since its last refill (capped at
// `max_tokens`; a NaN on either side yields the other), then takes `count`
// tokens when there are that many. The stored refill time never moves back:
// a caller whose clock reads before it refills nothing and leaves it, so the
// next caller cannot credit the same interval again.
inline BucketDraw draw_tokens(double stored_tokens, int64_t last_refill, int64_t now, double max_tokens,
                              double refill_rate, uint32_t count) {
  const int64_t elapsed = now > last_refill ? now - last_refill : 0;
  double tokens = stored_tokens + (static_cast<double>(elapsed) / 1000.0) * refill_rate;
  if (std::isnan(tokens))
    tokens = max_tokens;
  else if (!std::isnan(max_tokens))
    tokens = std::min(tokens, max_tokens);
  const double wanted = static_cast<double>(count);
  const bool granted = !std::isnan(tokens) && tokens >= wanted;
  if (granted) tokens -= wanted;
  return {tokens, granted, std::max(last_refill, now)};
}

}  // namespace orvane::storage::sql_common

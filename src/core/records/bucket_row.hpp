// The stored row of one token bucket, as the rate-limit acquire reads it
// inside its transaction. A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::storage {

struct BucketRow {
  std::string key;
  double tokens = 0;        // left after the last acquire
  double max_tokens = 0;    // the capacity of the last acquire
  double refill_rate = 0;   // tokens per second, as the bucket's first acquire gave it
  int64_t last_refill = 0;  // ms since 1970, the time of the last acquire

  friend bool operator==(const BucketRow&, const BucketRow&) = default;
};

}  // namespace orvane::storage

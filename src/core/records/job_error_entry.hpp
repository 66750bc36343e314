// One recorded failed attempt of a job, as the error-history listing returns
// it. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::storage {

struct JobErrorEntry {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;

  bool operator==(const JobErrorEntry&) const = default;
};

}  // namespace orvane::storage

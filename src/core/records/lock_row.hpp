// The stored row of one named lock, as the lock reads return it. A plain
// value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::storage {

// Live while `expires_at` lies after the current time; an expired row stays
// stored until it is swept, released or taken over.
struct LockRow {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;  // ms since 1970, when the current owner took it
  int64_t expires_at = 0;   // ms since 1970

  friend bool operator==(const LockRow&, const LockRow&) = default;
};

}  // namespace orvane::storage

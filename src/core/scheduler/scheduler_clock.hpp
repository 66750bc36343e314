// The scheduler's wall clock: the core clock (signed Unix ms, 0 before 1970).
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "core/records/clock.hpp"

namespace orvane::scheduler {

inline int64_t wall_now_ms() { return ::orvane::now_ms(); }

}  // namespace orvane::scheduler

// The millisecond wall clock from which every timestamp of the core comes.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace orvane {

// Signed milliseconds since 1970-01-01 UTC from the precise wall clock
// (CLOCK_REALTIME); 0 while the clock reads earlier than 1970.
int64_t now_ms();

// The conversion behind now_ms, exposed so the pre-1970 rule can be tested
// without moving the system clock: seconds and nanoseconds of a timespec.
int64_t ms_from_timespec(int64_t tv_sec, int64_t tv_nsec);

}  // namespace orvane

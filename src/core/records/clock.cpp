// now_ms over CLOCK_REALTIME. Stateless.
#include "core/records/clock.hpp"

#include <time.h>

namespace orvane {

int64_t ms_from_timespec(int64_t tv_sec, int64_t tv_nsec) {
  // Before 1970 the clock has no meaning for us: every stored time is >= 0.
  if (tv_sec < 0) return 0;
  return tv_sec * 1000 + tv_nsec / 1000000;
}

int64_t now_ms() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ms_from_timespec(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

}  // namespace orvane

// Seconds-to-milliseconds arithmetic. Pure functions; thread-safe.
#include "python/py_queue/time_convert.hpp"

#include <cmath>
#include <limits>

namespace orvane::py_queue {
namespace {
// Turns seconds into milliseconds under two overflow policies: deadline_ms and seconds_to_ms
// return an error text that starts with the argument's name, while cutoff_ms saturates at the
// int64 limits and cannot fail.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// The largest signed 64-bit integer divided by 1000, as a double.
constexpr double kMaxSeconds = 9223372036854776.0;

std::string named(std::string_view name, std::string_view rest) {
  std::string text(name);
  text.append(rest);
  return text;
}
}  // namespace

std::expected<int64_t, std::string> deadline_ms(std::string_view name, double x, int64_t now_ms) {
  if (std::isnan(x) || std::isinf(x) || x < 0.0) {
    return std::unexpected(named(name, " must be a finite non-negative number"));
  }
  // A value equal to kMaxSeconds passes here, but its product reaches 2^63 and is capped, so a
  // positive now_ms then fails the addition.
  if (x > kMaxSeconds) return std::unexpected(named(name, " too large"));
  // The cast drops any fraction of a millisecond: 0.0015 seconds adds 1 to now_ms.
  double product = x * 1000.0;
  // 2^63 is the first double past the range; the cast below would be undefined.
  int64_t ms = product >= 9223372036854775808.0 ? kI64Max : static_cast<int64_t>(product);
  int64_t sum = 0;
  if (__builtin_add_overflow(now_ms, ms, &sum)) {
    return std::unexpected(named(name, " too large, would overflow"));
  }
  return sum;
}

std::expected<int64_t, std::string> seconds_to_ms(std::string_view name, int64_t n) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(n, int64_t{1000}, &ms)) {
    return std::unexpected(named(name, " too large, would overflow"));
  }
  return ms;
}

int64_t cutoff_ms(int64_t n, int64_t now_ms) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(n, int64_t{1000}, &ms)) ms = n > 0 ? kI64Max : kI64Min;
  int64_t cutoff = 0;
  // Only a negative ms can overflow upwards: with now_ms 1000 and n at the int64 minimum, ms
  // becomes kI64Min and the cutoff kI64Max.
  if (__builtin_sub_overflow(now_ms, ms, &cutoff)) cutoff = ms > 0 ? kI64Min : kI64Max;
  return cutoff;
}

}  // namespace orvane::py_queue

// Saturating signed 64-bit arithmetic for times and cutoffs. Stateless.
#pragma once

#include <cstdint>
#include <limits>

namespace orvane::scheduler {

inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Addition overflows only when both operands share a sign, so b's sign alone gives the
    // direction.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // Subtracting a negative b can only overflow upwards: 0 minus the smallest value gives the
    // largest.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    // A product that overflows has no zero factor, so differing signs mean a negative result.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Stays at the maximum, where v + 1 would be undefined behaviour.
inline int32_t sat_inc(int32_t v) { return v == std::numeric_limits<int32_t>::max() ? v : v + 1; }

}  // namespace orvane::scheduler

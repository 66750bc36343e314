// Seconds-to-milliseconds arithmetic behind the Python time arguments, kept free
// of Python so it can be tested on its own. Pure functions; thread-safe.
// Each error text begins with the parameter's own name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::py_queue {

// `now_ms` + `x` seconds (a float). Refuses NaN, infinities and negatives
// (negative zero passes as zero) and sums that leave the signed 64-bit range.
std::expected<int64_t, std::string> deadline_ms(std::string_view name, double x, int64_t now_ms);

// `n` whole seconds as milliseconds; refuses a product outside the signed
// 64-bit range. Negative `n` is the caller's business.
std::expected<int64_t, std::string> seconds_to_ms(std::string_view name, int64_t n);

// `now_ms` - `n` seconds, saturating at the signed 64-bit limits; never fails.
int64_t cutoff_ms(int64_t n, int64_t now_ms);

}  // namespace orvane::py_queue

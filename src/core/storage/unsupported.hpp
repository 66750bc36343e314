// The refusal of an operation a backend does not carry yet: "<operation> is
// not supported on the redis backend yet". The same call is refused the same
// way every time, so it says nothing about the store's reachability; the
// maintenance tick asks this before it counts a failure as an outage (an
// outage holds back the recovery of dead workers' jobs).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/records/core_error.hpp"

namespace orvane::storage {

inline constexpr std::string_view kUnsupportedSuffix = " is not supported on the redis backend yet";

inline CoreError unsupported(std::string_view operation) {
  std::string text(operation);
  text += kUnsupportedSuffix;
  return CoreError::other(std::move(text));
}

inline bool is_unsupported(const CoreError& e) {
  return e.code() == ErrorCode::Other && e.detail().ends_with(kUnsupportedSuffix);
}

}  // namespace orvane::storage

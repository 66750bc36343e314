// A new Redis connection that could not be opened: "Redis connection error:
// <address>: <the client's text>", a plain-message error. It means the server
// is away (stopped, restarting, unreachable), just as a failed command on an
// open connection does, so whoever keeps work back for a store outage (a
// result to write again, the outage gate) must count it as one; its text is
// the only mark it carries.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/storage/core_error.hpp"

namespace orvane::storage {

inline constexpr std::string_view kRedisConnectionPrefix = "Redis connection error: ";

inline CoreError redis_connection_error(std::string_view address, std::string_view text) {
  std::string message(kRedisConnectionPrefix);
  message += address;
  message += ": ";
  message += text;
  return CoreError::other(std::move(message));
}

inline bool is_redis_connection_error(const CoreError& e) {
  return e.code() == ErrorCode::Other && e.detail().starts_with(kRedisConnectionPrefix);
}

}  // namespace orvane::storage

// The settings of a Redis URL, shared by the storage backend and the Redis
// streams sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {

// Where and how to connect, parsed from the URL. Holds the password: never
// logged or shown.
struct RedisConnectionInfo {
  std::string host;  // or the socket path when unix_socket
  int port = 6379;
  bool unix_socket = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  int64_t db = 0;
  // The "timeout" query parameter (seconds, fractions allowed): the bound of
  // each command's write and read. None: the reader's default.
  std::optional<std::chrono::milliseconds> command_timeout;
};

// The refusal of a rediss:// URL.
inline constexpr std::string_view kTlsRefusal = "TLS (rediss://) is not supported";

// The settings of a redis:// (or unix://, redis+unix://) URL, or the short
// kind of the refusal ("invalid client config", kTlsRefusal, "the database
// must be a number", or what is wrong with a query parameter). The query of a redis:// URL takes "timeout" only; any
// other parameter is refused rather than silently dropped.
std::expected<RedisConnectionInfo, std::string> parse_redis_url(std::string_view url);

}  // namespace orvane::storage

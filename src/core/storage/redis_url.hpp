// The settings of a Redis URL, shared by the storage backend and the Redis
// streams sink.
#pragma once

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
};

// The settings of a redis:// (or unix://, redis+unix://) URL, or the short
// kind of the refusal ("invalid client config").
std::expected<RedisConnectionInfo, std::string> parse_redis_url(std::string_view url);

}  // namespace orvane::storage

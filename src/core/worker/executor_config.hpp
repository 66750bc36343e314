// ExecutorConfig: the settings of one remote executor, and the attach address
// it dials. Plain values; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker/io_error.hpp"

namespace orvane::executor {

// An attach token. It has no formatter and no text form on purpose: a token
// reaches the wire in the hello and nowhere else (no log line, no repr).
class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& reveal() const { return value_; }

 private:
  std::string value_;
};

struct ExecutorConfig {
  // executor_id becomes "{sdk}-executor-{fresh UUIDv7}".
  ExecutorConfig(std::string sdk_name, std::string sdk_version);

  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;  // "lease" is added by the handshake
  std::optional<Secret> token;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds write_timeout{30'000};  // for the whole life of the link
  std::chrono::milliseconds heartbeat_interval{5'000};
  std::chrono::milliseconds shutdown_budget{30'000};
  std::chrono::milliseconds step_ack_timeout{30'000};
  uint64_t task_log_capacity = 4096;  // 0 is treated as 1
  uint32_t slots = 1;
};

struct AttachAddress {
  bool is_tls = false;
  std::string host_port;  // host:port; never empty, always holds a ':'
  bool operator==(const AttachAddress&) const = default;
};

// [tls:// | tcp://]host:port, or :port for 127.0.0.1. Only the exact lower-case
// schemes are recognised; anything else is taken whole as a plaintext
// address. Errors are of the invalid-input kind.
IoResult<AttachAddress> parse_attach_address(std::string_view text);

}  // namespace orvane::executor

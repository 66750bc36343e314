// One pooled connection of the Redis backend, lent through the facade to a
// layer above it that keeps keys of its own on the queue's server (the
// workflow store), under the backend's key prefix. The layer builds its own
// commands, and its scripts as the backend's Script constants (sent by their
// digest); the session sends them as argument lists (never one text to be
// split), and hands replies back as plain values, the backend's own reply
// type, which the backend's reply checks read.
//
// The session holds its connection until it is destroyed, then the
// connection goes back to the queue's pool (closed instead when it broke or
// when the process forked since it was taken).
//
// Failures: a connection-level failure or an error reply of a single
// command or script is the backend's CoreError::Redis with the client's or
// the server's text. Inside a pipeline or a transaction an error reply comes
// back as a value of kind Error for the caller to judge.
//
// Thread-safety: a session is used by one thread at a time.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"

namespace orvane::storage {

namespace redis_backend {
class Script;  // redis_backend/script.hpp: a Lua text and its digest
}

// One reply of the server, owned: a copy of what the client parsed, so that
// it outlives the reader and needs no free. The backend's Reply is this type.
struct RedisValue {
  enum class Kind : uint8_t { Nil, Integer, String, Status, Error, Array };

  Kind kind = Kind::Nil;
  int64_t integer = 0;
  std::string text;  // String, Status and Error
  std::vector<RedisValue> elements;

  bool is_nil() const { return kind == Kind::Nil; }
  bool is_error() const { return kind == Kind::Error; }
  // A bulk or status text; none for nil and the other kinds.
  std::optional<std::string_view> as_text() const {
    if (kind == Kind::String || kind == Kind::Status) return std::string_view(text);
    return std::nullopt;
  }
  // An integer reply, or a text that holds a whole decimal number.
  std::optional<int64_t> as_integer() const {
    if (kind == Kind::Integer) return integer;
    if ((kind != Kind::String && kind != Kind::Status) || text.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
  }
};

// A command as its words: the verb, then its arguments, binary-safe.
using RedisCommand = std::vector<std::string>;

class RedisSession {
 public:
  virtual ~RedisSession() = default;

  virtual Result<RedisValue> command(const RedisCommand& words) = 0;
  // Every command in one write, every reply in order.
  virtual Result<std::vector<RedisValue>> pipeline(std::span<const RedisCommand> commands) = 0;
  // The commands between MULTI and EXEC in one round trip: their replies, or
  // none when a key watched on this session changed. A command the server
  // refused while queueing fails the whole transaction, which then runs
  // nothing.
  virtual Result<std::optional<std::vector<RedisValue>>> transaction(std::span<const RedisCommand> commands) = 0;
  // The script by its SHA-1 digest, its text sent only when the server does
  // not know it yet. An error the script raised is CoreError::Redis.
  virtual Result<RedisValue> eval(const redis_backend::Script& script, std::span<const std::string> keys,
                                  std::span<const std::string> args) = 0;
};

}  // namespace orvane::storage

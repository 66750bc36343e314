// The Redis streams sink (kind "redis_streams"): each event becomes one entry
// of one capped stream, added with XADD <stream> MAXLEN ~ <max_len> * and the
// fields id, type, source, time, namespace, queue, task and event (the
// compact CloudEvents JSON), one pipelined round trip per batch.
//
// The connection opens on the first batch (5 s to connect, 5 s per read and
// write), is kept while batches succeed and dropped after any failure, so
// the next batch connects anew. A retried batch is appended again whole; the
// "id" field lets consumers recognise the repeats.
//
// Thread-safety: owned and called by its delivery thread only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"

struct redisContext;

namespace orvane::events {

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

class RedisStreamsSink final : public EventSink {
 public:
  RedisStreamsSink(RedisConnectionInfo info, std::string stream, std::string source, uint64_t max_len,
                   bool include_payload);
  ~RedisStreamsSink() override;
  DeliveryOutcome deliver(const Batch& batch) override;

  // Time limits of connecting and of each read and write.
  static constexpr std::chrono::seconds kTimeout{5};

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, ContextDeleter> connection_;
  RedisConnectionInfo info_;
  std::string stream_;
  std::string source_;
  uint64_t max_len_;
  bool include_payload_;
};

// Builds the sink from the URL in the variable `url_env` names; opens no
// connection. The URL, which may hold a password, is never in a message.
std::expected<std::unique_ptr<RedisStreamsSink>, EventsConfigError> redis_streams_client(const RedisSinkConfig& config,
                                                                                         std::string_view source);

}  // namespace orvane::events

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
#include "core/records/redis_url.hpp"

struct redisContext;

namespace orvane::events {

using storage::parse_redis_url;
using storage::RedisConnectionInfo;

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

// The records of topics that every backend passes to the layers above: a
// declared topic, a topic message, and the two monitoring snapshots. The
// subscription itself is SubEntry (records.hpp). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/records.hpp"

namespace orvane::storage {

// A stored mode text: exactly "log" is Log, any other text (other letter
// cases, the empty text) is Fanout, without error.
inline TopicMode topic_mode_from_stored(std::string_view text) {
  return text == "log" ? TopicMode::Log : TopicMode::Fanout;
}

// A declared topic; its name travels beside it (DeclaredTopic).
struct TopicEntry {
  TopicMode mode = TopicMode::Log;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;
  friend bool operator==(const TopicEntry&, const TopicEntry&) = default;
};
using DeclaredTopic = std::pair<std::string, TopicEntry>;

// One message of a topic's log. The id is a UUID version 7 text on the SQL
// backends, so ids compare in append order.
struct TopicMessage {
  std::string id;
  std::string topic;
  std::vector<uint8_t> payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  friend bool operator==(const TopicMessage&, const TopicMessage&) = default;
};

// How far one log subscription's cursor lags behind its topic.
struct TopicLogStat {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  int64_t lag = 0;
  std::optional<int64_t> oldest_unacked_age_ms;
  friend bool operator==(const TopicLogStat&, const TopicLogStat&) = default;
};

// The fan-out jobs and dead letters of one subscription.
struct TopicBacklogStat {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t dead = 0;
  std::optional<int64_t> oldest_pending_age_ms;
  friend bool operator==(const TopicBacklogStat&, const TopicBacklogStat&) = default;
};

}  // namespace orvane::storage

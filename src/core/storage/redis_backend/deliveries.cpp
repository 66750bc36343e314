// How a log subscription consumes its topic's stream on Redis: by cursor
// (the `cursor` member of its document, moved only forward) or by leases.
// The lease state of each message a subscription has leased is one field of
// the hash `pmdeliv:<topic>:<subscription>`: a deadline in ms while leased,
// "acked" once acknowledged for good, "0" after a nack.
//
//   no field --lease--> leased --deadline passes, or nack ("0")--> free --lease--> leased
//   leased/free --ack--> acked (never handed out again)
//
// Each lease, ack and nack is one script, so judging a field and writing it
// is one step: two overlapping leases never hand out the same message within
// its window, and a lease that read a message before its ack cannot put a
// deadline over the "acked". The cursor move is a WATCH round on the
// document, so of two overlapping moves the greater cursor stands.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/topics_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

using namespace redis_backend;

namespace {

// KEYS: the stream, the delivery hash. ARGV: now, the deadline, the limit.
// Walks the stream from its first entry in pages of `limit` and leases each
// message that is free at `now` (no field, "0", a passed deadline, or a
// value that is no number), up to `limit`; answers the leased entries as
// XRANGE gives them.
const Script kLease{R"lua(
local now = tonumber(ARGV[1])
local limit = tonumber(ARGV[3])
local out = {}
local start = '-'
while #out < limit do
  local page = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', limit)
  for _, entry in ipairs(page) do
    if #out >= limit then break end
    local state = redis.call('HGET', KEYS[2], entry[1])
    local free = true
    if state == 'acked' then
      free = false
    elseif state then
      local deadline = tonumber(state)
      if deadline and deadline > now then free = false end
    end
    if free then
      redis.call('HSET', KEYS[2], entry[1], ARGV[2])
      out[#out + 1] = entry
    end
  end
  if #page < limit then break end
  start = '(' .. page[#page][1]
end
return out
)lua"};

// KEYS: the delivery hash. ARGV: the message id, the state to write ("acked"
// or "0"). Settles only a message this subscription leased and has not
// acked: 1 when written.
const Script kSettle{R"lua(
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua"};

int64_t deadline_of(int64_t now, int64_t visibility_ms) {
  int64_t end = 0;
  if (__builtin_add_overflow(now, visibility_ms, &end))
    end = visibility_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return end;
}

CoreError invalid_cursor(std::string_view cursor) {
  return CoreError::config(
      fmt::format("invalid cursor '{}': a log cursor is the id of a message of the topic", cursor));
}

Result<bool> settle(const RedisStorage& store, std::string_view topic, std::string_view subscription,
                    std::string_view message_id, std::string_view state) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  const std::array<std::string, 1> keys{deliveries_key(store, topic, subscription)};
  const std::array<std::string, 2> args{std::string(message_id), std::string(state)};
  auto reply = conn->eval(kSettle, keys, args);
  ORVANE_TRY(reply);
  auto n = integer_reply(*reply);
  ORVANE_TRY(n);
  return *n == 1;
}

}  // namespace

Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(std::string_view topic,
                                                                     std::string_view subscription_name, int64_t limit,
                                                                     int64_t visibility_ms, int64_t now) const {
  if (limit < 1) return std::vector<TopicMessage>{};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto sub = load_sub_entry(*this, *conn, topic, subscription_name);
  ORVANE_TRY(sub);
  if (!*sub || !is_log(**sub) || !(*sub)->active) return std::vector<TopicMessage>{};
  const std::array<std::string, 2> keys{stream_key(*this, topic), deliveries_key(*this, topic, subscription_name)};
  const std::array<std::string, 3> args{std::to_string(now), std::to_string(deadline_of(now, visibility_ms)),
                                        std::to_string(limit)};
  auto reply = conn->eval(kLease, keys, args);
  ORVANE_TRY(reply);
  return decode_stream_entries(topic, *reply);
}

Result<bool> RedisStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id) const {
  return settle(*this, topic, subscription_name, message_id, "acked");
}

Result<bool> RedisStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                        std::string_view message_id) const {
  return settle(*this, topic, subscription_name, message_id, "0");
}

Result<bool> RedisStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                            std::string_view cursor) const {
  // A cursor that is no stream id would read as (0, 0) ever after: every
  // later move would pass it and the statistics' XRANGE would refuse it.
  if (!is_stream_id(cursor)) return fail(invalid_cursor(cursor));
  const std::string doc_key = sub_key(*this, topic, subscription_name);
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = watched_write(
      *conn, {doc_key},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto sub = load_sub_entry(*this, c, topic, subscription_name);
        ORVANE_TRY(sub);
        if (!*sub || !is_log(**sub)) return std::optional<Pipeline>{};
        if ((*sub)->cursor && parse_stream_id(cursor) <= parse_stream_id(*(*sub)->cursor))
          return std::optional<Pipeline>{};
        (*sub)->cursor = std::string(cursor);
        Pipeline p;
        p.add({"SET", doc_key, (*sub)->to_json()});
        return std::optional<Pipeline>(std::move(p));
      },
      "ack_topic_cursor");
  ORVANE_TRY(done);
  if (!*done) return false;
  ORVANE_TRY(first_error(**done));
  return true;
}

Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto subs = all_sub_entries(*this, *conn);
  ORVANE_TRY(subs);
  const int64_t now = now_ms();
  std::vector<TopicLogStat> out;
  for (const SubEntry& s : *subs) {
    if (!is_log(s)) continue;
    TopicLogStat stat{s.topic, s.subscription_name, s.cursor, 0, std::nullopt};
    const std::string start = s.cursor ? "(" + *s.cursor : "-";
    const std::string stream = stream_key(*this, s.topic);
    Pipeline p;
    p.add({"XRANGE", stream, start, "+", "COUNT", "1"});
    // XLEN minus what lies at or before the cursor: the count after it,
    // without reading the backlog itself.
    p.add({"XLEN", stream});
    if (s.cursor) p.add({"XRANGE", stream, "-", *s.cursor});
    auto replies = conn->run(p);
    ORVANE_TRY(replies);
    auto first = decode_stream_entries(s.topic, (*replies)[0]);
    ORVANE_TRY(first);
    auto len = integer_reply((*replies)[1]);
    ORVANE_TRY(len);
    int64_t before = 0;
    if (s.cursor) {
      auto behind = decode_stream_entries(s.topic, (*replies)[2]);
      ORVANE_TRY(behind);
      before = static_cast<int64_t>(behind->size());
    }
    stat.lag = std::max<int64_t>(0, *len - before);
    if (!first->empty() && first->front().created_at != 0)
      stat.oldest_unacked_age_ms = std::max<int64_t>(0, now - first->front().created_at);
    out.push_back(std::move(stat));
  }
  return out;
}

}  // namespace orvane::storage

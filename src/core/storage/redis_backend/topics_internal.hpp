// What the topic sources of the backend share: the keys of topics,
// subscriptions and deliveries, the stream-id reading and the decoding of a
// stream entry, and the batched load of subscription documents. A topic name
// arrives here as the facade stores it (with its namespace's "ns:" form when
// it has one), and neither it nor a subscription name holds '|'.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/records.hpp"
#include "core/records/topic_records.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/reply.hpp"

namespace orvane::storage {
class RedisStorage;
}

namespace orvane::storage::redis_backend {

std::string topics_key(const RedisStorage& store);
std::string stream_key(const RedisStorage& store, std::string_view topic);
std::string sub_key(const RedisStorage& store, std::string_view topic, std::string_view subscription);
std::string deliveries_key(const RedisStorage& store, std::string_view topic, std::string_view subscription);
std::string subs_all_key(const RedisStorage& store);
std::string subs_by_topic_key(const RedisStorage& store, std::string_view topic);
std::string subs_by_owner_key(const RedisStorage& store, std::string_view owner);
// The member of `subs:all` and `subs:by_owner:<owner>`: topic "|" name.
std::string sub_member(std::string_view topic, std::string_view subscription);

// (milliseconds, sequence) of a stream id; any part that does not read as
// an unsigned decimal counts as 0.
using StreamId = std::pair<uint64_t, uint64_t>;
StreamId parse_stream_id(std::string_view id);
// Whether `id` is a stream id as the server writes them: two unsigned 64-bit
// decimals without sign or leading zero, joined by "-".
bool is_stream_id(std::string_view id);

// One entry of an XRANGE reply (its id and its field list) as a message of
// `topic`; fields that are missing or do not convert are left absent.
TopicMessage decode_stream_entry(std::string_view topic, const Reply& entry);
Result<std::vector<TopicMessage>> decode_stream_entries(std::string_view topic, const Reply& reply);

// The documents of the subscriptions named, in order, in one round trip;
// those without a document are skipped, and one that does not decode fails
// the load with CoreError::Json.
Result<std::vector<SubEntry>> load_sub_entries(const RedisStorage& store, Connection& conn,
                                               const std::vector<std::pair<std::string, std::string>>& pairs);
// The document of one subscription; none when it has none.
Result<std::optional<SubEntry>> load_sub_entry(const RedisStorage& store, Connection& conn, std::string_view topic,
                                               std::string_view subscription);
// Every subscription of the store, in the order of `subs:all`.
Result<std::vector<SubEntry>> all_sub_entries(const RedisStorage& store, Connection& conn);

inline bool is_log(const SubEntry& s) { return s.mode == "log"; }

}  // namespace orvane::storage::redis_backend

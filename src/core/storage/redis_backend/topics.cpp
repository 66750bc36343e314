// Declared topics and the message streams on Redis. The declarations live in
// the hash `topics` (field: the topic, value: its TopicEntry document); the
// messages of a topic in the stream `topic:<topic>`, one entry per message
// whose id, given by the server at append, is the message id, so ids are
// ordered as the appends reached the server. Messages leave a stream only
// through topic retention (topic_retention.cpp).
//
// Thread-safety: as RedisStorage.
#include <charconv>
#include <limits>

#include "core/json/is_utf8.hpp"
#include "core/json/json.hpp"
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/topics_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {

// Stores topic declarations as JSON documents and moves messages in and out of the topics'
// streams. declare_topic writes the document that get_topic and list_declared_topics parse back
// through declared(). append_topic_message writes named fields that decode_stream_entry must
// recognise by the same names, so the two change together. read_topic_messages looks up the
// subscription, then returns the entries after its cursor without moving that cursor. The key
// helpers bind a store's prefix, and the stream id helpers turn ids into numbers or check their
// form.
std::string topics_key(const RedisStorage& store) { return topics_key(store.prefix()); }
std::string stream_key(const RedisStorage& store, std::string_view topic) {
  return topic_stream_key(store.prefix(), topic);
}
std::string sub_key(const RedisStorage& store, std::string_view topic, std::string_view subscription) {
  return sub_key(store.prefix(), topic, subscription);
}
std::string deliveries_key(const RedisStorage& store, std::string_view topic, std::string_view subscription) {
  return deliveries_key(store.prefix(), topic, subscription);
}
std::string subs_all_key(const RedisStorage& store) { return subs_all_key(store.prefix()); }
std::string subs_by_topic_key(const RedisStorage& store, std::string_view topic) {
  return subs_by_topic_key(store.prefix(), topic);
}
std::string subs_by_owner_key(const RedisStorage& store, std::string_view owner) {
  return subs_by_owner_key(store.prefix(), owner);
}
std::string sub_member(std::string_view topic, std::string_view subscription) {
  std::string out(topic);
  out += '|';
  out.append(subscription);
  return out;
}

namespace {

// Lenient: one leading plus is dropped, and text that is empty, not wholly digits or too large
// counts as 0. "+7" gives 7, "7x" gives 0, so a result of 0 does not prove the text was valid.
uint64_t read_u64(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

// Accepts only the one spelling a number has: "0" passes, "07", "+7" and the empty text do not.
bool canonical_u64(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  // The text is all digits by now, so this parse is the range test: 18446744073709551616, one
  // above the 64-bit maximum, is refused.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  return ec == std::errc() && end == part.data() + part.size();
}

// Unlike read_u64, a failure stays distinct from zero: "12ms" or an overflow gives nullopt. A
// minus sign is read, a leading plus is not.
std::optional<int64_t> read_i64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Never fails; a part that cannot be read counts as 0, and "5" means 5-0. The parts become numbers
// because text order would put "10-0" before "9-0", and the purge looks for the lowest cursor by
// comparing these.
StreamId parse_stream_id(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return {read_u64(id), 0};
  return {read_u64(id.substr(0, dash)), read_u64(id.substr(dash + 1))};
}

// The strict counterpart of parse_stream_id: both parts must be there, so "5" is refused. A second
// dash fails too, as "5-3-1" leaves "3-1" for the second part.
bool is_stream_id(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  return canonical_u64(id.substr(0, dash)) && canonical_u64(id.substr(dash + 1));
}

// Reports no error: an entry of another shape gives a message with only the topic set, and unknown
// fields are skipped.
TopicMessage decode_stream_entry(std::string_view topic, const Reply& entry) {
  TopicMessage m;
  m.topic = std::string(topic);
  if (entry.kind != Reply::Kind::Array || entry.elements.size() < 2) return m;
  if (auto id = entry.elements[0].as_text()) m.id = std::string(*id);
  const auto& fields = entry.elements[1].elements;
  // Names and values alternate in one flat list; the bound leaves out a last name without a value.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto name = fields[i].as_text();
    const auto value = fields[i + 1].as_text();
    if (!name || !value) continue;
    if (*name == "payload") {
      // The payload is taken as raw bytes, with no UTF-8 test, while metadata and notes that are
      // not UTF-8 are left unset.
      m.payload.assign(value->begin(), value->end());
    } else if (*name == "created_at") {
      m.created_at = read_i64(*value).value_or(0);
    } else if (*name == "metadata") {
      if (json::is_utf8(*value)) m.metadata = std::string(*value);
    } else if (*name == "notes") {
      if (json::is_utf8(*value)) m.notes = std::string(*value);
    } else if (*name == "expires_at") {
      // An unreadable expiry leaves the message without one, so the purge does not treat it as
      // expired.
      m.expires_at = read_i64(*value);
    }
  }
  return m;
}

// A nil reply means no entries, while an error reply or any other non-array fails the call.
Result<std::vector<TopicMessage>> decode_stream_entries(std::string_view topic, const Reply& reply) {
  if (reply.is_error()) return fail(redis_backend::reply_error(reply.text));
  std::vector<TopicMessage> out;
  if (reply.is_nil()) return out;
  if (reply.kind != Reply::Kind::Array) return fail(CoreError::redis("unexpected reply: expected stream entries"));
  out.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) out.push_back(decode_stream_entry(topic, e));
  return out;
}

namespace {

// read_topic_document refers to these names by position (0, 1, 2), so their order must match its
// calls.
constexpr std::string_view kTopicFields[] = {"mode", "retention_ms", "created_at"};

std::string topic_document(std::optional<int64_t> retention_ms, int64_t created_at) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .field("mode", "log")
      .field("retention_ms", retention_ms)
      .field("created_at", created_at)
      .end_object();
  return out;
}

// The mode and the creation time are required, the retention is optional. The mode text is
// converted only after finish() has accepted the fields.
json::Expected<TopicEntry> read_topic_document(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  TopicEntry entry;
  std::string mode;
  json::Fields f(doc->root(), "struct TopicEntry", kTopicFields);
  f.req(0, mode).opt(1, entry.retention_ms).req(2, entry.created_at);
  if (auto st = f.finish(); !st) return std::unexpected(std::move(st.error()));
  entry.mode = topic_mode_from_stored(mode);
  return entry;
}

Result<DeclaredTopic> declared(std::string_view name, std::string_view text) {
  auto entry = read_topic_document(text);
  if (!entry) return fail(CoreError::json(entry.error().text()));
  return DeclaredTopic{std::string(name), std::move(*entry)};
}

}  // namespace

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using namespace redis_backend;

// Declaring again replaces the retention, also with none when the argument is absent. Both
// argument checks come before a connection is taken; a retention of 0 is accepted.
Status RedisStorage::declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms) const {
  if (mode != TopicMode::Log)
    return fail(
        CoreError::config(std::string("only \"log\" topics are declarable, got ").append(topic_mode_name(mode))));
  if (retention_ms && *retention_ms < 0) return fail(CoreError::config("topic retention_ms must be non-negative"));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string hash = topics_key(*this);
  // A repeated declaration keeps the first one's time; WATCH makes the read
  // and the write one step, so two first declarations agree on it.
  auto done = watched_write(
      *conn, {hash},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        // The read goes through the connection handed in, since WATCH holds only for the
        // connection that issued it.
        auto old = c.command({"HGET", hash, name});
        ORVANE_TRY(old);
        auto text = text_reply(*old);
        ORVANE_TRY(text);
        // This time stands for a first declaration, and also when the stored document does not
        // parse, which is then overwritten. A topic declared at 1000 and again at 5000 keeps 1000.
        int64_t created_at = now_ms();
        if (*text)
          if (auto entry = read_topic_document(**text)) created_at = entry->created_at;
        Pipeline p;
        p.add({"HSET", hash, name, topic_document(retention_ms, created_at)});
        return std::optional<Pipeline>(std::move(p));
      },
      "declare_topic");
  ORVANE_TRY(done);
  // A command that fails inside a transaction shows only in its own reply, so the replies are
  // checked besides the call's result.
  if (*done) ORVANE_TRY(first_error(**done));
  return {};
}

Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(std::string_view name) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->command({"HGET", topics_key(*this), name});
  ORVANE_TRY(reply);
  auto text = text_reply(*reply);
  ORVANE_TRY(text);
  if (!*text) return std::optional<DeclaredTopic>{};
  auto topic = declared(name, **text);
  ORVANE_TRY(topic);
  return std::optional<DeclaredTopic>(std::move(*topic));
}

// One document that does not parse fails the whole list. Redis promises no order for hash fields,
// so callers get none either.
Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->command({"HGETALL", topics_key(*this)});
  ORVANE_TRY(reply);
  auto flat = texts_reply(*reply);
  ORVANE_TRY(flat);
  std::vector<DeclaredTopic> out;
  out.reserve(flat->size() / 2);
  for (size_t i = 0; i + 1 < flat->size(); i += 2) {
    auto topic = declared((*flat)[i], (*flat)[i + 1]);
    ORVANE_TRY(topic);
    out.push_back(std::move(*topic));
  }
  return out;
}

// Does not look at the declarations, so an undeclared topic gets a stream as well. The message is
// built first with an empty id, which the reply to XADD fills in.
Result<TopicMessage> RedisStorage::append_topic_message(std::string_view topic, std::span<const uint8_t> payload,
                                                        const std::optional<std::string>& metadata,
                                                        const std::optional<std::string>& notes,
                                                        std::optional<int64_t> expires_at) const {
  TopicMessage m{{},       std::string(topic), std::vector<uint8_t>(payload.begin(), payload.end()), metadata, notes,
                 now_ms(), expires_at};
  const std::string created = std::to_string(m.created_at);
  // The view carries its length, so zero bytes in the payload are kept.
  const std::string_view body(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::vector<std::string> words{"XADD", stream_key(*this, topic), "*", "payload", std::string(body), "created_at",
                                 created};
  // Absent options are left out instead of written empty, so that reading back tells "none" from
  // an empty text.
  if (metadata) words.insert(words.end(), {"metadata", *metadata});
  if (notes) words.insert(words.end(), {"notes", *notes});
  if (expires_at) words.insert(words.end(), {"expires_at", std::to_string(*expires_at)});
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->command(words);
  ORVANE_TRY(reply);
  auto id = text_reply(*reply);
  ORVANE_TRY(id);
  if (!*id) return fail(CoreError::redis("unexpected reply: XADD gave no id"));
  m.id = std::move(**id);
  return m;
}

// Reading again with an unmoved cursor returns the same messages. An unknown subscription gives an
// empty list, not an error.
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(std::string_view topic,
                                                                    std::string_view subscription_name,
                                                                    int64_t limit) const {
  if (limit < 1) return std::vector<TopicMessage>{};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto sub = load_sub_entry(*this, *conn, topic, subscription_name);
  ORVANE_TRY(sub);
  // As on the SQL backends, only an active log subscription reads: a paused
  // reader sees nothing until it is resumed.
  if (!*sub || !is_log(**sub) || !(*sub)->active) return std::vector<TopicMessage>{};
  // The "(" makes the start exclusive: a cursor of 5-3 reads from the first entry after 5-3.
  // Without a cursor, "-" starts at the oldest entry still in the stream.
  const std::string start = (*sub)->cursor ? "(" + *(*sub)->cursor : "-";
  auto reply = conn->command({"XRANGE", stream_key(*this, topic), start, "+", "COUNT", std::to_string(limit)});
  ORVANE_TRY(reply);
  return decode_stream_entries(topic, *reply);
}

}  // namespace orvane::storage

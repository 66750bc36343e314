// Subscriptions on Redis: one SubEntry document `sub:<topic>:<subscription>`
// each, and three set indexes kept with it: `subs:all` (topic "|" name),
// `subs:by_topic:<topic>` (bare names) and `subs:by_owner:<owner>` (topic
// "|" name of the subscriptions naming that owner).
//
// Every write that rests on the stored document (register, unsubscribe,
// pause and resume, the cursor move of deliveries.cpp) is a WATCH round on
// the document key: a write that read a document another client changed or
// removed meanwhile is made again from a fresh read. So a pause never puts
// back a subscription an unsubscribe removed (it finds none and answers
// false), a re-registration never loses a cursor move, and the document
// and its indexes change together in one MULTI/EXEC.
//
//   absent --register_subscription--> active --set_subscription_active(false)--> paused
//   paused --set_subscription_active(true)--> active
//   active/paused --unsubscribe, or reap (ephemeral, owner gone)--> absent
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <set>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/topics_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {

namespace {

Result<SubEntry> decode_sub(std::string_view text) {
  auto sub = SubEntry::from_json(text);
  if (!sub) return fail(CoreError::json(sub.error().text()));
  return std::move(*sub);
}

// Splits a member at its first '|'; none for a member without one.
std::optional<std::pair<std::string, std::string>> split_member(std::string_view member) {
  const auto bar = member.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(member.substr(0, bar), member.substr(bar + 1));
}

}  // namespace

Result<std::vector<SubEntry>> load_sub_entries(const RedisStorage& store, Connection& conn,
                                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SubEntry> out;
  if (pairs.empty()) return out;
  Pipeline p;
  for (const auto& [topic, name] : pairs) p.add({"GET", sub_key(store, topic, name)});
  auto replies = conn.run(p);
  ORVANE_TRY(replies);
  out.reserve(replies->size());
  for (const Reply& r : *replies) {
    auto text = text_reply(r);
    ORVANE_TRY(text);
    if (!*text) continue;
    auto sub = decode_sub(**text);
    ORVANE_TRY(sub);
    out.push_back(std::move(*sub));
  }
  return out;
}

Result<std::optional<SubEntry>> load_sub_entry(const RedisStorage& store, Connection& conn, std::string_view topic,
                                               std::string_view subscription) {
  auto reply = conn.command({"GET", sub_key(store, topic, subscription)});
  ORVANE_TRY(reply);
  auto text = text_reply(*reply);
  ORVANE_TRY(text);
  if (!*text) return std::optional<SubEntry>{};
  auto sub = decode_sub(**text);
  ORVANE_TRY(sub);
  return std::optional<SubEntry>(std::move(*sub));
}

Result<std::vector<SubEntry>> all_sub_entries(const RedisStorage& store, Connection& conn) {
  auto reply = conn.command({"SMEMBERS", subs_all_key(store)});
  ORVANE_TRY(reply);
  auto members = texts_reply(*reply);
  ORVANE_TRY(members);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(members->size());
  for (const std::string& m : *members)
    if (auto pair = split_member(m)) pairs.push_back(std::move(*pair));
  return load_sub_entries(store, conn, pairs);
}

namespace {

// The commands that remove a subscription with its index entries.
void queue_removal(const RedisStorage& store, Pipeline& p, const SubEntry& s) {
  const std::string member = sub_member(s.topic, s.subscription_name);
  p.add({"DEL", sub_key(store, s.topic, s.subscription_name)});
  p.add({"DEL", deliveries_key(store, s.topic, s.subscription_name)});
  p.add({"SREM", subs_by_topic_key(store, s.topic), s.subscription_name});
  p.add({"SREM", subs_all_key(store), member});
  if (s.owner_worker_id) p.add({"SREM", subs_by_owner_key(store, *s.owner_worker_id), member});
}

Status exec_status(const Result<std::optional<std::vector<Reply>>>& done) {
  ORVANE_TRY(done);
  if (*done) ORVANE_TRY(first_error(**done));
  return {};
}

}  // namespace

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using namespace redis_backend;

Status RedisStorage::register_subscription(const SubEntry& subscription) const {
  SubEntry fresh = subscription;
  fresh.mode = std::string(topic_mode_text(topic_mode_from_stored(subscription.mode)));
  fresh.cursor.reset();
  const std::string doc_key = sub_key(*this, fresh.topic, fresh.subscription_name);
  const std::string member = sub_member(fresh.topic, fresh.subscription_name);
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = watched_write(
      *conn, {doc_key},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto old = load_sub_entry(*this, c, fresh.topic, fresh.subscription_name);
        ORVANE_TRY(old);
        SubEntry next = fresh;
        std::optional<std::string> old_owner;
        if (*old) {
          // A re-registration keeps the pause, the first registration time
          // and the cursor; everything else is the new declaration's.
          next.active = (*old)->active;
          next.created_at = (*old)->created_at;
          next.cursor = (*old)->cursor;
          old_owner = (*old)->owner_worker_id;
        }
        Pipeline p;
        p.add({"SET", doc_key, next.to_json()});
        p.add({"SADD", subs_by_topic_key(*this, next.topic), next.subscription_name});
        p.add({"SADD", subs_all_key(*this), member});
        if (old_owner && old_owner != next.owner_worker_id)
          p.add({"SREM", subs_by_owner_key(*this, *old_owner), member});
        if (next.owner_worker_id) p.add({"SADD", subs_by_owner_key(*this, *next.owner_worker_id), member});
        return std::optional<Pipeline>(std::move(p));
      },
      "register_subscription");
  return exec_status(done);
}

Result<bool> RedisStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = watched_write(
      *conn, {sub_key(*this, topic, subscription_name)},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto old = load_sub_entry(*this, c, topic, subscription_name);
        ORVANE_TRY(old);
        if (!*old) return std::optional<Pipeline>{};
        Pipeline p;
        queue_removal(*this, p, **old);
        return std::optional<Pipeline>(std::move(p));
      },
      "unsubscribe");
  ORVANE_TRY(exec_status(done));
  return done->has_value();
}

Result<bool> RedisStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                   bool active) const {
  const std::string doc_key = sub_key(*this, topic, subscription_name);
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = watched_write(
      *conn, {doc_key},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto old = load_sub_entry(*this, c, topic, subscription_name);
        ORVANE_TRY(old);
        if (!*old) return std::optional<Pipeline>{};
        (*old)->active = active;
        Pipeline p;
        p.add({"SET", doc_key, (*old)->to_json()});
        return std::optional<Pipeline>(std::move(p));
      },
      "set_subscription_active");
  ORVANE_TRY(exec_status(done));
  return done->has_value();
}

Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return all_sub_entries(*this, *conn);
}

Result<std::vector<SubEntry>> RedisStorage::list_topic_subscriptions(std::string_view topic) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto reply = conn->command({"SMEMBERS", subs_by_topic_key(*this, topic)});
  ORVANE_TRY(reply);
  auto names = texts_reply(*reply);
  ORVANE_TRY(names);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(names->size());
  for (std::string& n : *names) pairs.emplace_back(std::string(topic), std::move(n));
  auto subs = load_sub_entries(*this, *conn, pairs);
  ORVANE_TRY(subs);
  std::erase_if(*subs, [](const SubEntry& s) { return !s.active; });
  std::sort(subs->begin(), subs->end(), [](const SubEntry& a, const SubEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return subs;
}

Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) const {
  const int64_t cutoff = now_ms() - 60'000;
  const std::set<std::string, std::less<>> live(live_workers.begin(), live_workers.end());
  // Only an ephemeral subscription goes with its owner: a durable one names
  // its owner for the record and outlives it.
  auto doomed = [&](const SubEntry& s) {
    return !s.durable && s.owner_worker_id && !live.contains(*s.owner_worker_id) && s.created_at < cutoff;
  };
  auto conn = pool().get();
  ORVANE_TRY(conn);
  uint64_t reaped = 0;
  auto done = watched_write(
      *conn, {},
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        auto all = all_sub_entries(*this, c);
        ORVANE_TRY(all);
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> watch{"WATCH"};
        for (const SubEntry& s : *all) {
          if (!doomed(s)) continue;
          pairs.emplace_back(s.topic, s.subscription_name);
          watch.push_back(sub_key(*this, s.topic, s.subscription_name));
        }
        if (pairs.empty()) return std::optional<Pipeline>{};
        // Judged again under WATCH: a re-registration that lands now makes
        // the round start over instead of being deleted unseen.
        auto w = c.command(watch);
        ORVANE_TRY(w);
        auto again = load_sub_entries(*this, c, pairs);
        ORVANE_TRY(again);
        Pipeline p;
        reaped = 0;
        for (const SubEntry& s : *again) {
          if (!doomed(s)) continue;
          queue_removal(*this, p, s);
          ++reaped;
        }
        if (p.empty()) return std::optional<Pipeline>{};
        return std::optional<Pipeline>(std::move(p));
      },
      "reap_ephemeral_subscriptions");
  ORVANE_TRY(exec_status(done));
  return *done ? reaped : uint64_t{0};
}

}  // namespace orvane::storage

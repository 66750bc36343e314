// Topic retention and the backlog statistics on Redis. The purge removes
// from each topic's stream, up to the budget, the messages nobody needs any
// more, as the SQL backends do:
//   - those at or behind the smallest cursor of the topic's log
//     subscriptions (none while one of them has no cursor);
//   - those whose expiry has come;
//   - those every log subscription of the topic has acknowledged by lease
//     (none while one of them has leased nothing).
// A message on a running, unacknowledged lease of any subscription is kept
// whatever made it a candidate, and goes with its delivery fields once the
// lease is over or acknowledged. Declared topics are visited for expiry even
// without a subscription, so a topic's retention holds for its messages.
//
// Thread-safety: as RedisStorage. The maintenance tick runs the purge under
// its leader lock; nothing here is a transaction, and a lease or ack that
// lands between its commands is seen by the next tick.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/topics_internal.hpp"

namespace orvane::storage {

using namespace redis_backend;

namespace {

using States = std::unordered_map<std::string, std::string>;

bool is_running_lease(const std::string& state, int64_t now) {
  if (state == "acked") return false;
  int64_t deadline = 0;
  auto [end, ec] = std::from_chars(state.data(), state.data() + state.size(), deadline);
  return ec == std::errc() && end == state.data() + state.size() && deadline > now;
}

Result<States> states_of(const Reply& reply) {
  auto flat = texts_reply(reply);
  ORVANE_TRY(flat);
  States out;
  for (size_t i = 0; i + 1 < flat->size(); i += 2) out.emplace((*flat)[i], (*flat)[i + 1]);
  return out;
}

}  // namespace

Result<uint64_t> RedisStorage::purge_topic_messages(int64_t now, int64_t budget) const {
  if (budget < 1) return uint64_t{0};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto subs = all_sub_entries(*this, *conn);
  ORVANE_TRY(subs);
  std::map<std::string, std::vector<SubEntry>> topics;
  for (SubEntry& s : *subs)
    if (is_log(s)) topics[s.topic].push_back(std::move(s));
  auto declared = conn->command({"HKEYS", topics_key(*this)});
  ORVANE_TRY(declared);
  auto names = texts_reply(*declared);
  ORVANE_TRY(names);
  for (std::string& n : *names) topics.try_emplace(std::move(n));

  uint64_t total = 0;
  for (const auto& [topic, log_subs] : topics) {
    const int64_t room = budget - static_cast<int64_t>(total);
    if (room <= 0) break;
    const std::string stream = stream_key(*this, topic);

    std::vector<States> states;
    if (!log_subs.empty()) {
      Pipeline p;
      for (const SubEntry& s : log_subs) p.add({"HGETALL", deliveries_key(*this, topic, s.subscription_name)});
      auto replies = conn->run(p);
      ORVANE_TRY(replies);
      for (const Reply& r : *replies) {
        auto st = states_of(r);
        ORVANE_TRY(st);
        states.push_back(std::move(*st));
      }
    }
    auto held = [&](const std::string& id) {
      return std::any_of(states.begin(), states.end(), [&](const States& st) {
        auto it = st.find(id);
        return it != st.end() && is_running_lease(it->second, now);
      });
    };

    std::vector<std::string> doomed;
    std::set<std::string> seen;
    auto take = [&](const std::string& id) {
      if (static_cast<int64_t>(doomed.size()) < room && !held(id) && seen.insert(id).second) doomed.push_back(id);
    };

    // Behind every cursor.
    const bool all_read = !log_subs.empty() && std::all_of(log_subs.begin(), log_subs.end(),
                                                           [](const SubEntry& s) { return s.cursor.has_value(); });
    if (all_read) {
      const SubEntry* lowest = &log_subs.front();
      for (const SubEntry& s : log_subs)
        if (parse_stream_id(*s.cursor) < parse_stream_id(*lowest->cursor)) lowest = &s;
      auto reply = conn->command({"XRANGE", stream, "-", *lowest->cursor, "COUNT", std::to_string(room)});
      ORVANE_TRY(reply);
      auto behind = decode_stream_entries(topic, *reply);
      ORVANE_TRY(behind);
      for (const TopicMessage& m : *behind) take(m.id);
    }

    // Expired, among the oldest `room` entries.
    auto reply = conn->command({"XRANGE", stream, "-", "+", "COUNT", std::to_string(room)});
    ORVANE_TRY(reply);
    auto oldest = decode_stream_entries(topic, *reply);
    ORVANE_TRY(oldest);
    for (const TopicMessage& m : *oldest)
      if (m.expires_at && *m.expires_at <= now) take(m.id);

    // Acknowledged by every log subscription.
    const bool all_leased =
        !states.empty() && std::all_of(states.begin(), states.end(), [](const States& st) { return !st.empty(); });
    if (all_leased) {
      for (const TopicMessage& m : *oldest) {
        const bool acked = std::all_of(states.begin(), states.end(), [&](const States& st) {
          auto it = st.find(m.id);
          return it != st.end() && it->second == "acked";
        });
        if (acked) take(m.id);
      }
    }

    if (doomed.empty()) continue;
    std::vector<std::string> xdel{"XDEL", stream};
    xdel.insert(xdel.end(), doomed.begin(), doomed.end());
    Pipeline p;
    p.add(xdel);
    for (const SubEntry& s : log_subs) {
      std::vector<std::string> hdel{"HDEL", deliveries_key(*this, topic, s.subscription_name)};
      hdel.insert(hdel.end(), doomed.begin(), doomed.end());
      p.add(hdel);
    }
    auto replies = conn->run(p);
    ORVANE_TRY(replies);
    auto removed = integer_reply(replies->front());
    ORVANE_TRY(removed);
    ORVANE_TRY(first_error(*replies));
    total += static_cast<uint64_t>(*removed);
  }
  return total;
}

Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto subs = all_sub_entries(*this, *conn);
  ORVANE_TRY(subs);
  std::vector<TopicBacklogStat> out;
  if (subs->empty()) return out;
  const int64_t now = now_ms();
  Pipeline counts;
  Pipeline oldest;
  for (const SubEntry& s : *subs) {
    const std::string pending = redis_backend::sub_pending_key(prefix(), s.topic, s.subscription_name);
    counts.add({"ZCARD", pending});
    counts.add({"SCARD", redis_backend::sub_running_key(prefix(), s.topic, s.subscription_name)});
    counts.add({"SCARD", redis_backend::sub_dead_key(prefix(), s.topic, s.subscription_name)});
    oldest.add({"ZRANGE", pending, "0", "0", "WITHSCORES"});
  }
  auto c = conn->run(counts);
  ORVANE_TRY(c);
  auto o = conn->run(oldest);
  ORVANE_TRY(o);
  out.reserve(subs->size());
  for (size_t i = 0; i < subs->size(); ++i) {
    const SubEntry& s = (*subs)[i];
    TopicBacklogStat row{s.topic, s.subscription_name, s.task_name, s.queue, s.active, s.durable, 0, 0,
                         0,       std::nullopt};
    auto pending = integer_reply((*c)[3 * i]);
    ORVANE_TRY(pending);
    auto running = integer_reply((*c)[3 * i + 1]);
    ORVANE_TRY(running);
    auto dead = integer_reply((*c)[3 * i + 2]);
    ORVANE_TRY(dead);
    row.pending = *pending;
    row.running = *running;
    row.dead = *dead;
    auto first = texts_reply((*o)[i]);
    ORVANE_TRY(first);
    if (first->size() >= 2) {
      double score = 0;
      const std::string& text = (*first)[1];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score);
      if (ec == std::errc()) row.oldest_pending_age_ms = std::max<int64_t>(0, now - static_cast<int64_t>(score));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvane::storage

// The removal of topic messages nobody needs any more, written once for both
// SQL backends: expired ones, those every log cursor of their topic has
// passed, and those every leasing subscription has acknowledged. Ids are
// collected up to the budget, then deleted with their delivery rows.
//
// A message on a running, unacknowledged lease is kept whatever made it a
// candidate; it goes once acknowledged or once its lease is over.
//
// A topic whose log subscriptions mix cursor readers and leasing consumers
// loses messages only by expiry: the consumers' NULL cursor withholds the
// floor, and the readers (without delivery rows) block the acknowledged pass.
//
// `Conn` is a backend connection: query(Statement) yields rows with text,
// opt_text and int64 readers, execute(Statement) the changed-row count, both
// as Result. Runs on the caller's connection and thread.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/topic_statements.hpp"

namespace orvane::storage::sql_common {

template <class Conn>
Result<uint64_t> purge_topic_messages_on(Conn& conn, Dialect d, int64_t now, int64_t budget) {
  if (budget < 1) return uint64_t{0};
  std::vector<std::string> ids;
  auto room = [&] { return budget - static_cast<int64_t>(ids.size()); };
  auto collect = [&](const Statement& st) -> Status {
    auto got = conn.query(st);
    ORVANE_TRY(got);
    for (const auto& r : *got) ids.push_back(r.text(0));
    return {};
  };

  // Below the cursor floor: the smallest cursor of a topic's log
  // subscriptions, none while one of them has not read anything.
  auto cursors = conn.query(log_topic_cursors(d));
  ORVANE_TRY(cursors);
  struct Floor {
    bool unread = false;  // a log subscription without a cursor
    std::optional<std::string> lowest;
  };
  std::map<std::string, Floor> floors;
  for (const auto& r : *cursors) {
    Floor& f = floors[r.text(0)];
    const auto cursor = r.opt_text(1);
    if (!cursor) {
      f.unread = true;
    } else if (!f.lowest || *cursor < *f.lowest) {
      f.lowest = cursor;
    }
  }

  ORVANE_TRY(collect(topic_messages_expired_ids(d, now, budget)));
  for (const auto& [topic, f] : floors) {
    if (room() <= 0) break;
    if (f.unread || !f.lowest) continue;
    ORVANE_TRY(collect(topic_messages_ids_through_cursor(d, topic, *f.lowest, room())));
  }

  // Acknowledged by every subscription that leased on the topic.
  if (room() > 0) {
    auto leased = conn.query(topic_deliveries_subscriptions(d));
    ORVANE_TRY(leased);
    std::map<std::string, std::set<std::string>> leasing;
    for (const auto& r : *leased) leasing[r.text(0)].insert(r.text(1));
    std::map<std::string, std::set<std::string>> log_names;
    if (!leasing.empty()) {
      auto subs = conn.query(log_subscriptions(d));
      ORVANE_TRY(subs);
      for (const auto& r : *subs) log_names[r.text(0)].insert(r.text(1));
    }
    for (const auto& [topic, subs] : leasing) {
      if (room() <= 0) break;
      auto readers = log_names.find(topic);
      if (readers != log_names.end() &&
          !std::includes(subs.begin(), subs.end(), readers->second.begin(), readers->second.end()))
        continue;
      auto found = conn.query(topic_messages_oldest_ids(d, topic, room()));
      ORVANE_TRY(found);
      std::vector<std::string> candidates;
      for (const auto& r : *found) candidates.push_back(r.text(0));
      if (candidates.empty()) continue;
      auto acked = conn.query(topic_deliveries_acked_counts(d, topic, candidates));
      ORVANE_TRY(acked);
      for (const auto& r : *acked) {
        if (r.int64(1) == static_cast<int64_t>(subs.size())) ids.push_back(r.text(0));
      }
    }
  }

  if (ids.empty()) return uint64_t{0};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // A message out on a running lease stays until the lease is acknowledged
  // or runs out, so its consumer's ack is not lost to an expiry meanwhile.
  auto leased = conn.query(topic_deliveries_leased_ids(d, ids, now));
  ORVANE_TRY(leased);
  if (!leased->empty()) {
    std::set<std::string> held;
    for (const auto& r : *leased) held.insert(r.text(0));
    std::erase_if(ids, [&](const std::string& id) { return held.contains(id); });
    if (ids.empty()) return uint64_t{0};
  }
  auto deleted = conn.execute(topic_messages_delete_ids(d, ids));
  ORVANE_TRY(deleted);
  ORVANE_TRY(conn.execute(topic_deliveries_delete_for_messages(d, ids)));
  return static_cast<uint64_t>(*deleted);
}

// The passes on a backend's session (sql_db.hpp): one pooled connection, in
// autocommit; nothing is done below a budget of one message.
template <class Db>
Result<uint64_t> purge_topic_messages(const Db& db, int64_t now, int64_t budget) {
  if (budget < 1) return uint64_t{0};
  return db.autocommit([&](auto& conn) { return purge_topic_messages_on(conn, Db::kDialect, now, budget); });
}

}  // namespace orvane::storage::sql_common

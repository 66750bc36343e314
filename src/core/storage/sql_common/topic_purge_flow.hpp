// The removal of topic messages nobody needs any more, written once for both
// SQL backends: expired ones, those every log cursor of their topic has
// passed, and those every leasing subscription has acknowledged. Ids are
// collected up to the budget, then deleted with their delivery rows.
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

#include "core/storage/core_error.hpp"
#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

template <class Conn>
Result<uint64_t> purge_topic_messages_on(Conn& conn, Dialect d, int64_t now, int64_t budget) {
  constexpr std::string_view kMessages = "topic_messages";
  constexpr std::string_view kSubs = "topic_subscriptions";
  constexpr std::string_view kDeliveries = "topic_deliveries";
  if (budget < 1) return uint64_t{0};
  std::vector<std::string> ids;
  auto room = [&] { return budget - static_cast<int64_t>(ids.size()); };
  auto collect = [&](const Statement& st) -> Status {
    auto got = conn.query(st);
    ORVANE_TRY(got);
    for (const auto& r : *got) ids.push_back(r.text(0));
    return {};
  };

  // Expired.
  ORVANE_TRY(collect(Select(kMessages, {col(kMessages, "id")})
                         .where(Cond::is_not_null(col(kMessages, "expires_at")) &&
                                Cond::cmp(col(kMessages, "expires_at"), CmpOp::Le, val(Value::int64(now))))
                         .limit(budget)
                         .render(d)));

  // Below the cursor floor: the smallest cursor of a topic's log
  // subscriptions, none while one of them has not read anything.
  auto log_subs = conn.query(Select(kSubs, {col(kSubs, "topic"), col(kSubs, "cursor"), col(kSubs, "subscription_name")})
                                 .where(eq(col(kSubs, "mode"), val(Value::text("log"))))
                                 .render(d));
  ORVANE_TRY(log_subs);
  struct Floor {
    bool unread = false;  // a log subscription without a cursor
    std::optional<std::string> lowest;
  };
  std::map<std::string, Floor> floors;
  std::map<std::string, std::set<std::string>> log_names;
  for (const auto& r : *log_subs) {
    Floor& f = floors[r.text(0)];
    log_names[r.text(0)].insert(r.text(2));
    const auto cursor = r.opt_text(1);
    if (!cursor) {
      f.unread = true;
    } else if (!f.lowest || *cursor < *f.lowest) {
      f.lowest = cursor;
    }
  }
  for (const auto& [topic, f] : floors) {
    if (room() <= 0) break;
    if (f.unread || !f.lowest) continue;
    ORVANE_TRY(collect(Select(kMessages, {col(kMessages, "id")})
                           .where(eq(col(kMessages, "topic"), val(Value::text(topic))) &&
                                  Cond::cmp(col(kMessages, "id"), CmpOp::Le, val(Value::text(*f.lowest))))
                           .limit(room())
                           .render(d)));
  }

  // Acknowledged by every subscription that leased on the topic.
  if (room() > 0) {
    const std::vector<Expr> pair = {col(kDeliveries, "topic"), col(kDeliveries, "subscription_name")};
    auto leased = conn.query(Select(kDeliveries, pair).group_by(pair).render(d));
    ORVANE_TRY(leased);
    std::map<std::string, std::set<std::string>> leasing;
    for (const auto& r : *leased) leasing[r.text(0)].insert(r.text(1));
    for (const auto& [topic, subs] : leasing) {
      if (room() <= 0) break;
      auto readers = log_names.find(topic);
      if (readers != log_names.end() &&
          !std::includes(subs.begin(), subs.end(), readers->second.begin(), readers->second.end()))
        continue;
      auto found = conn.query(Select(kMessages, {col(kMessages, "id")})
                                  .where(eq(col(kMessages, "topic"), val(Value::text(topic))))
                                  .order_by({asc(col(kMessages, "id"))})
                                  .limit(room())
                                  .render(d));
      ORVANE_TRY(found);
      std::vector<std::string> candidates;
      for (const auto& r : *found) candidates.push_back(r.text(0));
      if (candidates.empty()) continue;
      auto acked = conn.query(Select(kDeliveries, {col(kDeliveries, "message_id"), Expr::raw("COUNT(*)")})
                                  .where(eq(col(kDeliveries, "topic"), val(Value::text(topic))) &&
                                         Cond::in_list(col(kDeliveries, "message_id"), Value::text_list(candidates)) &&
                                         eq(col(kDeliveries, "acked"), val(Value::boolean(true))))
                                  .group_by({col(kDeliveries, "message_id")})
                                  .render(d));
      ORVANE_TRY(acked);
      for (const auto& r : *acked) {
        if (r.int64(1) == static_cast<int64_t>(subs.size())) ids.push_back(r.text(0));
      }
    }
  }

  if (ids.empty()) return uint64_t{0};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto deleted =
      conn.execute(Delete(kMessages).where(Cond::in_list(col(kMessages, "id"), Value::text_list(ids))).render(d));
  ORVANE_TRY(deleted);
  ORVANE_TRY(conn.execute(
      Delete(kDeliveries).where(Cond::in_list(col(kDeliveries, "message_id"), Value::text_list(ids))).render(d)));
  return static_cast<uint64_t>(*deleted);
}

}  // namespace orvane::storage::sql_common

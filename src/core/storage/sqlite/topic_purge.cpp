// Removal of topic messages nobody needs any more, on SQLite: expired ones,
// those every log cursor of their topic has passed, and those every leasing
// subscription has acknowledged. Ids are collected up to the budget, then
// deleted with their delivery rows. One pooled connection, autocommit.
//
// A topic whose log subscriptions mix cursor readers and leasing consumers
// loses messages only by expiry: the consumers' NULL cursor withholds the
// floor, and the readers (without delivery rows) block the acknowledged pass.
// Thread-safety: as SqliteStorage.
#include <algorithm>
#include <map>
#include <set>

#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

constexpr std::string_view kMessages = "topic_messages";
constexpr std::string_view kSubs = "topic_subscriptions";
constexpr std::string_view kDeliveries = "topic_deliveries";

Cond log_mode() { return sc::eq(col(kSubs, "mode"), val(Value::text("log"))); }

}  // namespace

Result<uint64_t> SqliteStorage::purge_topic_messages(int64_t now, int64_t budget) const {
  if (budget < 1) return uint64_t{0};
  return with_connection([&](Connection& conn) -> Result<uint64_t> {
    std::vector<std::string> ids;
    auto room = [&] { return budget - static_cast<int64_t>(ids.size()); };
    auto collect = [&](const Statement& st) -> Status {
      auto got = sqlite::query_texts(conn, st);
      if (!got) return fail(std::move(got.error()));
      for (auto& id : *got) ids.push_back(std::move(id));
      return {};
    };

    // Expired.
    if (auto st = collect(sc::Select(kMessages, {col(kMessages, "id")})
                              .where(Cond::is_not_null(col(kMessages, "expires_at")) &&
                                     Cond::cmp(col(kMessages, "expires_at"), CmpOp::Le, val(Value::int64(now))))
                              .limit(budget)
                              .render(kDialect));
        !st)
      return fail(std::move(st.error()));

    // Below the cursor floor: the smallest cursor of a topic's log
    // subscriptions, none while one of them has not read anything.
    auto log_subs = conn.query(
        sc::Select(kSubs, {col(kSubs, "topic"), col(kSubs, "cursor"), col(kSubs, "subscription_name")})
            .where(log_mode())
            .render(kDialect));
    if (!log_subs) return fail(std::move(log_subs.error()));
    struct Floor {
      bool unread = false;  // a log subscription without a cursor
      std::optional<std::string> lowest;
    };
    std::map<std::string, Floor> floors;
    std::map<std::string, std::set<std::string>> log_names;
    for (const sqlite::Row& r : *log_subs) {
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
      const std::string& cursor = *f.lowest;
      if (auto st = collect(sc::Select(kMessages, {col(kMessages, "id")})
                                .where(sc::eq(col(kMessages, "topic"), val(Value::text(topic))) &&
                                       Cond::cmp(col(kMessages, "id"), CmpOp::Le, val(Value::text(cursor))))
                                .limit(room())
                                .render(kDialect));
          !st)
        return fail(std::move(st.error()));
    }

    // Acknowledged by every subscription that leased on the topic.
    if (room() > 0) {
      const std::vector<sc::Expr> pair = {col(kDeliveries, "topic"), col(kDeliveries, "subscription_name")};
      auto leased = conn.query(sc::Select(kDeliveries, pair).group_by(pair).render(kDialect));
      if (!leased) return fail(std::move(leased.error()));
      std::map<std::string, std::set<std::string>> leasing;
      for (const sqlite::Row& r : *leased) leasing[r.text(0)].insert(r.text(1));
      for (const auto& [topic, subs] : leasing) {
        if (room() <= 0) break;
        auto readers = log_names.find(topic);
        if (readers != log_names.end() &&
            !std::includes(subs.begin(), subs.end(), readers->second.begin(), readers->second.end()))
          continue;
        auto candidates = sqlite::query_texts(conn, sc::Select(kMessages, {col(kMessages, "id")})
                                                        .where(sc::eq(col(kMessages, "topic"), val(Value::text(topic))))
                                                        .order_by({sc::asc(col(kMessages, "id"))})
                                                        .limit(room())
                                                        .render(kDialect));
        if (!candidates) return fail(std::move(candidates.error()));
        if (candidates->empty()) continue;
        auto acked = conn.query(
            sc::Select(kDeliveries, {col(kDeliveries, "message_id"), sc::Expr::raw("COUNT(*)")})
                .where(sc::eq(col(kDeliveries, "topic"), val(Value::text(topic))) &&
                       Cond::in_list(col(kDeliveries, "message_id"), Value::text_list(*candidates)) &&
                       sc::eq(col(kDeliveries, "acked"), val(Value::boolean(true))))
                .group_by({col(kDeliveries, "message_id")})
                .render(kDialect));
        if (!acked) return fail(std::move(acked.error()));
        for (const sqlite::Row& r : *acked) {
          if (r.int64(1) == static_cast<int64_t>(subs.size())) ids.push_back(r.text(0));
        }
      }
    }

    if (ids.empty()) return uint64_t{0};
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto deleted = conn.execute(
        sc::Delete(kMessages).where(Cond::in_list(col(kMessages, "id"), Value::text_list(ids))).render(kDialect));
    if (!deleted) return fail(std::move(deleted.error()));
    if (auto n = conn.execute(sc::Delete(kDeliveries)
                                  .where(Cond::in_list(col(kDeliveries, "message_id"), Value::text_list(ids)))
                                  .render(kDialect));
        !n)
      return fail(std::move(n.error()));
    return static_cast<uint64_t>(*deleted);
  });
}

}  // namespace orvane::storage

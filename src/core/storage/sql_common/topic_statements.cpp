// Topic table statements. They are built per call: the id lists and the
// optional insert values change their text, and the rest are cheap beside
// the round trip they precede. Safe from any thread.
#include "core/storage/sql_common/topic_statements.hpp"

#include <unordered_map>
#include <utility>

#include "core/records/clock.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {

// Builds the SQL for declared topics, their subscriptions, the message log and per-subscription
// deliveries, and folds backlog rows into one entry per subscription. Small column, value and
// condition helpers keep the key and filter rules in one place, and each builder renders them for
// the given dialect without touching a connection. A log subscription reads in one of two ways: by
// a cursor, which is compared with message ids, or by leases, whose state lives in one delivery
// row per topic, subscription and message. The purge relies on both, so a change to a cursor or
// lease comparison here also changes which messages get deleted.
constexpr std::string_view kTopics = "topics";
constexpr std::string_view kSubs = "topic_subscriptions";
constexpr std::string_view kMessages = "topic_messages";
constexpr std::string_view kDeliveries = "topic_deliveries";
constexpr std::string_view kLogMode = "log";

Expr tcol(std::string_view c) { return col(kTopics, c); }
Expr sub_col(std::string_view c) { return col(kSubs, c); }
Expr mcol(std::string_view c) { return col(kMessages, c); }
Expr delivery_col(std::string_view c) { return col(kDeliveries, c); }
Expr text(std::string_view v) { return val(Value::text(v)); }
Expr i64(int64_t v) { return val(Value::int64(v)); }
Expr boolean(bool v) { return val(Value::boolean(v)); }
Cond lt(Expr a, Expr b) { return Cond::cmp(std::move(a), CmpOp::Lt, std::move(b)); }
Cond le(Expr a, Expr b) { return Cond::cmp(std::move(a), CmpOp::Le, std::move(b)); }
Cond gt(Expr a, Expr b) { return Cond::cmp(std::move(a), CmpOp::Gt, std::move(b)); }

// The order is a contract with topic_from_row, which reads these columns by position: name is 0
// and created_at is 3.
std::vector<Expr> topic_columns() { return {tcol("name"), tcol("mode"), tcol("retention_ms"), tcol("created_at")}; }

// subscription_from_row reads by index, so a column added or moved here must move there too;
// cursor, for example, is index 12. Selects with a shorter column list cannot go through that
// reader.
std::vector<Expr> subscription_columns() {
  std::vector<Expr> out;
  for (std::string_view c : {"topic", "subscription_name", "task_name", "queue", "active", "durable", "owner_worker_id",
                             "created_at", "priority", "max_retries", "timeout_ms", "mode", "cursor"}) {
    out.push_back(sub_col(c));
  }
  return out;
}

// Positions match message_from_row: payload is read as a blob at 2, and the nullable metadata,
// notes and expires_at at 3, 4 and 6.
std::vector<Expr> message_columns() {
  std::vector<Expr> out;
  for (std::string_view c : {"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at"}) {
    out.push_back(mcol(c));
  }
  return out;
}

// Both parts are needed, since a subscription name identifies a row only within its topic; the
// upsert uses the same pair as its conflict key.
Cond sub_key(std::string_view topic, std::string_view subscription) {
  return eq(sub_col("topic"), text(topic)) && eq(sub_col("subscription_name"), text(subscription));
}

// (topic AND subscription) AND mode = 'log' AND active = true.
Select active_log_subscription(std::vector<Expr> columns, std::string_view topic, std::string_view subscription) {
  return Select(kSubs, std::move(columns))
      .where(((sub_key(topic, subscription) && eq(sub_col("mode"), text(kLogMode))) &&
              eq(sub_col("active"), boolean(true))))
      .limit(1);
}

// Paused subscriptions are included, because active is not tested. The purge depends on that: a
// paused reader's cursor still holds the floor down, so messages it has not read yet are not
// removed as passed by every cursor.
Select of_log_subscriptions(std::vector<Expr> columns) {
  return Select(kSubs, std::move(columns)).where(eq(sub_col("mode"), text(kLogMode)));
}

// The comparison is strict because the cursor is the last id already consumed. With ids a, b, c
// and cursor b, only c matches; without a cursor the topic's whole log matches.
Cond after_cursor(std::string_view topic, const std::optional<std::string>& cursor) {
  Cond c = eq(mcol("topic"), text(topic));
  if (cursor) return c && gt(mcol("id"), text(*cursor));
  return c;
}

Cond delivery_key(std::string_view topic, std::string_view subscription, std::string_view message_id) {
  return eq(delivery_col("topic"), text(topic)) && (eq(delivery_col("subscription_name"), text(subscription)) &&
                                                    eq(delivery_col("message_id"), text(message_id)));
}

// Shared by ack and nack. The acked = false test makes an acknowledgement final: a second ack or a
// late nack changes no row, and neither does a message that was never leased to this subscription.
// The lease time is not tested, so an ack arriving after the lease ran out still lands while the
// row is unacknowledged.
Statement update_unacked(Dialect d, std::string_view column, Expr value, std::string_view topic,
                         std::string_view subscription, std::string_view message_id) {
  // Every assignment is present, so rendering cannot refuse the statement.
  return *Update(kDeliveries)
              .set(column, std::move(value))
              .where(delivery_key(topic, subscription, message_id) && eq(delivery_col("acked"), boolean(false)))
              .render(d);
}

}  // namespace

// ---- topics

Statement topics_upsert(Dialect d, std::string_view name, std::string_view mode, std::optional<int64_t> retention_ms,
                        int64_t created_at) {
  // The insert takes the retention as an optional cell, but the conflict branch always assigns it,
  // as NULL when absent. Leaving that assignment out would let an old retention survive a
  // declaration that has none.
  return Insert(kTopics, {"name", "mode", "retention_ms", "created_at"})
      .row({Cell::of(Value::text(name)), Cell::of(Value::text(mode)), Cell::optional(opt_int64(retention_ms)),
            Cell::of(Value::int64(created_at))})
      .on_conflict_do_update({"name"},
                             {{"mode", text(mode)}, {"retention_ms", val(Value::nullable_int64(retention_ms))}})
      .render_one(d);
}

Statement topics_all(Dialect d) { return Select(kTopics, topic_columns()).render(d); }

Statement topics_by_name(Dialect d, std::string_view name) {
  return Select(kTopics, topic_columns()).where(eq(tcol("name"), text(name))).limit(1).render(d);
}

// ---- topic_subscriptions

Statement topic_subscriptions_upsert(Dialect d, const NewSubscriptionRow& r) {
  // Cells pair with the column names by position, so both lists must change together. The cursor
  // is in neither the insert nor the update list: registering again cannot rewind a reader or make
  // it skip messages.
  return Insert(kSubs, {"topic", "subscription_name", "task_name", "queue", "active", "durable", "owner_worker_id",
                        "created_at", "priority", "max_retries", "timeout_ms", "mode"})
      .row({Cell::of(Value::text(r.topic)), Cell::of(Value::text(r.subscription_name)),
            Cell::of(Value::text(r.task_name)), Cell::of(Value::text(r.queue)), Cell::of(Value::boolean(r.active)),
            Cell::of(Value::boolean(r.durable)), Cell::optional(opt_text(r.owner_worker_id)),
            Cell::of(Value::int64(r.created_at)), Cell::optional(opt_int32(r.priority)),
            Cell::optional(opt_int32(r.max_retries)), Cell::optional(opt_int64(r.timeout_ms)),
            Cell::of(Value::text(r.mode))})
      .on_conflict_do_update({"topic", "subscription_name"},
                             {{"task_name", text(r.task_name)},
                              {"queue", text(r.queue)},
                              {"durable", boolean(r.durable)},
                              {"owner_worker_id", val(Value::nullable_text(r.owner_worker_id))},
                              {"priority", val(Value::nullable_int32(r.priority))},
                              {"max_retries", val(Value::nullable_int32(r.max_retries))},
                              {"timeout_ms", val(Value::nullable_int64(r.timeout_ms))},
                              {"mode", text(r.mode)}})
      .render_one(d);
}

Statement topic_subscriptions_delete(Dialect d, std::string_view topic, std::string_view subscription) {
  return Delete(kSubs).where(sub_key(topic, subscription)).render(d);
}

Statement topic_subscriptions_set_active(Dialect d, std::string_view topic, std::string_view subscription,
                                         bool active) {
  return *Update(kSubs).set("active", boolean(active)).where(sub_key(topic, subscription)).render(d);
}

Statement topic_subscriptions_advance_cursor(Dialect d, std::string_view topic, std::string_view subscription,
                                             std::string_view cursor) {
  // The IS NULL branch is needed for the first advance, since comparing with NULL is never true in
  // SQL. With b stored, advancing to a or b changes no row and c moves it, so a late or repeated
  // commit cannot bring back messages already passed.
  return *Update(kSubs)
              .set("cursor", text(cursor))
              .where((sub_key(topic, subscription) && eq(sub_col("mode"), text(kLogMode))) &&
                     (Cond::is_null(sub_col("cursor")) || lt(sub_col("cursor"), text(cursor))))
              .render(d);
}

// Four conditions must hold together. A subscription without an owner is never reaped, even when
// it is not durable, and one created exactly at the cutoff stays because the comparison is strict.
// The cutoff spares a fresh registration whose owner is not in the live list yet.
Statement topic_subscriptions_reap_owned(Dialect d, std::span<const std::string> live, int64_t cutoff) {
  return Delete(kSubs)
      .where(((Cond::is_not_null(sub_col("owner_worker_id")) &&
               Cond::negate(Cond::in_list(sub_col("owner_worker_id"), detail::text_list(live)))) &&
              eq(sub_col("durable"), boolean(false))) &&
             lt(sub_col("created_at"), i64(cutoff)))
      .render(d);
}

Statement topic_subscriptions_all(Dialect d) { return Select(kSubs, subscription_columns()).render(d); }

Statement topic_subscriptions_active_for_topic(Dialect d, std::string_view topic) {
  return Select(kSubs, subscription_columns())
      .where(eq(sub_col("topic"), text(topic)) && eq(sub_col("active"), boolean(true)))
      .order_by({asc(sub_col("created_at")), asc(sub_col("subscription_name"))})
      .render(d);
}

Statement log_subscription_name(Dialect d, std::string_view topic, std::string_view subscription) {
  return active_log_subscription({sub_col("subscription_name")}, topic, subscription).render(d);
}

// The result has two different empty cases: no row means there is no active log subscription of
// that name, while a row with a NULL cursor means it exists but has not advanced yet.
Statement log_subscription_cursor(Dialect d, std::string_view topic, std::string_view subscription) {
  return active_log_subscription({sub_col("cursor")}, topic, subscription).render(d);
}

Statement log_subscriptions(Dialect d) {
  return of_log_subscriptions({sub_col("topic"), sub_col("subscription_name")}).render(d);
}

Statement log_subscription_cursors(Dialect d) {
  return of_log_subscriptions({sub_col("topic"), sub_col("subscription_name"), sub_col("cursor")}).render(d);
}

// The purge takes the smallest cursor per topic from these rows. NULL cursors must stay in the
// result: one of them marks the topic as having an unread subscription and stops the cursor pass
// for it.
Statement log_topic_cursors(Dialect d) { return of_log_subscriptions({sub_col("topic"), sub_col("cursor")}).render(d); }

// ---- topic_messages

Statement topic_messages_insert(Dialect d, const TopicMessage& m) {
  return Insert(kMessages, {"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at"})
      .row({Cell::of(Value::text(m.id)), Cell::of(Value::text(m.topic)),
            Cell::of(Value::bytes(std::span<const uint8_t>(m.payload))), Cell::optional(opt_text(m.metadata)),
            Cell::optional(opt_text(m.notes)), Cell::of(Value::int64(m.created_at)),
            Cell::optional(opt_int64(m.expires_at))})
      .render_one(d);
}

// Ascending order matters together with the limit. If a batch skipped a lower id and the reader
// then advanced to its highest one, the skipped message would fall behind the cursor and not be
// returned again.
Statement topic_messages_after_cursor(Dialect d, std::string_view topic, const std::optional<std::string>& cursor,
                                      int64_t limit) {
  return Select(kMessages, message_columns())
      .where(after_cursor(topic, cursor))
      .order_by({asc(mcol("id"))})
      .limit(limit)
      .render(d);
}

// An aggregate without grouping yields one row even when nothing matches: the count is then 0 and
// the minimum is NULL, so the second column has to be read as optional.
Statement topic_messages_log_lag(Dialect d, std::string_view topic, const std::optional<std::string>& cursor) {
  return Select(kMessages, {Expr::raw("COUNT(*)"), Expr::call("min", mcol("created_at"))})
      .where(after_cursor(topic, cursor))
      .limit(1)
      .render(d);
}

// Covers all topics at once. A message whose expires_at equals now already counts as expired, and
// one without an expiry is never picked. There is no ordering, so when more have expired than the
// limit allows, which ones come first is unspecified.
Statement topic_messages_expired_ids(Dialect d, int64_t now, int64_t limit) {
  return Select(kMessages, {mcol("id")})
      .where(Cond::is_not_null(mcol("expires_at")) && le(mcol("expires_at"), i64(now)))
      .limit(limit)
      .render(d);
}

// The inclusive comparison is the exact complement of after_cursor: the message at the cursor has
// been consumed too. For readers at b and d the purge passes b, so a and b are candidates while c
// stays for the slower reader.
Statement topic_messages_ids_through_cursor(Dialect d, std::string_view topic, std::string_view cursor, int64_t limit) {
  return Select(kMessages, {mcol("id")})
      .where(eq(mcol("topic"), text(topic)) && le(mcol("id"), text(cursor)))
      .limit(limit)
      .render(d);
}

// These are only candidates for the acknowledged pass, which then compares their ack counts.
// Taking the lowest ids first spends the remaining budget on the oldest part of the log.
Statement topic_messages_oldest_ids(Dialect d, std::string_view topic, int64_t limit) {
  return Select(kMessages, {mcol("id")})
      .where(eq(mcol("topic"), text(topic)))
      .order_by({asc(mcol("id"))})
      .limit(limit)
      .render(d);
}

// The changed-row count of this statement is the purge's result. It runs before the delivery rows
// are deleted: a message that lost its delivery rows but still existed would look never leased and
// be handed out again, even if acknowledged.
Statement topic_messages_delete_ids(Dialect d, std::span<const std::string> ids) {
  return Delete(kMessages).where(Cond::in_list(mcol("id"), detail::text_list(ids))).render(d);
}

// ---- topic_deliveries

Statement topic_messages_due_for_lease(Dialect d, std::string_view topic, std::string_view subscription, int64_t now,
                                       int64_t limit) {
  // The subscription test belongs in the join condition. In the WHERE clause it would drop
  // messages without a delivery row, because their joined columns are NULL, and those are exactly
  // the ones never leased.
  const Cond on =
      (eq(delivery_col("topic"), mcol("topic")) && eq(delivery_col("subscription_name"), text(subscription))) &&
      eq(delivery_col("message_id"), mcol("id"));
  // A NULL message_id means the join found no delivery row. Acknowledged rows fail both branches,
  // which is why an acked row has to stay for as long as its message does.
  const Cond due = Cond::is_null(delivery_col("message_id")) ||
                   (eq(delivery_col("acked"), boolean(false)) && le(delivery_col("lease_expires_at"), i64(now)));
  return Select(kMessages, message_columns())
      .left_join(kDeliveries, on)
      .where(eq(mcol("topic"), text(topic)) && due)
      .order_by({asc(mcol("id"))})
      .limit(limit)
      .render(d);
}

Statement topic_deliveries_lease_upsert(Dialect d, std::string_view topic, std::string_view subscription,
                                        std::string_view message_id, int64_t now, int64_t visibility_ms) {
  // With now 1000 and a visibility of 30000 the lease ends at 31000. A call at 30999 cannot take
  // the message over, one at 31000 can. Both times must be in milliseconds of the same clock.
  const int64_t until = now + visibility_ms;
  return Insert(kDeliveries,
                {"topic", "subscription_name", "message_id", "acked", "attempts", "lease_expires_at", "delivered_at"})
      .row({Cell::of(Value::text(topic)), Cell::of(Value::text(subscription)), Cell::of(Value::text(message_id)),
            Cell::of(Value::boolean(false)), Cell::of(Value::int32(1)), Cell::of(Value::int64(until)),
            Cell::of(Value::int64(now))})
      .on_conflict_do_update_where(
          {"topic", "subscription_name", "message_id"},
          {{"attempts", Expr::add(delivery_col("attempts"), val(Value::int32(1)))},
           {"lease_expires_at", i64(until)},
           {"delivered_at", i64(now)}},
          eq(delivery_col("acked"), boolean(false)) && le(delivery_col("lease_expires_at"), i64(now)))
      .returning({delivery_col("message_id")})
      .render_one(d);
}

Statement topic_deliveries_ack(Dialect d, std::string_view topic, std::string_view subscription,
                               std::string_view message_id) {
  return update_unacked(d, "acked", boolean(true), topic, subscription, message_id);
}

Statement topic_deliveries_nack(Dialect d, std::string_view topic, std::string_view subscription,
                                std::string_view message_id) {
  // A lease end of 0 is in the past for any current time, so the message is due again at once. The
  // attempts stay as they are, and the purge no longer sees a running lease on it.
  return update_unacked(d, "lease_expires_at", i64(0), topic, subscription, message_id);
}

// The purge collects these into a set per topic, whose size is the number of acknowledgements a
// message needs. A subscription counts from its first lease on the topic, and distinct keeps the
// result to one row per pair instead of one per delivery.
Statement topic_deliveries_subscriptions(Dialect d) {
  return Select(kDeliveries, {delivery_col("topic"), delivery_col("subscription_name")}).distinct().render(d);
}

// Counting rows equals counting subscriptions because the lease upsert keeps one row per topic,
// subscription and message. If two subscriptions lease on the topic and one has acked, the count
// is 1 and the message stays. A message nobody acked yields no row at all, not a zero.
Statement topic_deliveries_acked_counts(Dialect d, std::string_view topic, std::span<const std::string> ids) {
  return Select(kDeliveries, {delivery_col("message_id"), Expr::raw("COUNT(*)")})
      .where((eq(delivery_col("topic"), text(topic)) &&
              Cond::in_list(delivery_col("message_id"), detail::text_list(ids))) &&
             eq(delivery_col("acked"), boolean(true)))
      .group_by({delivery_col("message_id")})
      .render(d);
}

Statement topic_deliveries_delete_for_messages(Dialect d, std::span<const std::string> ids) {
  return Delete(kDeliveries).where(Cond::in_list(delivery_col("message_id"), detail::text_list(ids))).render(d);
}

// The strict comparison complements the one used for leasing: at the very millisecond a lease ends
// it no longer protects the message. No topic filter is applied, since the purge passes ids
// gathered across topics, and distinct collapses a message held by several subscriptions.
Statement topic_deliveries_leased_ids(Dialect d, std::span<const std::string> ids, int64_t now) {
  return Select(kDeliveries, {delivery_col("message_id")})
      .distinct()
      .where((Cond::in_list(delivery_col("message_id"), detail::text_list(ids)) &&
              eq(delivery_col("acked"), boolean(false))) &&
             gt(delivery_col("lease_expires_at"), i64(now)))
      .render(d);
}

// ---- Backlog

Statement subscription_dead_counts(Dialect d) {
  constexpr std::string_view kDead = "dead_letter";
  const std::vector<Expr> pair = {col(kDead, "topic"), col(kDead, "subscription_name")};
  return Select(kDead, {col(kDead, "topic"), col(kDead, "subscription_name"), Expr::call("count", col(kDead, "id"))})
      .where(Cond::is_not_null(col(kDead, "subscription_name")))
      .group_by(pair)
      .render(d);
}

namespace {

// The standard library has no hash for pairs. The second hash is mixed with shifted copies of the
// first, so swapping topic and subscription name generally gives a different value; equality still
// decides the lookup.
struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    const size_t a = std::hash<std::string>{}(p.first);
    return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

std::vector<TopicBacklogStat> subscription_counts_fold(std::vector<SubEntry> subscriptions,
                                                       std::vector<StatusCountRow> status_counts,
                                                       std::vector<OldestPendingRow> oldest_pending,
                                                       std::vector<DeadCountRow> dead_counts) {
  using Key = std::pair<std::string, std::string>;
  std::vector<TopicBacklogStat> out;
  out.reserve(subscriptions.size());
  std::unordered_map<Key, size_t, PairHash> at;
  at.reserve(subscriptions.size());
  for (SubEntry& s : subscriptions) {
    // The key copies both strings before they are moved into the output entry below. For a
    // repeated pair the first entry wins and later ones are dropped.
    Key key{s.topic, s.subscription_name};
    if (at.contains(key)) continue;
    // Stores the index the entry is about to get, so this must come before the push_back. The
    // output therefore keeps the order of the input subscriptions.
    at.emplace(std::move(key), out.size());
    out.push_back(TopicBacklogStat{std::move(s.topic), std::move(s.subscription_name), std::move(s.task_name),
                                   std::move(s.queue), s.active, s.durable, 0, 0, 0, std::nullopt});
  }
  // Moves the strings out of the row it is given, so each row can be looked up only once and its
  // names must not be used afterwards.
  auto find = [&](std::string& topic, std::string& sub) -> TopicBacklogStat* {
    auto it = at.find(Key{std::move(topic), std::move(sub)});
    return it == at.end() ? nullptr : &out[it->second];
  };
  for (StatusCountRow& r : status_counts) {
    TopicBacklogStat* e = find(r.topic, r.subscription_name);
    if (!e) continue;
    // Counts are assigned, not added, so the input needs one row per pair and status; a repeated
    // row would overwrite the earlier count. Subscriptions without a row keep 0.
    if (r.status == 0) e->pending = r.count;
    if (r.status == 1) e->running = r.count;
  }
  const int64_t now = now_ms();
  for (OldestPendingRow& r : oldest_pending) {
    if (!r.oldest_created_at) continue;
    TopicBacklogStat* e = find(r.topic, r.subscription_name);
    if (!e) continue;
    // With now at 5000 and the oldest job created at 4200 the age is 800. A subscription without a
    // pending job never gets here and keeps an empty age, which differs from an age of 0.
    const int64_t age = now - *r.oldest_created_at;
    e->oldest_pending_age_ms = age > 0 ? age : 0;
  }
  for (DeadCountRow& r : dead_counts) {
    if (TopicBacklogStat* e = find(r.topic, r.subscription_name)) e->dead = r.count;
  }
  return out;
}

}  // namespace orvane::storage::sql_common

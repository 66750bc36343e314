// Statements on the four topic tables: `topics` (declared log topics),
// `topic_messages` (the log of log topics), `topic_subscriptions` and
// `topic_deliveries` (per-subscription lease state), in both dialects, with
// the readers of their rows and the fold of the backlog snapshot. Message ids
// and cursors compare as text: ids are UUID version 7 texts, so text order is
// append order. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/records.hpp"
#include "core/records/topic_records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// ---- topics -----------------------------------------------------------------

// ON CONFLICT (name) DO UPDATE SET mode, retention_ms: a declaration again
// replaces the retention (clears it without one) and keeps created_at.
Statement topics_upsert(Dialect d, std::string_view name, std::string_view mode, std::optional<int64_t> retention_ms,
                        int64_t created_at);
// name, mode, retention_ms, created_at (topic_from_row).
Statement topics_all(Dialect d);
Statement topics_by_name(Dialect d, std::string_view name);

// ---- topic_subscriptions ----------------------------------------------------

// The registered values: every column but the cursor, in insert order.
struct NewSubscriptionRow {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = true;
  bool durable = true;
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode;  // "log" or "fanout"
};

// ON CONFLICT (topic, subscription_name) DO UPDATE SET task_name, queue,
// durable, owner_worker_id, priority, max_retries, timeout_ms, mode, an absent
// option bound as NULL; active, created_at and cursor keep their values, so a
// paused subscription stays paused and a log subscription keeps its place.
Statement topic_subscriptions_upsert(Dialect d, const NewSubscriptionRow& row);
Statement topic_subscriptions_delete(Dialect d, std::string_view topic, std::string_view subscription);
Statement topic_subscriptions_set_active(Dialect d, std::string_view topic, std::string_view subscription, bool active);
// Moves a log subscription's cursor forward only: none stored, or stored lower.
Statement topic_subscriptions_advance_cursor(Dialect d, std::string_view topic, std::string_view subscription,
                                             std::string_view cursor);
// Deletes the ephemeral (durable = false) subscriptions whose owner is not
// among `live` and that were registered before `cutoff`. A durable
// subscription outlives its owner.
Statement topic_subscriptions_reap_owned(Dialect d, std::span<const std::string> live, int64_t cutoff);
// The thirteen columns in table order (subscription_from_row).
Statement topic_subscriptions_all(Dialect d);
// A topic's active subscriptions, oldest first, names breaking ties.
Statement topic_subscriptions_active_for_topic(Dialect d, std::string_view topic);
// The name or the cursor of one active log subscription, LIMIT 1: a paused
// log subscription reads and leases nothing.
Statement log_subscription_name(Dialect d, std::string_view topic, std::string_view subscription);
Statement log_subscription_cursor(Dialect d, std::string_view topic, std::string_view subscription);
// (topic, subscription_name) of every log subscription.
Statement log_subscriptions(Dialect d);
// (topic, subscription_name, cursor) of every log subscription.
Statement log_subscription_cursors(Dialect d);
// (topic, cursor) of every log subscription.
Statement log_topic_cursors(Dialect d);

// ---- topic_messages ---------------------------------------------------------

Statement topic_messages_insert(Dialect d, const TopicMessage& m);
// The seven columns (message_from_row), after the cursor (from the first
// message without one), lowest id first.
Statement topic_messages_after_cursor(Dialect d, std::string_view topic, const std::optional<std::string>& cursor,
                                      int64_t limit);
// COUNT(*), min(created_at) of the messages after the cursor.
Statement topic_messages_log_lag(Dialect d, std::string_view topic, const std::optional<std::string>& cursor);
Statement topic_messages_expired_ids(Dialect d, int64_t now, int64_t limit);
Statement topic_messages_ids_through_cursor(Dialect d, std::string_view topic, std::string_view cursor, int64_t limit);
Statement topic_messages_oldest_ids(Dialect d, std::string_view topic, int64_t limit);
Statement topic_messages_delete_ids(Dialect d, std::span<const std::string> ids);

// ---- topic_deliveries -------------------------------------------------------

// The messages of the topic due for the subscription at `now`: never leased
// by it, or leased, not acknowledged and with the lease over. Takes no locks;
// the upsert below decides which of them the lease really gets.
Statement topic_messages_due_for_lease(Dialect d, std::string_view topic, std::string_view subscription, int64_t now,
                                       int64_t limit);
// Takes the lease of one message and returns its id only when it got it: a
// new row, or an existing one that is still not acknowledged and whose lease
// is over at `now`. A row another lease took since the select, or that an ack
// reached, is left as it is and returns nothing, so two overlapping leases
// never hand out one message and a lease never undoes an ack.
Statement topic_deliveries_lease_upsert(Dialect d, std::string_view topic, std::string_view subscription,
                                        std::string_view message_id, int64_t now, int64_t visibility_ms);
Statement topic_deliveries_ack(Dialect d, std::string_view topic, std::string_view subscription,
                               std::string_view message_id);
Statement topic_deliveries_nack(Dialect d, std::string_view topic, std::string_view subscription,
                                std::string_view message_id);
// Every distinct (topic, subscription_name) with a delivery row.
Statement topic_deliveries_subscriptions(Dialect d);
// (message_id, count) of the acknowledged delivery rows of those messages.
Statement topic_deliveries_acked_counts(Dialect d, std::string_view topic, std::span<const std::string> ids);
Statement topic_deliveries_delete_for_messages(Dialect d, std::span<const std::string> ids);
// The ids among `ids` that some subscription holds an unacknowledged lease on
// that is still running at `now`.
Statement topic_deliveries_leased_ids(Dialect d, std::span<const std::string> ids, int64_t now);

// ---- Backlog ----------------------------------------------------------------

// (topic, subscription_name, count) of the dead letters of subscriptions.
Statement subscription_dead_counts(Dialect d);

struct StatusCountRow {
  std::string topic;
  std::string subscription_name;
  int32_t status = 0;
  int64_t count = 0;
};
struct OldestPendingRow {
  std::string topic;
  std::string subscription_name;
  std::optional<int64_t> oldest_created_at;
};
struct DeadCountRow {
  std::string topic;
  std::string subscription_name;
  int64_t count = 0;
};

// One entry per subscription: the Pending and Running counts, the dead
// letters and the age of the oldest Pending job (now read once, after the
// counts; a creation time in the future gives 0). Rows of pairs that are no
// subscription, and statuses other than 0 and 1, are skipped.
std::vector<TopicBacklogStat> subscription_counts_fold(std::vector<SubEntry> subscriptions,
                                                       std::vector<StatusCountRow> status_counts,
                                                       std::vector<OldestPendingRow> oldest_pending,
                                                       std::vector<DeadCountRow> dead_counts);

// ---- Row readers ------------------------------------------------------------

template <class Row>
DeclaredTopic topic_from_row(const Row& r) {
  return {r.text(0), TopicEntry{topic_mode_from_stored(r.text(1)), r.opt_int64(2), r.int64(3)}};
}

template <class Row>
SubEntry subscription_from_row(const Row& r) {
  SubEntry s;
  s.topic = r.text(0);
  s.subscription_name = r.text(1);
  s.task_name = r.text(2);
  s.queue = r.text(3);
  s.active = r.boolean(4);
  s.durable = r.boolean(5);
  s.owner_worker_id = r.opt_text(6);
  s.created_at = r.int64(7);
  s.priority = r.opt_int32(8);
  s.max_retries = r.opt_int32(9);
  s.timeout_ms = r.opt_int64(10);
  s.mode = r.text(11);
  s.cursor = r.opt_text(12);
  return s;
}

template <class Row>
TopicMessage message_from_row(const Row& r) {
  return TopicMessage{r.text(0), r.text(1), r.blob(2), r.opt_text(3), r.opt_text(4), r.int64(5), r.opt_int64(6)};
}

}  // namespace orvane::storage::sql_common

// Topics, subscriptions, topic messages and leases on SQLite
// (sql_common/topic_flow.hpp on SQLite's session). Writes go through the
// pool's writer; the lease runs its select and upserts in one IMMEDIATE
// transaction, so the write lock is held from the select on and no other
// lease of the subscription can slip in between.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/topic_flow.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

using sqlite::SqlDb;

// Like the other members here, this wraps the handle in a temporary SqlDb and returns the shared
// flow's result unchanged. The temporary lives until the end of the return statement, so a flow
// must not keep a reference to it. Arguments are forwarded as given: a check or default added here
// would apply to SQLite alone.
Status SqliteStorage::declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms) const {
  return sql_common::declare_topic(SqlDb{*this}, name, mode, retention_ms);
}

// Two layers to test: the Result tells whether the lookup ran, the optional inside it whether a
// topic came back.
Result<std::optional<DeclaredTopic>> SqliteStorage::get_topic(std::string_view name) const {
  return sql_common::get_topic(SqlDb{*this}, name);
}

Result<std::vector<DeclaredTopic>> SqliteStorage::list_declared_topics() const {
  return sql_common::list_declared_topics(SqlDb{*this});
}

Status SqliteStorage::register_subscription(const SubEntry& subscription) const {
  return sql_common::register_subscription(SqlDb{*this}, subscription);
}

Result<std::vector<SubEntry>> SqliteStorage::list_subscriptions() const {
  return sql_common::list_subscriptions(SqlDb{*this});
}

Result<std::vector<SubEntry>> SqliteStorage::list_topic_subscriptions(std::string_view topic) const {
  return sql_common::list_topic_subscriptions(SqlDb{*this}, topic);
}

// The bool sits inside a Result, so testing the Result itself shows only that the call succeeded;
// the answer must be read from its value. The same holds for the other members that return
// Result<bool>.
Result<bool> SqliteStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  return sql_common::unsubscribe(SqlDb{*this}, topic, subscription_name);
}

Result<bool> SqliteStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                    bool active) const {
  return sql_common::set_subscription_active(SqlDb{*this}, topic, subscription_name, active);
}

// An empty list of live workers is passed on like any other, with no early return here, so a
// caller must not use it to mean that the workers are unknown.
Result<uint64_t> SqliteStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) const {
  return sql_common::reap_ephemeral_subscriptions(SqlDb{*this}, live_workers);
}

// The payload is a borrowed span, whose bytes must stay valid until the call returns. Metadata and
// notes keep nullopt distinct from an empty string on the way down.
Result<TopicMessage> SqliteStorage::append_topic_message(std::string_view topic, std::span<const uint8_t> payload,
                                                         const std::optional<std::string>& metadata,
                                                         const std::optional<std::string>& notes,
                                                         std::optional<int64_t> expires_at) const {
  return sql_common::append_topic_message(SqlDb{*this}, topic, payload, metadata, notes, expires_at);
}

Result<std::vector<TopicMessage>> SqliteStorage::read_topic_messages(std::string_view topic,
                                                                     std::string_view subscription_name,
                                                                     int64_t limit) const {
  return sql_common::read_topic_messages(SqlDb{*this}, topic, subscription_name, limit);
}

// All three arguments have the same type, so swapping two of them still compiles; keep the order
// topic, subscription, cursor.
Result<bool> SqliteStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                             std::string_view cursor) const {
  return sql_common::ack_topic_cursor(SqlDb{*this}, topic, subscription_name, cursor);
}

// The current time comes from the caller and no clock is read here, so tests can choose the
// instant. limit, visibility_ms and now are all int64_t, and the compiler will not catch a swap.
Result<std::vector<TopicMessage>> SqliteStorage::lease_topic_messages(std::string_view topic,
                                                                      std::string_view subscription_name, int64_t limit,
                                                                      int64_t visibility_ms, int64_t now) const {
  return sql_common::lease_topic_messages(SqlDb{*this}, topic, subscription_name, limit, visibility_ms, now);
}

// Names a single message by its id, where ack_topic_cursor takes a cursor; both are string views,
// so one passed for the other compiles.
Result<bool> SqliteStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                        std::string_view message_id) const {
  return sql_common::ack_message(SqlDb{*this}, topic, subscription_name, message_id);
}

Result<bool> SqliteStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                         std::string_view message_id) const {
  return sql_common::nack_message(SqlDb{*this}, topic, subscription_name, message_id);
}

Result<std::vector<TopicLogStat>> SqliteStorage::topic_log_stats() const {
  return sql_common::topic_log_stats(SqlDb{*this});
}

Result<std::vector<TopicBacklogStat>> SqliteStorage::topic_backlog_stats() const {
  return sql_common::topic_backlog_stats(SqlDb{*this});
}

}  // namespace orvane::storage

// Topics, subscriptions, topic messages and leases on PostgreSQL
// (sql_common/topic_flow.hpp on PostgreSQL's session). Every statement runs
// on a pooled connection; the lease runs its select and upserts in one
// transaction, and only the messages whose conditional upsert returned
// their id are handed to it.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/topic_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

// Hands each topic operation to its shared body, wrapping this store in a temporary SqlDb. The
// body reaches the database through that object, whose helpers call back into this store's
// with_connection or transaction, so connection handling and isolation are decided there and not
// here. SqlDb refers to the store by reference and lives until the call returns, so nothing may
// keep it longer. Messages are consumed in two styles: read_topic_messages with ack_topic_cursor,
// or lease_topic_messages with ack_message and nack_message.
Status PostgresStorage::declare_topic(std::string_view name, TopicMode mode,
                                      std::optional<int64_t> retention_ms) const {
  return sql_common::declare_topic(SqlDb{*this}, name, mode, retention_ms);
}

// The two layers of the return type answer different questions: an error in the Result means the
// read failed, an empty optional that there was no such topic to return.
Result<std::optional<DeclaredTopic>> PostgresStorage::get_topic(std::string_view name) const {
  return sql_common::get_topic(SqlDb{*this}, name);
}

Result<std::vector<DeclaredTopic>> PostgresStorage::list_declared_topics() const {
  return sql_common::list_declared_topics(SqlDb{*this});
}

Status PostgresStorage::register_subscription(const SubEntry& subscription) const {
  return sql_common::register_subscription(SqlDb{*this}, subscription);
}

Result<std::vector<SubEntry>> PostgresStorage::list_subscriptions() const {
  return sql_common::list_subscriptions(SqlDb{*this});
}

Result<std::vector<SubEntry>> PostgresStorage::list_topic_subscriptions(std::string_view topic) const {
  return sql_common::list_topic_subscriptions(SqlDb{*this}, topic);
}

Result<bool> PostgresStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  return sql_common::unsubscribe(SqlDb{*this}, topic, subscription_name);
}

Result<bool> PostgresStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                      bool active) const {
  return sql_common::set_subscription_active(SqlDb{*this}, topic, subscription_name, active);
}

// The list is passed down as given, an empty one included, so the caller must have gathered every
// live worker before calling.
Result<uint64_t> PostgresStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) const {
  return sql_common::reap_ephemeral_subscriptions(SqlDb{*this}, live_workers);
}

// The topic and payload are views of the caller's memory and must stay valid until the call
// returns. An absent metadata or notes value reaches the shared body as distinct from an empty
// string.
Result<TopicMessage> PostgresStorage::append_topic_message(std::string_view topic, std::span<const uint8_t> payload,
                                                           const std::optional<std::string>& metadata,
                                                           const std::optional<std::string>& notes,
                                                           std::optional<int64_t> expires_at) const {
  return sql_common::append_topic_message(SqlDb{*this}, topic, payload, metadata, notes, expires_at);
}

// Takes neither a time nor a visibility period, unlike lease_topic_messages; progress is reported
// as one cursor per subscription and not message by message.
Result<std::vector<TopicMessage>> PostgresStorage::read_topic_messages(std::string_view topic,
                                                                       std::string_view subscription_name,
                                                                       int64_t limit) const {
  return sql_common::read_topic_messages(SqlDb{*this}, topic, subscription_name, limit);
}

Result<bool> PostgresStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                               std::string_view cursor) const {
  return sql_common::ack_topic_cursor(SqlDb{*this}, topic, subscription_name, cursor);
}

// The caller supplies the clock through now. The result can be shorter than the number selected:
// if 10 messages are selected and 4 of the conditional upserts return no id, 6 are handed out. A
// short or empty list is therefore no proof that the backlog is drained.
Result<std::vector<TopicMessage>> PostgresStorage::lease_topic_messages(std::string_view topic,
                                                                        std::string_view subscription_name,
                                                                        int64_t limit, int64_t visibility_ms,
                                                                        int64_t now) const {
  return sql_common::lease_topic_messages(SqlDb{*this}, topic, subscription_name, limit, visibility_ms, now);
}

// The subscription is named along with the message id, because one message of a topic can be out
// to several subscriptions, each settling it for itself.
Result<bool> PostgresStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                          std::string_view message_id) const {
  return sql_common::ack_message(SqlDb{*this}, topic, subscription_name, message_id);
}

Result<bool> PostgresStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                           std::string_view message_id) const {
  return sql_common::nack_message(SqlDb{*this}, topic, subscription_name, message_id);
}

Result<std::vector<TopicLogStat>> PostgresStorage::topic_log_stats() const {
  return sql_common::topic_log_stats(SqlDb{*this});
}

// Runs separately from topic_log_stats, so messages may arrive or be acknowledged between the two
// calls and their figures need not agree with each other.
Result<std::vector<TopicBacklogStat>> PostgresStorage::topic_backlog_stats() const {
  return sql_common::topic_backlog_stats(SqlDb{*this});
}

}  // namespace orvane::storage

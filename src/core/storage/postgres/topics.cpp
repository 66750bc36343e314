// Topics, subscriptions, topic messages and leases on SQLite: the shared
// flows of topic_flow.hpp on one pooled connection. Writes go through the
// pool's writer; the lease runs its select and upserts in one IMMEDIATE
// transaction, so the write lock is held from the select on and no other
// lease of the subscription can slip in between.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/topic_flow.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

Status PostgresStorage::declare_topic(std::string_view name, TopicMode mode,
                                      std::optional<int64_t> retention_ms) const {
  ORVANE_TRY(sc::check_topic_declaration(mode, retention_ms));
  return with_connection([&](Connection& conn) { return sc::declare_topic_on(conn, kDialect, name, retention_ms); });
}

Result<std::optional<DeclaredTopic>> PostgresStorage::get_topic(std::string_view name) const {
  return with_connection([&](Connection& conn) { return sc::get_topic_on(conn, kDialect, name); });
}

Result<std::vector<DeclaredTopic>> PostgresStorage::list_declared_topics() const {
  return with_connection([&](Connection& conn) { return sc::list_declared_topics_on(conn, kDialect); });
}

Status PostgresStorage::register_subscription(const SubEntry& subscription) const {
  return with_connection([&](Connection& conn) -> Status {
    ORVANE_TRY(conn.execute(sc::topic_subscriptions_upsert(kDialect, sc::new_subscription_row(subscription))));
    return {};
  });
}

Result<std::vector<SubEntry>> PostgresStorage::list_subscriptions() const {
  return with_connection(
      [&](Connection& conn) { return sc::subscriptions_of(conn, sc::topic_subscriptions_all(kDialect)); });
}

Result<std::vector<SubEntry>> PostgresStorage::list_topic_subscriptions(std::string_view topic) const {
  return with_connection([&](Connection& conn) {
    return sc::subscriptions_of(conn, sc::topic_subscriptions_active_for_topic(kDialect, topic));
  });
}

Result<bool> PostgresStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  return with_connection([&](Connection& conn) {
    return sc::changed_any(conn, sc::topic_subscriptions_delete(kDialect, topic, subscription_name));
  });
}

Result<bool> PostgresStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                      bool active) const {
  return with_connection([&](Connection& conn) {
    return sc::changed_any(conn, sc::topic_subscriptions_set_active(kDialect, topic, subscription_name, active));
  });
}

Result<uint64_t> PostgresStorage::reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) const {
  return with_connection(
      [&](Connection& conn) { return sc::reap_ephemeral_subscriptions_on(conn, kDialect, live_workers); });
}

Result<TopicMessage> PostgresStorage::append_topic_message(std::string_view topic, std::span<const uint8_t> payload,
                                                           const std::optional<std::string>& metadata,
                                                           const std::optional<std::string>& notes,
                                                           std::optional<int64_t> expires_at) const {
  return with_connection([&](Connection& conn) {
    return sc::append_topic_message_on(conn, kDialect, topic, payload, metadata, notes, expires_at);
  });
}

Result<std::vector<TopicMessage>> PostgresStorage::read_topic_messages(std::string_view topic,
                                                                       std::string_view subscription_name,
                                                                       int64_t limit) const {
  if (limit < 1) return std::vector<TopicMessage>{};
  return with_connection(
      [&](Connection& conn) { return sc::read_topic_messages_on(conn, kDialect, topic, subscription_name, limit); });
}

Result<bool> PostgresStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                               std::string_view cursor) const {
  ORVANE_TRY(sc::check_log_cursor(cursor));
  return with_connection([&](Connection& conn) {
    return sc::changed_any(conn, sc::topic_subscriptions_advance_cursor(kDialect, topic, subscription_name, cursor));
  });
}

Result<std::vector<TopicMessage>> PostgresStorage::lease_topic_messages(std::string_view topic,
                                                                        std::string_view subscription_name,
                                                                        int64_t limit, int64_t visibility_ms,
                                                                        int64_t now) const {
  if (limit < 1) return std::vector<TopicMessage>{};
  auto known = with_connection(
      [&](Connection& conn) { return sc::is_active_log_subscription(conn, kDialect, topic, subscription_name); });
  ORVANE_TRY(known);
  if (!*known) return std::vector<TopicMessage>{};
  return transaction([&](Connection& conn) {
    return sc::lease_in_transaction(conn, kDialect, topic, subscription_name, limit, visibility_ms, now);
  });
}

Result<bool> PostgresStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                          std::string_view message_id) const {
  return with_connection([&](Connection& conn) {
    return sc::changed_any(conn, sc::topic_deliveries_ack(kDialect, topic, subscription_name, message_id));
  });
}

Result<bool> PostgresStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                           std::string_view message_id) const {
  return with_connection([&](Connection& conn) {
    return sc::changed_any(conn, sc::topic_deliveries_nack(kDialect, topic, subscription_name, message_id));
  });
}

Result<std::vector<TopicLogStat>> PostgresStorage::topic_log_stats() const {
  return with_connection([&](Connection& conn) { return sc::topic_log_stats_on(conn, kDialect); });
}

Result<std::vector<TopicBacklogStat>> PostgresStorage::topic_backlog_stats() const {
  return with_connection([&](Connection& conn) {
    return sc::topic_backlog_stats_on(conn, kDialect, sc::subscription_backlog_counts(kDialect),
                                      sc::subscription_oldest_pending(kDialect));
  });
}

}  // namespace orvane::storage

// The topic and subscription operations, written once for both SQL backends
// over a backend connection (`Conn`: query, query_one and execute taking a
// Statement, as Result). Each backend supplies the connection and, for the
// lease, the transaction: SQLite takes the write lock first, so its select
// and upserts see one state; PostgreSQL relies on the conditional upsert.
// Runs on the caller's connection and thread. The operations at the end take
// the backend's session (sql_db.hpp): writes on its writer, reads in
// autocommit, the lease in one write transaction.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/records/topic_records.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/topic_statements.hpp"

namespace orvane::storage::sql_common {

// The declaration's refusals, before any connection is taken.
inline Status check_topic_declaration(TopicMode mode, std::optional<int64_t> retention_ms) {
  // The mode is tested before the retention, so a declaration wrong in both is refused for its
  // mode.
  if (mode != TopicMode::Log) {
    return fail(
        CoreError::config(std::string("only \"log\" topics are declarable, got ").append(topic_mode_name(mode))));
  }
  // An absent retention passes and so does 0; -1 is refused.
  if (retention_ms && *retention_ms < 0) return fail(CoreError::config("topic retention_ms must be non-negative"));
  return {};
}

// A log cursor is a message id. Anything else compares as text with the ids
// and would hide, and let the purge delete, messages nobody consumed.
inline Status check_log_cursor(std::string_view cursor) {
  if (is_uuid_text(cursor)) return {};
  return fail(
      CoreError::config(fmt::format("invalid cursor '{}': a log cursor is the id of a message of the topic", cursor)));
}

// The stored mode text is parsed to a TopicMode and written out again, so the row carries the text
// topic_mode_text gives for that mode, not the caller's string as it came.
inline NewSubscriptionRow new_subscription_row(const SubEntry& s) {
  return NewSubscriptionRow{
      s.topic,    s.subscription_name, s.task_name,       s.queue,
      s.active,   s.durable,           s.owner_worker_id, s.created_at,
      s.priority, s.max_retries,       s.timeout_ms,      std::string(topic_mode_text(topic_mode_from_stored(s.mode)))};
}

template <class Conn>
Status declare_topic_on(Conn& conn, Dialect d, std::string_view name, std::optional<int64_t> retention_ms) {
  // The mode is the literal "log" because check_topic_declaration lets no other through. That
  // check is not repeated here, so a caller using this function directly has to run it first.
  ORVANE_TRY(conn.execute(topics_upsert(d, name, "log", retention_ms, now_ms())));
  return {};
}

template <class Conn>
Result<std::optional<DeclaredTopic>> get_topic_on(Conn& conn, Dialect d, std::string_view name) {
  auto row = conn.query_one(topics_by_name(d, name));
  ORVANE_TRY(row);
  // Two layers are unwrapped: the Result tells whether the query ran, the optional inside it
  // whether a row came back. An unknown name is therefore a success holding an empty optional, not
  // an error.
  if (!*row) return std::optional<DeclaredTopic>{};
  return std::optional<DeclaredTopic>(topic_from_row(**row));
}

template <class Conn>
Result<std::vector<DeclaredTopic>> list_declared_topics_on(Conn& conn, Dialect d) {
  auto rows = conn.query(topics_all(d));
  ORVANE_TRY(rows);
  std::vector<DeclaredTopic> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(topic_from_row(r));
  return out;
}

// Runs whichever statement it is given, which must select the columns subscription_from_row reads.
// The order of the result is the statement's.
template <class Conn>
Result<std::vector<SubEntry>> subscriptions_of(Conn& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<SubEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(subscription_from_row(r));
  return out;
}

// Turns an affected-row count into an answer: false means the statement matched nothing, while a
// database failure stays an error. The unsubscribe, activation, cursor and delivery operations
// below all report through it.
template <class Conn>
Result<bool> changed_any(Conn& conn, const Statement& st) {
  auto n = conn.execute(st);
  ORVANE_TRY(n);
  return *n > 0;
}

template <class Conn>
Result<uint64_t> reap_ephemeral_subscriptions_on(Conn& conn, Dialect d, const std::vector<std::string>& live) {
  // Besides the live workers' ids, the statement gets a time one minute in the past: at now_ms() =
  // 1,000,000 it is 940,000.
  auto n = conn.execute(topic_subscriptions_reap_owned(d, live, now_ms() - 60'000));
  ORVANE_TRY(n);
  return static_cast<uint64_t>(*n);
}

template <class Conn>
Result<TopicMessage> append_topic_message_on(Conn& conn, Dialect d, std::string_view topic,
                                             std::span<const uint8_t> payload,
                                             const std::optional<std::string>& metadata,
                                             const std::optional<std::string>& notes,
                                             std::optional<int64_t> expires_at) {
  // The id and the timestamp are made here rather than by the database, so the message returned is
  // the one sent to the insert and needs no read back. The payload is copied out of the caller's
  // span, so the result does not depend on that buffer.
  TopicMessage m{
      new_job_id(), std::string(topic), std::vector<uint8_t>(payload.begin(), payload.end()), metadata, notes,
      now_ms(),     expires_at};
  // A failed insert returns its error here, so a caller never receives a message that was not
  // written.
  ORVANE_TRY(conn.execute(topic_messages_insert(d, m)));
  return m;
}

template <class Conn>
Result<std::vector<TopicMessage>> messages_of(Conn& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<TopicMessage> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(message_from_row(r));
  return out;
}

template <class Conn>
Result<std::vector<TopicMessage>> read_topic_messages_on(Conn& conn, Dialect d, std::string_view topic,
                                                         std::string_view subscription, int64_t limit) {
  auto sub = conn.query_one(log_subscription_cursor(d, topic, subscription));
  ORVANE_TRY(sub);
  // An unknown subscription reads as an empty list, which a caller cannot tell from having nothing
  // new.
  if (!*sub) return std::vector<TopicMessage>{};
  // The cursor is optional and is passed on as such when the column is NULL. Nothing here moves
  // it: a second read starts from the same place until ack_topic_cursor advances it.
  return messages_of(conn, topic_messages_after_cursor(d, topic, (*sub)->opt_text(0), limit));
}

template <class Conn>
Result<bool> is_active_log_subscription(Conn& conn, Dialect d, std::string_view topic, std::string_view subscription) {
  auto sub = conn.query_one(log_subscription_name(d, topic, subscription));
  ORVANE_TRY(sub);
  // Only the presence of a row counts; its contents are not read.
  return sub->has_value();
}

// The lease's reads and writes, inside the caller's transaction: only the
// messages whose upsert returned their id were handed to this lease.
template <class Conn>
Result<std::vector<TopicMessage>> lease_in_transaction(Conn& conn, Dialect d, std::string_view topic,
                                                       std::string_view subscription, int64_t limit,
                                                       int64_t visibility_ms, int64_t now) {
  // The due messages are read in full before the first upsert. The same `now` goes to this select
  // and to the upserts, so both judge a delivery against one instant.
  auto due = messages_of(conn, topic_messages_due_for_lease(d, topic, subscription, now, limit));
  ORVANE_TRY(due);
  std::vector<TopicMessage> leased;
  leased.reserve(due->size());
  for (TopicMessage& m : *due) {
    auto got = conn.query_one(topic_deliveries_lease_upsert(d, topic, subscription, m.id, now, visibility_ms));
    ORVANE_TRY(got);
    // No row back means the conditional upsert did not take the message, for instance because
    // another lease got it first on PostgreSQL. It is skipped without a replacement, so with 10
    // due and 3 refused the caller gets 7, even if more are waiting.
    if (*got) leased.push_back(std::move(m));
  }
  return leased;
}

template <class Conn>
Result<std::vector<TopicLogStat>> topic_log_stats_on(Conn& conn, Dialect d) {
  // The clock is read once, so the ages of all subscriptions are measured from the same moment.
  const int64_t now = now_ms();
  auto subs = conn.query(log_subscription_cursors(d));
  ORVANE_TRY(subs);
  std::vector<TopicLogStat> out;
  out.reserve(subs->size());
  for (const auto& s : *subs) {
    // The columns are read by position: topic, subscription, then the cursor, which may be NULL.
    // The lag starts at 0 and the age empty, and they stay so if the lag query gives no row.
    TopicLogStat stat{s.text(0), s.text(1), s.opt_text(2), 0, std::nullopt};
    // Runs once per subscription, so 20 subscriptions cost 21 queries with the one that listed
    // them.
    auto lag = conn.query_one(topic_messages_log_lag(d, stat.topic, stat.cursor));
    ORVANE_TRY(lag);
    if (*lag) {
      stat.lag = (*lag)->int64(0);
      // A NULL oldest time leaves the age empty, which differs from an age of 0. A time ahead of
      // this clock is clamped: with now = 5000, an oldest of 2000 gives 3000 and one of 6000 gives
      // 0.
      if (auto oldest = (*lag)->opt_int64(1)) stat.oldest_unacked_age_ms = now > *oldest ? now - *oldest : 0;
    }
    out.push_back(std::move(stat));
  }
  return out;
}

// `status_counts` and `oldest_pending` are the jobs statements of the
// subscription backlog (job_lists.hpp).
template <class Conn>
Result<std::vector<TopicBacklogStat>> topic_backlog_stats_on(Conn& conn, Dialect d, const Statement& status_counts,
                                                             const Statement& oldest_pending) {
  auto subs = subscriptions_of(conn, topic_subscriptions_all(d));
  ORVANE_TRY(subs);
  auto counts = conn.query(status_counts);
  ORVANE_TRY(counts);
  std::vector<StatusCountRow> by_status;
  by_status.reserve(counts->size());
  // The two supplied statements must return their columns in the order read here and below: two
  // texts, then an int32 status and an int64 count in this one, or an optional int64 time in the
  // other.
  for (const auto& r : *counts) by_status.push_back({r.text(0), r.text(1), r.int32(2), r.int64(3)});
  auto oldest = conn.query(oldest_pending);
  ORVANE_TRY(oldest);
  std::vector<OldestPendingRow> oldest_rows;
  oldest_rows.reserve(oldest->size());
  for (const auto& r : *oldest) oldest_rows.push_back({r.text(0), r.text(1), r.opt_int64(2)});
  auto dead = conn.query(subscription_dead_counts(d));
  ORVANE_TRY(dead);
  std::vector<DeadCountRow> dead_rows;
  dead_rows.reserve(dead->size());
  for (const auto& r : *dead) dead_rows.push_back({r.text(0), r.text(1), r.int64(2)});
  // The four result sets are joined in memory by subscription_counts_fold; they are moved because
  // nothing here uses them afterwards.
  return subscription_counts_fold(std::move(*subs), std::move(by_status), std::move(oldest_rows), std::move(dead_rows));
}

// ---- The operations, over the backend's session (sql_db.hpp) ----------------

template <class Db>
Status declare_topic(const Db& db, std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms) {
  // Checked before the writer is asked for, so a refused declaration neither waits for it nor
  // touches the database.
  ORVANE_TRY(check_topic_declaration(mode, retention_ms));
  return db.writer([&](auto& conn) { return declare_topic_on(conn, Db::kDialect, name, retention_ms); });
}

template <class Db>
Result<std::optional<DeclaredTopic>> get_topic(const Db& db, std::string_view name) {
  return db.autocommit([&](auto& conn) { return get_topic_on(conn, Db::kDialect, name); });
}

template <class Db>
Result<std::vector<DeclaredTopic>> list_declared_topics(const Db& db) {
  return db.autocommit([&](auto& conn) { return list_declared_topics_on(conn, Db::kDialect); });
}

template <class Db>
Status register_subscription(const Db& db, const SubEntry& subscription) {
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from. The upsert's row count is dropped, so success does not tell a new subscription from an
  // updated one.
  return db.writer([&](auto& conn) -> Status {
    ORVANE_TRY(conn.execute(topic_subscriptions_upsert(Db::kDialect, new_subscription_row(subscription))));
    return {};
  });
}

template <class Db>
Result<std::vector<SubEntry>> list_subscriptions(const Db& db) {
  return db.autocommit([&](auto& conn) { return subscriptions_of(conn, topic_subscriptions_all(Db::kDialect)); });
}

template <class Db>
Result<std::vector<SubEntry>> list_topic_subscriptions(const Db& db, std::string_view topic) {
  return db.autocommit(
      [&](auto& conn) { return subscriptions_of(conn, topic_subscriptions_active_for_topic(Db::kDialect, topic)); });
}

template <class Db>
Result<bool> unsubscribe(const Db& db, std::string_view topic, std::string_view subscription_name) {
  // Gives false when no subscription of that name exists on the topic, so a repeated call is not
  // an error.
  return db.writer([&](auto& conn) {
    return changed_any(conn, topic_subscriptions_delete(Db::kDialect, topic, subscription_name));
  });
}

template <class Db>
Result<bool> set_subscription_active(const Db& db, std::string_view topic, std::string_view subscription_name,
                                     bool active) {
  return db.writer([&](auto& conn) {
    return changed_any(conn, topic_subscriptions_set_active(Db::kDialect, topic, subscription_name, active));
  });
}

template <class Db>
Result<uint64_t> reap_ephemeral_subscriptions(const Db& db, const std::vector<std::string>& live_workers) {
  return db.writer([&](auto& conn) { return reap_ephemeral_subscriptions_on(conn, Db::kDialect, live_workers); });
}

template <class Db>
Result<TopicMessage> append_topic_message(const Db& db, std::string_view topic, std::span<const uint8_t> payload,
                                          const std::optional<std::string>& metadata,
                                          const std::optional<std::string>& notes, std::optional<int64_t> expires_at) {
  return db.writer([&](auto& conn) {
    return append_topic_message_on(conn, Db::kDialect, topic, payload, metadata, notes, expires_at);
  });
}

template <class Db>
Result<std::vector<TopicMessage>> read_topic_messages(const Db& db, std::string_view topic,
                                                      std::string_view subscription_name, int64_t limit) {
  // Besides saving a connection, this keeps a negative limit out of the SQL: SQLite takes LIMIT -1
  // as no limit and would return the whole backlog, while PostgreSQL raises an error.
  if (limit < 1) return std::vector<TopicMessage>{};
  return db.autocommit(
      [&](auto& conn) { return read_topic_messages_on(conn, Db::kDialect, topic, subscription_name, limit); });
}

template <class Db>
Result<bool> ack_topic_cursor(const Db& db, std::string_view topic, std::string_view subscription_name,
                              std::string_view cursor) {
  // Has to come before the write: once a malformed cursor is stored, later reads compare message
  // ids against it.
  ORVANE_TRY(check_log_cursor(cursor));
  return db.writer([&](auto& conn) {
    return changed_any(conn, topic_subscriptions_advance_cursor(Db::kDialect, topic, subscription_name, cursor));
  });
}

template <class Db>
Result<std::vector<TopicMessage>> lease_topic_messages(const Db& db, std::string_view topic,
                                                       std::string_view subscription_name, int64_t limit,
                                                       int64_t visibility_ms, int64_t now) {
  // As in read_topic_messages, a limit below 1 must not reach the SQL; here it would also open a
  // write transaction for nothing.
  if (limit < 1) return std::vector<TopicMessage>{};
  // Looked up in autocommit first, so polling an unknown or inactive subscription does not open a
  // write transaction, which on SQLite would hold up other writers.
  auto known = db.autocommit(
      [&](auto& conn) { return is_active_log_subscription(conn, Db::kDialect, topic, subscription_name); });
  ORVANE_TRY(known);
  if (!*known) return std::vector<TopicMessage>{};
  // The select and its upserts share one transaction, so an error halfway through the batch does
  // not leave some messages leased that the caller never received.
  return db.write_tx([&](auto& conn) {
    return lease_in_transaction(conn, Db::kDialect, topic, subscription_name, limit, visibility_ms, now);
  });
}

template <class Db>
Result<bool> ack_message(const Db& db, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id) {
  // Acknowledges one message by its delivery and leaves the subscription's cursor alone, unlike
  // ack_topic_cursor.
  return db.writer([&](auto& conn) {
    return changed_any(conn, topic_deliveries_ack(Db::kDialect, topic, subscription_name, message_id));
  });
}

template <class Db>
Result<bool> nack_message(const Db& db, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id) {
  return db.writer([&](auto& conn) {
    return changed_any(conn, topic_deliveries_nack(Db::kDialect, topic, subscription_name, message_id));
  });
}

template <class Db>
Result<std::vector<TopicLogStat>> topic_log_stats(const Db& db) {
  return db.autocommit([&](auto& conn) { return topic_log_stats_on(conn, Db::kDialect); });
}

template <class Db>
Result<std::vector<TopicBacklogStat>> topic_backlog_stats(const Db& db) {
  // The two jobs statements are rendered here for the backend's dialect and passed in. The reads
  // run in autocommit, one after another, so jobs changing state in between can make the counts
  // differ slightly from each other.
  return db.autocommit([&](auto& conn) {
    return topic_backlog_stats_on(conn, Db::kDialect, subscription_backlog_counts(Db::kDialect),
                                  subscription_oldest_pending(Db::kDialect));
  });
}

}  // namespace orvane::storage::sql_common

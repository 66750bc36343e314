// The members of SqlOperations (sql_operations.hpp): each runs the body
// written once for both dialects on the backend's session. Included only by
// each SQL backend's sql_operations.cpp, which instantiates them.
// Thread-safety: as the deriving backend.
#pragma once

#include <limits>
#include <utility>

#include "core/records/clock.hpp"
#include "core/storage/sql_common/audit_flow.hpp"
#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/claim_flow.hpp"
#include "core/storage/sql_common/control_flow.hpp"
#include "core/storage/sql_common/coordination_flow.hpp"
#include "core/storage/sql_common/dead_letter_flow.hpp"
#include "core/storage/sql_common/enqueue_flow.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/job_query_flow.hpp"
#include "core/storage/sql_common/maintenance_scan_flow.hpp"
#include "core/storage/sql_common/migration_flow.hpp"
#include "core/storage/sql_common/periodic_flow.hpp"
#include "core/storage/sql_common/purge_flow.hpp"
#include "core/storage/sql_common/settings_flow.hpp"
#include "core/storage/sql_common/settle_flow.hpp"
#include "core/storage/sql_common/shed_flow.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/sql_operations.hpp"
#include "core/storage/sql_common/statistics_flow.hpp"
#include "core/storage/sql_common/step_flow.hpp"
#include "core/storage/sql_common/tied_enqueue_flow.hpp"
#include "core/storage/sql_common/topic_flow.hpp"
#include "core/storage/sql_common/topic_purge_flow.hpp"
#include "core/storage/sql_common/worker_flow.hpp"

namespace orvane::storage::sql_common {

// The shared operations of storage_operations.inc: each member runs the body
// of its name on the session.
#define ORVANE_STORAGE_OP(R, name, params, args)
// Writes one member definition for each shared entry of the list. `params` and `args` arrive with
// their own parentheses, so `name params const` reads as a signature. The class declares the
// member from the same `params`, so an entry cannot carry default arguments: they would be given
// twice. A return type with a bare comma, such as a std::pair, would be split into two macro
// arguments. The `sql_common::` prefix is needed because the plain name would find the member
// being defined, not the body.
#define ORVANE_SHARED_SQL_OP(R, name, params, args) \
  template <class Self, class Db>                   \
  R SqlOperations<Self, Db>::name params const {    \
    return sql_common::name(ORVANE_AFTER_DB args);  \
  }
// Expands to nothing, so an entry of this kind gets no definition from the list here.
#define ORVANE_DIALECT_SQL_OP(R, name, params, args)
// Puts the session in front of an entry's arguments. `(id, ns)` becomes `db(), id, ns`, while an
// empty `()` becomes just `db()`, since __VA_OPT__ drops the comma when there is nothing after it.
// It may be defined after the macro that uses it, because expansion waits until the list is
// included, but it must stay defined until that include ends.
#define ORVANE_AFTER_DB(...) db() __VA_OPT__(, ) __VA_ARGS__
#include "core/storage/storage_operations.inc"
#undef ORVANE_AFTER_DB
#undef ORVANE_DIALECT_SQL_OP
#undef ORVANE_SHARED_SQL_OP
#undef ORVANE_STORAGE_OP

// Runs two steps in a fixed order, the schema first and the archive second, and stops at the first
// that fails. An error from the second step is returned in place of the report even though the
// schema step has already succeeded, so a caller must not read an error as an unchanged schema.
template <class Self, class Db>
Result<migrations::MigrationReport> SqlOperations<Self, Db>::migrate() const {
  // The cast holds only because the backend derives from SqlOperations with itself as `Self`.
  // Calls through `self` look names up in the backend first, which is how migrate_schema, a member
  // this base does not have, is reached.
  const Self& self = static_cast<const Self&>(*this);
  auto report = self.migrate_schema();
  ORVANE_TRY(report);
  // The largest int64 is passed as the cutoff so that how recently a job finished does not hold it
  // back from the archive.
  auto archived = self.archive_old_jobs(std::numeric_limits<int64_t>::max());
  ORVANE_TRY(archived);
  // The schema step returns before anything is archived, so this count can only be filled in here.
  // It overwrites whatever the field held.
  report->archived_jobs = *archived;
  return report;
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns) const {
  return sql_common::archive_old_jobs(db(), cutoff, ns);
}

template <class Self, class Db>
Result<Job> SqlOperations<Self, Db>::enqueue(NewJob input) const {
  // The job was taken by value and is moved on, so a caller that passes a temporary pays for no
  // copy. The qualified call matters in each forwarding member whose body shares its name:
  // unqualified, it would resolve to the member itself.
  return sql_common::enqueue(db(), std::move(input));
}

template <class Self, class Db>
Result<DequeueOutcome> SqlOperations<Self, Db>::dequeue(const std::vector<std::string>& queues, int64_t now,
                                                        const std::optional<std::string>& ns, const LifoQueues& lifo,
                                                        std::optional<std::string_view> owner) const {
  // The queues go on in the caller's order, with no sorting and no dropping of duplicates here.
  // `owner` is only a view, so the string behind it must stay alive until the call returns.
  return sql_common::dequeue(db(), queues, now, ns, lifo, owner);
}

template <class Self, class Db>
Result<ClaimOutcome> SqlOperations<Self, Db>::claim_batch(const std::vector<std::string>& queues, int64_t now,
                                                          const std::optional<std::string>& ns, uint32_t limit,
                                                          const LifoQueues& lifo,
                                                          std::optional<std::string_view> owner) const {
  // `limit` sits between `ns` and `lifo`, unlike in dequeue, which has no limit. It is not checked
  // here, so a limit of 0 reaches the body as it is.
  return sql_common::claim_batch(db(), queues, now, ns, limit, lifo, owner);
}

template <class Self, class Db>
Result<ReclaimResult> SqlOperations<Self, Db>::reclaim_execution(std::string_view id, std::string_view expected_owner,
                                                                 std::string_view new_owner,
                                                                 std::optional<int64_t> expected_epoch,
                                                                 std::optional<int32_t> expected_attempt) const {
  // `expected_owner` and `new_owner` have the same type, so swapping them compiles and would
  // compare against the wrong owner. The two optional checks stay separate: either, both or
  // neither may be given, and an absent one goes on as absent, not as 0.
  return sql_common::reclaim_execution(db(), id, expected_owner, new_owner, expected_epoch, expected_attempt);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::schedule_retry(std::string_view id, int64_t run_at,
                                               const std::optional<std::string>& ns,
                                               const std::optional<AttemptFence>& fence,
                                               const std::optional<FailedAttempt>& failed) const {
  // `fence` and `failed` both default to none in the declaration. A caller with a failed attempt
  // but no fence has to pass std::nullopt for the fence, because defaults can only be left off
  // from the end.
  return sql_common::schedule_retry(db(), id, run_at, ns, fence, failed);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::requeue_job(std::string_view id, int64_t run_at,
                                                  const std::optional<std::string>& ns) const {
  return sql_common::requeue_job(db(), id, run_at, ns);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::move_to_dead_letter(
    const Job& job, std::string_view error, const std::optional<std::string>& metadata_override, bool shed,
    const std::optional<AttemptFence>& fence, const std::optional<FailedAttempt>& failed) const {
  return sql_common::move_to_dead_letter(db(), job, error, metadata_override, shed, fence, failed);
}

template <class Self, class Db>
Result<std::pair<bool, std::vector<Job>>> SqlOperations<Self, Db>::cancel_job(
    std::string_view id, const std::optional<std::string>& ns) const {
  // Two answers must be kept apart: an error in the Result means the operation failed, while a
  // false in the pair comes from an operation that ran to its end.
  return sql_common::cancel_job(db(), id, ns);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::revoke_task(std::string_view task_name,
                                                      const std::optional<std::string>& ns) const {
  return sql_common::revoke_task(db(), task_name, ns);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_queue(std::string_view queue,
                                                      const std::optional<std::string>& ns) const {
  return sql_common::purge_queue(db(), queue, ns);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::expire_pending_jobs_observed(int64_t now,
                                                                       const ExpiredObserver& observer) const {
  // Shares its body with expire_pending_jobs, which passes an empty observer. A change to how jobs
  // expire therefore reaches both members.
  return sql_common::expire_pending_jobs(db(), now, observer);
}

template <class Self, class Db>
Result<std::pair<Job, bool>> SqlOperations<Self, Db>::enqueue_unique(NewJob input) const {
  return sql_common::enqueue_unique(db(), std::move(input));
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::enqueue_batch(std::vector<NewJob> inputs) const {
  // The whole vector is moved on, so the jobs in it are not copied one by one. `inputs` must not
  // be read after this call.
  return sql_common::enqueue_batch(db(), std::move(inputs));
}

template <class Self, class Db>
Result<std::vector<std::pair<Job, bool>>> SqlOperations<Self, Db>::enqueue_unique_batch(
    std::vector<NewJob> inputs) const {
  return sql_common::enqueue_unique_batch(db(), std::move(inputs));
}

template <class Self, class Db>
Result<Job> SqlOperations<Self, Db>::enqueue_debounced(NewJob input, const DebounceOptions& options) const {
  return sql_common::enqueue_debounced(db(), std::move(input), options);
}

template <class Self, class Db>
Result<TiedEnqueue> SqlOperations<Self, Db>::enqueue_tied(NewJob input, const JobTie& tie, const ShedRow* shed) const {
  // Only the SQL side of the tie is handed on; the body never sees the rest of `tie`. `shed` is
  // neither tested nor read here, so a null pointer reaches the body as null, and the row it
  // points to still belongs to the caller.
  return sql_common::enqueue_tied(db(), std::move(input), tie.sql, shed);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const {
  return sql_common::extend_lock(db(), name, owner, ttl_ms);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::release_lock(std::string_view name, std::string_view owner) const {
  return sql_common::release_lock(db(), name, owner);
}

template <class Self, class Db>
Result<std::optional<LockRow>> SqlOperations<Self, Db>::get_lock_info(std::string_view name) const {
  return sql_common::get_lock_info(db(), name);
}

// The time parameter is left unnamed because the body takes none: two calls that differ only in
// that argument ask for the same thing. It stays in the signature to match the declaration.
template <class Self, class Db>
Result<std::vector<OrphanedJob>> SqlOperations<Self, Db>::recover_orphaned_jobs(
    const std::vector<std::string>& live_owners, int64_t, const std::optional<std::string>& ns) const {
  return sql_common::recover_orphaned_jobs(db(), live_owners, ns);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::list_jobs_filtered_after(
    const JobListFilter& filter, int64_t limit, const std::optional<KeysetCursor>& cursor) const {
  // Neither the limit nor the cursor is checked here, so a negative limit or an absent cursor is
  // for the body to deal with.
  return sql_common::list_jobs_filtered_after(db(), filter, limit, cursor);
}

template <class Self, class Db>
Result<std::map<std::string, std::string>> SqlOperations<Self, Db>::list_settings() const {
  return sql_common::list_settings(db());
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sql_common::pause_queue(db(), queue, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::declare_topic(std::string_view name, TopicMode mode,
                                              std::optional<int64_t> retention_ms) const {
  return sql_common::declare_topic(db(), name, mode, retention_ms);
}

template <class Self, class Db>
Result<std::optional<DeclaredTopic>> SqlOperations<Self, Db>::get_topic(std::string_view name) const {
  return sql_common::get_topic(db(), name);
}

template <class Self, class Db>
Result<std::vector<DeclaredTopic>> SqlOperations<Self, Db>::list_declared_topics() const {
  return sql_common::list_declared_topics(db());
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::register_subscription(const SubEntry& subscription) const {
  return sql_common::register_subscription(db(), subscription);
}

template <class Self, class Db>
Result<std::vector<SubEntry>> SqlOperations<Self, Db>::list_subscriptions() const {
  return sql_common::list_subscriptions(db());
}

template <class Self, class Db>
Result<std::vector<SubEntry>> SqlOperations<Self, Db>::list_topic_subscriptions(std::string_view topic) const {
  return sql_common::list_topic_subscriptions(db(), topic);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::unsubscribe(std::string_view topic, std::string_view subscription_name) const {
  return sql_common::unsubscribe(db(), topic, subscription_name);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::set_subscription_active(std::string_view topic,
                                                              std::string_view subscription_name, bool active) const {
  return sql_common::set_subscription_active(db(), topic, subscription_name, active);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::reap_ephemeral_subscriptions(
    const std::vector<std::string>& live_workers) const {
  return sql_common::reap_ephemeral_subscriptions(db(), live_workers);
}

template <class Self, class Db>
Result<TopicMessage> SqlOperations<Self, Db>::append_topic_message(std::string_view topic,
                                                                   std::span<const uint8_t> payload,
                                                                   const std::optional<std::string>& metadata,
                                                                   const std::optional<std::string>& notes,
                                                                   std::optional<int64_t> expires_at) const {
  // `payload` is a span over the caller's bytes, not a copy, so the buffer must stay alive and
  // unchanged until the call returns. The optional fields go on as given, which keeps an absent
  // metadata distinct from an empty string.
  return sql_common::append_topic_message(db(), topic, payload, metadata, notes, expires_at);
}

template <class Self, class Db>
Result<std::vector<TopicMessage>> SqlOperations<Self, Db>::read_topic_messages(std::string_view topic,
                                                                               std::string_view subscription_name,
                                                                               int64_t limit) const {
  return sql_common::read_topic_messages(db(), topic, subscription_name, limit);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                                       std::string_view cursor) const {
  // Topic, subscription and cursor are all string views, so the compiler cannot catch a wrong
  // order. The same holds for the message id in ack_message and nack_message.
  return sql_common::ack_topic_cursor(db(), topic, subscription_name, cursor);
}

template <class Self, class Db>
Result<std::vector<TopicMessage>> SqlOperations<Self, Db>::lease_topic_messages(std::string_view topic,
                                                                                std::string_view subscription_name,
                                                                                int64_t limit, int64_t visibility_ms,
                                                                                int64_t now) const {
  // The last three arguments are all int64_t: a row count, a duration in milliseconds and a point
  // in time. A swap compiles, so their order has to be kept by hand here and in the body.
  return sql_common::lease_topic_messages(db(), topic, subscription_name, limit, visibility_ms, now);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::ack_message(std::string_view topic, std::string_view subscription_name,
                                                  std::string_view message_id) const {
  return sql_common::ack_message(db(), topic, subscription_name, message_id);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::nack_message(std::string_view topic, std::string_view subscription_name,
                                                   std::string_view message_id) const {
  return sql_common::nack_message(db(), topic, subscription_name, message_id);
}

template <class Self, class Db>
Result<std::vector<TopicLogStat>> SqlOperations<Self, Db>::topic_log_stats() const {
  return sql_common::topic_log_stats(db());
}

template <class Self, class Db>
Result<std::vector<TopicBacklogStat>> SqlOperations<Self, Db>::topic_backlog_stats() const {
  return sql_common::topic_backlog_stats(db());
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::expire_pending_jobs(int64_t now) const {
  // The `{}` makes an empty observer, for a caller that wants only the count.
  return sql_common::expire_pending_jobs(db(), now, {});
}

// The purges' frame: each batch in a write transaction of its own.
template <class Db>
auto tx_per_batch(Db db) {
  // `db` is captured by value because the returned lambda outlives this function's parameter. The
  // copy is still just a view, so the backend itself must outlive the lambda. Each call opens one
  // transaction: if a third batch fails, the first two are already committed and stay deleted. The
  // captured copy is const inside the lambda, so write_tx has to be a const member.
  return [db](auto&& body) { return db.write_tx(body); };
}

// The purges' counts, each one statement in autocommit mode.
template <class Db>
auto count_in_autocommit(Db db) {
  // The outer lambda keeps its own `db`, while the inner one may capture by reference because it
  // runs before autocommit returns. A statement that yields no row counts as 0, through first_int.
  // The count shares no transaction with the batches, so rows added or removed in between can make
  // the figure out of date by the time a batch deletes.
  return [db](const Statement& st) { return db.autocommit([&](auto& conn) { return first_int(conn, st); }); };
}

// A batch of archived jobs deleted with their children.
template <class Db>
auto archived_removal() {
  // Nothing is captured: the deletion runs on the connection it is handed, and so inside the
  // transaction the batch has already opened. `Db` appears in no parameter, so callers must name
  // it, as in `archived_removal<Db>()`. The ids are taken by value and moved on, since the list is
  // used up by the one batch.
  return [](auto& conn, std::vector<std::string> ids, bool with_history) {
    return Db::delete_archived(conn, std::move(ids), with_history);
  };
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::count_dead(std::optional<int64_t> cutoff, int64_t now,
                                                     const std::optional<std::string>& ns) const {
  // ns_view lends a view of the caller's string, which is enough because the body finishes before
  // this returns. An absent namespace stays absent and is not the same as an empty string, which
  // becomes a view of length 0.
  return db().autocommit([&](auto& conn) { return count_dead_on(conn, Db::kDialect, cutoff, now, ns_view(ns)); });
}

template <class Self, class Db>
Result<RetentionCounts> SqlOperations<Self, Db>::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                                                   const std::optional<std::string>& ns) const {
  // In autocommit mode each statement is a transaction of its own, so figures from separate
  // statements need not describe the same moment if the store is being written to meanwhile.
  return db().autocommit(
      [&](auto& conn) { return dry_run_retention_on(conn, Db::kDialect, cutoffs, now, ns_view(ns)); });
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  // The body is put together from parts: the frame opens a transaction for each batch, the removal
  // deletes that batch on the frame's connection, and the dialect decides how statements are
  // rendered. This keeps the purge logic free of the session type.
  return purge_completed_on(tx_per_batch(db()), archived_removal<Db>(), Db::kDialect, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                                   const std::optional<std::string>& ns) const {
  // The clock is read once, before the first batch, so the body is given a single `now` however
  // long the purge takes. The cutoff goes on as an optional, since having none differs from a
  // cutoff of 0.
  return purge_completed_with_ttl_on(tx_per_batch(db()), archived_removal<Db>(), Db::kDialect, cutoff, now_ms(),
                                     ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::trim_archived_over(const std::optional<std::string>& ns,
                                                             int64_t max_rows) const {
  // The two db() calls make two light views of the same backend. No connection is held by either
  // until the count or a batch runs, so making both up front does not tie up two connections of
  // the pool.
  return trim_archived_over_on(tx_per_batch(db()), archived_removal<Db>(), count_in_autocommit(db()), Db::kDialect,
                               ns_view(ns), max_rows);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const {
  // No removal callable is passed, unlike for archived jobs, whose deletion goes through
  // Db::delete_archived. This body works from the frame and the dialect alone.
  return purge_dead_on(tx_per_batch(db()), Db::kDialect, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_dead_with_ttl(std::optional<int64_t> cutoff,
                                                              const std::optional<std::string>& ns) const {
  // Takes the current time as well as the cutoff, which purge_dead does not, so the two cannot be
  // merged by simply making the cutoff optional.
  return purge_dead_with_ttl_on(tx_per_batch(db()), Db::kDialect, cutoff, now_ms(), ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
  // The history purges differ only in the HistoryTable value given to one shared body. A wrong
  // value here still compiles and would delete rows from another table.
  return purge_history_on(tx_per_batch(db()), Db::kDialect, HistoryTable::JobErrors, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const {
  return purge_history_on(tx_per_batch(db()), Db::kDialect, HistoryTable::TaskMetrics, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const {
  return purge_history_on(tx_per_batch(db()), Db::kDialect, HistoryTable::TaskLogs, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  // The same shape as trim_archived_over without the archive's removal callable. The quota goes on
  // unchecked and as a signed number, so the body can tell a negative one from 0.
  return trim_dead_over_on(tx_per_batch(db()), count_in_autocommit(db()), Db::kDialect, ns_view(ns), max_rows);
}

}  // namespace orvane::storage::sql_common

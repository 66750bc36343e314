// The storage operations the two SQL backends share, each written once: a
// CRTP base whose members run the body written once for both dialects
// (sql_common/*_flow.hpp) on the backend's session (`Db`, its sql_db.hpp).
// SqliteStorage and PostgresStorage derive from it and keep only the members
// of their own dialect. What each operation does is the facade's to say
// (storage.hpp); the comments here add what the SQL bodies guarantee.
//
// The members are defined in sql_operations_internal.hpp and instantiated
// once per backend, in its sql_operations.cpp: every other includer sees an
// explicit instantiation declaration in the backend's header, so the bodies
// are not compiled again where the facade calls them, and the session type
// (which names the database library's own types) need not be complete there.
//
// Thread-safety: as the deriving backend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/records/batch_completion.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/records/debounce.hpp"
#include "core/records/job.hpp"
#include "core/records/job_error_entry.hpp"
#include "core/records/job_listing.hpp"
#include "core/records/job_tie.hpp"
#include "core/records/lock_row.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/records/queue_stats.hpp"
#include "core/records/quota_cache.hpp"
#include "core/records/records.hpp"
#include "core/records/settle_mode.hpp"
#include "core/records/step_records.hpp"
#include "core/records/topic_delivery_job.hpp"
#include "core/records/topic_records.hpp"
#include "core/records/wake_feed.hpp"
#include "core/records/worker_record.hpp"

namespace orvane::storage::sql_common {

template <class Self, class Db>
class SqlOperations {
 public:
  // ---- The operations storage_operations.inc marks as shared ----------------
#define ORVANE_STORAGE_OP(R, name, params, args)
#define ORVANE_SHARED_SQL_OP(R, name, params, args) R name params const;
#define ORVANE_DIALECT_SQL_OP(R, name, params, args)
#include "core/storage/storage_operations.inc"
#undef ORVANE_DIALECT_SQL_OP
#undef ORVANE_SHARED_SQL_OP
#undef ORVANE_STORAGE_OP

  // ---- Migration ------------------------------------------------------------
  // The dialect's schema migrations (Self::migrate_schema), then the finished
  // jobs archived; the migrating connection is back in the pool before the
  // archive takes one, so an operation never holds two.
  Result<migrations::MigrationReport> migrate() const;

  // ---- Enqueue (enqueue_flow.hpp, tied_enqueue_flow.hpp, shed_flow.hpp) -----
  Result<Job> enqueue(NewJob job) const;
  Result<std::pair<Job, bool>> enqueue_unique(NewJob job) const;
  Result<TiedEnqueue> enqueue_tied(NewJob job, const JobTie& tie, const ShedRow* shed) const;
  Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> jobs) const;
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(std::vector<NewJob> jobs) const;
  Result<Job> enqueue_debounced(NewJob job, const DebounceOptions& options) const;

  // ---- Queue pause, breakers, locks (coordination_flow.hpp) -----------------
  Status pause_queue(std::string_view queue, const std::optional<std::string>& ns) const;

  // ---- Claims and execution claims (claim_flow.hpp) -------------------------
  // The claim and epoch states are the facade's (storage.hpp).
  Result<DequeueOutcome> dequeue(const std::vector<std::string>& queues, int64_t now,
                                 const std::optional<std::string>& ns, const LifoQueues& lifo,
                                 std::optional<std::string_view> owner = std::nullopt) const;
  // Jobs claimed from earlier queues are returned even when a later queue
  // fails (that error is logged), so no claimed job is left undispatched.
  Result<ClaimOutcome> claim_batch(const std::vector<std::string>& queues, int64_t now,
                                   const std::optional<std::string>& ns, uint32_t limit, const LifoQueues& lifo,
                                   std::optional<std::string_view> owner = std::nullopt) const;
  // With an `expected_attempt`, only while the job is still Running that
  // attempt, checked in the write's own transaction: a claim can outlive its
  // attempt (reschedule keeps it), and one taken over after its job moved on
  // would fence out the attempt now running, or settle one no longer there.
  Result<ReclaimResult> reclaim_execution(std::string_view id, std::string_view expected_owner,
                                          std::string_view new_owner,
                                          std::optional<int64_t> expected_epoch = std::nullopt,
                                          std::optional<int32_t> expected_attempt = std::nullopt) const;

  // ---- Completion, retries and dependents (settle_flow.hpp, cascade_flow.hpp) ---
  Status schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                        const std::optional<AttemptFence>& fence = std::nullopt,
                        const std::optional<FailedAttempt>& failed = std::nullopt) const;
  // With a namespace a job of another namespace (or of none) is not requeued.
  Result<bool> requeue_job(std::string_view id, int64_t run_at,
                           const std::optional<std::string>& ns = std::nullopt) const;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, std::string_view error,
                                               const std::optional<std::string>& metadata_override, bool shed,
                                               const std::optional<AttemptFence>& fence = std::nullopt,
                                               const std::optional<FailedAttempt>& failed = std::nullopt) const;

  Result<std::vector<Job>> list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor) const;
  Result<std::pair<bool, std::vector<Job>>> cancel_job(std::string_view id, const std::optional<std::string>& ns) const;
  // The bulk operations act on every namespace unless one is given; then
  // jobs of other namespaces and jobs without one are left alone.
  Result<uint64_t> revoke_task(std::string_view task_name, const std::optional<std::string>& ns = std::nullopt) const;
  Result<uint64_t> purge_queue(std::string_view queue, const std::optional<std::string>& ns = std::nullopt) const;

  // ---- Maintenance scans (maintenance_scan_flow.hpp) ------------------------
  Result<uint64_t> expire_pending_jobs(int64_t now) const;
  Result<uint64_t> expire_pending_jobs_observed(int64_t now, const ExpiredObserver& observer) const;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners, int64_t now,
                                                         const std::optional<std::string>& ns) const;

  // ---- Locks and settings (coordination_flow.hpp, settings_flow.hpp) --------
  // Locks. Extending never tests the expiry: an owner's expired
  // row that nobody replaced or reaped is extended.
  Result<bool> extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const;
  // Only the holder's row is deleted.
  Result<bool> release_lock(std::string_view name, std::string_view owner) const;
  // The stored row, expired or not; none without one.
  Result<std::optional<LockRow>> get_lock_info(std::string_view name) const;
  // Every setting of every namespace.
  Result<std::map<std::string, std::string>> list_settings() const;

  // ---- Topics and subscriptions (topic_flow.hpp) ----------------------------
  // Only log topics are declared (CoreError::Config otherwise, and for a
  // negative retention); a declaration again keeps created_at.
  Status declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms) const;
  Result<std::optional<DeclaredTopic>> get_topic(std::string_view name) const;
  Result<std::vector<DeclaredTopic>> list_declared_topics() const;
  // Inserts, or updates everything but active, created_at and cursor.
  Status register_subscription(const SubEntry& subscription) const;
  Result<std::vector<SubEntry>> list_subscriptions() const;
  // The topic's active subscriptions, oldest first, names breaking ties.
  Result<std::vector<SubEntry>> list_topic_subscriptions(std::string_view topic) const;
  Result<bool> unsubscribe(std::string_view topic, std::string_view subscription_name) const;
  Result<bool> set_subscription_active(std::string_view topic, std::string_view subscription_name, bool active) const;
  // Removes the ephemeral subscriptions older than a minute whose owner is
  // not among `live_workers`.
  Result<uint64_t> reap_ephemeral_subscriptions(const std::vector<std::string>& live_workers) const;
  Result<TopicMessage> append_topic_message(std::string_view topic, std::span<const uint8_t> payload,
                                            const std::optional<std::string>& metadata,
                                            const std::optional<std::string>& notes,
                                            std::optional<int64_t> expires_at) const;
  // After the cursor of an active log subscription, oldest first.
  Result<std::vector<TopicMessage>> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                        int64_t limit) const;
  Result<bool> ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                std::string_view cursor) const;
  // Each due message goes to at most one lease per lease period: the select
  // and the conditional upserts run in one transaction (SQLite: IMMEDIATE, so
  // no other lease of the subscription slips in between), and only the
  // messages whose upsert returned their id are handed out.
  Result<std::vector<TopicMessage>> lease_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                         int64_t limit, int64_t visibility_ms, int64_t now) const;
  Result<bool> ack_message(std::string_view topic, std::string_view subscription_name,
                           std::string_view message_id) const;
  Result<bool> nack_message(std::string_view topic, std::string_view subscription_name,
                            std::string_view message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const;

  // ---- Retention and bulk deletions (purge_flow.hpp) ------------------------
  // Each batch is its own write transaction (SQLite: BEGIN IMMEDIATE, so a
  // long purge never holds the write lock for long and enqueues get it in
  // between; PostgreSQL: its own checkout).
  // The retention preview: what the retention purges at `now` would remove
  // from the namespace (none: the rows without one), counted without
  // deleting. count_dead is its dead-letter figure.
  Result<uint64_t> count_dead(std::optional<int64_t> cutoff, int64_t now, const std::optional<std::string>& ns) const;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                            const std::optional<std::string>& ns) const;
  // Archive purges. A cutoff in the future is refused: it would purge every
  // archived job.
  // Complete jobs completed before `cutoff`, with their job errors, task logs
  // and task metrics; of the namespace when one is given.
  Result<uint64_t> purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const;
  // Retention of the namespace's archive (none: the rows without one).
  Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff, const std::optional<std::string>& ns) const;
  // A negative quota is refused; 0 keeps no archived rows of the namespace.
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) const;
  // The retention purges take no namespace: the windows apply store-wide.
  // Dead letters failed before `cutoff`, of the namespace when one is given.
  Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const;
  // Retention of one namespace's history (none: the rows without one).
  Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const;
  // A negative quota is refused; 0 trims every dead letter of the namespace.
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const;

 protected:
  // The backend's session for one operation: a view of the backend, cheap
  // to make (its members shared by both dialects are an empty base,
  // sql_db_base.hpp).
  Db db() const { return Db{{}, static_cast<const Self&>(*this)}; }
};

}  // namespace orvane::storage::sql_common

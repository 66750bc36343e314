// The Redis backend handle. Cheap to copy: clones share one connection pool,
// the wake-refusal flag and the quota cache. Every operation takes one pooled
// connection for its whole duration and gives it back on every path. A job's
// state change is one MULTI/EXEC transaction or one server-side script; the
// claim, the guarded single-document writes and the unique and debounced
// enqueues are scripts sent by digest.
//
// This header is the backend's public face: it names the pool without
// defining it, so including it brings in no hiredis header. The shared state
// is defined in redis_internal.hpp, which only this directory's sources
// include.
//
// Thread-safety: safe for concurrent use from any thread, on one handle or on
// clones; each call holds its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "core/records/local_wakes.hpp"
#include "core/records/lock_row.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/records/queue_stats.hpp"
#include "core/records/quota_cache.hpp"
#include "core/records/records.hpp"
#include "core/records/settle_mode.hpp"
#include "core/records/step_records.hpp"
#include "core/records/topic_records.hpp"
#include "core/records/wake_feed.hpp"
#include "core/records/worker_record.hpp"
#include "core/storage/redis_session.hpp"
#include "core/storage/storage_backend.hpp"

namespace orvane::storage::redis_backend {
class ClaimedDocs;
class Pool;
}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

class LostClaims;

class RedisStorage {
 public:
  // The prefix of every key and channel this backend writes.
  static constexpr std::string_view kDefaultPrefix = "orvane:";

  // Parses `url` (redis://[user[:password]@]host[:port][/db]), connects with
  // the connect time limit, PINGs and runs the one-time namespace index
  // backfill. `prefix` begins every key (tests give each store its own).
  static Result<RedisStorage> open(std::string_view url, std::string_view prefix = kDefaultPrefix);

  RedisStorage clone_handle() const { return *this; }

  const std::string& prefix() const;
  storage::QuotaCache& quota_cache() const;
  // The schedulers of this process on this store (local_wakes.hpp).
  storage::LocalWakes& local_wakes() const;
  redis_backend::Pool& pool() const;
  // The claims of this handle and its clones whose replies were lost.
  LostClaims& lost_claims() const;
  // The documents the claims of this handle and its clones wrote, for the
  // completions of the same attempts (claimed_docs.hpp).
  redis_backend::ClaimedDocs& claimed_docs() const;
  // A pooled connection lent to a layer with keys of its own under prefix()
  // (redis_session.cpp).
  Result<std::unique_ptr<RedisSession>> redis_session() const;
  // Set once a refused wake PUBLISH was reported at warning level; shared
  // by every clone (wake_publish.cpp).
  std::atomic<bool>& wake_refusal_logged() const;
  // Without a configured batch size a poll pass claims up to 8 jobs: one
  // claim script per queue serves a batch for the price of one job.
  static constexpr uint32_t claim_batch_factor() { return 8; }
  // Two result batches settle side by side: a settle is one script call
  // whose round trip and client-side build leave the server idle, and while
  // one batch is out the executors fill the result channel behind it.
  // Each batch's script is atomic on its own; a job is in one batch only.
  static constexpr uint32_t result_batches_in_flight() { return 2; }
  // Push dispatch is this backend's default: writers publish their run
  // times on the notify channels.
  static constexpr bool push_dispatch_default() { return true; }
  // The push-dispatch wake listener of a scheduler: subscribes to the
  // notify channels of `ns` and each of `queues` and hands each wake-up on
  // (listener.cpp); a feed that never delivers without queues.
  std::unique_ptr<WakeFeed> listen_for_wakes(const std::optional<std::string>& ns,
                                             const std::vector<std::string>& queues) const;
  // Publishes a run time on the queue's notify channel (the scheduler's due
  // wake-ups; writers publish their own). Never fails: failures are logged.
  void notify_or_defer(const std::optional<std::string>& ns, const std::string& queue, int64_t run_at) const;

  // ---- Opening and migration ----------------------------------------------
  // No schema: always migrated, and migrating reports nothing applied.
  Result<bool> is_migrated() const;
  Result<migrations::MigrationReport> migrate() const;
  // Moves finished jobs completed before `cutoff` into the archive.
  // With a namespace only that namespace's finished jobs move.
  Result<uint64_t> archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns = std::nullopt) const;

  // ---- Enqueue ---------------------------------
  Result<Job> enqueue(NewJob job) const;
  Result<std::pair<Job, bool>> enqueue_unique(NewJob job) const;
  Result<TiedEnqueue> enqueue_tied(NewJob job, const JobTie& tie, const ShedRow* shed) const;
  Result<std::vector<Job>> enqueue_batch(std::vector<NewJob> jobs) const;
  Result<std::vector<std::pair<Job, bool>>> enqueue_unique_batch(std::vector<NewJob> jobs) const;
  Result<Job> enqueue_debounced(NewJob job, const DebounceOptions& options) const;
  Status record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const;

  // ---- Settings and the admission count ----------------------
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  Status set_setting(std::string_view key, std::string_view value) const;
  // True when the key had a row.
  Result<bool> delete_setting(std::string_view key) const;
  // Compare-and-set in one statement: writes only while the key holds exactly
  // `expected` (absent: while the key has no row); false when it did not.
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) const;
  Result<std::map<std::string, std::string>> list_settings() const;
  // Jobs of `status` whose namespace equals `ns` (none: rows without one).
  Result<int64_t> count_namespace_jobs(const std::optional<std::string>& ns, int32_t status) const;

  // ---- Queue pause, rate limits, breakers, locks ----------
  Status pause_queue(std::string_view queue, const std::optional<std::string>& ns) const;
  Status resume_queue(std::string_view queue, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> list_paused_queues(const std::optional<std::string>& ns) const;
  // The stored refill time never moves backwards, so a caller with a late
  // clock cannot credit an interval twice.
  Result<bool> acquire_rate_limit(std::string_view key, uint32_t count, double max_tokens, double refill_rate) const;
  Result<bool> acquire_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const;
  // Extending never tests the expiry: an owner's expired row that nobody
  // replaced or reaped is extended.
  Result<bool> extend_lock(std::string_view name, std::string_view owner, int64_t ttl_ms) const;
  Result<uint64_t> reap_expired_locks(int64_t now) const;
  // Only the holder's row is deleted.
  Result<bool> release_lock(std::string_view name, std::string_view owner) const;
  // The stored row, expired or not; none without one.
  Result<std::optional<LockRow>> get_lock_info(std::string_view name) const;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) const;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() const;
  // The whole row is written: an absent time is stored as NULL.
  Status save_circuit_breaker(const CircuitBreakerState& state) const;
  Result<bool> save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                       const CircuitBreakerState& state) const;
  // One task_metrics row, recorded now.
  Status record_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                       std::optional<int64_t> memory_bytes, bool succeeded, const std::optional<std::string>& ns) const;

  // ---- Claims and execution claims -----------------------------
  // The claim and epoch states are the facade's (storage.hpp).
  Result<DequeueOutcome> dequeue(const std::vector<std::string>& queues, int64_t now,
                                 const std::optional<std::string>& ns, const LifoQueues& lifo,
                                 std::optional<std::string_view> owner = std::nullopt) const;
  // Jobs claimed from earlier queues are returned even when a later queue
  // fails (that error is logged), so no claimed job is left undispatched.
  Result<ClaimOutcome> claim_batch(const std::vector<std::string>& queues, int64_t now,
                                   const std::optional<std::string>& ns, uint32_t limit, const LifoQueues& lifo,
                                   std::optional<std::string_view> owner = std::nullopt) const;
  // One epoch per id in input order; none where the job already had a claim.
  Result<std::vector<std::optional<int64_t>>> claim_executions(const std::vector<std::string>& ids,
                                                               std::string_view owner) const;
  Result<std::optional<int64_t>> claim_execution(std::string_view id, std::string_view owner) const;
  Status reschedule(std::string_view id, int64_t run_at, const std::optional<std::string>& ns) const;
  Status clear_execution_claim(std::string_view id, const std::optional<std::string>& ns) const;
  // With an `expected_attempt`, only while the job is still Running that
  // attempt, checked in the write's own transaction: a claim can outlive its
  // attempt (reschedule keeps it), and one taken over after its job moved on
  // would fence out the attempt now running, or settle one no longer there.
  Result<ReclaimResult> reclaim_execution(std::string_view id, std::string_view expected_owner,
                                          std::string_view new_owner,
                                          std::optional<int64_t> expected_epoch = std::nullopt,
                                          std::optional<int32_t> expected_attempt = std::nullopt) const;
  Result<SettleOutcome> claim_settle(std::string_view id, SettleMode mode, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_execution_claims(int64_t cutoff) const;
  Result<FenceCheck> check_fence(std::string_view id, std::string_view owner, int32_t attempt,
                                 std::optional<int64_t> epoch, const std::optional<std::string>& ns) const;

  // ---- Durable steps --------------------------------------------
  // Both commits run the claim guard with adoption of a missing claim and
  // clamp `limits` to the ceilings of StepLimits first.
  Result<std::vector<StepRecord>> load_steps(std::string_view job_id, const std::optional<std::string>& ns) const;
  Result<bool> commit_run(const StepLease& fence, const StepCommit& step, const StepLimits& limits,
                          const std::optional<std::string>& ns) const;
  Result<SleepCommit> commit_sleep(const StepLease& fence, const StepCommit& step, int64_t wake_at,
                                   const StepLimits& limits, const std::optional<std::string>& ns) const;

  // ---- Completion, retries and dependents --
  // Every terminal transition other than Complete cancels the job's Pending
  // dependents (transitively) and returns them for the caller to announce.
  Result<FenceCheck> complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                  const std::optional<std::string>& ns,
                                  const std::optional<AttemptFence>& fence = std::nullopt) const;
  // All or nothing for the entries it completes; one task metric per job.
  Result<std::vector<FenceCheck>> complete_batch(const std::vector<BatchCompletion>& entries,
                                                 const std::optional<std::string>& ns) const;
  Status schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                        const std::optional<AttemptFence>& fence = std::nullopt,
                        const std::optional<FailedAttempt>& failed = std::nullopt) const;
  Result<std::vector<Job>> mark_cancelled(std::string_view id, const std::optional<std::string>& ns,
                                          const std::optional<AttemptMetric>& metric) const;
  Status record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                          const std::optional<std::string>& ns) const;
  // See Storage::release_abandoned.
  Result<bool> release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                 std::string_view task_name, std::string_view note,
                                 const std::optional<std::string>& ns) const;
  // With a namespace a job of another namespace (or of none) is not requeued.
  Result<bool> requeue_job(std::string_view id, int64_t run_at,
                           const std::optional<std::string>& ns = std::nullopt) const;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, std::string_view error,
                                               const std::optional<std::string>& metadata_override, bool shed,
                                               const std::optional<AttemptFence>& fence = std::nullopt,
                                               const std::optional<FailedAttempt>& failed = std::nullopt) const;
  Result<std::vector<Job>> cascade_to_dependents(std::string_view id, std::string_view reason,
                                                 const std::optional<std::string>& ns) const;

  // ---- Reads and control -------------------------
  Result<std::optional<Job>> get_job(std::string_view id, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_jobs_filtered(const JobListFilter& filter, int64_t limit, int64_t offset) const;
  Result<std::vector<Job>> list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor) const;
  Result<std::vector<Job>> list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const;
  Result<std::vector<Job>> list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependents(std::string_view id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> get_dependencies(std::string_view id, const std::optional<std::string>& ns) const;
  Result<std::vector<JobErrorEntry>> get_job_errors(std::string_view id, const std::optional<std::string>& ns) const;
  Result<bool> is_cancel_requested(std::string_view id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> cancel_requested_among(const std::vector<std::string>& ids) const;
  Status update_progress(std::string_view id, int32_t progress, const std::optional<std::string>& ns) const;
  Result<std::pair<bool, std::vector<Job>>> cancel_job(std::string_view id, const std::optional<std::string>& ns) const;
  Result<bool> request_cancel(std::string_view id, const std::optional<std::string>& ns) const;
  // The bulk operations act on every namespace unless one is given; then
  // jobs of other namespaces and jobs without one are left alone.
  Result<uint64_t> revoke_task(std::string_view task_name, const std::optional<std::string>& ns = std::nullopt) const;
  Result<uint64_t> purge_queue(std::string_view queue, const std::optional<std::string>& ns = std::nullopt) const;
  // The retention preview: what the retention purges
  // at `now` would remove from the namespace (none: the rows without one),
  // counted without deleting. count_dead is its dead-letter figure.
  Result<uint64_t> count_dead(std::optional<int64_t> cutoff, int64_t now, const std::optional<std::string>& ns) const;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                            const std::optional<std::string>& ns) const;
  // The preview's other figures: what purge_completed_with_ttl,
  // purge_job_errors, purge_metrics and purge_task_logs would remove.
  Result<uint64_t> count_archived(std::optional<int64_t> cutoff, int64_t now,
                                  const std::optional<std::string>& ns) const;
  Result<uint64_t> count_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> count_metrics(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> count_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const;
  // Archive purges. A cutoff in the future is refused:
  // it would purge every archived job.
  // Complete jobs completed before `cutoff`, with their job errors, task logs
  // and task metrics; of the namespace when one is given.
  Result<uint64_t> purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const;
  // Retention of the namespace's archive (none: the rows without one).
  Result<uint64_t> purge_completed_with_ttl(std::optional<int64_t> cutoff, const std::optional<std::string>& ns) const;

  // ---- Maintenance scans ----------------------------
  using ExpiredObserver = storage::ExpiredObserver;
  Result<uint64_t> expire_pending_jobs(int64_t now) const;
  Result<uint64_t> expire_pending_jobs_observed(int64_t now, const ExpiredObserver& observer) const;
  // Nothing to sweep: the claim's dependency test ends a Pending job whose
  // dependency ended without completing, as it ends every dependent of a job
  // taken out here. Answers 0.
  Result<uint64_t> cancel_doomed_dependents(int64_t now) const;
  Result<std::vector<TimedOutJob>> list_timed_out_jobs(int64_t now, const std::optional<std::string>& ns) const;
  Result<std::vector<OrphanedJob>> recover_orphaned_jobs(const std::vector<std::string>& live_owners, int64_t now,
                                                         const std::optional<std::string>& ns) const;
  // The Running jobs whose execution claim names `owner`: a new run under a
  // worker id recovers what a dead run under that id left.
  Result<std::vector<OrphanedJob>> jobs_claimed_by(std::string_view owner, const std::optional<std::string>& ns) const;
  // A negative quota is refused; 0 keeps no archived rows of the namespace.
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) const;

  // ---- Statistics and counters -----------------------------
  Result<QueueStats> stats(const std::optional<std::string>& ns) const;
  Result<QueueStats> stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) const;
  Result<QueueStatsMap> stats_all_queues(const std::optional<std::string>& ns) const;
  Result<int64_t> count_running_by_task(std::string_view task_name, const std::optional<std::string>& ns) const;
  Result<int64_t> count_pending_by_queue(std::string_view queue, const std::optional<std::string>& ns) const;

  // ---- Worker registry ----------------------------------------
  // Registration replaces the whole row: absent optional values become NULL.
  Status register_worker(const WorkerRegistration& registration) const;
  Result<std::vector<WorkerRecord>> list_workers(const std::optional<std::string>& ns) const;
  // Whether the worker is asked to drain; absent when it has no row.
  Result<std::optional<bool>> worker_heartbeat(std::string_view worker_id,
                                               const std::optional<std::string>& resource_health) const;
  Status set_worker_status(std::string_view worker_id, bool draining) const;
  Result<bool> request_worker_drain(std::string_view worker_id, const std::optional<std::string>& ns) const;
  Result<std::vector<std::string>> list_live_workers(int64_t cutoff) const;
  // The ids of the rows deleted for being silent more than kWorkerLivenessMs;
  // a worker whose heartbeat came in meanwhile keeps its row and is not listed.
  Result<std::vector<std::string>> reap_dead_workers() const;
  Status unregister_worker(std::string_view worker_id) const;

  // ---- Bulk deletions --------------------------------
  // Dead letters failed before `cutoff`, of the namespace when one is given.
  Result<uint64_t> purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const;
  // Retention of one namespace's history (none: the rows without one).
  Result<uint64_t> purge_dead_with_ttl(std::optional<int64_t> cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_task_logs(int64_t cutoff, const std::optional<std::string>& ns) const;
  // The dashboard audit trail: a batch stored whole or not at all (a record
  // whose id is stored already is skipped), and the purge of one namespace's
  // rows recorded before `cutoff`, of that access only when one is given.
  Status append_audit(const std::vector<AuditRecord>& records) const;
  Result<uint64_t> purge_audit(std::string_view ns, int64_t cutoff, std::optional<std::string_view> access) const;
  // A negative quota is refused; 0 trims every dead letter of the namespace.
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) const;
  // Expired, read-past and fully acknowledged messages, at most `budget`.
  Result<uint64_t> purge_topic_messages(int64_t now, int64_t budget) const;

  // ---- Topics and subscriptions --------------------------------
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
  // Each due message goes to at most one lease per lease period.
  Result<std::vector<TopicMessage>> lease_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                         int64_t limit, int64_t visibility_ms, int64_t now) const;
  Result<bool> ack_message(std::string_view topic, std::string_view subscription_name,
                           std::string_view message_id) const;
  Result<bool> nack_message(std::string_view topic, std::string_view subscription_name,
                            std::string_view message_id) const;
  Result<std::vector<TopicLogStat>> topic_log_stats() const;
  Result<std::vector<TopicBacklogStat>> topic_backlog_stats() const;

  // ---- Dead letters ---------------------------------------
  // The listings without a namespace show every namespace; the retry scan
  // without one sees only entries without one, and never shed entries.
  Result<std::vector<DeadJobEntry>> dead_letters(int64_t limit, int64_t offset,
                                                 const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(std::string_view task_name, int64_t limit, int64_t offset,
                                                         const std::optional<std::string>& ns) const;
  // Keyset page after (failed_at, id), newest first, ties by id descending.
  Result<std::vector<DeadJobEntry>> dead_letters_after(const std::optional<std::string>& queue,
                                                       const std::optional<std::string>& task_name, int64_t limit,
                                                       const std::optional<KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) const;
  Result<std::vector<DeadJobEntry>> dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                         const std::optional<std::string>& ns,
                                                         const std::vector<std::string>& queues, int64_t limit) const;
  // The entry's job again as a new Pending job due now. The entry is claimed
  // (taken out) before the enqueue, so of concurrent retries one makes a job,
  // and it is written back when the enqueue fails. Returns the new job's id.
  Result<std::string> retry_dead(std::string_view id, const std::optional<std::string>& ns) const;
  Result<bool> delete_dead(std::string_view id, const std::optional<std::string>& ns) const;
  Result<uint64_t> purge_dead_by_task(std::string_view task_name, const std::optional<std::string>& ns) const;

  // ==== Periodic tasks ==========================================
  // A task is its name within its namespace; without a namespace these see
  // only the tasks without one, except due_periodic_tasks, which then lists
  // the due tasks of every namespace.
  // Declaring again keeps `enabled` and `last_run`, and `next_run` unless the
  // cron expression or the time zone changed. Kwargs are refused.
  Status register_periodic(const NewPeriodic& declaration) const;
  Result<std::vector<PeriodicEntry>> list_periodic(const std::optional<std::string>& ns) const;
  Result<bool> delete_periodic(std::string_view name, const std::optional<std::string>& ns) const;
  // True when the task exists, also when it already had that state.
  Result<bool> set_periodic_enabled(std::string_view name, bool enabled, const std::optional<std::string>& ns) const;
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(int64_t now, const std::optional<std::string>& ns) const;
  // Writes the runs only while the stored next run is `expected_next_run`;
  // true when it did.
  Result<bool> advance_periodic(std::string_view name, std::optional<int64_t> last_run, int64_t next_run,
                                int64_t expected_next_run, const std::optional<std::string>& ns) const;

  // History beside the jobs. Without a namespace the reads
  // show every namespace; a line is written with the writer's namespace.
  Status write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                        std::string_view message, const std::optional<std::string>& extra,
                        const std::optional<std::string>& ns) const;
  // One job's lines, oldest first.
  Result<std::vector<LogEntry>> get_task_logs(std::string_view job_id, const std::optional<std::string>& ns) const;
  // Lines logged at or after `since`, of that task and level when given,
  // newest first, at most `limit`.
  Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, int64_t since, int64_t limit,
                                                const std::optional<std::string>& ns) const;
  // Metrics recorded at or after `since`, of that task when given, newest first.
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                               const std::optional<std::string>& ns) const;
  Status record_replay(std::string_view original_job_id, std::string_view replay_job_id,
                       const std::optional<std::vector<uint8_t>>& original_result,
                       const std::optional<std::vector<uint8_t>>& replay_result,
                       const std::optional<std::string>& original_error,
                       const std::optional<std::string>& replay_error) const;
  // The replays of one job, newest first; no namespace applies.
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(std::string_view original_job_id) const;

 private:
  struct Shared;  // redis_internal.hpp
  explicit RedisStorage(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

static_assert(StorageBackend<RedisStorage>);

}  // namespace orvane::storage

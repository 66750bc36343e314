// The storage backend contract: the operations every backend (SQLite,
// PostgreSQL, Redis) carries under the same names, with the same inputs and
// results. Backends are not objects behind an interface: the facade
// (storage.hpp) holds one of them and each of its operations dispatches to
// it; the concept below states the operations once, and every backend's
// header asserts that its type meets it. What each operation does, its
// namespace scope and its refusals are the facade's to say (storage.hpp).
// Members a backend holds for itself alone (its pool, SQLite's wake-ups,
// PostgreSQL's schema, Redis's key prefix and sessions) are not part of it.
#pragma once

#include <concepts>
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

namespace orvane::storage {

// The operations, in the order of the backends' headers.
template <class B>
concept StorageBackend = requires(
    const B& b, const std::optional<std::string>& ns, const std::string& string, int64_t n, NewJob new_job,
    std::vector<NewJob> new_jobs, const JobTie& job_tie, const ShedRow* shed_row, const DebounceOptions& debounce,
    const std::vector<Job>& jobs, std::string_view text, int32_t i32, uint32_t u32, double x,
    const CircuitBreakerState& breaker, const std::optional<CircuitBreakerState>& opt_breaker,
    const std::vector<std::string>& texts, const LifoQueues& lifo, std::optional<std::string_view> opt_text,
    std::optional<int64_t> opt_n, std::optional<int32_t> opt_i32, SettleMode settle, const StepLease& lease,
    const StepCommit& step, const StepLimits& limits, std::optional<std::vector<uint8_t>> result,
    const std::optional<AttemptFence>& opt_fence, const std::vector<BatchCompletion>& completions,
    const std::optional<FailedAttempt>& failed, bool flag, const AttemptFence& fence, const Job& job,
    const JobListFilter& filter, const std::optional<KeysetCursor>& cursor, const RetentionCutoffs& cutoffs,
    const ExpiredObserver& observer, const WorkerRegistration& worker, const std::vector<AuditRecord>& audit,
    TopicMode mode, const SubEntry& subscription, std::span<const uint8_t> bytes, const NewPeriodic& periodic,
    const std::optional<std::vector<uint8_t>>& opt_bytes) {
  // ---- Shared members
  { b.quota_cache() } -> std::same_as<storage::QuotaCache&>;
  { b.notify_or_defer(ns, string, n) } -> std::same_as<void>;

  // ---- Opening and migration
  { b.is_migrated() } -> std::same_as<Result<bool>>;
  { b.migrate() } -> std::same_as<Result<migrations::MigrationReport>>;
  { b.archive_old_jobs(n, ns) } -> std::same_as<Result<uint64_t>>;

  // ---- Enqueue
  { b.enqueue(new_job) } -> std::same_as<Result<Job>>;
  { b.enqueue_unique(new_job) } -> std::same_as<Result<std::pair<Job, bool>>>;
  { b.enqueue_tied(new_job, job_tie, shed_row) } -> std::same_as<Result<TiedEnqueue>>;
  { b.enqueue_batch(new_jobs) } -> std::same_as<Result<std::vector<Job>>>;
  { b.enqueue_unique_batch(new_jobs) } -> std::same_as<Result<std::vector<std::pair<Job, bool>>>>;
  { b.enqueue_debounced(new_job, debounce) } -> std::same_as<Result<Job>>;
  { b.record_shed_jobs(jobs, text) } -> std::same_as<Status>;

  // ---- Settings and the admission count
  { b.get_setting(text) } -> std::same_as<Result<std::optional<std::string>>>;
  { b.set_setting(text, text) } -> std::same_as<Status>;
  { b.delete_setting(text) } -> std::same_as<Result<bool>>;
  { b.set_setting_if(text, ns, text) } -> std::same_as<Result<bool>>;
  { b.count_namespace_jobs(ns, i32) } -> std::same_as<Result<int64_t>>;

  // ---- Queue pause, rate limits, breakers, locks
  { b.pause_queue(text, ns) } -> std::same_as<Status>;
  { b.resume_queue(text, ns) } -> std::same_as<Status>;
  { b.list_paused_queues(ns) } -> std::same_as<Result<std::vector<std::string>>>;
  { b.acquire_rate_limit(text, u32, x, x) } -> std::same_as<Result<bool>>;
  { b.acquire_lock(text, text, n) } -> std::same_as<Result<bool>>;
  { b.get_circuit_breaker(text) } -> std::same_as<Result<std::optional<CircuitBreakerState>>>;
  { b.list_circuit_breakers() } -> std::same_as<Result<std::vector<CircuitBreakerState>>>;
  { b.save_circuit_breaker(breaker) } -> std::same_as<Status>;
  { b.save_circuit_breaker_if(opt_breaker, breaker) } -> std::same_as<Result<bool>>;

  // ---- Claims and execution claims
  { b.dequeue(texts, n, ns, lifo, opt_text) } -> std::same_as<Result<DequeueOutcome>>;
  { b.claim_batch(texts, n, ns, u32, lifo, opt_text) } -> std::same_as<Result<ClaimOutcome>>;
  { b.claim_executions(texts, text) } -> std::same_as<Result<std::vector<std::optional<int64_t>>>>;
  { b.claim_execution(text, text) } -> std::same_as<Result<std::optional<int64_t>>>;
  { b.reschedule(text, n, ns) } -> std::same_as<Status>;
  { b.clear_execution_claim(text, ns) } -> std::same_as<Status>;
  { b.reclaim_execution(text, text, text, opt_n, opt_i32) } -> std::same_as<Result<ReclaimResult>>;
  { b.claim_settle(text, settle, ns) } -> std::same_as<Result<SettleOutcome>>;
  { b.purge_execution_claims(n) } -> std::same_as<Result<uint64_t>>;
  { b.check_fence(text, text, i32, opt_n, ns) } -> std::same_as<Result<FenceCheck>>;

  // ---- Durable steps
  { b.load_steps(text, ns) } -> std::same_as<Result<std::vector<StepRecord>>>;
  { b.commit_run(lease, step, limits, ns) } -> std::same_as<Result<bool>>;
  { b.commit_sleep(lease, step, n, limits, ns) } -> std::same_as<Result<SleepCommit>>;

  // ---- Completion, retries and dependents
  { b.complete_job(text, result, ns, opt_fence) } -> std::same_as<Result<FenceCheck>>;
  { b.complete_batch(completions, ns) } -> std::same_as<Result<std::vector<FenceCheck>>>;
  { b.schedule_retry(text, n, ns, opt_fence, failed) } -> std::same_as<Status>;
  { b.record_metric(text, text, n, opt_n, flag, ns) } -> std::same_as<Status>;
  { b.mark_cancelled(text, ns) } -> std::same_as<Result<std::vector<Job>>>;
  { b.record_job_error(text, i32, text, ns) } -> std::same_as<Status>;
  { b.release_abandoned(text, fence, n, text, text, ns) } -> std::same_as<Result<bool>>;
  { b.requeue_job(text, n, ns) } -> std::same_as<Result<bool>>;
  { b.move_to_dead_letter(job, text, ns, flag, opt_fence, failed) } -> std::same_as<Result<std::vector<Job>>>;
  { b.cascade_to_dependents(text, text, ns) } -> std::same_as<Result<std::vector<Job>>>;

  // ---- Reads and control
  { b.get_job(text, ns) } -> std::same_as<Result<std::optional<Job>>>;
  { b.list_jobs_filtered(filter, n, n) } -> std::same_as<Result<std::vector<Job>>>;
  { b.list_jobs_filtered_after(filter, n, cursor) } -> std::same_as<Result<std::vector<Job>>>;
  { b.list_archived(n, n, ns) } -> std::same_as<Result<std::vector<Job>>>;
  { b.list_archived_after(n, cursor, ns) } -> std::same_as<Result<std::vector<Job>>>;
  { b.get_dependents(text, ns) } -> std::same_as<Result<std::vector<std::string>>>;
  { b.get_dependencies(text, ns) } -> std::same_as<Result<std::vector<std::string>>>;
  { b.get_job_errors(text, ns) } -> std::same_as<Result<std::vector<JobErrorEntry>>>;
  { b.is_cancel_requested(text, ns) } -> std::same_as<Result<bool>>;
  { b.update_progress(text, i32, ns) } -> std::same_as<Status>;
  { b.cancel_job(text, ns) } -> std::same_as<Result<std::pair<bool, std::vector<Job>>>>;
  { b.request_cancel(text, ns) } -> std::same_as<Result<bool>>;
  { b.revoke_task(text, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_queue(text, ns) } -> std::same_as<Result<uint64_t>>;
  { b.count_dead(opt_n, n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.dry_run_retention(cutoffs, n, ns) } -> std::same_as<Result<RetentionCounts>>;
  { b.purge_completed(n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_completed_with_ttl(opt_n, ns) } -> std::same_as<Result<uint64_t>>;

  // ---- Maintenance scans
  { b.expire_pending_jobs(n) } -> std::same_as<Result<uint64_t>>;
  { b.expire_pending_jobs_observed(n, observer) } -> std::same_as<Result<uint64_t>>;
  { b.list_timed_out_jobs(n, ns) } -> std::same_as<Result<std::vector<TimedOutJob>>>;
  { b.recover_orphaned_jobs(texts, n, ns) } -> std::same_as<Result<std::vector<OrphanedJob>>>;
  { b.jobs_claimed_by(text, ns) } -> std::same_as<Result<std::vector<OrphanedJob>>>;
  { b.trim_archived_over(ns, n) } -> std::same_as<Result<uint64_t>>;

  // ---- Statistics and counters
  { b.stats(ns) } -> std::same_as<Result<QueueStats>>;
  { b.stats_by_queue(text, ns) } -> std::same_as<Result<QueueStats>>;
  { b.stats_all_queues(ns) } -> std::same_as<Result<QueueStatsMap>>;
  { b.count_running_by_task(text, ns) } -> std::same_as<Result<int64_t>>;
  { b.count_pending_by_queue(text, ns) } -> std::same_as<Result<int64_t>>;

  // ---- Worker registry
  { b.register_worker(worker) } -> std::same_as<Status>;
  { b.list_workers(ns) } -> std::same_as<Result<std::vector<WorkerRecord>>>;
  { b.worker_heartbeat(text, ns) } -> std::same_as<Result<std::optional<bool>>>;
  { b.set_worker_status(text, flag) } -> std::same_as<Status>;
  { b.request_worker_drain(text, ns) } -> std::same_as<Result<bool>>;
  { b.list_live_workers(n) } -> std::same_as<Result<std::vector<std::string>>>;
  { b.reap_dead_workers() } -> std::same_as<Result<std::vector<std::string>>>;
  { b.unregister_worker(text) } -> std::same_as<Status>;

  // ---- Maintenance: locks, settings, retention purges, dead-letter retry
  { b.extend_lock(text, text, n) } -> std::same_as<Result<bool>>;
  { b.reap_expired_locks(n) } -> std::same_as<Result<uint64_t>>;
  { b.release_lock(text, text) } -> std::same_as<Result<bool>>;
  { b.get_lock_info(text) } -> std::same_as<Result<std::optional<LockRow>>>;
  { b.list_settings() } -> std::same_as<Result<std::map<std::string, std::string>>>;
  { b.purge_dead(n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_dead_with_ttl(opt_n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_job_errors(n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_metrics(n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_task_logs(n, ns) } -> std::same_as<Result<uint64_t>>;
  { b.append_audit(audit) } -> std::same_as<Status>;
  { b.purge_audit(text, n, opt_text) } -> std::same_as<Result<uint64_t>>;
  { b.trim_dead_over(ns, n) } -> std::same_as<Result<uint64_t>>;
  { b.purge_topic_messages(n, n) } -> std::same_as<Result<uint64_t>>;

  // ---- Topics and subscriptions
  { b.declare_topic(text, mode, opt_n) } -> std::same_as<Status>;
  { b.get_topic(text) } -> std::same_as<Result<std::optional<DeclaredTopic>>>;
  { b.list_declared_topics() } -> std::same_as<Result<std::vector<DeclaredTopic>>>;
  { b.register_subscription(subscription) } -> std::same_as<Status>;
  { b.list_subscriptions() } -> std::same_as<Result<std::vector<SubEntry>>>;
  { b.list_topic_subscriptions(text) } -> std::same_as<Result<std::vector<SubEntry>>>;
  { b.unsubscribe(text, text) } -> std::same_as<Result<bool>>;
  { b.set_subscription_active(text, text, flag) } -> std::same_as<Result<bool>>;
  { b.reap_ephemeral_subscriptions(texts) } -> std::same_as<Result<uint64_t>>;
  { b.append_topic_message(text, bytes, ns, ns, opt_n) } -> std::same_as<Result<TopicMessage>>;
  { b.read_topic_messages(text, text, n) } -> std::same_as<Result<std::vector<TopicMessage>>>;
  { b.ack_topic_cursor(text, text, text) } -> std::same_as<Result<bool>>;
  { b.lease_topic_messages(text, text, n, n, n) } -> std::same_as<Result<std::vector<TopicMessage>>>;
  { b.ack_message(text, text, text) } -> std::same_as<Result<bool>>;
  { b.nack_message(text, text, text) } -> std::same_as<Result<bool>>;
  { b.topic_log_stats() } -> std::same_as<Result<std::vector<TopicLogStat>>>;
  { b.topic_backlog_stats() } -> std::same_as<Result<std::vector<TopicBacklogStat>>>;
  { b.dead_letters(n, n, ns) } -> std::same_as<Result<std::vector<DeadJobEntry>>>;
  { b.dead_letters_by_task(text, n, n, ns) } -> std::same_as<Result<std::vector<DeadJobEntry>>>;
  { b.dead_letters_after(ns, ns, n, cursor, ns) } -> std::same_as<Result<std::vector<DeadJobEntry>>>;
  { b.dlq_retry_candidates(n, u32, ns, texts, n) } -> std::same_as<Result<std::vector<DeadJobEntry>>>;
  { b.retry_dead(text, ns) } -> std::same_as<Result<std::string>>;
  { b.delete_dead(text, ns) } -> std::same_as<Result<bool>>;
  { b.purge_dead_by_task(text, ns) } -> std::same_as<Result<uint64_t>>;
  { b.register_periodic(periodic) } -> std::same_as<Status>;
  { b.list_periodic(ns) } -> std::same_as<Result<std::vector<PeriodicEntry>>>;
  { b.delete_periodic(text, ns) } -> std::same_as<Result<bool>>;
  { b.set_periodic_enabled(text, flag, ns) } -> std::same_as<Result<bool>>;
  { b.due_periodic_tasks(n, ns) } -> std::same_as<Result<std::vector<PeriodicEntry>>>;
  { b.advance_periodic(text, opt_n, n, n, ns) } -> std::same_as<Result<bool>>;
  { b.write_task_log(text, text, text, text, ns, ns) } -> std::same_as<Status>;
  { b.get_task_logs(text, ns) } -> std::same_as<Result<std::vector<LogEntry>>>;
  { b.query_task_logs(ns, ns, n, n, ns) } -> std::same_as<Result<std::vector<LogEntry>>>;
  { b.get_metrics(ns, n, ns) } -> std::same_as<Result<std::vector<MetricEntry>>>;
  { b.record_replay(text, text, opt_bytes, opt_bytes, ns, ns) } -> std::same_as<Status>;
  { b.get_replay_history(text) } -> std::same_as<Result<std::vector<ReplayHistoryEntry>>>;
};

}  // namespace orvane::storage

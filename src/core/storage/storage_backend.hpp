// The storage backend contract: the operations every backend (SQLite,
// PostgreSQL, Redis) carries under the same names, with the same inputs and
// results. Backends are not objects behind an interface: the facade
// (storage.hpp) holds one of them and each of its operations dispatches to
// it; the concept below states the operations once (those that are one call
// as the facade declares them, from storage_operations.inc; the rest as the
// facade's own steps call them), and every backend's header asserts that its
// type meets it. What each operation does, its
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
#include "core/records/local_wakes.hpp"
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
// ---- The operations of storage_operations.inc, as the facade calls them
// clang-format off
#define ORVANE_STORAGE_OP(R, name, params, args) \
  requires requires params { { b.name args } -> std::same_as<R>; };
// clang-format on
#define ORVANE_SHARED_SQL_OP ORVANE_STORAGE_OP
#define ORVANE_DIALECT_SQL_OP ORVANE_STORAGE_OP
#include "core/storage/storage_operations.inc"
#undef ORVANE_DIALECT_SQL_OP
#undef ORVANE_SHARED_SQL_OP
#undef ORVANE_STORAGE_OP
  // ---- Shared members
  { b.quota_cache() } -> std::same_as<storage::QuotaCache&>;
  { b.local_wakes() } -> std::same_as<storage::LocalWakes&>;
  { b.notify_or_defer(ns, string, n) } -> std::same_as<void>;

  // ---- Opening and migration
  { b.migrate() } -> std::same_as<Result<migrations::MigrationReport>>;
  { b.archive_old_jobs(n, ns) } -> std::same_as<Result<uint64_t>>;

  // ---- Enqueue
  { b.enqueue(new_job) } -> std::same_as<Result<Job>>;
  { b.enqueue_unique(new_job) } -> std::same_as<Result<std::pair<Job, bool>>>;
  { b.enqueue_tied(new_job, job_tie, shed_row) } -> std::same_as<Result<TiedEnqueue>>;
  { b.enqueue_batch(new_jobs) } -> std::same_as<Result<std::vector<Job>>>;
  { b.enqueue_unique_batch(new_jobs) } -> std::same_as<Result<std::vector<std::pair<Job, bool>>>>;
  { b.enqueue_debounced(new_job, debounce) } -> std::same_as<Result<Job>>;

  // ---- Settings and the admission count

  // ---- Queue pause, rate limits, breakers, locks
  { b.pause_queue(text, ns) } -> std::same_as<Status>;
  { b.acquire_lock(text, text, n) } -> std::same_as<Result<bool>>;

  // ---- Claims and execution claims
  { b.dequeue(texts, n, ns, lifo, opt_text) } -> std::same_as<Result<DequeueOutcome>>;
  { b.claim_batch(texts, n, ns, u32, lifo, opt_text) } -> std::same_as<Result<ClaimOutcome>>;
  { b.reclaim_execution(text, text, text, opt_n, opt_i32) } -> std::same_as<Result<ReclaimResult>>;

  // ---- Durable steps

  // ---- Completion, retries and dependents
  { b.complete_job(text, result, ns, opt_fence) } -> std::same_as<Result<FenceCheck>>;
  { b.complete_batch(completions, ns) } -> std::same_as<Result<std::vector<FenceCheck>>>;
  { b.schedule_retry(text, n, ns, opt_fence, failed) } -> std::same_as<Status>;
  { b.requeue_job(text, n, ns) } -> std::same_as<Result<bool>>;
  { b.move_to_dead_letter(job, text, ns, flag, opt_fence, failed) } -> std::same_as<Result<std::vector<Job>>>;

  // ---- Reads and control
  { b.list_jobs_filtered_after(filter, n, cursor) } -> std::same_as<Result<std::vector<Job>>>;
  { b.cancel_job(text, ns) } -> std::same_as<Result<std::pair<bool, std::vector<Job>>>>;
  { b.revoke_task(text, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_queue(text, ns) } -> std::same_as<Result<uint64_t>>;
  { b.purge_completed(n, ns) } -> std::same_as<Result<uint64_t>>;

  // ---- Maintenance scans

  // ---- Statistics and counters

  // ---- Worker registry

  // ---- Maintenance: locks, settings, retention purges, dead-letter retry
  { b.extend_lock(text, text, n) } -> std::same_as<Result<bool>>;
  { b.release_lock(text, text) } -> std::same_as<Result<bool>>;
  { b.get_lock_info(text) } -> std::same_as<Result<std::optional<LockRow>>>;
  { b.list_settings() } -> std::same_as<Result<std::map<std::string, std::string>>>;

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
};

}  // namespace orvane::storage

// The members of SqlOperations (sql_operations.hpp): each runs the body
// written once for both dialects on the backend's session. Included only by
// each SQL backend's sql_operations.cpp, which instantiates them.
// Thread-safety: as the deriving backend.
#pragma once

#include <utility>

#include "core/records/clock.hpp"
#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/claim_flow.hpp"
#include "core/storage/sql_common/control_flow.hpp"
#include "core/storage/sql_common/coordination_flow.hpp"
#include "core/storage/sql_common/dead_letter_flow.hpp"
#include "core/storage/sql_common/enqueue_flow.hpp"
#include "core/storage/sql_common/history_flow.hpp"
#include "core/storage/sql_common/job_query_flow.hpp"
#include "core/storage/sql_common/maintenance_scan_flow.hpp"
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

template <class Self, class Db>
Result<Job> SqlOperations<Self, Db>::enqueue(NewJob input) const {
  return sql_common::enqueue(db(), std::move(input));
}

template <class Self, class Db>
Result<DequeueOutcome> SqlOperations<Self, Db>::dequeue(const std::vector<std::string>& queues, int64_t now,
                                                        const std::optional<std::string>& ns, const LifoQueues& lifo,
                                                        std::optional<std::string_view> owner) const {
  return sql_common::dequeue(db(), queues, now, ns, lifo, owner);
}

template <class Self, class Db>
Result<ClaimOutcome> SqlOperations<Self, Db>::claim_batch(const std::vector<std::string>& queues, int64_t now,
                                                          const std::optional<std::string>& ns, uint32_t limit,
                                                          const LifoQueues& lifo,
                                                          std::optional<std::string_view> owner) const {
  return sql_common::claim_batch(db(), queues, now, ns, limit, lifo, owner);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::reschedule(std::string_view id, int64_t run_at,
                                           const std::optional<std::string>& ns) const {
  return sql_common::reschedule(db(), id, run_at, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::clear_execution_claim(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::clear_execution_claim(db(), id, ns);
}

template <class Self, class Db>
Result<ReclaimResult> SqlOperations<Self, Db>::reclaim_execution(std::string_view id, std::string_view expected_owner,
                                                                 std::string_view new_owner,
                                                                 std::optional<int64_t> expected_epoch,
                                                                 std::optional<int32_t> expected_attempt) const {
  return sql_common::reclaim_execution(db(), id, expected_owner, new_owner, expected_epoch, expected_attempt);
}

template <class Self, class Db>
Result<SettleOutcome> SqlOperations<Self, Db>::claim_settle(std::string_view id, SettleMode mode,
                                                            const std::optional<std::string>& ns) const {
  return sql_common::claim_settle(db(), id, mode, ns);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_execution_claims(int64_t cutoff) const {
  return sql_common::purge_execution_claims(db(), cutoff);
}

template <class Self, class Db>
Result<FenceCheck> SqlOperations<Self, Db>::check_fence(std::string_view id, std::string_view owner, int32_t attempt,
                                                        std::optional<int64_t> epoch,
                                                        const std::optional<std::string>& ns) const {
  return sql_common::check_fence(db(), id, owner, attempt, epoch, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::record_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                              std::optional<int64_t> memory_bytes, bool succeeded,
                                              const std::optional<std::string>& ns) const {
  return sql_common::record_metric(db(), task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::schedule_retry(std::string_view id, int64_t run_at,
                                               const std::optional<std::string>& ns,
                                               const std::optional<AttemptFence>& fence,
                                               const std::optional<FailedAttempt>& failed) const {
  return sql_common::schedule_retry(db(), id, run_at, ns, fence, failed);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::mark_cancelled(std::string_view id,
                                                                 const std::optional<std::string>& ns) const {
  return sql_common::mark_cancelled(db(), id, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                                                 const std::optional<std::string>& ns) const {
  return sql_common::record_job_error(db(), id, attempt, error, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::requeue_job(std::string_view id, int64_t run_at,
                                                  const std::optional<std::string>& ns) const {
  return sql_common::requeue_job(db(), id, run_at, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                                        std::string_view task_name, std::string_view note,
                                                        const std::optional<std::string>& ns) const {
  return sql_common::release_abandoned(db(), id, fence, run_at, task_name, note, ns);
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
  return sql_common::cancel_job(db(), id, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::request_cancel(db(), id, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::update_progress(std::string_view id, int32_t progress,
                                                const std::optional<std::string>& ns) const {
  return sql_common::update_progress(db(), id, progress, ns);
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
  return sql_common::expire_pending_jobs(db(), now, observer);
}

template <class Self, class Db>
Result<std::vector<DeadJobEntry>> SqlOperations<Self, Db>::dead_letters(int64_t limit, int64_t offset,
                                                                        const std::optional<std::string>& ns) const {
  return sql_common::dead_letters(db(), limit, offset, ns);
}

template <class Self, class Db>
Result<std::vector<DeadJobEntry>> SqlOperations<Self, Db>::dead_letters_by_task(
    std::string_view task_name, int64_t limit, int64_t offset, const std::optional<std::string>& ns) const {
  return sql_common::dead_letters_by_task(db(), task_name, limit, offset, ns);
}

template <class Self, class Db>
Result<std::vector<DeadJobEntry>> SqlOperations<Self, Db>::dead_letters_after(
    const std::optional<std::string>& queue, const std::optional<std::string>& task_name, int64_t limit,
    const std::optional<KeysetCursor>& cursor, const std::optional<std::string>& ns) const {
  return sql_common::dead_letters_after(db(), queue, task_name, limit, cursor, ns);
}

template <class Self, class Db>
Result<std::vector<DeadJobEntry>> SqlOperations<Self, Db>::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                                const std::optional<std::string>& ns,
                                                                                const std::vector<std::string>& queues,
                                                                                int64_t limit) const {
  return sql_common::dlq_retry_candidates(db(), cutoff, max_retries, ns, queues, limit);
}

template <class Self, class Db>
Result<std::string> SqlOperations<Self, Db>::retry_dead(std::string_view id,
                                                        const std::optional<std::string>& ns) const {
  return sql_common::retry_dead(db(), id, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::delete_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return sql_common::delete_dead(db(), id, ns);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_dead_by_task(std::string_view task_name,
                                                             const std::optional<std::string>& ns) const {
  return sql_common::purge_dead_by_task(db(), task_name, ns);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                                        const std::optional<std::string>& ns) const {
  return sql_common::cascade_to_dependents(db(), id, reason, ns);
}

template <class Self, class Db>
Result<std::pair<Job, bool>> SqlOperations<Self, Db>::enqueue_unique(NewJob input) const {
  return sql_common::enqueue_unique(db(), std::move(input));
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::enqueue_batch(std::vector<NewJob> inputs) const {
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
  return sql_common::enqueue_tied(db(), std::move(input), tie.sql, shed);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::write_task_log(std::string_view job_id, std::string_view task_name,
                                               std::string_view level, std::string_view message,
                                               const std::optional<std::string>& extra,
                                               const std::optional<std::string>& ns) const {
  return sql_common::write_task_log(db(), job_id, task_name, level, message, extra, ns);
}

template <class Self, class Db>
Result<std::vector<LogEntry>> SqlOperations<Self, Db>::get_task_logs(std::string_view job_id,
                                                                     const std::optional<std::string>& ns) const {
  return sql_common::get_task_logs(db(), job_id, ns);
}

template <class Self, class Db>
Result<std::vector<LogEntry>> SqlOperations<Self, Db>::query_task_logs(const std::optional<std::string>& task_name,
                                                                       const std::optional<std::string>& level,
                                                                       int64_t since, int64_t limit,
                                                                       const std::optional<std::string>& ns) const {
  return sql_common::query_task_logs(db(), task_name, level, since, limit, ns);
}

template <class Self, class Db>
Result<std::vector<MetricEntry>> SqlOperations<Self, Db>::get_metrics(const std::optional<std::string>& task_name,
                                                                      int64_t since,
                                                                      const std::optional<std::string>& ns) const {
  return sql_common::get_metrics(db(), task_name, since, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::record_replay(std::string_view original_job_id, std::string_view replay_job_id,
                                              const std::optional<std::vector<uint8_t>>& original_result,
                                              const std::optional<std::vector<uint8_t>>& replay_result,
                                              const std::optional<std::string>& original_error,
                                              const std::optional<std::string>& replay_error) const {
  return sql_common::record_replay(db(), original_job_id, replay_job_id, original_result, replay_result, original_error,
                                   replay_error);
}

template <class Self, class Db>
Result<std::vector<ReplayHistoryEntry>> SqlOperations<Self, Db>::get_replay_history(
    std::string_view original_job_id) const {
  return sql_common::get_replay_history(db(), original_job_id);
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

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::reap_expired_locks(int64_t now) const {
  return sql_common::reap_expired_locks(db(), now);
}

template <class Self, class Db>
Result<std::vector<TimedOutJob>> SqlOperations<Self, Db>::list_timed_out_jobs(
    int64_t now, const std::optional<std::string>& ns) const {
  return sql_common::list_timed_out_jobs(db(), now, ns);
}

template <class Self, class Db>
Result<std::vector<OrphanedJob>> SqlOperations<Self, Db>::recover_orphaned_jobs(
    const std::vector<std::string>& live_owners, int64_t, const std::optional<std::string>& ns) const {
  return sql_common::recover_orphaned_jobs(db(), live_owners, ns);
}

template <class Self, class Db>
Result<std::vector<OrphanedJob>> SqlOperations<Self, Db>::jobs_claimed_by(std::string_view owner,
                                                                          const std::optional<std::string>& ns) const {
  return sql_common::jobs_claimed_by(db(), owner, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::register_periodic(const NewPeriodic& declaration) const {
  return sql_common::register_periodic(db(), declaration);
}

template <class Self, class Db>
Result<std::vector<PeriodicEntry>> SqlOperations<Self, Db>::list_periodic(const std::optional<std::string>& ns) const {
  return sql_common::list_periodic(db(), ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::delete_periodic(std::string_view name,
                                                      const std::optional<std::string>& ns) const {
  return sql_common::delete_periodic(db(), name, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::set_periodic_enabled(std::string_view name, bool enabled,
                                                           const std::optional<std::string>& ns) const {
  return sql_common::set_periodic_enabled(db(), name, enabled, ns);
}

template <class Self, class Db>
Result<std::vector<PeriodicEntry>> SqlOperations<Self, Db>::due_periodic_tasks(
    int64_t now, const std::optional<std::string>& ns) const {
  return sql_common::due_periodic_tasks(db(), now, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::advance_periodic(std::string_view name, std::optional<int64_t> last_run,
                                                       int64_t next_run, int64_t expected_next_run,
                                                       const std::optional<std::string>& ns) const {
  return sql_common::advance_periodic(db(), name, last_run, next_run, expected_next_run, ns);
}

template <class Self, class Db>
Result<std::optional<Job>> SqlOperations<Self, Db>::get_job(std::string_view id,
                                                            const std::optional<std::string>& ns) const {
  return sql_common::get_job(db(), id, ns);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::list_jobs_filtered(const JobListFilter& filter, int64_t limit,
                                                                     int64_t offset) const {
  return sql_common::list_jobs_filtered(db(), filter, limit, offset);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::list_jobs_filtered_after(
    const JobListFilter& filter, int64_t limit, const std::optional<KeysetCursor>& cursor) const {
  return sql_common::list_jobs_filtered_after(db(), filter, limit, cursor);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::list_archived(int64_t limit, int64_t offset,
                                                                const std::optional<std::string>& ns) const {
  return sql_common::list_archived(db(), limit, offset, ns);
}

template <class Self, class Db>
Result<std::vector<Job>> SqlOperations<Self, Db>::list_archived_after(int64_t limit,
                                                                      const std::optional<KeysetCursor>& cursor,
                                                                      const std::optional<std::string>& ns) const {
  return sql_common::list_archived_after(db(), limit, cursor, ns);
}

template <class Self, class Db>
Result<std::vector<std::string>> SqlOperations<Self, Db>::get_dependents(std::string_view id,
                                                                         const std::optional<std::string>& ns) const {
  return sql_common::get_dependents(db(), id, ns);
}

template <class Self, class Db>
Result<std::vector<std::string>> SqlOperations<Self, Db>::get_dependencies(std::string_view id,
                                                                           const std::optional<std::string>& ns) const {
  return sql_common::get_dependencies(db(), id, ns);
}

template <class Self, class Db>
Result<std::vector<JobErrorEntry>> SqlOperations<Self, Db>::get_job_errors(std::string_view id,
                                                                           const std::optional<std::string>& ns) const {
  return sql_common::get_job_errors(db(), id, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::is_cancel_requested(std::string_view id,
                                                          const std::optional<std::string>& ns) const {
  return sql_common::is_cancel_requested(db(), id, ns);
}

template <class Self, class Db>
Result<std::optional<std::string>> SqlOperations<Self, Db>::get_setting(std::string_view key) const {
  return sql_common::get_setting(db(), key);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::set_setting(std::string_view key, std::string_view value) const {
  return sql_common::set_setting(db(), key, value);
}

template <class Self, class Db>
Result<std::map<std::string, std::string>> SqlOperations<Self, Db>::list_settings() const {
  return sql_common::list_settings(db());
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                                     std::string_view value) const {
  return sql_common::set_setting_if(db(), key, expected, value);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const {
  return sql_common::record_shed_jobs(db(), jobs, marker);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sql_common::pause_queue(db(), queue, ns);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::resume_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sql_common::resume_queue(db(), queue, ns);
}

template <class Self, class Db>
Result<std::vector<std::string>> SqlOperations<Self, Db>::list_paused_queues(
    const std::optional<std::string>& ns) const {
  return sql_common::list_paused_queues(db(), ns);
}

template <class Self, class Db>
Result<std::optional<CircuitBreakerState>> SqlOperations<Self, Db>::get_circuit_breaker(
    std::string_view task_name) const {
  return sql_common::get_circuit_breaker(db(), task_name);
}

template <class Self, class Db>
Result<std::vector<CircuitBreakerState>> SqlOperations<Self, Db>::list_circuit_breakers() const {
  return sql_common::list_circuit_breakers(db());
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                                              const CircuitBreakerState& b) const {
  return sql_common::save_circuit_breaker_if(db(), expected, b);
}

template <class Self, class Db>
Result<QueueStats> SqlOperations<Self, Db>::stats(const std::optional<std::string>& ns) const {
  return sql_common::stats(db(), ns);
}

template <class Self, class Db>
Result<QueueStats> SqlOperations<Self, Db>::stats_by_queue(std::string_view queue,
                                                           const std::optional<std::string>& ns) const {
  return sql_common::stats_by_queue(db(), queue, ns);
}

template <class Self, class Db>
Result<QueueStatsMap> SqlOperations<Self, Db>::stats_all_queues(const std::optional<std::string>& ns) const {
  return sql_common::stats_all_queues(db(), ns);
}

template <class Self, class Db>
Result<int64_t> SqlOperations<Self, Db>::count_running_by_task(std::string_view task_name,
                                                               const std::optional<std::string>& ns) const {
  return sql_common::count_running_by_task(db(), task_name, ns);
}

template <class Self, class Db>
Result<int64_t> SqlOperations<Self, Db>::count_pending_by_queue(std::string_view queue,
                                                                const std::optional<std::string>& ns) const {
  return sql_common::count_pending_by_queue(db(), queue, ns);
}

template <class Self, class Db>
Result<int64_t> SqlOperations<Self, Db>::count_namespace_jobs(const std::optional<std::string>& ns,
                                                              int32_t status) const {
  return sql_common::count_namespace_jobs(db(), ns, status);
}

template <class Self, class Db>
Result<std::vector<StepRecord>> SqlOperations<Self, Db>::load_steps(std::string_view job_id,
                                                                    const std::optional<std::string>& ns) const {
  return sql_common::load_steps(db(), job_id, ns);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::commit_run(const StepLease& lease, const StepCommit& step,
                                                 const StepLimits& limits, const std::optional<std::string>& ns) const {
  return sql_common::commit_run(db(), lease, step, limits, ns);
}

template <class Self, class Db>
Result<SleepCommit> SqlOperations<Self, Db>::commit_sleep(const StepLease& lease, const StepCommit& step,
                                                          int64_t wake_at, const StepLimits& limits,
                                                          const std::optional<std::string>& ns) const {
  return sql_common::commit_sleep(db(), lease, step, wake_at, limits, ns);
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
  return sql_common::ack_topic_cursor(db(), topic, subscription_name, cursor);
}

template <class Self, class Db>
Result<std::vector<TopicMessage>> SqlOperations<Self, Db>::lease_topic_messages(std::string_view topic,
                                                                                std::string_view subscription_name,
                                                                                int64_t limit, int64_t visibility_ms,
                                                                                int64_t now) const {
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
Status SqlOperations<Self, Db>::register_worker(const WorkerRegistration& reg) const {
  return sql_common::register_worker(db(), reg);
}

template <class Self, class Db>
Result<std::vector<WorkerRecord>> SqlOperations<Self, Db>::list_workers(const std::optional<std::string>& ns) const {
  return sql_common::list_workers(db(), ns);
}

template <class Self, class Db>
Result<std::optional<bool>> SqlOperations<Self, Db>::worker_heartbeat(
    std::string_view worker_id, const std::optional<std::string>& resource_health) const {
  return sql_common::worker_heartbeat(db(), worker_id, resource_health);
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::set_worker_status(std::string_view worker_id, bool draining) const {
  return sql_common::set_worker_status(db(), worker_id, draining);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::request_worker_drain(std::string_view worker_id,
                                                           const std::optional<std::string>& ns) const {
  return sql_common::request_worker_drain(db(), worker_id, ns);
}

template <class Self, class Db>
Result<std::vector<std::string>> SqlOperations<Self, Db>::list_live_workers(int64_t cutoff) const {
  return sql_common::list_live_workers(db(), cutoff);
}

template <class Self, class Db>
Result<std::vector<std::string>> SqlOperations<Self, Db>::reap_dead_workers() const {
  return sql_common::reap_dead_workers(db());
}

template <class Self, class Db>
Status SqlOperations<Self, Db>::unregister_worker(std::string_view worker_id) const {
  return sql_common::unregister_worker(db(), worker_id);
}

template <class Self, class Db>
Result<bool> SqlOperations<Self, Db>::delete_setting(std::string_view key) const {
  return sql_common::delete_setting(db(), key);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::expire_pending_jobs(int64_t now) const {
  return sql_common::expire_pending_jobs(db(), now, {});
}

// The purges' frame: each batch in a write transaction of its own.
template <class Db>
auto tx_per_batch(Db db) {
  return [db](auto&& body) { return db.write_tx(body); };
}

// The purges' counts, each one statement in autocommit mode.
template <class Db>
auto count_in_autocommit(Db db) {
  return [db](const Statement& st) { return db.autocommit([&](auto& conn) { return first_int(conn, st); }); };
}

// A batch of archived jobs deleted with their children.
template <class Db>
auto archived_removal() {
  return [](auto& conn, std::vector<std::string> ids, bool with_history) {
    return Db::delete_archived(conn, std::move(ids), with_history);
  };
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::count_dead(std::optional<int64_t> cutoff, int64_t now,
                                                     const std::optional<std::string>& ns) const {
  return db().autocommit([&](auto& conn) { return count_dead_on(conn, Db::kDialect, cutoff, now, ns_view(ns)); });
}

template <class Self, class Db>
Result<RetentionCounts> SqlOperations<Self, Db>::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now,
                                                                   const std::optional<std::string>& ns) const {
  return db().autocommit(
      [&](auto& conn) { return dry_run_retention_on(conn, Db::kDialect, cutoffs, now, ns_view(ns)); });
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  return purge_completed_on(tx_per_batch(db()), archived_removal<Db>(), Db::kDialect, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                                   const std::optional<std::string>& ns) const {
  return purge_completed_with_ttl_on(tx_per_batch(db()), archived_removal<Db>(), Db::kDialect, cutoff, now_ms(),
                                     ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::trim_archived_over(const std::optional<std::string>& ns,
                                                             int64_t max_rows) const {
  return trim_archived_over_on(tx_per_batch(db()), archived_removal<Db>(), count_in_autocommit(db()), Db::kDialect,
                               ns_view(ns), max_rows);
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const {
  return purge_dead_on(tx_per_batch(db()), Db::kDialect, cutoff, ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_dead_with_ttl(std::optional<int64_t> cutoff,
                                                              const std::optional<std::string>& ns) const {
  return purge_dead_with_ttl_on(tx_per_batch(db()), Db::kDialect, cutoff, now_ms(), ns_view(ns));
}

template <class Self, class Db>
Result<uint64_t> SqlOperations<Self, Db>::purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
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
  return trim_dead_over_on(tx_per_batch(db()), count_in_autocommit(db()), Db::kDialect, ns_view(ns), max_rows);
}

}  // namespace orvane::storage::sql_common

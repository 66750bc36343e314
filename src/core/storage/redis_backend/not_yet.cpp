// The operations this build does not carry on Redis yet. Each answers
// "<operation> is not supported on the redis backend yet" and writes nothing.
#include <fmt/format.h>

#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {

CoreError not_yet(std::string_view operation) {
  return CoreError::other(fmt::format("{} is not supported on the redis backend yet", operation));
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

// clang-format off
Result<uint64_t> RedisStorage::archive_old_jobs(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("archive_old_jobs")); }
Result<Job> RedisStorage::enqueue(NewJob) const { return std::unexpected(redis_backend::not_yet("enqueue")); }
Result<std::pair<Job, bool>> RedisStorage::enqueue_unique(NewJob) const { return std::unexpected(redis_backend::not_yet("enqueue_unique")); }
Result<std::vector<Job>> RedisStorage::enqueue_batch(std::vector<NewJob>) const { return std::unexpected(redis_backend::not_yet("enqueue_batch")); }
Result<std::vector<std::pair<Job, bool>>> RedisStorage::enqueue_unique_batch(std::vector<NewJob>) const { return std::unexpected(redis_backend::not_yet("enqueue_unique_batch")); }
Result<Job> RedisStorage::enqueue_debounced(NewJob, const DebounceOptions&) const { return std::unexpected(redis_backend::not_yet("enqueue_debounced")); }
Status RedisStorage::record_shed_jobs(const std::vector<Job>&, std::string_view) const { return std::unexpected(redis_backend::not_yet("record_shed_jobs")); }
Result<std::optional<std::string>> RedisStorage::get_setting(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_setting")); }
Status RedisStorage::set_setting(std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("set_setting")); }
Result<bool> RedisStorage::delete_setting(std::string_view) const { return std::unexpected(redis_backend::not_yet("delete_setting")); }
Result<bool> RedisStorage::set_setting_if(std::string_view, const std::optional<std::string>&, std::string_view) const { return std::unexpected(redis_backend::not_yet("set_setting_if")); }
Result<std::map<std::string, std::string>> RedisStorage::list_settings() const { return std::unexpected(redis_backend::not_yet("list_settings")); }
Result<int64_t> RedisStorage::count_namespace_jobs(const std::optional<std::string>&, int32_t) const { return std::unexpected(redis_backend::not_yet("count_namespace_jobs")); }
Status RedisStorage::pause_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("pause_queue")); }
Status RedisStorage::resume_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("resume_queue")); }
Result<std::vector<std::string>> RedisStorage::list_paused_queues(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_paused_queues")); }
Result<bool> RedisStorage::acquire_rate_limit(std::string_view, uint32_t, double, double) const { return std::unexpected(redis_backend::not_yet("acquire_rate_limit")); }
Result<bool> RedisStorage::acquire_lock(std::string_view, std::string_view, int64_t) const { return std::unexpected(redis_backend::not_yet("acquire_lock")); }
Result<bool> RedisStorage::extend_lock(std::string_view, std::string_view, int64_t) const { return std::unexpected(redis_backend::not_yet("extend_lock")); }
Result<uint64_t> RedisStorage::reap_expired_locks(int64_t) const { return std::unexpected(redis_backend::not_yet("reap_expired_locks")); }
Result<bool> RedisStorage::release_lock(std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("release_lock")); }
Result<std::optional<LockRow>> RedisStorage::get_lock_info(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_lock_info")); }
Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_circuit_breaker")); }
Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() const { return std::unexpected(redis_backend::not_yet("list_circuit_breakers")); }
Status RedisStorage::save_circuit_breaker(const CircuitBreakerState&) const { return std::unexpected(redis_backend::not_yet("save_circuit_breaker")); }
Result<bool> RedisStorage::save_circuit_breaker_if(const std::optional<CircuitBreakerState>&, const CircuitBreakerState&) const { return std::unexpected(redis_backend::not_yet("save_circuit_breaker_if")); }
Status RedisStorage::record_metric(std::string_view, std::string_view, int64_t, std::optional<int64_t>, bool, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("record_metric")); }
Result<DequeueOutcome> RedisStorage::dequeue(const std::vector<std::string>&, int64_t, const std::optional<std::string>&, const LifoQueues&, std::optional<std::string_view>) const { return std::unexpected(redis_backend::not_yet("dequeue")); }
Result<ClaimOutcome> RedisStorage::claim_batch(const std::vector<std::string>&, int64_t, const std::optional<std::string>&, uint32_t, const LifoQueues&, std::optional<std::string_view>) const { return std::unexpected(redis_backend::not_yet("claim_batch")); }
Result<std::vector<std::optional<int64_t>>> RedisStorage::claim_executions(const std::vector<std::string>&, std::string_view) const { return std::unexpected(redis_backend::not_yet("claim_executions")); }
Result<std::optional<int64_t>> RedisStorage::claim_execution(std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("claim_execution")); }
Status RedisStorage::reschedule(std::string_view, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("reschedule")); }
Status RedisStorage::clear_execution_claim(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("clear_execution_claim")); }
Result<ReclaimResult> RedisStorage::reclaim_execution(std::string_view, std::string_view, std::string_view, std::optional<int64_t>, std::optional<int32_t>) const { return std::unexpected(redis_backend::not_yet("reclaim_execution")); }
Result<SettleOutcome> RedisStorage::claim_settle(std::string_view, SettleMode, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("claim_settle")); }
Result<uint64_t> RedisStorage::purge_execution_claims(int64_t) const { return std::unexpected(redis_backend::not_yet("purge_execution_claims")); }
Result<FenceCheck> RedisStorage::check_fence(std::string_view, std::string_view, int32_t, std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("check_fence")); }
Result<std::vector<StepRecord>> RedisStorage::load_steps(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("load_steps")); }
Result<bool> RedisStorage::commit_run(const StepLease&, const StepCommit&, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_run")); }
Result<SleepCommit> RedisStorage::commit_sleep(const StepLease&, const StepCommit&, int64_t, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_sleep")); }
Result<FenceCheck> RedisStorage::complete_job(std::string_view, std::optional<std::vector<uint8_t>>, const std::optional<std::string>&, const std::optional<AttemptFence>&) const { return std::unexpected(redis_backend::not_yet("complete_job")); }
Result<std::vector<FenceCheck>> RedisStorage::complete_batch(const std::vector<BatchCompletion>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("complete_batch")); }
Status RedisStorage::schedule_retry(std::string_view, int64_t, const std::optional<std::string>&, const std::optional<AttemptFence>&, const std::optional<FailedAttempt>&) const { return std::unexpected(redis_backend::not_yet("schedule_retry")); }
Result<std::vector<Job>> RedisStorage::mark_cancelled(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("mark_cancelled")); }
Status RedisStorage::record_job_error(std::string_view, int32_t, std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("record_job_error")); }
Result<bool> RedisStorage::release_abandoned(std::string_view, const AttemptFence&, int64_t, std::string_view, std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("release_abandoned")); }
Result<bool> RedisStorage::requeue_job(std::string_view, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("requeue_job")); }
Result<std::vector<Job>> RedisStorage::move_to_dead_letter(const Job&, std::string_view, const std::optional<std::string>&, bool, const std::optional<AttemptFence>&, const std::optional<FailedAttempt>&) const { return std::unexpected(redis_backend::not_yet("move_to_dead_letter")); }
Result<std::vector<Job>> RedisStorage::cascade_to_dependents(std::string_view, std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("cascade_to_dependents")); }
Result<std::optional<Job>> RedisStorage::get_job(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_job")); }
Result<std::vector<Job>> RedisStorage::list_jobs_filtered(const JobListFilter&, int64_t, int64_t) const { return std::unexpected(redis_backend::not_yet("list_jobs_filtered")); }
Result<std::vector<Job>> RedisStorage::list_jobs_filtered_after(const JobListFilter&, int64_t, const std::optional<KeysetCursor>&) const { return std::unexpected(redis_backend::not_yet("list_jobs_filtered_after")); }
Result<std::vector<Job>> RedisStorage::list_archived(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived")); }
Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived_after")); }
Result<std::vector<std::string>> RedisStorage::get_dependents(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_dependents")); }
Result<std::vector<std::string>> RedisStorage::get_dependencies(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_dependencies")); }
Result<std::vector<JobErrorEntry>> RedisStorage::get_job_errors(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_job_errors")); }
Result<bool> RedisStorage::is_cancel_requested(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("is_cancel_requested")); }
Status RedisStorage::update_progress(std::string_view, int32_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("update_progress")); }
Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("cancel_job")); }
Result<bool> RedisStorage::request_cancel(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("request_cancel")); }
Result<uint64_t> RedisStorage::revoke_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("revoke_task")); }
Result<uint64_t> RedisStorage::purge_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_queue")); }
Result<uint64_t> RedisStorage::count_dead(std::optional<int64_t>, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("count_dead")); }
Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs&, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dry_run_retention")); }
Result<uint64_t> RedisStorage::purge_completed(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed")); }
Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed_with_ttl")); }
Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t) const { return std::unexpected(redis_backend::not_yet("expire_pending_jobs")); }
Result<uint64_t> RedisStorage::expire_pending_jobs_observed(int64_t, const ExpiredObserver&) const { return std::unexpected(redis_backend::not_yet("expire_pending_jobs_observed")); }
Result<std::vector<TimedOutJob>> RedisStorage::list_timed_out_jobs(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_timed_out_jobs")); }
Result<std::vector<OrphanedJob>> RedisStorage::recover_orphaned_jobs(const std::vector<std::string>&, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("recover_orphaned_jobs")); }
Result<std::vector<OrphanedJob>> RedisStorage::jobs_claimed_by(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("jobs_claimed_by")); }
Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_archived_over")); }
Result<QueueStats> RedisStorage::stats(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("stats")); }
Result<QueueStats> RedisStorage::stats_by_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("stats_by_queue")); }
Result<QueueStatsMap> RedisStorage::stats_all_queues(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("stats_all_queues")); }
Result<int64_t> RedisStorage::count_running_by_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("count_running_by_task")); }
Result<int64_t> RedisStorage::count_pending_by_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("count_pending_by_queue")); }
Status RedisStorage::register_worker(const WorkerRegistration&) const { return std::unexpected(redis_backend::not_yet("register_worker")); }
Result<std::vector<WorkerRecord>> RedisStorage::list_workers(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_workers")); }
Result<std::optional<bool>> RedisStorage::worker_heartbeat(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("worker_heartbeat")); }
Status RedisStorage::set_worker_status(std::string_view, bool) const { return std::unexpected(redis_backend::not_yet("set_worker_status")); }
Result<bool> RedisStorage::request_worker_drain(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("request_worker_drain")); }
Result<std::vector<std::string>> RedisStorage::list_live_workers(int64_t) const { return std::unexpected(redis_backend::not_yet("list_live_workers")); }
Result<std::vector<std::string>> RedisStorage::reap_dead_workers() const { return std::unexpected(redis_backend::not_yet("reap_dead_workers")); }
Status RedisStorage::unregister_worker(std::string_view) const { return std::unexpected(redis_backend::not_yet("unregister_worker")); }
Result<uint64_t> RedisStorage::purge_dead(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead")); }
Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_with_ttl")); }
Result<uint64_t> RedisStorage::purge_job_errors(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_job_errors")); }
Result<uint64_t> RedisStorage::purge_metrics(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_metrics")); }
Result<uint64_t> RedisStorage::purge_task_logs(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_task_logs")); }
Status RedisStorage::append_audit(const std::vector<AuditRecord>&) const { return std::unexpected(redis_backend::not_yet("append_audit")); }
Result<uint64_t> RedisStorage::purge_audit(std::string_view, int64_t, std::optional<std::string_view>) const { return std::unexpected(redis_backend::not_yet("purge_audit")); }
Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_dead_over")); }
Result<uint64_t> RedisStorage::purge_topic_messages(int64_t, int64_t) const { return std::unexpected(redis_backend::not_yet("purge_topic_messages")); }
Status RedisStorage::declare_topic(std::string_view, TopicMode, std::optional<int64_t>) const { return std::unexpected(redis_backend::not_yet("declare_topic")); }
Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_topic")); }
Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const { return std::unexpected(redis_backend::not_yet("list_declared_topics")); }
Status RedisStorage::register_subscription(const SubEntry&) const { return std::unexpected(redis_backend::not_yet("register_subscription")); }
Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const { return std::unexpected(redis_backend::not_yet("list_subscriptions")); }
Result<std::vector<SubEntry>> RedisStorage::list_topic_subscriptions(std::string_view) const { return std::unexpected(redis_backend::not_yet("list_topic_subscriptions")); }
Result<bool> RedisStorage::unsubscribe(std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("unsubscribe")); }
Result<bool> RedisStorage::set_subscription_active(std::string_view, std::string_view, bool) const { return std::unexpected(redis_backend::not_yet("set_subscription_active")); }
Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>&) const { return std::unexpected(redis_backend::not_yet("reap_ephemeral_subscriptions")); }
Result<TopicMessage> RedisStorage::append_topic_message(std::string_view, std::span<const uint8_t>, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>) const { return std::unexpected(redis_backend::not_yet("append_topic_message")); }
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(std::string_view, std::string_view, int64_t) const { return std::unexpected(redis_backend::not_yet("read_topic_messages")); }
Result<bool> RedisStorage::ack_topic_cursor(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("ack_topic_cursor")); }
Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(std::string_view, std::string_view, int64_t, int64_t, int64_t) const { return std::unexpected(redis_backend::not_yet("lease_topic_messages")); }
Result<bool> RedisStorage::ack_message(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("ack_message")); }
Result<bool> RedisStorage::nack_message(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("nack_message")); }
Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const { return std::unexpected(redis_backend::not_yet("topic_log_stats")); }
Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const { return std::unexpected(redis_backend::not_yet("topic_backlog_stats")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_by_task")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(const std::optional<std::string>&, const std::optional<std::string>&, int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_after")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dlq_retry_candidates(int64_t, uint32_t, const std::optional<std::string>&, const std::vector<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("dlq_retry_candidates")); }
Result<std::string> RedisStorage::retry_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("retry_dead")); }
Result<bool> RedisStorage::delete_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("delete_dead")); }
Result<uint64_t> RedisStorage::purge_dead_by_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_by_task")); }
Status RedisStorage::register_periodic(const NewPeriodic&) const { return std::unexpected(redis_backend::not_yet("register_periodic")); }
Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_periodic")); }
Result<bool> RedisStorage::delete_periodic(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("delete_periodic")); }
Result<bool> RedisStorage::set_periodic_enabled(std::string_view, bool, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("set_periodic_enabled")); }
Result<std::vector<PeriodicEntry>> RedisStorage::due_periodic_tasks(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("due_periodic_tasks")); }
Result<bool> RedisStorage::advance_periodic(std::string_view, std::optional<int64_t>, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("advance_periodic")); }
Status RedisStorage::write_task_log(std::string_view, std::string_view, std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("write_task_log")); }
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_task_logs")); }
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>&, const std::optional<std::string>&, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("query_task_logs")); }
Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>&, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_metrics")); }
Status RedisStorage::record_replay(std::string_view, std::string_view, const std::optional<std::vector<uint8_t>>&, const std::optional<std::vector<uint8_t>>&, const std::optional<std::string>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("record_replay")); }
Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_replay_history")); }
// clang-format on

}  // namespace orvane::storage

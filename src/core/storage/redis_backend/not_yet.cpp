// The operations this build does not carry on Redis yet. Each answers
// "<operation> is not supported on the redis backend yet" and writes nothing.
#include <fmt/format.h>

#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/unsupported.hpp"

namespace orvane::storage::redis_backend {

// Gives the bare error; each method below wraps it in std::unexpected, which converts to its own
// return type, so one helper serves them all. The text passed in is the operation name the caller
// gets to read, so it has to follow a rename of the method.
CoreError not_yet(std::string_view operation) { return unsupported(operation); }

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

// clang-format off
Result<std::pair<Job, bool>> RedisStorage::enqueue_unique(NewJob) const { return std::unexpected(redis_backend::not_yet("enqueue_unique")); }
// Refused as a whole, even for an empty batch. The jobs come in by value, so a caller that moved
// them in does not get them back with the error.
Result<std::vector<std::pair<Job, bool>>> RedisStorage::enqueue_unique_batch(std::vector<NewJob>) const { return std::unexpected(redis_backend::not_yet("enqueue_unique_batch")); }
Result<Job> RedisStorage::enqueue_debounced(NewJob, const DebounceOptions&) const { return std::unexpected(redis_backend::not_yet("enqueue_debounced")); }
// An error and not an empty list, which would read as a job that has no recorded steps.
Result<std::vector<StepRecord>> RedisStorage::load_steps(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("load_steps")); }
// `false` would be an answer about the commit itself; the error keeps "not carried out here" apart
// from it. The same holds for the other methods below that return Result<bool>.
Result<bool> RedisStorage::commit_run(const StepLease&, const StepCommit&, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_run")); }
Result<SleepCommit> RedisStorage::commit_sleep(const StepLease&, const StepCommit&, int64_t, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_sleep")); }
Result<bool> RedisStorage::requeue_job(std::string_view, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("requeue_job")); }
// Neither the flag nor the job list is filled: callers must test the result before they unpack the
// pair.
Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("cancel_job")); }
Result<bool> RedisStorage::request_cancel(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("request_cancel")); }
Result<uint64_t> RedisStorage::revoke_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("revoke_task")); }
Result<uint64_t> RedisStorage::purge_queue(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_queue")); }
// Fails even when no job is due, so a caller that runs it regularly gets the error every time,
// never a count of 0.
Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t) const { return std::unexpected(redis_backend::not_yet("expire_pending_jobs")); }
// The observer is never called, so whatever a caller does in it does not happen.
Result<uint64_t> RedisStorage::expire_pending_jobs_observed(int64_t, const ExpiredObserver&) const { return std::unexpected(redis_backend::not_yet("expire_pending_jobs_observed")); }
// Metrics can be purged on this backend while task logs cannot, so a caller that runs several
// purges in a row has to judge each result by itself if one refusal is not to stop the rest.
Result<uint64_t> RedisStorage::purge_task_logs(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_task_logs")); }
// An empty list is refused as well, so success here can never be mistaken for records having been
// kept.
Status RedisStorage::append_audit(const std::vector<AuditRecord>&) const { return std::unexpected(redis_backend::not_yet("append_audit")); }
Result<uint64_t> RedisStorage::purge_audit(std::string_view, int64_t, std::optional<std::string_view>) const { return std::unexpected(redis_backend::not_yet("purge_audit")); }
Result<uint64_t> RedisStorage::purge_topic_messages(int64_t, int64_t) const { return std::unexpected(redis_backend::not_yet("purge_topic_messages")); }
Status RedisStorage::declare_topic(std::string_view, TopicMode, std::optional<int64_t>) const { return std::unexpected(redis_backend::not_yet("declare_topic")); }
// nullopt would mean that the topic is not declared; the error says that the question cannot be
// answered here.
Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_topic")); }
Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() const { return std::unexpected(redis_backend::not_yet("list_declared_topics")); }
// The entry is not looked at, so a malformed subscription gets the same answer as a valid one.
Status RedisStorage::register_subscription(const SubEntry&) const { return std::unexpected(redis_backend::not_yet("register_subscription")); }
Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() const { return std::unexpected(redis_backend::not_yet("list_subscriptions")); }
Result<std::vector<SubEntry>> RedisStorage::list_topic_subscriptions(std::string_view) const { return std::unexpected(redis_backend::not_yet("list_topic_subscriptions")); }
Result<bool> RedisStorage::unsubscribe(std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("unsubscribe")); }
Result<bool> RedisStorage::set_subscription_active(std::string_view, std::string_view, bool) const { return std::unexpected(redis_backend::not_yet("set_subscription_active")); }
// Answers with the error for an empty list too, where a count of 0 might be expected.
Result<uint64_t> RedisStorage::reap_ephemeral_subscriptions(const std::vector<std::string>&) const { return std::unexpected(redis_backend::not_yet("reap_ephemeral_subscriptions")); }
// The payload span is neither read nor kept, so the caller's buffer is free again as soon as the
// call returns.
Result<TopicMessage> RedisStorage::append_topic_message(std::string_view, std::span<const uint8_t>, const std::optional<std::string>&, const std::optional<std::string>&, std::optional<int64_t>) const { return std::unexpected(redis_backend::not_yet("append_topic_message")); }
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(std::string_view, std::string_view, int64_t) const { return std::unexpected(redis_backend::not_yet("read_topic_messages")); }
Result<bool> RedisStorage::ack_topic_cursor(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("ack_topic_cursor")); }
// An empty list would look like a topic with nothing to deliver and could keep a consumer polling
// for ever; the error lets it stop.
Result<std::vector<TopicMessage>> RedisStorage::lease_topic_messages(std::string_view, std::string_view, int64_t, int64_t, int64_t) const { return std::unexpected(redis_backend::not_yet("lease_topic_messages")); }
Result<bool> RedisStorage::ack_message(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("ack_message")); }
Result<bool> RedisStorage::nack_message(std::string_view, std::string_view, std::string_view) const { return std::unexpected(redis_backend::not_yet("nack_message")); }
// The statistics fail too instead of reporting no topics, so a monitor can tell an idle store from
// one without topic support.
Result<std::vector<TopicLogStat>> RedisStorage::topic_log_stats() const { return std::unexpected(redis_backend::not_yet("topic_log_stats")); }
Result<std::vector<TopicBacklogStat>> RedisStorage::topic_backlog_stats() const { return std::unexpected(redis_backend::not_yet("topic_backlog_stats")); }
Status RedisStorage::register_periodic(const NewPeriodic&) const { return std::unexpected(redis_backend::not_yet("register_periodic")); }
Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic(const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_periodic")); }
Result<bool> RedisStorage::delete_periodic(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("delete_periodic")); }
Result<bool> RedisStorage::set_periodic_enabled(std::string_view, bool, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("set_periodic_enabled")); }
// A scheduler gets an error here, not an empty list, which it would take to mean that nothing is
// due yet.
Result<std::vector<PeriodicEntry>> RedisStorage::due_periodic_tasks(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("due_periodic_tasks")); }
Result<bool> RedisStorage::advance_periodic(std::string_view, std::optional<int64_t>, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("advance_periodic")); }
// The line is not kept anywhere, so a caller that ignores the returned status loses it silently.
Status RedisStorage::write_task_log(std::string_view, std::string_view, std::string_view, std::string_view, const std::optional<std::string>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("write_task_log")); }
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("get_task_logs")); }
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>&, const std::optional<std::string>&, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("query_task_logs")); }
Status RedisStorage::record_replay(std::string_view, std::string_view, const std::optional<std::vector<uint8_t>>&, const std::optional<std::vector<uint8_t>>&, const std::optional<std::string>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("record_replay")); }
// Fails for every job id, known or not; an empty history would claim that the job was never
// replayed.
Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_replay_history")); }
// clang-format on

}  // namespace orvane::storage

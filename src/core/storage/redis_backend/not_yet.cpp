// The operations this build does not carry on Redis yet. Each answers
// "<operation> is not supported on the redis backend yet" and writes nothing.
#include <fmt/format.h>

#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/unsupported.hpp"

namespace orvane::storage::redis_backend {

CoreError not_yet(std::string_view operation) { return unsupported(operation); }

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

// clang-format off
Result<std::pair<Job, bool>> RedisStorage::enqueue_unique(NewJob) const { return std::unexpected(redis_backend::not_yet("enqueue_unique")); }
Result<std::vector<std::pair<Job, bool>>> RedisStorage::enqueue_unique_batch(std::vector<NewJob>) const { return std::unexpected(redis_backend::not_yet("enqueue_unique_batch")); }
Result<Job> RedisStorage::enqueue_debounced(NewJob, const DebounceOptions&) const { return std::unexpected(redis_backend::not_yet("enqueue_debounced")); }
Result<bool> RedisStorage::requeue_job(std::string_view, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("requeue_job")); }
Result<std::vector<Job>> RedisStorage::list_archived(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived")); }
Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived_after")); }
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
Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_archived_over")); }
Result<uint64_t> RedisStorage::purge_dead(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead")); }
Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_with_ttl")); }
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
Result<std::string> RedisStorage::retry_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("retry_dead")); }
Result<bool> RedisStorage::delete_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("delete_dead")); }
Result<uint64_t> RedisStorage::purge_dead_by_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_by_task")); }
// clang-format on

}  // namespace orvane::storage

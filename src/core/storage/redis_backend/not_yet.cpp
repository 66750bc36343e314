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
Result<std::vector<StepRecord>> RedisStorage::load_steps(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("load_steps")); }
Result<bool> RedisStorage::commit_run(const StepLease&, const StepCommit&, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_run")); }
Result<SleepCommit> RedisStorage::commit_sleep(const StepLease&, const StepCommit&, int64_t, const StepLimits&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("commit_sleep")); }
Result<std::vector<Job>> RedisStorage::list_archived(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived")); }
Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived_after")); }
Result<uint64_t> RedisStorage::count_dead(std::optional<int64_t>, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("count_dead")); }
Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs&, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dry_run_retention")); }
Result<uint64_t> RedisStorage::purge_completed(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed")); }
Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed_with_ttl")); }
Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_archived_over")); }
Result<uint64_t> RedisStorage::purge_dead(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead")); }
Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_with_ttl")); }
Result<uint64_t> RedisStorage::purge_task_logs(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_task_logs")); }
Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_dead_over")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_by_task")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(const std::optional<std::string>&, const std::optional<std::string>&, int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_after")); }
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
Status RedisStorage::record_replay(std::string_view, std::string_view, const std::optional<std::vector<uint8_t>>&, const std::optional<std::vector<uint8_t>>&, const std::optional<std::string>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("record_replay")); }
Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(std::string_view) const { return std::unexpected(redis_backend::not_yet("get_replay_history")); }
// clang-format on

}  // namespace orvane::storage

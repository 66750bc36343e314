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
Result<std::vector<Job>> RedisStorage::list_archived(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived")); }
Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("list_archived_after")); }
Result<uint64_t> RedisStorage::count_dead(std::optional<int64_t>, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("count_dead")); }
Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs&, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dry_run_retention")); }
Result<uint64_t> RedisStorage::purge_completed(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed")); }
Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_completed_with_ttl")); }
Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_archived_over")); }
Result<uint64_t> RedisStorage::purge_dead(int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead")); }
Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t>, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_with_ttl")); }
Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>&, int64_t) const { return std::unexpected(redis_backend::not_yet("trim_dead_over")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view, int64_t, int64_t, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_by_task")); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(const std::optional<std::string>&, const std::optional<std::string>&, int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("dead_letters_after")); }
Result<std::string> RedisStorage::retry_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("retry_dead")); }
Result<bool> RedisStorage::delete_dead(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("delete_dead")); }
Result<uint64_t> RedisStorage::purge_dead_by_task(std::string_view, const std::optional<std::string>&) const { return std::unexpected(redis_backend::not_yet("purge_dead_by_task")); }
// clang-format on

}  // namespace orvane::storage

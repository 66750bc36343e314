/*
 * Derives the Redis keys of one dead letter from the store's prefix and queues the commands that
 * remove it.
 */
#include "core/storage/redis_backend/dead_letter_keys.hpp"

#include "core/records/new_job_row.hpp"
#include "core/storage/redis_backend/keys.hpp"

namespace orvane::storage::redis_backend {

std::string dlq_key(const RedisStorage& store, std::string_view id) { return dlq_key(store.prefix(), id); }

std::string dlq_all_key(const RedisStorage& store) { return dlq_all_key(store.prefix()); }

std::optional<std::string> dlq_backlog_key(const RedisStorage& store, const DeadLetterDoc& doc) {
  auto pair = metadata_topic_subscription(doc.notes);
  if (!pair) return std::nullopt;
  return sub_dead_key(store.prefix(), pair->first, pair->second);
}

// Only appends to the pipeline; nothing is deleted until the caller runs it.
void pipe_delete_dead(const RedisStorage& store, Pipeline& pipe, const std::string& id, const DeadLetterDoc* doc) {
  pipe.add({"DEL", dlq_key(store, id)});
  pipe.add({"ZREM", dlq_all_key(store), id});
  if (!doc) return;
  pipe.add({"ZREM", dlq_by_ns_key(store.prefix(), doc->namespace_), id});
  // The backlog set holds job ids, so the original job's id is removed here, not the entry's.
  if (auto backlog = dlq_backlog_key(store, *doc)) pipe.add({"SREM", *backlog, doc->original_job_id});
}

// Without a namespace the walk covers every namespace, unlike dlq_by_ns_key with none, which
// indexes just the entries stored without one.
std::string dlq_walk_key(const RedisStorage& store, const std::optional<std::string>& ns) {
  return ns ? dlq_by_ns_key(store.prefix(), ns) : dlq_all_key(store);
}

}  // namespace orvane::storage::redis_backend

// The keys of one dead letter and the commands that delete it: the document
// `dlq:<id>`, its members of `dlq:all` and `dlq:by_ns:<seg>`, and the
// original job's member of its fanout subscription's dead backlog.
//
// Thread-safety: pure functions over the caller's pipeline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

std::string dlq_key(const RedisStorage& store, std::string_view id);
std::string dlq_all_key(const RedisStorage& store);
// `sub:<topic>:<subscription>:dead` when the entry's notes name a fanout
// subscription.
std::optional<std::string> dlq_backlog_key(const RedisStorage& store, const DeadLetterDoc& doc);

// Deletes the entry `id` with every index member; without a readable
// document only the document and its `dlq:all` member (its namespace, and so
// its other members, cannot be known).
void pipe_delete_dead(const RedisStorage& store, Pipeline& pipe, const std::string& id, const DeadLetterDoc* doc);

// The index a namespace-scoped walk reads: `dlq:by_ns:<seg>` with a
// namespace, `dlq:all` without one.
std::string dlq_walk_key(const RedisStorage& store, const std::optional<std::string>& ns);

}  // namespace orvane::storage::redis_backend

// The walk of a dead-letter index newest first that the listings and the
// purge by task share; see dead_letter_reads.cpp.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/index_pages.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// The `dlq:<id>` texts of the members, in order; none where a document is gone.
Result<std::vector<std::optional<std::string>>> load_dead_docs(Connection& conn, const RedisStorage& store,
                                                               const std::vector<IndexMember>& members);
// Takes a member without a document out of `dlq:all` and the walked index.
Status drop_dangling_dead(Connection& conn, const RedisStorage& store, const std::string& walked,
                          const std::string& id);

// Answers whether the walk goes on.
using DeadVisitor = std::function<bool(const DeadLetterDoc&)>;
// Every entry of `index`, newest first, in pages; an unreadable document
// ends the walk with CoreError::Json.
Status walk_dead_newest_first(Connection& conn, const RedisStorage& store, const std::string& index,
                              const DeadVisitor& visit);

}  // namespace orvane::storage::redis_backend

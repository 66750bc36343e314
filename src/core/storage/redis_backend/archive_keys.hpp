// The archive's index keys and the walk of an archive index newest first that
// the listings share. The listings without a namespace read `archived:all`,
// with one the namespace's own `archived:by_ns:<seg>`; a member whose
// document is gone is taken out of the indices as it is met, and the walk
// pages on past it.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

std::string archived_all_key(const RedisStorage& store);
std::string archived_expiry_key(const RedisStorage& store);
std::string archived_walk_key(const RedisStorage& store, const std::optional<std::string>& ns);

// Takes a member without a document out of archived:all, the expiry index
// and `walked`.
Status drop_dangling_archived(Connection& conn, const RedisStorage& store, const std::string& walked,
                              const std::string& id);

}  // namespace orvane::storage::redis_backend

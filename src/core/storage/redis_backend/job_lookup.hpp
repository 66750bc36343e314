// A job looked up as the facade's get_job sees it: the live document, else
// the archived one. Private to the backend.
//
// Thread-safety: a function over the caller's connection.
#pragma once

#include <optional>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// None when neither document exists.
Result<std::optional<Job>> load_live_or_archived(Connection& conn, const RedisStorage& store, std::string_view id);

}  // namespace orvane::storage::redis_backend

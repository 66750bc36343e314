// The dependents of a job on Redis: the wake-up of those that may now run,
// after a completion. (Their cancellation when a job ends without completing
// is RedisStorage::cascade_to_dependents.)
//
// Thread-safety: over the caller's connection.
#pragma once

#include <string>
#include <vector>

#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

inline constexpr std::string_view kDependentsWakeTarget = "orvane_core::storage::redis_backend::jobs::dependents_wake";

// One PUBLISH per (namespace, queue) of the Pending jobs among `ids`, no
// namespace first, with the earliest run time of each. Whether a dependent
// may run is decided when it is claimed; this only saves the wait for the
// next poll, so every failure is logged and none is returned.
void wake_dependents(const RedisStorage& store, Connection& conn, const std::vector<std::string>& ids);

}  // namespace orvane::storage::redis_backend

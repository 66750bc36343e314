// What every source of the Redis backend shares and nothing outside it
// includes: the handle's shared state and the operation frame. Including it
// brings in the pool and the command layer (not hiredis).
//
// Thread-safety: as RedisStorage.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/records/local_wakes.hpp"
#include "core/records/lost_claims.hpp"
#include "core/records/quota_cache.hpp"
#include "core/storage/redis_backend/claimed_docs.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

inline constexpr std::string_view kLogTarget = "orvane_core::storage::redis_backend";

// Namespace visibility: no namespace asked sees every job.
inline bool visible_in(const std::optional<std::string>& job_ns, const std::optional<std::string>& ns) {
  return !ns || (job_ns && *job_ns == *ns);
}

// Moves an older store's breaker index (a set at cb:all) to cbs:all; run
// when a handle opens, and harmless once done.
Status move_breaker_index(Connection& conn, std::string_view prefix);

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

struct RedisStorage::Shared {
  std::shared_ptr<redis_backend::Pool> pool;
  std::string prefix;
  // Set once a refused wake PUBLISH was reported at warning level.
  std::atomic<bool> wake_refusal_logged{false};
  storage::QuotaCache quota_cache;
  storage::LocalWakes local_wakes;
  LostClaims lost_claims;
  redis_backend::ClaimedDocs claimed_docs;
};

}  // namespace orvane::storage

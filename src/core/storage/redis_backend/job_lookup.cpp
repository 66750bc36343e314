/*
 * Finds a job wherever it is stored, reading the live document first and the archived one only
 * when there is no live one.
 */
#include "core/storage/redis_backend/job_lookup.hpp"

#include "core/storage/redis_backend/job_store.hpp"

namespace orvane::storage::redis_backend {

Result<std::optional<Job>> load_live_or_archived(Connection& conn, const RedisStorage& store, std::string_view id) {
  auto live = load_job(conn, store, id);
  ORVANE_TRY(live);
  if (*live) return live;
  return load_archived_job(conn, store, id);
}

}  // namespace orvane::storage::redis_backend

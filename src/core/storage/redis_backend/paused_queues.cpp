// Paused queues on Redis: one set of queue names per namespace. Pausing
// touches no job and no index; the scheduler's poller skips the members.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::refuse_nul;

// Checks the texts before taking a connection, so a refused name never reaches the pool. SADD on a
// name already in the set changes nothing and still succeeds.
Status RedisStorage::pause_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  ORVANE_TRY(refuse_nul({queue, ns}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto added = conn->command({"SADD", redis_backend::paused_queues_key(prefix(), ns), queue});
  // Only failure matters here; the count of added members is dropped, so pausing twice reports the
  // same success.
  ORVANE_TRY(added);
  return {};
}

// The mirror of pause_queue on the same key: SREM of a name that is not in the set, or of a
// missing set, removes nothing and succeeds.
Status RedisStorage::resume_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  ORVANE_TRY(refuse_nul({queue, ns}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto removed = conn->command({"SREM", redis_backend::paused_queues_key(prefix(), ns), queue});
  ORVANE_TRY(removed);
  return {};
}

// A missing set reads as an empty array and gives an empty list. SMEMBERS promises no order, so
// callers must not rely on one.
Result<std::vector<std::string>> RedisStorage::list_paused_queues(const std::optional<std::string>& ns) const {
  ORVANE_TRY(refuse_nul({ns}));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto names = conn->command({"SMEMBERS", redis_backend::paused_queues_key(prefix(), ns)});
  ORVANE_TRY(names);
  if (names->kind != redis_backend::Reply::Kind::Array)
    return std::unexpected(CoreError::redis("unexpected reply to SMEMBERS of the paused queues"));
  std::vector<std::string> out;
  out.reserve(names->elements.size());
  for (redis_backend::Reply& r : names->elements) out.push_back(std::move(r.text));
  return out;
}

}  // namespace orvane::storage

// The dependency edges of a job, as written at enqueue: job:<id>:depends_on
// and job:<id>:dependents. They survive the archive move and go with the
// archived job, so the edges of a finished job can still be read.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {
namespace {

Result<std::vector<std::string>> edge_set(const RedisStorage& store, std::string_view id,
                                          const std::optional<std::string>& ns,
                                          std::string (*edge_key)(std::string_view, std::string_view)) {
  if (!redis_backend::is_job_id(id)) return std::vector<std::string>{};
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  if (ns) {
    // A job another namespace cannot see has no edges for it.
    auto job = redis_backend::load_visible_job(*conn, store, id, ns);
    ORVANE_TRY(job);
    if (!*job) return std::vector<std::string>{};
  }
  auto ids = conn->command({"SMEMBERS", edge_key(store.prefix(), id)});
  ORVANE_TRY(ids);
  if (ids->kind != redis_backend::Reply::Kind::Array)
    return std::unexpected(CoreError::redis("unexpected reply to SMEMBERS of a dependency set"));
  std::vector<std::string> out;
  out.reserve(ids->elements.size());
  for (redis_backend::Reply& r : ids->elements) out.push_back(std::move(r.text));
  return out;
}

}  // namespace

Result<std::vector<std::string>> RedisStorage::get_dependents(std::string_view id,
                                                              const std::optional<std::string>& ns) const {
  return edge_set(*this, id, ns, redis_backend::job_dependents_key);
}

Result<std::vector<std::string>> RedisStorage::get_dependencies(std::string_view id,
                                                                const std::optional<std::string>& ns) const {
  return edge_set(*this, id, ns, redis_backend::job_depends_on_key);
}

}  // namespace orvane::storage

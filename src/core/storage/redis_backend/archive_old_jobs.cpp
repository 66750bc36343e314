// The archiving of finished jobs still under the live keys. Every write of
// this build moves a job into the archive in the transaction that ends it;
// this picks up jobs that an older writer, or a write cut short, left live
// in a final status.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

Result<uint64_t> RedisStorage::archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  uint64_t moved = 0;
  for (JobStatus status : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
    auto ids = conn->command(
        {"SMEMBERS", redis_backend::key(prefix(), {"jobs", "status", std::to_string(job_status_number(status))})});
    ORVANE_TRY(ids);
    for (const redis_backend::Reply& id : ids->elements) {
      auto job = redis_backend::load_job(*conn, *this, id.text);
      ORVANE_TRY(job);
      if (!*job || !redis_backend::visible_in((*job)->namespace_, ns)) continue;
      if (!(*job)->completed_at || *(*job)->completed_at >= cutoff) continue;
      // Leaves the set it was found in, whatever its document says.
      ORVANE_TRY(redis_backend::store_job_transition(*this, *conn, **job, status));
      ++moved;
    }
  }
  return moved;
}

}  // namespace orvane::storage

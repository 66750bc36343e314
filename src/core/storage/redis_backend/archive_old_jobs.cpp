// The archiving of finished jobs still under the live keys. Every write of
// this build moves a job into the archive in the transaction that ends it;
// this picks up jobs that an older writer, or a write cut short, left live
// in a final status.
//
// Each move decides on the job as stored under WATCH: a job changed between
// the read and the write (requeued, retried, its document rewritten) makes
// the round start again from a fresh read, so no job is archived from a
// stale copy, and one that left its final status meanwhile stays live.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

Result<uint64_t> RedisStorage::archive_old_jobs(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  uint64_t moved = 0;
  for (JobStatus status : {JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}) {
    auto ids = conn->command({"SMEMBERS", redis_backend::status_key(prefix(), status)});
    ORVANE_TRY(ids);
    for (const redis_backend::Reply& id : ids->elements) {
      const std::string job_key = redis_backend::job_key(prefix(), id.text);
      const std::string archived_key = redis_backend::archived_key(prefix(), id.text);
      auto plan = [&](redis_backend::Connection& c) -> Result<std::optional<redis_backend::Pipeline>> {
        auto job = redis_backend::load_job(c, *this, id.text);
        ORVANE_TRY(job);
        if (!*job || !redis_backend::visible_in((*job)->namespace_, ns)) return std::nullopt;
        const JobStatus now_in = (*job)->status;
        const bool finished =
            now_in == JobStatus::Complete || now_in == JobStatus::Dead || now_in == JobStatus::Cancelled;
        if (!finished || !(*job)->completed_at || *(*job)->completed_at >= cutoff) return std::nullopt;
        // An id already archived (by an older writer) keeps both records: the
        // move would overwrite the archived one, and the live one would be lost
        // from the live keys.
        auto archived = c.command({"EXISTS", archived_key});
        ORVANE_TRY(archived);
        if (archived->as_integer().value_or(0) != 0) return std::nullopt;
        redis_backend::Pipeline writes;
        // Leaves the set it was found in, whatever final status its document holds.
        redis_backend::pipe_store_job(*this, writes, **job, status, (*job)->to_json());
        return std::optional<redis_backend::Pipeline>(std::move(writes));
      };
      auto written = redis_backend::watched_write(*conn, {job_key, archived_key}, plan, "archive_old_jobs");
      ORVANE_TRY(written);
      if (*written) ++moved;
    }
  }
  return moved;
}

}  // namespace orvane::storage

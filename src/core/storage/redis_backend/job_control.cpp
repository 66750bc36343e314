// Job control on request on Redis: cancel a Pending job (and the Pending
// jobs that wait on it), flag a Running one for cancellation, and force a
// stuck Running job back to Pending.
//
//   Pending --cancel_job--> Cancelled (archived), then its dependents
//   Running --request_cancel--> Running with cancel_requested
//   Running --requeue_job--> Pending at run_at, claim and cancel request gone
//
// Each change is decided on the job as read and written only while the job
// is still exactly that (guarded_write.hpp), so a claim or a transition of
// another client in between is never overwritten by a stale document. With
// a namespace, a job of another namespace (or of none) is left alone.
//
// Thread-safety: as RedisStorage.
#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/guarded_write.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Pipeline;

Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(std::string_view id,
                                                                   const std::optional<std::string>& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  ORVANE_TRY(redis_backend::refuse_nul({id, ns}));
  if (!redis_backend::is_job_id(id)) return Out{false, {}};
  const int64_t now = now_ms();
  {
    auto conn = pool().get();
    ORVANE_TRY(conn);
    auto cancelled = redis_backend::guarded_job_write(
        *conn, *this, id, JobStatus::Pending,
        [&](Job& job) -> Result<std::optional<Pipeline>> {
          if (!redis_backend::visible_in(job.namespace_, ns)) return std::optional<Pipeline>{};
          job.status = JobStatus::Cancelled;
          job.completed_at = now;
          Pipeline p;
          redis_backend::pipe_store_job(*this, p, job, JobStatus::Pending, job.to_json());
          return std::optional<Pipeline>(std::move(p));
        },
        "cancel_job");
    ORVANE_TRY(cancelled);
    if (!*cancelled) return Out{false, {}};
  }
  // The cancel has been written: a failure to take the dependents out must
  // not report it as not done, or a caller would retry a cancel that
  // happened. The claim's dependency test takes the dependents out later.
  auto dependents = cascade_to_dependents(id, kReasonDependencyCancelled, ns);
  if (!dependents) {
    ORVANE_LOG_WARN(redis_backend::kLogTarget, "cancel_job({}): cancelling its dependents failed: {}", id,
                    dependents.error().message());
    return Out{true, {}};
  }
  return Out{true, std::move(*dependents)};
}

Result<bool> RedisStorage::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  if (!redis_backend::is_job_id(id)) return false;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto flagged = redis_backend::guarded_job_write(
      *conn, *this, id, JobStatus::Running,
      [&](Job& job) -> Result<std::optional<Pipeline>> {
        if (!redis_backend::visible_in(job.namespace_, ns)) return std::optional<Pipeline>{};
        job.cancel_requested = true;
        Pipeline p;
        p.add({"SET", redis_backend::job_key(prefix(), job.id), job.to_json()});
        p.add({"SADD", redis_backend::cancel_requested_key(prefix()), job.id});
        return std::optional<Pipeline>(std::move(p));
      },
      "request_cancel");
  ORVANE_TRY(flagged);
  return flagged->has_value();
}

Result<bool> RedisStorage::requeue_job(std::string_view id, int64_t run_at,
                                       const std::optional<std::string>& ns) const {
  if (!redis_backend::is_job_id(id)) return false;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto requeued = redis_backend::guarded_job_write(
      *conn, *this, id, JobStatus::Running,
      [&](Job& job) -> Result<std::optional<Pipeline>> {
        if (!redis_backend::visible_in(job.namespace_, ns)) return std::optional<Pipeline>{};
        job.status = JobStatus::Pending;
        job.scheduled_at = run_at;
        job.started_at.reset();
        job.completed_at.reset();
        job.error.reset();
        job.cancel_requested = false;
        Pipeline p;
        redis_backend::pipe_set_pending(*this, p, job, JobStatus::Running, true);
        p.add({"SREM", redis_backend::cancel_requested_key(prefix()), job.id});
        return std::optional<Pipeline>(std::move(p));
      },
      "requeue_job");
  ORVANE_TRY(requeued);
  return requeued->has_value();
}

}  // namespace orvane::storage

// The writes after an attempt's outcome on Redis: back to Pending without
// spending an attempt (reschedule, release_abandoned), back to Pending for
// the next attempt (schedule_retry), and Cancelled on request
// (mark_cancelled).
//
//   any       --reschedule--> Pending at run_at, retry_count kept, claim kept
//   any       --schedule_retry--> Pending at run_at, retry_count + 1 (saturating), claim gone
//             (with an AttemptFence: only while that attempt runs under that claim;
//             with a FailedAttempt: its error record in the same transaction)
//   Running   --release_abandoned (fenced)--> Pending at run_at, retry_count kept, claim gone
//   live      --mark_cancelled--> Cancelled "cancelled by request" (archived) + cascade
//
// Every change reads the document under WATCH (and, when fenced, the claim
// too) and writes in one MULTI/EXEC, started again when a watched key
// changed: no write of another client between the read and the write is
// lost, and a fence checked on the read still holds at the write.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_errors.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

namespace {

// The read under WATCH: the live job and, when asked, its claim.
struct Watched {
  std::optional<Job> job;
  std::optional<std::string> claim;
};

// What a decision over a watched read asks for: writing `pipe` (empty:
// nothing to write) and the operation's answer.
template <class T>
struct Decision {
  Pipeline pipe;
  T answer{};
};

void unwatch_logged(Connection& conn) {
  auto st = conn.command({"UNWATCH"});
  if (!st) {
    ORVANE_LOG_DEBUG(redis_backend::kLogTarget, "redis UNWATCH after a failed transaction: {}", st.error().message());
  }
}

// WATCHes job:<id> (and exec_claim:<id> when `with_claim`), reads them,
// lets `decide` build the writes, and runs them in MULTI/EXEC; a watched
// key that changed starts it again.
template <class T>
Result<T> watched_update(const RedisStorage& store, std::string_view id, bool with_claim,
                         const std::function<Result<Decision<T>>(Connection&, const Watched&)>& decide) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  const std::string job_id(id);
  const std::string claim_key = redis_backend::exec_claim_key(store.prefix(), job_id);
  while (true) {
    auto watched = with_claim ? conn->command({"WATCH", redis_backend::job_key(store.prefix(), job_id), claim_key})
                              : conn->command({"WATCH", redis_backend::job_key(store.prefix(), job_id)});
    ORVANE_TRY(watched);
    auto step = [&]() -> Result<std::optional<T>> {
      Watched read;
      auto job = redis_backend::load_job(*conn, store, id);
      ORVANE_TRY(job);
      read.job = std::move(*job);
      if (with_claim) {
        auto claim = conn->command({"GET", claim_key});
        ORVANE_TRY(claim);
        if (auto t = claim->as_text()) read.claim = std::string(*t);
      }
      auto decision = decide(*conn, read);
      ORVANE_TRY(decision);
      if (decision->pipe.empty()) {
        unwatch_logged(*conn);
        return std::optional<T>(std::move(decision->answer));
      }
      auto ran = conn->run_transaction(decision->pipe);
      ORVANE_TRY(ran);
      if (!*ran) return std::optional<T>{};
      for (const redis_backend::Reply& r : **ran) {
        if (r.is_error()) return fail(redis_backend::reply_error(r.text));
      }
      return std::optional<T>(std::move(decision->answer));
    };
    auto done = step();
    if (!done) {
      if (!conn->broken()) unwatch_logged(*conn);
      return fail(std::move(done.error()));
    }
    if (*done) return std::move(**done);
  }
}

// Whether an attempt still holds `job` under `fence` (the job as read, with
// its claim): the job Running that attempt, of the namespace when one is
// given, and a claim that admits the fence (execution_claims.hpp).
bool fence_holds(const Watched& read, const AttemptFence& fence, const std::optional<std::string>& ns) {
  if (!read.job || read.job->status != JobStatus::Running || read.job->retry_count != fence.attempt) return false;
  if (!redis_backend::visible_in(read.job->namespace_, ns)) return false;
  return redis_backend::claim_admits(read.claim, fence.owner, fence.epoch);
}

void back_to_pending(Job& job, int64_t run_at) {
  job.status = JobStatus::Pending;
  job.scheduled_at = run_at;
  job.started_at.reset();
  job.completed_at.reset();
  job.error.reset();
}

}  // namespace

Status RedisStorage::reschedule(std::string_view id, int64_t run_at, const std::optional<std::string>& ns) const {
  auto done = watched_update<bool>(*this, id, false, [&](Connection&, const Watched& read) -> Result<Decision<bool>> {
    if (!read.job || !redis_backend::visible_in(read.job->namespace_, ns)) {
      return fail(CoreError::job_not_found(std::string(id)));
    }
    Job job = *read.job;
    const JobStatus old = job.status;
    back_to_pending(job, run_at);
    Decision<bool> d;
    redis_backend::pipe_set_pending(*this, d.pipe, job, old, false);
    return d;
  });
  ORVANE_TRY(done);
  return {};
}

Status RedisStorage::schedule_retry(std::string_view id, int64_t run_at, const std::optional<std::string>& ns,
                                    const std::optional<AttemptFence>& fence,
                                    const std::optional<FailedAttempt>& failed) const {
  auto done = watched_update<bool>(
      *this, id, fence.has_value(), [&](Connection&, const Watched& read) -> Result<Decision<bool>> {
        if (fence && !fence_holds(read, *fence, ns)) return fail(CoreError::claim_lost(std::string(id)));
        if (!read.job || !redis_backend::visible_in(read.job->namespace_, ns)) {
          return fail(CoreError::job_not_found(std::string(id)));
        }
        Job job = *read.job;
        const JobStatus old = job.status;
        back_to_pending(job, run_at);
        if (job.retry_count < std::numeric_limits<int32_t>::max()) ++job.retry_count;
        Decision<bool> d;
        redis_backend::pipe_set_pending(*this, d.pipe, job, old, true);
        if (failed) {
          const int64_t at = failed->failed_at ? *failed->failed_at : now_ms();
          ORVANE_TRY(redis_backend::pipe_failed_attempt(*this, d.pipe, job.id, *failed, at));
        }
        return d;
      });
  ORVANE_TRY(done);
  return {};
}

Result<bool> RedisStorage::release_abandoned(std::string_view id, const AttemptFence& fence, int64_t run_at,
                                             std::string_view task_name, std::string_view note,
                                             const std::optional<std::string>& ns) const {
  std::optional<std::string> job_ns;
  auto released =
      watched_update<bool>(*this, id, true, [&](Connection&, const Watched& read) -> Result<Decision<bool>> {
        Decision<bool> d;
        if (!fence_holds(read, fence, ns)) return d;  // false, nothing written
        Job job = *read.job;
        job_ns = job.namespace_;
        back_to_pending(job, run_at);
        redis_backend::pipe_set_pending(*this, d.pipe, job, JobStatus::Running, true);
        d.answer = true;
        return d;
      });
  ORVANE_TRY(released);
  if (*released) {
    // The note goes to the task log after the release: the release itself
    // must not wait on, or fail with, the log.
    auto logged = write_task_log(id, task_name, "WARNING", note, std::nullopt, job_ns);
    if (!logged) {
      ORVANE_LOG_WARN(redis_backend::kLogTarget, "release_abandoned: the task-log note of {} was not written: {}", id,
                      logged.error().message());
    }
  }
  return *released;
}

Result<std::vector<Job>> RedisStorage::mark_cancelled(std::string_view id, const std::optional<std::string>& ns,
                                                      const std::optional<AttemptMetric>& metric) const {
  const int64_t now = now_ms();
  auto cancelled =
      watched_update<bool>(*this, id, false, [&](Connection&, const Watched& read) -> Result<Decision<bool>> {
        Decision<bool> d;
        if (!read.job || !redis_backend::visible_in(read.job->namespace_, ns)) return d;
        Job job = *read.job;
        const JobStatus old = job.status;
        job.status = JobStatus::Cancelled;
        job.completed_at = now;
        job.error = "cancelled by request";
        redis_backend::pipe_store_job(*this, d.pipe, job, old, job.to_json());
        d.pipe.add({"SREM", redis_backend::cancel_requested_key(shared_->prefix), job.id});
        if (metric) {
          redis_backend::pipe_metric(*this, d.pipe,
                                     MetricEntry{new_job_id(), metric->task_name, job.id, metric->wall_time_ns, 0,
                                                 false, now, job.namespace_});
        }
        d.answer = true;
        return d;
      });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return std::vector<Job>{};
  return cascade_to_dependents(id, kReasonDependencyCancelled, ns);
}

}  // namespace orvane::storage

// Writing dead letters on Redis: a stored job's move out of the live keys
// into its dead letter and its dead copy in the archive, and the quota-shed
// jobs that were never stored.
//
//   live (status the caller judged) --move_to_dead_letter--> dead letter + archived Dead, then
//        the Pending dependents are cancelled (cascade_to_dependents)
//
// The move decides on a fresh read of the job and its execution claim under
// WATCH and writes in MULTI/EXEC; when another client changed either in
// between, the round starts again from a new read. The archive copy and the
// status set it leaves therefore come from the job as stored, never from the
// caller's older record, and a job that left the state the caller judged
// (completed, requeued, retried into a new attempt, moved by someone else)
// is left alone: the move answers no dependents and writes nothing. With a
// fence, the attempt must still hold the job (the same attempt Running under
// its owner's claim) or the move fails with ClaimLost, as on the SQL
// backends; the failed attempt's error record travels in the same
// transaction, so only the settler that passes the fence records it.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_errors.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

using redis_backend::DeadLetterDoc;
using redis_backend::Pipeline;

namespace {

// The claim guard's rule: the attempt is the job's Running one, of the
// caller's namespace, and its claim admits the fence (a missing claim only
// an attempt never handed an epoch: one dispatched with an epoch whose
// claim is gone was fenced out).
bool fence_holds(const Job& stored, const Job& judged, const std::optional<std::string>& claim,
                 const AttemptFence& fence) {
  if (stored.status != JobStatus::Running || stored.retry_count != fence.attempt) return false;
  if (stored.namespace_ != judged.namespace_) return false;
  return redis_backend::claim_admits(claim, fence.owner, fence.epoch);
}

// The dead letter's own keys: the document and both indices at `now`.
void pipe_dead_letter(const RedisStorage& store, Pipeline& pipe, const DeadLetterDoc& doc, int64_t now) {
  const std::string score = std::to_string(now);
  pipe.add({"SET", redis_backend::dlq_key(store.prefix(), doc.id), doc.serialize()});
  pipe.add({"ZADD", redis_backend::dlq_all_key(store.prefix()), score, doc.id});
  pipe.add({"ZADD", redis_backend::dlq_by_ns_key(store.prefix(), doc.namespace_), score, doc.id});
}

enum class MoveVerdict { Moved, Abandoned, ClaimLost };

}  // namespace

Result<std::vector<Job>> RedisStorage::move_to_dead_letter(const Job& job, std::string_view error,
                                                           const std::optional<std::string>& metadata_override,
                                                           bool shed, const std::optional<AttemptFence>& fence,
                                                           const std::optional<FailedAttempt>& failed) const {
  const int64_t now = failed && failed->failed_at ? *failed->failed_at : now_ms();
  {
    auto conn = pool().get();
    ORVANE_TRY(conn);
    const std::string job_key = redis_backend::job_key(prefix(), job.id);
    const std::string claim_key = redis_backend::exec_claim_key(prefix(), job.id);
    MoveVerdict verdict = MoveVerdict::Abandoned;
    auto plan = [&](redis_backend::Connection& c) -> Result<std::optional<Pipeline>> {
      verdict = MoveVerdict::Abandoned;
      Pipeline reads;
      reads.add({"GET", job_key});
      reads.add({"GET", claim_key});
      auto got = c.run(reads);
      ORVANE_TRY(got);
      ORVANE_TRY(redis_backend::first_error(*got));
      const auto doc = (*got)[0].as_text();
      std::optional<std::string> claim;
      if (auto t = (*got)[1].as_text()) claim = std::string(*t);
      std::optional<Job> stored;
      if (doc) {
        auto decoded = redis_backend::decode_job_document(*doc);
        ORVANE_TRY(decoded);
        stored = std::move(*decoded);
      }
      if (fence) {
        if (!stored || !fence_holds(*stored, job, claim, *fence)) {
          verdict = MoveVerdict::ClaimLost;
          return std::optional<Pipeline>();
        }
      } else if (!stored || stored->status != job.status || stored->retry_count != job.retry_count) {
        return std::optional<Pipeline>();
      }
      const DeadLetterDoc entry = DeadLetterDoc::from_job(*stored, error, metadata_override, shed, now);
      const Job dead = redis_backend::dead_copy(*stored, error, now);
      Pipeline writes;
      pipe_dead_letter(*this, writes, entry, now);
      if (failed) {
        ORVANE_TRY(redis_backend::pipe_failed_attempt(*this, writes, job.id, *failed, now));
      }
      redis_backend::pipe_store_job(*this, writes, dead, stored->status, dead.to_json());
      verdict = MoveVerdict::Moved;
      return std::optional<Pipeline>(std::move(writes));
    };
    auto written = redis_backend::watched_write(*conn, {job_key, claim_key}, plan, "move_to_dead_letter");
    ORVANE_TRY(written);
    if (verdict == MoveVerdict::ClaimLost) return fail(CoreError::claim_lost(job.id));
    if (verdict == MoveVerdict::Abandoned) return std::vector<Job>{};
    ORVANE_TRY(redis_backend::first_error(written->value_or(std::vector<redis_backend::Reply>{})));
  }  // the connection goes back before the cascade takes its own
  return cascade_to_dependents(job.id, kReasonDependencyFailed, job.namespace_);
}

Status RedisStorage::record_shed_jobs(const std::vector<Job>& jobs, std::string_view marker) const {
  if (jobs.empty()) return {};
  for (const Job& job : jobs)
    if (!job.error) return fail(CoreError::other(fmt::format("shed job {} carries no dead-letter reason", job.id)));
  const int64_t now = now_ms();
  const std::optional<std::string> marker_text{std::string(marker)};
  Pipeline writes;
  for (const Job& job : jobs) redis_backend::pipe_shed_job(*this, writes, job, marker_text, now);
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = conn->run_transaction(writes);
  ORVANE_TRY(done);
  return redis_backend::first_error(done->value_or(std::vector<redis_backend::Reply>{}));
}

namespace redis_backend {

void pipe_shed_job(const RedisStorage& store, Pipeline& pipe, const Job& job, const std::optional<std::string>& marker,
                   int64_t now) {
  Job copy = job;
  copy.unique_key.reset();
  copy.debounce_key.reset();
  pipe_dead_letter(store, pipe, DeadLetterDoc::from_job(copy, copy.error.value_or(""), marker, true, now), now);
  const Job dead = dead_copy(copy, copy.error.value_or(""), now);
  pipe_store_job(store, pipe, dead, JobStatus::Pending, dead.to_json());
}

}  // namespace redis_backend

}  // namespace orvane::storage

// Pending jobs taken out in bulk on Redis: every Pending job of a task
// (revoke_task, "revoked") or of a queue (purge_queue, "purged"), and every
// Pending job whose expiry has passed (expire_pending_jobs, "expired"). Each
// goes to Cancelled and into the archive.
//
// The candidates come from the indices; each job is then judged and written
// by itself, under the guard of guarded_write.hpp: a job claimed (or ended)
// between the index read and its write is left as it now is, instead of
// being archived while it runs or cancelled after it started.
//
// Their dependents are not touched here: the claim's dependency test takes
// out a job whose dependency ended without completing. A failure ends the
// call at once, saying how many jobs it had cancelled; calling it again
// finds the rest in the indices.
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/unfinished_take_out.hpp"
#include "core/storage/redis_backend/guarded_write.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

namespace {

// Jobs handed to an expiry observer at a time.
constexpr size_t kExpiredBatch = 500;
// Pending documents read per MGET by the expiry scan.
constexpr size_t kExpiryReadPage = 500;

// The Pending jobs among `ids` whose expiry is before `now`, by their
// documents read a page per round trip. The scan runs in every reap over the
// whole Pending set: one round trip per job made a large backlog hold the
// reap (and, past the outage gate's stall bound, the orphan recovery after
// it) for seconds. A document without an expiry is skipped unread.
Result<std::vector<std::string>> expired_among(Connection& conn, const RedisStorage& store,
                                               const std::vector<std::string>& ids, int64_t now) {
  std::vector<std::string> out;
  for (size_t from = 0; from < ids.size(); from += kExpiryReadPage) {
    const size_t to = std::min(ids.size(), from + kExpiryReadPage);
    std::vector<std::string> mget{"MGET"};
    mget.reserve(1 + to - from);
    for (size_t i = from; i < to; ++i) mget.push_back(redis_backend::job_key(store.prefix(), ids[i]));
    auto docs = conn.command(mget);
    ORVANE_TRY(docs);
    if (docs->kind != redis_backend::Reply::Kind::Array || docs->elements.size() != to - from)
      return fail(CoreError::redis("unexpected MGET reply"));
    for (size_t i = from; i < to; ++i) {
      const auto doc = docs->elements[i - from].as_text();
      if (!doc || doc->find("\"expires_at\":null") != std::string_view::npos) continue;
      auto job = redis_backend::decode_job_document(*doc);
      ORVANE_TRY(job);
      if (job->status == JobStatus::Pending && job->expires_at && *job->expires_at < now) out.push_back(ids[i]);
    }
  }
  return out;
}

// Cancels the job `id` with `error` at `now` while it is Pending and `keep`
// accepts it; the job as stored, or none when it was left alone.
Result<std::optional<Job>> take_out(const RedisStorage& store, Connection& conn, const std::string& id, int64_t now,
                                    std::string_view error, const std::function<bool(const Job&)>& keep,
                                    std::string_view what) {
  return redis_backend::guarded_job_write(
      conn, store, id, JobStatus::Pending,
      [&](Job& job) -> Result<std::optional<Pipeline>> {
        if (!keep(job)) return std::optional<Pipeline>{};
        job.status = JobStatus::Cancelled;
        job.completed_at = now;
        job.error = std::string(error);
        Pipeline p;
        redis_backend::pipe_store_job(store, p, job, JobStatus::Pending, job.to_json());
        return std::optional<Pipeline>(std::move(p));
      },
      what);
}

// The Pending members of an index, within the namespace when one is given.
Result<std::vector<std::string>> pending_in(const RedisStorage& store, Connection& conn, const std::string& index,
                                            const std::optional<std::string>& ns) {
  std::vector<std::string> sinter{"SINTER", index, redis_backend::status_key(store.prefix(), JobStatus::Pending)};
  if (ns) sinter.push_back(redis_backend::by_ns_key(store.prefix(), ns));
  auto ids = conn.command(sinter);
  ORVANE_TRY(ids);
  return redis_backend::texts_reply(*ids);
}

Result<uint64_t> take_out_indexed(const RedisStorage& store, const std::string& index,
                                  const std::optional<std::string>& ns, std::string_view error, std::string_view what) {
  const int64_t now = now_ms();
  uint64_t count = 0;
  auto visible = [&](const Job& job) { return redis_backend::visible_in(job.namespace_, ns); };
  auto done = [&]() -> Status {
    auto conn = store.pool().get();
    ORVANE_TRY(conn);
    auto ids = pending_in(store, *conn, index, ns);
    ORVANE_TRY(ids);
    for (const std::string& id : *ids) {
      auto gone = take_out(store, *conn, id, now, error, visible, what);
      ORVANE_TRY(gone);
      if (*gone) ++count;
    }
    return {};
  }();
  if (!done) return fail(unfinished_take_out(std::move(done.error()), what, count, 1));
  return count;
}

}  // namespace

Result<uint64_t> RedisStorage::revoke_task(std::string_view task_name, const std::optional<std::string>& ns) const {
  return take_out_indexed(*this, redis_backend::jobs_by_task_key(prefix(), task_name), ns, "revoked", "revoke_task");
}

Result<uint64_t> RedisStorage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return take_out_indexed(*this, redis_backend::jobs_by_queue_key(prefix(), queue), ns, "purged", "purge_queue");
}

Result<uint64_t> RedisStorage::cancel_doomed_dependents(int64_t) const { return uint64_t{0}; }

Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t now) const { return expire_pending_jobs_observed(now, {}); }

Result<uint64_t> RedisStorage::expire_pending_jobs_observed(int64_t now, const ExpiredObserver& observer) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto members = conn->command({"SMEMBERS", redis_backend::status_key(prefix(), JobStatus::Pending)});
  ORVANE_TRY(members);
  auto pending = redis_backend::texts_reply(*members);
  ORVANE_TRY(pending);
  auto ids = expired_among(*conn, *this, *pending, now);
  ORVANE_TRY(ids);
  // Strictly before now: a job whose expiry is now may still run. Judged
  // again on the document the guarded write reads.
  auto expired = [now](const Job& job) { return job.expires_at && *job.expires_at < now; };
  uint64_t count = 0;
  std::vector<Job> batch;
  for (const std::string& id : *ids) {
    auto gone = take_out(*this, *conn, id, now, "expired", expired, "expire_pending_jobs");
    if (!gone) return fail(unfinished_take_out(std::move(gone.error()), "expire_pending_jobs", count, 1));
    if (!*gone) continue;
    ++count;
    if (!observer) continue;
    batch.push_back(std::move(**gone));
    if (batch.size() == kExpiredBatch) {
      observer(batch);
      batch.clear();
    }
  }
  if (observer && !batch.empty()) observer(batch);
  return count;
}

}  // namespace orvane::storage

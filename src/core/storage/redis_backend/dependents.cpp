// Dependents on Redis: the wake-up of a completed job's Pending dependents,
// and the cascade that cancels the Pending dependents of a job that ended
// without completing. Both follow job:<id>:dependents, which the enqueue of
// each dependent fills and which outlives the archive move.
//
// The cascade walks the whole graph first (nothing changes while it reads),
// then takes the Pending dependents out chunk by chunk, each chunk in one
// transaction under WATCH on its documents, so a claim that moves one to
// Running meanwhile is not overwritten by a stale Pending read (the
// transaction is read again and retried); the claim's own dependency test
// then takes it out.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/dependents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/wake_publish.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {

void wake_dependents(const RedisStorage& store, Connection& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> mget{"MGET"};
  for (std::string& k : job_keys(store.prefix(), ids)) mget.push_back(std::move(k));
  auto docs = conn.command(mget);
  if (!docs || docs->kind != Reply::Kind::Array) {
    ORVANE_LOG_WARN(kDependentsWakeTarget, "push-dispatch: reading dependents to wake failed: {}",
                    docs ? "unexpected reply to MGET" : docs.error().message());
    return;
  }
  std::map<std::pair<std::optional<std::string>, std::string>, int64_t> earliest;
  for (const Reply& doc : docs->elements) {
    auto text = doc.as_text();
    if (!text) continue;
    auto job = decode_job_document(*text);
    if (!job) {
      ORVANE_LOG_WARN(kDependentsWakeTarget, "push-dispatch: undecodable dependent skipped for wake: {}",
                      job.error().message());
      continue;
    }
    if (job->status != JobStatus::Pending) continue;
    auto [it, fresh] = earliest.try_emplace({job->namespace_, job->queue}, job->scheduled_at);
    if (!fresh && job->scheduled_at < it->second) it->second = job->scheduled_at;
  }
  if (earliest.empty()) return;
  // This process's schedulers hear of them at once, a timer-mode one too.
  store.local_wakes().due();
  Pipeline wakes;
  for (const auto& [group, at] : earliest) pipe_publish_wake(store, wakes, group.first, group.second, at);
  if (auto sent = run_with_wake(store, conn, wakes); !sent)
    ORVANE_LOG_WARN(kDependentsWakeTarget, "push-dispatch: dependent wake PUBLISH failed: {}", sent.error().message());
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

namespace {

// Jobs per round trip of the walk and per transaction of the take-outs: a
// fan-out of tens of thousands of dependents in one MULTI/EXEC under one
// WATCH fails outright.
constexpr size_t kCascadeChunk = 1000;

}  // namespace

Result<std::vector<Job>> RedisStorage::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                             const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // Breadth first over the edges of every job, whatever its namespace or
  // status: a dependent that is skipped still passes the cascade on.
  std::vector<std::string> walk{std::string(id)};
  std::unordered_set<std::string> seen{std::string(id)};
  for (size_t i = 0; i < walk.size();) {
    const size_t end = std::min(walk.size(), i + kCascadeChunk);
    Pipeline reads;
    for (size_t k = i; k < end; ++k) reads.add({"SMEMBERS", redis_backend::job_dependents_key(prefix(), walk[k])});
    auto replies = conn->run(reads);
    ORVANE_TRY(replies);
    ORVANE_TRY(redis_backend::first_error(*replies));
    for (redis_backend::Reply& next : *replies) {
      for (redis_backend::Reply& r : next.elements) {
        if (seen.insert(r.text).second) walk.push_back(std::move(r.text));
      }
    }
    i = end;
  }
  const std::string error = fmt::format("{}: {}", reason, id);
  std::vector<Job> cancelled;
  // The take-outs in chunks, each one transaction under WATCH on its
  // dependents' documents, so a claim that moves one to Running meanwhile is
  // not overwritten by a stale Pending read. A failure part way leaves the
  // later dependents Pending behind an ended dependency; the claim's
  // dependency test takes those out when it meets them.
  for (size_t from = 1; from < walk.size(); from += kCascadeChunk) {
    const std::vector<std::string> ids(
        walk.begin() + static_cast<std::ptrdiff_t>(from),
        walk.begin() + static_cast<std::ptrdiff_t>(std::min(walk.size(), from + kCascadeChunk)));
    const std::vector<std::string> watched = redis_backend::job_keys(prefix(), ids);
    std::vector<Job> chunk;
    auto written = redis_backend::watched_write(
        *conn, watched,
        [&](Connection& c) -> Result<std::optional<Pipeline>> {
          chunk.clear();
          std::vector<std::string> mget{"MGET"};
          mget.insert(mget.end(), watched.begin(), watched.end());
          auto docs = c.command(mget);
          ORVANE_TRY(docs);
          if (docs->kind != redis_backend::Reply::Kind::Array || docs->elements.size() != ids.size())
            return fail(CoreError::redis("unexpected reply to MGET of the dependents"));
          Pipeline moves;
          for (const redis_backend::Reply& doc : docs->elements) {
            if (doc.is_nil()) continue;
            auto text = doc.as_text();
            if (!text) return fail(CoreError::redis("unexpected reply to MGET of the dependents"));
            auto job = redis_backend::decode_job_document(*text);
            ORVANE_TRY(job);
            if (!redis_backend::visible_in(job->namespace_, ns) || job->status != JobStatus::Pending) continue;
            job->status = JobStatus::Cancelled;
            job->completed_at = now;
            job->error = error;
            redis_backend::pipe_store_job(*this, moves, *job, JobStatus::Pending, job->to_json());
            chunk.push_back(std::move(*job));
          }
          if (moves.empty()) return std::optional<Pipeline>{};
          return std::optional<Pipeline>(std::move(moves));
        },
        "cascade_to_dependents");
    ORVANE_TRY(written);
    if (*written) std::move(chunk.begin(), chunk.end(), std::back_inserter(cancelled));
  }
  return cancelled;
}

}  // namespace orvane::storage

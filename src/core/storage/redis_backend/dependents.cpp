// Dependents on Redis: the wake-up of a completed job's Pending dependents,
// and the cascade that cancels the Pending dependents of a job that ended
// without completing. Both follow job:<id>:dependents, which the enqueue of
// each dependent fills and which outlives the archive move.
//
// The cascade walks the whole graph first (nothing changes while it reads),
// then takes every Pending dependent out in one transaction, under WATCH on
// their documents, so a claim that moves one to Running meanwhile is not
// overwritten by a stale Pending read (the transaction is read again and
// retried); the claim's own dependency test then takes it out.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/dependents.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "core/log/log.hpp"
#include "core/storage/clock.hpp"
#include "core/storage/redis_backend/job_store.hpp"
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
  Pipeline wakes;
  for (const auto& [group, at] : earliest) pipe_publish_wake(store, wakes, group.first, group.second, at);
  if (auto sent = run_with_wake(store, conn, wakes); !sent)
    ORVANE_LOG_WARN(kDependentsWakeTarget, "push-dispatch: dependent wake PUBLISH failed: {}", sent.error().message());
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

Result<std::vector<Job>> RedisStorage::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                             const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // Breadth first over the edges of every job, whatever its namespace or
  // status: a dependent that is skipped still passes the cascade on.
  std::vector<std::string> walk{std::string(id)};
  std::unordered_set<std::string> seen{std::string(id)};
  for (size_t i = 0; i < walk.size(); ++i) {
    auto next = conn->command({"SMEMBERS", redis_backend::job_dependents_key(prefix(), walk[i])});
    ORVANE_TRY(next);
    for (redis_backend::Reply& r : next->elements) {
      if (seen.insert(r.text).second) walk.push_back(std::move(r.text));
    }
  }
  const std::string error = fmt::format("{}: {}", reason, id);
  if (walk.size() == 1) return std::vector<Job>{};
  // Every take-out in one transaction, under WATCH on every dependent's
  // document: a failure part way would leave some dependents cancelled and
  // the rest waiting on a job that can no longer finish, and a call run
  // again would answer only the rest.
  std::vector<std::string> watched;
  watched.reserve(walk.size() - 1);
  for (size_t i = 1; i < walk.size(); ++i) watched.push_back(redis_backend::job_key(prefix(), walk[i]));
  std::vector<Job> cancelled;
  auto written = redis_backend::watched_write(
      *conn, watched,
      [&](Connection& c) -> Result<std::optional<Pipeline>> {
        cancelled.clear();
        Pipeline moves;
        for (size_t i = 1; i < walk.size(); ++i) {
          auto job = redis_backend::load_job(c, *this, walk[i]);
          ORVANE_TRY(job);
          if (!*job || !redis_backend::visible_in((*job)->namespace_, ns) || (*job)->status != JobStatus::Pending)
            continue;
          Job j = std::move(**job);
          j.status = JobStatus::Cancelled;
          j.completed_at = now;
          j.error = error;
          redis_backend::pipe_store_job(*this, moves, j, JobStatus::Pending, j.to_json());
          cancelled.push_back(std::move(j));
        }
        if (moves.empty()) return std::optional<Pipeline>{};
        return std::optional<Pipeline>(std::move(moves));
      },
      "cascade_to_dependents");
  ORVANE_TRY(written);
  if (!*written) cancelled.clear();
  return cancelled;
}

}  // namespace orvane::storage

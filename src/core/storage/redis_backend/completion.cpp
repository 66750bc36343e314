// Completion on Redis: a Running job becomes Complete and moves into the
// archive, with its unique-key pointer released (while it still names the
// job) and its Pending dependents woken.
//
//   Running --complete_job/complete_batch--> Complete (archived)
//          (with an AttemptFence: only while that attempt still holds the
//          job under its execution claim, by the claim guard's rule;
//          otherwise Superseded, nothing written)
//
// The read that decides (status, namespace, the fence against exec_claim:<id>,
// the unique pointer) and the archive move are one atomic step: the keys the
// decision rests on are WATCHed and the writes go in MULTI/EXEC, so a claim
// taken over or a job changed in between makes the round start again rather
// than complete an attempt that no longer holds the job.
//
// A batch is all or nothing: every entry's move and its task metric travel in
// the one transaction, so a batch that fails has written nothing and the
// result handler's per-job fallback records each metric exactly once.
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/storage/clock.hpp"
#include "core/storage/job_id.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis_backend/dependents.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {
namespace {

struct Entry {
  std::string id;
  std::optional<std::vector<uint8_t>> result;
  const AttemptFence* fence = nullptr;
  // With a metric: the task metric written in the same transaction.
  const BatchCompletion* metric = nullptr;
};

struct Completed {
  std::vector<FenceCheck> verdicts;
  std::vector<std::string> dependents;
};

// The attempt still holds the job: the same attempt is running, and the
// claim is the attempt's owner's, under its epoch when both sides carry one.
// The rule of the claim guard (check_fence): a missing claim passes only an
// attempt that was never handed an epoch; one dispatched with an epoch whose
// claim is gone was fenced out (requeued, reclaimed and cleared, released).
bool fence_holds(const Job& job, const std::optional<std::string>& claim, const AttemptFence& fence) {
  return job.retry_count == fence.attempt && redis_backend::claim_admits(claim, fence.owner, fence.epoch);
}

Result<std::vector<Reply>> run_reads(Connection& conn, const Pipeline& reads) {
  auto replies = conn.run(reads);
  ORVANE_TRY(replies);
  for (const Reply& r : *replies)
    if (r.is_error()) return std::unexpected(CoreError::redis(r.text));
  return replies;
}

Result<Completed> complete_entries(const RedisStorage& store, Connection& conn, const std::vector<Entry>& entries,
                                   const std::optional<std::string>& ns) {
  const std::string& p = store.prefix();
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> listed;
  for (const Entry& e : entries)
    if (listed.insert(e.id).second) ids.push_back(e.id);
  std::vector<std::string> watched;
  for (const std::string& id : ids) {
    watched.push_back(job_key(p, id));
    watched.push_back(exec_claim_key(p, id));
  }

  Completed out;
  std::vector<size_t> smembers_at;  // EXEC reply positions of the dependents reads
  auto plan = [&](Connection& c) -> Result<std::optional<Pipeline>> {
    out.verdicts.clear();
    smembers_at.clear();
    Pipeline reads;
    for (const std::string& id : ids) {
      reads.add({"GET", job_key(p, id)});
      reads.add({"GET", exec_claim_key(p, id)});
    }
    auto got = run_reads(c, reads);
    ORVANE_TRY(got);
    std::unordered_map<std::string_view, Job> jobs;
    std::unordered_map<std::string_view, std::optional<std::string>> claims;
    for (size_t i = 0; i < ids.size(); ++i) {
      const Reply& doc = (*got)[2 * i];
      const Reply& claim = (*got)[2 * i + 1];
      if (auto text = claim.as_text()) claims[ids[i]] = std::string(*text);
      auto text = doc.as_text();
      if (!text) continue;
      auto job = decode_job_document(*text);
      ORVANE_TRY(job);
      if (job->status == JobStatus::Running && visible_in(job->namespace_, ns)) jobs.emplace(ids[i], std::move(*job));
    }

    std::vector<std::pair<const Entry*, Job>> completing;
    std::unordered_set<std::string_view> done;
    for (const Entry& e : entries) {
      auto it = jobs.find(e.id);
      // A job listed twice is no longer Running the second time.
      const bool running = it != jobs.end() && !done.contains(e.id);
      if (e.fence) {
        if (!running || !fence_holds(it->second, claims[e.id], *e.fence)) {
          out.verdicts.push_back(FenceCheck::Superseded);
          continue;
        }
      } else if (!running) {
        return std::unexpected(CoreError::job_not_found(e.id));
      }
      done.insert(e.id);
      out.verdicts.push_back(FenceCheck::Current);
      completing.emplace_back(&e, it->second);
    }
    if (completing.empty()) return std::optional<Pipeline>{};

    // The unique pointers go only while they still name the job; watched,
    // so a new holder that takes the key meanwhile keeps it.
    std::vector<std::string> pointers(completing.size());
    Pipeline pointer_reads;
    std::vector<std::string> watch_pointers{"WATCH"};
    for (size_t k = 0; k < completing.size(); ++k) {
      const Job& j = completing[k].second;
      if (!j.unique_key) continue;
      pointers[k] = unique_key(p, j.namespace_, *j.unique_key);
      watch_pointers.push_back(pointers[k]);
      pointer_reads.add({"GET", pointers[k]});
    }
    std::vector<Reply> holders;
    if (!pointer_reads.empty()) {
      auto w = c.command(watch_pointers);
      ORVANE_TRY(w);
      auto read = run_reads(c, pointer_reads);
      ORVANE_TRY(read);
      holders = std::move(*read);
    }

    const int64_t now = now_ms();
    Pipeline tx;
    size_t holder = 0;
    for (size_t k = 0; k < completing.size(); ++k) {
      const Entry& e = *completing[k].first;
      Job& j = completing[k].second;
      j.status = JobStatus::Complete;
      j.completed_at = now;
      j.result = e.result;
      pipe_store_job(store, tx, j, JobStatus::Running, j.to_json());
      // The request has nothing left to stop.
      tx.add({"SREM", cancel_requested_key(p), j.id});
      if (!pointers[k].empty()) {
        auto named = holders[holder++].as_text();
        if (named && *named == j.id) tx.add({"DEL", pointers[k]});
      }
      if (e.metric) {
        const MetricEntry m{new_job_id(), e.metric->task_name, j.id, e.metric->wall_time_ns, 0, true,
                            now,          j.namespace_};
        const std::string at = std::to_string(now);
        tx.add({"SET", metric_key(p, m.id), m.to_json()});
        tx.add({"ZADD", metrics_all_key(p), at, m.id});
        tx.add({"ZADD", metrics_by_task_key(p, m.task_name), at, m.id});
      }
      smembers_at.push_back(tx.size());
      tx.add({"SMEMBERS", job_dependents_key(p, j.id)});
    }
    return std::optional<Pipeline>(std::move(tx));
  };

  auto written = watched_write(conn, watched, plan, "complete_job");
  ORVANE_TRY(written);
  if (!*written) return out;
  const std::vector<Reply>& replies = **written;
  for (const Reply& r : replies)
    if (r.is_error()) return std::unexpected(CoreError::redis(r.text));
  std::unordered_set<std::string> woken;
  for (size_t at : smembers_at) {
    if (at >= replies.size() || replies[at].kind != Reply::Kind::Array)
      return std::unexpected(CoreError::redis("unexpected reply to SMEMBERS of the dependents"));
    for (const Reply& d : replies[at].elements)
      if (woken.insert(d.text).second) out.dependents.push_back(d.text);
  }
  return out;
}

}  // namespace
}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Entry;

Result<FenceCheck> RedisStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                              const std::optional<std::string>& ns,
                                              const std::optional<AttemptFence>& fence) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  std::vector<Entry> entries{{std::string(id), std::move(result), fence ? &*fence : nullptr, nullptr}};
  auto done = redis_backend::complete_entries(*this, *conn, entries, ns);
  ORVANE_TRY(done);
  redis_backend::wake_dependents(*this, *conn, done->dependents);
  return done->verdicts.front();
}

Result<std::vector<FenceCheck>> RedisStorage::complete_batch(const std::vector<BatchCompletion>& batch,
                                                             const std::optional<std::string>& ns) const {
  if (batch.empty()) return std::vector<FenceCheck>{};
  std::vector<Entry> entries;
  entries.reserve(batch.size());
  for (const BatchCompletion& b : batch) {
    std::optional<std::vector<uint8_t>> result;
    if (b.result) result.emplace(b.result->begin(), b.result->end());
    entries.push_back({b.job_id, std::move(result), b.fence ? &*b.fence : nullptr, &b});
  }
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = redis_backend::complete_entries(*this, *conn, entries, ns);
  ORVANE_TRY(done);
  redis_backend::wake_dependents(*this, *conn, done->dependents);
  return std::move(done->verdicts);
}

}  // namespace orvane::storage

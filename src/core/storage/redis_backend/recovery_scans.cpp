// The maintenance scans over the Running jobs on Redis: the ones past their
// time limit, the ones whose claim names an owner that is no longer alive,
// and the ones a given owner holds. The scans only read; the tick's writes
// after them are the guarded ones (a reclaim moves a claim only from the
// owner, epoch and attempt the scan read; a settle marker is collected by
// compare-and-delete), so a job that changed after the scan read it is left
// alone. Jobs come back without payload and result, as the SQL scans read
// them.
//
// Thread-safety: as RedisStorage.
#include <charconv>
#include <limits>
#include <unordered_set>

#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Reply;

namespace {

constexpr size_t kReadBatch = 500;

Result<std::vector<std::string>> running_ids(Connection& conn, const RedisStorage& store) {
  auto members = conn.command({"SMEMBERS", redis_backend::status_key(store.prefix(), JobStatus::Running)});
  ORVANE_TRY(members);
  if (members->kind != Reply::Kind::Array) return fail(CoreError::redis("unexpected reply to SMEMBERS"));
  std::vector<std::string> ids;
  ids.reserve(members->elements.size());
  for (const Reply& m : members->elements) {
    if (auto t = m.as_text()) ids.emplace_back(*t);
  }
  return ids;
}

// One value per key (none where the key is absent), read in batches.
Result<std::vector<std::optional<std::string>>> read_values(Connection& conn, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (size_t from = 0; from < keys.size(); from += kReadBatch) {
    std::vector<std::string> words = {"MGET"};
    for (size_t i = from; i < std::min(keys.size(), from + kReadBatch); ++i) words.push_back(keys[i]);
    auto got = conn.command(words);
    ORVANE_TRY(got);
    if (got->kind != Reply::Kind::Array || got->elements.size() != words.size() - 1) {
      return fail(CoreError::redis("unexpected reply to MGET"));
    }
    for (const Reply& r : got->elements) {
      auto t = r.as_text();
      out.push_back(t ? std::optional<std::string>(std::string(*t)) : std::nullopt);
    }
  }
  return out;
}

Result<Job> decode_summary(std::string_view doc) {
  auto job = redis_backend::decode_job_document(doc);
  ORVANE_TRY(job);
  job->payload.clear();
  job->result.reset();
  return std::move(*job);
}

bool past_limit(const Job& job, int64_t now) {
  if (!job.started_at || job.timeout_ms <= 0) return false;
  int64_t end = 0;
  if (__builtin_add_overflow(*job.started_at, job.timeout_ms, &end)) return true;
  return end < now;
}

// The Running jobs (of the namespace, when given) whose claim owner `keep`
// accepts, each with that owner. A job without a claim is nobody's.
template <class Keep>
Result<std::vector<OrphanedJob>> running_jobs_by_owner(const RedisStorage& store, const std::optional<std::string>& ns,
                                                       Keep keep) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  auto ids = running_ids(*conn, store);
  ORVANE_TRY(ids);
  auto claims = read_values(*conn, redis_backend::exec_claim_keys(store.prefix(), *ids));
  ORVANE_TRY(claims);
  std::vector<std::string> picked;
  std::vector<std::string> owners;
  for (size_t i = 0; i < ids->size(); ++i) {
    if (!(*claims)[i]) continue;
    const std::string_view owner = redis_backend::claim_owner_of(*(*claims)[i]);
    if (!keep(owner)) continue;
    picked.push_back((*ids)[i]);
    owners.emplace_back(owner);
  }
  auto docs = read_values(*conn, redis_backend::job_keys(store.prefix(), picked));
  ORVANE_TRY(docs);
  std::vector<OrphanedJob> out;
  for (size_t i = 0; i < picked.size(); ++i) {
    if (!(*docs)[i]) continue;
    auto job = decode_summary(*(*docs)[i]);
    ORVANE_TRY(job);
    if (job->status != JobStatus::Running || !redis_backend::visible_in(job->namespace_, ns)) continue;
    out.push_back({std::move(*job), std::move(owners[i])});
  }
  return out;
}

}  // namespace

Result<std::vector<TimedOutJob>> RedisStorage::list_timed_out_jobs(int64_t now,
                                                                   const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto ids = running_ids(*conn, *this);
  ORVANE_TRY(ids);
  auto docs = read_values(*conn, redis_backend::job_keys(prefix(), *ids));
  ORVANE_TRY(docs);
  std::vector<Job> late;
  for (const std::optional<std::string>& doc : *docs) {
    if (!doc) continue;
    auto job = decode_summary(*doc);
    ORVANE_TRY(job);
    if (job->status != JobStatus::Running || !redis_backend::visible_in(job->namespace_, ns)) continue;
    if (past_limit(*job, now)) late.push_back(std::move(*job));
  }
  std::vector<TimedOutJob> out;
  if (late.empty()) return out;
  std::vector<std::string> late_ids;
  late_ids.reserve(late.size());
  for (const Job& j : late) late_ids.push_back(j.id);
  auto markers = read_values(*conn, redis_backend::claim_settle_keys(prefix(), late_ids));
  ORVANE_TRY(markers);
  auto claims = read_values(*conn, redis_backend::exec_claim_keys(prefix(), late_ids));
  ORVANE_TRY(claims);
  for (size_t i = 0; i < late.size(); ++i) {
    TimedOutJob t{std::move(late[i]), false, std::nullopt, std::nullopt};
    if (const auto& marker = (*markers)[i]) {
      int64_t deadline = 0;
      auto [end, ec] = std::from_chars(marker->data(), marker->data() + marker->size(), deadline);
      if (ec != std::errc{} || end != marker->data() + marker->size() || marker->empty())
        return fail(CoreError::redis("claim settle marker of " + t.job.id + " is not an integer"));
      if (deadline > now) continue;  // the target still has time to settle it
      t.settle_overdue = true;
    }
    if (const auto& claim = (*claims)[i]) {
      t.claim_owner = std::string(redis_backend::claim_owner_of(*claim));
      t.claim_epoch = redis_backend::claim_epoch_of(*claim);
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<OrphanedJob>> RedisStorage::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                     int64_t /*now: unused here*/,
                                                                     const std::optional<std::string>& ns) const {
  if (live_owners.empty()) return std::vector<OrphanedJob>{};
  const std::unordered_set<std::string_view> live(live_owners.begin(), live_owners.end());
  return running_jobs_by_owner(*this, ns, [&](std::string_view owner) { return !live.contains(owner); });
}

Result<std::vector<OrphanedJob>> RedisStorage::jobs_claimed_by(std::string_view owner,
                                                               const std::optional<std::string>& ns) const {
  return running_jobs_by_owner(*this, ns, [&](std::string_view o) { return o == owner; });
}

}  // namespace orvane::storage

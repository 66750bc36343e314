// Plain and batch enqueue on Redis. The dependency checks read first and
// write nothing; then a job's document and every index it enters travel in
// one MULTI/EXEC, so no reader (and no retry after a lost connection) ever
// finds a job half indexed: the server runs nothing of a transaction whose
// EXEC it never received. The wake-ups go in a pipeline of their own after
// EXEC, because a refused or lost PUBLISH must not undo the enqueue.
//
// Jobs that carry a unique key are written by one script instead, which
// takes their keys only while no live job holds them (write_keyed_jobs).
//
// The checks and the write are not atomic: a dependency that is cancelled
// or dead-lettered in between is not noticed here; its cascade, which walks
// the dependents set this write adds to, or the claim's dependency test,
// takes the new job out.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/enqueue.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/records/clock.hpp"
#include "core/records/stored_text.hpp"
#include "core/records/unanswered_enqueue.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/wake_publish.hpp"

namespace orvane::storage::redis_backend {
namespace {

// A GET that met a key of another type was given an id that names another
// key family (archived:all, say), not a job.
template <class T>
Status refused_if_not_a_document(const Result<T>& read) {
  if (!read && read.error().code() == ErrorCode::Redis && read.error().detail().starts_with("WRONGTYPE"))
    return std::unexpected(dependency_refused());
  if (!read) return std::unexpected(read.error());
  return {};
}

Status check_one(Connection& conn, const RedisStorage& store, const std::string& dep,
                 const std::optional<std::string>& ns) {
  // Ids are generated UUIDs; a text with a separator would name a key of
  // another family (job:<id>:dependents, archived:all) instead of a job.
  if (dep.find(':') != std::string::npos) return std::unexpected(dependency_refused());
  auto live = load_job(conn, store, dep);
  ORVANE_TRY(refused_if_not_a_document(live));
  if (*live) {
    const Job& j = **live;
    if (j.status == JobStatus::Dead || j.status == JobStatus::Cancelled || j.namespace_ != ns)
      return std::unexpected(dependency_refused());
    return {};
  }
  auto archived = load_archived_job(conn, store, dep);
  ORVANE_TRY(refused_if_not_a_document(archived));
  if (!*archived || (*archived)->status != JobStatus::Complete || (*archived)->namespace_ != ns)
    return std::unexpected(dependency_refused());
  return {};
}

struct Built {
  Job job;
  std::vector<std::string> deps;
};

Result<Built> build(NewJob input) {
  ORVANE_TRY(refuse_nul_texts(input));
  std::vector<std::string> deps = input.depends_on;
  return Built{Job::create(std::move(input)), std::move(deps)};
}

// Runs the job writes as one transaction; a command the server failed
// inside it is reported, although the others of the transaction ran.
Status run_writes(Connection& conn, const Pipeline& writes) {
  auto done = conn.run_transaction(writes);
  ORVANE_TRY(done);
  if (!*done) return std::unexpected(CoreError::redis("enqueue transaction was discarded"));
  for (const Reply& r : **done)
    if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  return {};
}

}  // namespace

Status check_dependencies(Connection& conn, const RedisStorage& store, const std::vector<std::string>& deps,
                          const std::optional<std::string>& ns, const BatchMembers* batch) {
  for (const std::string& dep : deps) {
    if (batch) {
      if (auto it = batch->find(dep); it != batch->end()) {
        if (it->second != ns) return std::unexpected(dependency_refused());
        continue;
      }
    }
    ORVANE_TRY(check_one(conn, store, dep, ns));
  }
  return {};
}

void pipe_dependencies(const RedisStorage& store, Pipeline& pipe, const Job& job,
                       const std::vector<std::string>& deps) {
  for (const std::string& dep : deps) {
    pipe.add({"SADD", job_depends_on_key(store.prefix(), job.id), dep});
    pipe.add({"SADD", job_dependents_key(store.prefix(), dep), job.id});
  }
}

Status refuse_nul_texts(const NewJob& job) {
  auto check = [](std::string_view text) -> Status {
    if (holds_nul(text)) return std::unexpected(nul_text_error(text));
    return {};
  };
  auto check_opt = [&](const std::optional<std::string>& text) -> Status {
    if (text) return check(*text);
    return {};
  };
  ORVANE_TRY(check(job.queue));
  ORVANE_TRY(check(job.task_name));
  ORVANE_TRY(check_opt(job.unique_key));
  ORVANE_TRY(check_opt(job.metadata));
  ORVANE_TRY(check_opt(job.notes));
  ORVANE_TRY(check_opt(job.namespace_));
  ORVANE_TRY(check_opt(job.debounce_key));
  ORVANE_TRY(check_opt(job.enqueued_by));
  for (const std::string& dep : job.depends_on) ORVANE_TRY(check(dep));
  return {};
}

std::vector<QueueWakes> batch_wake_times(const std::vector<Job>& jobs, int64_t now) {
  std::map<std::pair<std::optional<std::string>, std::string>, std::set<int64_t>> groups;
  for (const Job& j : jobs) groups[{j.namespace_, j.queue}].insert(j.scheduled_at);
  std::vector<QueueWakes> out;
  out.reserve(groups.size());
  for (auto& [group, times] : groups) {
    QueueWakes w{group.first, group.second, {}};
    // One value stands for every due job of the queue: the scheduler polls
    // the whole queue when it wakes.
    if (*times.begin() <= now) w.times.push_back(*times.begin());
    for (auto it = times.upper_bound(now); it != times.end(); ++it) w.times.push_back(*it);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Pipeline;

Result<Job> RedisStorage::enqueue(NewJob input) const {
  auto built = redis_backend::build(std::move(input));
  ORVANE_TRY(built);
  Job& job = built->job;
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, built->deps, job.namespace_, nullptr)));
  Pipeline writes;
  redis_backend::pipe_new_live_job(*this, writes, job, job.to_json());
  redis_backend::pipe_dependencies(*this, writes, job, built->deps);
  if (job.unique_key) {
    ORVANE_TRY(told_whether_stored(redis_backend::write_keyed_jobs(*conn, *this, {&job}, writes), {&job.id, 1}));
  } else {
    ORVANE_TRY(told_whether_stored(redis_backend::run_writes(*conn, writes), {&job.id, 1}));
  }
  Pipeline wake;
  redis_backend::pipe_publish_wake(*this, wake, job.namespace_, job.queue, job.scheduled_at);
  redis_backend::send_wakes(*this, *conn, wake);
  return std::move(job);
}

Result<std::vector<Job>> RedisStorage::enqueue_batch(std::vector<NewJob> inputs) const {
  if (inputs.empty()) return std::vector<Job>{};
  std::vector<redis_backend::Built> built;
  built.reserve(inputs.size());
  for (NewJob& in : inputs) {
    auto b = redis_backend::build(std::move(in));
    ORVANE_TRY(b);
    built.push_back(std::move(*b));
  }
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  // Every check before the first write; a job may depend on another of the
  // batch wherever that one stands in it.
  redis_backend::BatchMembers members;
  for (const auto& b : built) members.emplace(b.job.id, b.job.namespace_);
  for (const auto& b : built)
    ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, b.deps, b.job.namespace_, &members)));
  std::vector<const Job*> jobs;
  std::vector<std::string> ids;
  for (const auto& b : built) {
    jobs.push_back(&b.job);
    ids.push_back(b.job.id);
  }
  Pipeline writes;
  if (std::ranges::any_of(built, [](const auto& b) { return b.job.unique_key.has_value(); })) {
    for (const auto& b : built) {
      redis_backend::pipe_new_live_job(*this, writes, b.job, b.job.to_json());
      redis_backend::pipe_dependencies(*this, writes, b.job, b.deps);
    }
    ORVANE_TRY(told_whether_stored(redis_backend::write_keyed_jobs(*conn, *this, jobs, writes), ids));
  } else {
    // The jobs of a batch share their status set, pending set and indexes:
    // one command a key carries them all.
    redis_backend::GroupedWrites grouped;
    for (const auto& b : built) redis_backend::group_new_live_job(*this, grouped, b.job, b.job.to_json());
    grouped.append_to(writes);
    for (const auto& b : built) {
      redis_backend::backlog_index_commands(*this, writes, b.job, JobStatus::Pending);
      redis_backend::pipe_dependencies(*this, writes, b.job, b.deps);
    }
    ORVANE_TRY(told_whether_stored(redis_backend::run_writes(*conn, writes), ids));
  }
  std::vector<Job> out;
  out.reserve(built.size());
  for (auto& b : built) out.push_back(std::move(b.job));
  Pipeline wakes;
  for (const auto& w : redis_backend::batch_wake_times(out, now_ms()))
    for (int64_t at : w.times) redis_backend::pipe_publish_wake(*this, wakes, w.ns, w.queue, at);
  redis_backend::send_wakes(*this, *conn, wakes);
  return out;
}

}  // namespace orvane::storage

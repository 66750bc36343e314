// Shrinking the archive on Redis: the explicit purge of completed jobs, the
// retention pair (purge and count) and the namespace row quota.
//
// Each pass reads an index oldest first below a bound, loads each member's
// document and decides on the document, never on the score alone; what it
// leaves moves the next page's offset on, what it deletes leaves the index.
// The retention pair covers one namespace (none: the jobs stored without
// one), each by its own windows: a job with a result time-to-live of its own
// is due once that ran out, whatever the window; one without it once it
// completed before the window's cutoff.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/archive_keys.hpp"
#include "core/storage/redis_backend/index_pages.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::IndexMember;
using redis_backend::Pipeline;

namespace {

constexpr int64_t kPurgePage = 500;

struct Pass {
  std::string index;
  int64_t below = 0;                    // members scored below this
  std::function<bool(const Job&)> due;  // on the stored document
  bool deleting = false;
  bool with_errors = false;  // the job errors go with the job
};

// The jobs a purge took whose task metrics go with them. Metrics are indexed
// by task and time only, so each task's index is read once per purge, from
// the creation of the oldest job taken: no attempt of a job records before
// the job was created.
struct TakenJobs {
  std::unordered_map<std::string, int64_t> first_created;  // by task name
  std::unordered_set<std::string> ids;

  void add(const Job& job) {
    ids.insert(job.id);
    auto [at, fresh] = first_created.try_emplace(job.task_name, job.created_at);
    if (!fresh) at->second = std::min(at->second, job.created_at);
  }
};

Status drop_metrics_of(const RedisStorage& store, redis_backend::Connection& conn, const TakenJobs& taken) {
  const std::string& p = store.prefix();
  for (const auto& [task, since] : taken.first_created) {
    const std::string index = redis_backend::metrics_by_task_key(p, task);
    for (int64_t kept = 0;;) {
      auto r = conn.command({"ZRANGEBYSCORE", index, std::to_string(since), "+inf", "LIMIT", std::to_string(kept),
                             std::to_string(kPurgePage)});
      ORVANE_TRY(r);
      auto ids = redis_backend::texts_reply(*r);
      ORVANE_TRY(ids);
      if (ids->empty()) break;
      Pipeline gets;
      for (const std::string& id : *ids) gets.add({"GET", redis_backend::metric_key(p, id)});
      auto docs = conn.run(gets);
      ORVANE_TRY(docs);
      Pipeline drops;
      for (size_t i = 0; i < ids->size(); ++i) {
        auto text = redis_backend::text_reply((*docs)[i]);
        ORVANE_TRY(text);
        if (*text) {
          // A metric that does not decode names no job this purge took.
          auto entry = MetricEntry::from_json(**text);
          if (!entry || !taken.ids.contains(entry->job_id)) {
            ++kept;
            continue;
          }
        }
        const std::string& id = (*ids)[i];
        drops.add({"DEL", redis_backend::metric_key(p, id)});
        drops.add({"ZREM", redis_backend::metrics_all_key(p), id});
        drops.add({"ZREM", index, id});
      }
      if (!drops.empty()) {
        auto done = conn.run(drops);
        ORVANE_TRY(done);
        ORVANE_TRY(redis_backend::first_error(*done));
      }
      if (static_cast<int64_t>(ids->size()) < kPurgePage) break;
    }
  }
  return {};
}

Result<uint64_t> run_pass(const RedisStorage& store, redis_backend::Connection& conn, const Pass& pass) {
  uint64_t total = 0;
  TakenJobs taken;
  for (int64_t kept = 0;;) {
    auto page = redis_backend::index_below_asc(conn, pass.index, pass.below, kept, kPurgePage);
    ORVANE_TRY(page);
    for (const IndexMember& m : *page) {
      auto job = redis_backend::load_archived_job(conn, store, m.id);
      ORVANE_TRY(job);
      if (!*job) {
        ORVANE_TRY(redis_backend::drop_dangling_archived(conn, store, pass.index, m.id));
        continue;
      }
      if (!pass.due(**job)) {
        ++kept;
        continue;
      }
      ++total;
      if (!pass.deleting) {
        ++kept;
        continue;
      }
      ORVANE_TRY(redis_backend::pipe_delete_archived(store, conn, **job, pass.with_errors));
      if (pass.with_errors) taken.add(**job);
    }
    if (static_cast<int64_t>(page->size()) < kPurgePage) break;
  }
  if (!taken.ids.empty()) ORVANE_TRY(drop_metrics_of(store, conn, taken));
  return total;
}

// The two retention passes of the namespace at `now`: with a cutoff the jobs
// without a time-to-live of their own completed before it, then the jobs
// whose own time-to-live ran out before `now`.
Result<uint64_t> retention(const RedisStorage& store, std::optional<int64_t> cutoff, int64_t now,
                           const std::optional<std::string>& ns, bool deleting) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  uint64_t total = 0;
  if (cutoff) {
    Pass window{redis_backend::archived_by_ns_key(store.prefix(), ns), *cutoff,
                [&](const Job& j) {
                  return j.namespace_ == ns && !j.result_ttl_ms && j.completed_at && *j.completed_at < *cutoff;
                },
                deleting, false};
    auto n = run_pass(store, *conn, window);
    ORVANE_TRY(n);
    total += *n;
  }
  Pass own{redis_backend::archived_expiry_key(store), now,
           [&](const Job& j) {
             int64_t end = 0;
             return j.namespace_ == ns && j.result_ttl_ms && j.completed_at &&
                    !__builtin_add_overflow(*j.completed_at, *j.result_ttl_ms, &end) && end < now;
           },
           deleting, false};
  auto n = run_pass(store, *conn, own);
  ORVANE_TRY(n);
  return total + *n;
}

// One page of the one-time rebuild of the namespace indices from archived:all.
Status backfill_archived_step(const RedisStorage& store, redis_backend::Connection& conn) {
  return redis_backend::backfill_ns_index_step(
      conn, store.prefix(), redis_backend::IndexedFamily::Archived, redis_backend::archived_all_key(store),
      [&](const std::vector<std::string>& ids, Pipeline& pipe) -> Status {
        for (const std::string& id : ids) {
          auto job = redis_backend::load_archived_job(conn, store, id);
          ORVANE_TRY(job);
          if (!*job) continue;
          const int64_t score = (*job)->completed_at.value_or((*job)->created_at);
          pipe.add({"ZADD", redis_backend::archived_by_ns_key(store.prefix(), (*job)->namespace_),
                    std::to_string(score), (*job)->id});
        }
        return {};
      });
}

}  // namespace

Result<uint64_t> RedisStorage::purge_completed(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  Pass pass{redis_backend::archived_walk_key(*this, ns), cutoff,
            [&](const Job& j) {
              return j.status == JobStatus::Complete && j.completed_at && *j.completed_at < cutoff &&
                     redis_backend::visible_in(j.namespace_, ns);
            },
            true, true};
  return run_pass(*this, *conn, pass);
}

Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                        const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  // A cutoff after now comes from a negative window and would take every job.
  if (cutoff && *cutoff > now) {
    return fail(CoreError::config(fmt::format(
        "purge cutoff {} lies after the current time {}; retention windows must not be negative", *cutoff, now)));
  }
  return retention(*this, cutoff, now, ns, true);
}

Result<uint64_t> RedisStorage::count_archived(std::optional<int64_t> cutoff, int64_t now,
                                              const std::optional<std::string>& ns) const {
  return retention(*this, cutoff, now, ns, false);
}

Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) const {
  if (max_rows < 0)
    return fail(CoreError::config(fmt::format("max_archived_rows must not be negative, got {}", max_rows)));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  ORVANE_TRY(backfill_archived_step(*this, *conn));
  const std::string index = redis_backend::archived_by_ns_key(prefix(), ns);
  auto card = conn->command({"ZCARD", index});
  ORVANE_TRY(card);
  auto rows = redis_backend::integer_reply(*card);
  ORVANE_TRY(rows);
  int64_t excess = *rows - max_rows;
  uint64_t trimmed = 0;
  for (int pass = 0; pass < 200 && excess > 0; ++pass) {
    const int64_t n = std::min<int64_t>(excess, kPurgePage);
    auto r = conn->command({"ZRANGE", index, "0", std::to_string(n - 1)});
    ORVANE_TRY(r);
    auto ids = redis_backend::texts_reply(*r);
    ORVANE_TRY(ids);
    if (ids->empty()) break;
    for (const std::string& id : *ids) {
      auto job = redis_backend::load_archived_job(*conn, *this, id);
      ORVANE_TRY(job);
      if (!*job) {
        auto gone = conn->command({"ZREM", index, id});
        ORVANE_TRY(gone);
        continue;
      }
      ORVANE_TRY(redis_backend::pipe_delete_archived(*this, *conn, **job, false));
      ++trimmed;
    }
    excess -= static_cast<int64_t>(ids->size());
  }
  return trimmed;
}

}  // namespace orvane::storage

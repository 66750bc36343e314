// Task metrics on Redis: one document `metric:<id>` per attempt outcome,
// indexed by time in `metrics:all` and `metrics:by_task:<task_name>`.
// Records are written once and never changed, so writers never conflict; the
// purge (aged_records.hpp) works through `metrics:all` oldest first and takes
// only its namespace's records (without one, those stored without one), as
// the SQL purges do.
//
// Thread-safety: as RedisStorage.
#include <algorithm>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/redis_backend/aged_records.hpp"
#include "core/storage/redis_backend/job_errors.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;

namespace {

// The write, the range read and the purge all take their index keys from these two helpers; a key
// spelled differently in one of them would leave records that are never listed or never purged.
std::string all_key(const RedisStorage& store) { return redis_backend::metrics_all_key(store.prefix()); }
std::string by_task_key(const RedisStorage& store, std::string_view task) {
  return redis_backend::metrics_by_task_key(store.prefix(), task);
}

// Tells the purge and the count what they work through: the time index, the document key of an id,
// and how a document names its namespace and its second index. Both lambdas hold `store` by
// reference, so the result must not outlive it; the callers below use it up within one call on
// `*this`.
redis_backend::AgedRecords metric_records(const RedisStorage& store) {
  return {all_key(store), [&store](const std::string& id) { return redis_backend::metric_key(store.prefix(), id); },
          [&store](std::string_view json) -> std::optional<redis_backend::AgedRecord> {
            // A document that does not decode is answered with nullopt, not an error, unlike in
            // get_metrics, where it fails the read.
            auto entry = MetricEntry::from_json(json);
            if (!entry) return std::nullopt;
            // The per-task index is worked out from the task name stored in the document, since an
            // id taken from `metrics:all` does not tell which task it belongs to.
            return redis_backend::AgedRecord{entry->namespace_, by_task_key(store, entry->task_name)};
          }};
}

}  // namespace

namespace redis_backend {

// Only queues the three commands; nothing is sent until the caller runs `pipe`, so they can share
// a transaction with other writes. Both indices get the same score, so a time range means the same
// in either.
void pipe_metric(const RedisStorage& store, Pipeline& pipe, const MetricEntry& entry) {
  const std::string score = std::to_string(entry.recorded_at);
  pipe.add({"SET", metric_key(store.prefix(), entry.id), entry.to_json()});
  pipe.add({"ZADD", all_key(store), score, entry.id});
  pipe.add({"ZADD", by_task_key(store, entry.task_name), score, entry.id});
}

}  // namespace redis_backend

Status RedisStorage::record_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                                   std::optional<int64_t> memory_bytes, bool succeeded,
                                   const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // The record gets a fresh id of its own and keeps the job's id as a field, so two attempts of
  // one job leave two records instead of overwriting each other. Absent memory is stored as 0 and
  // cannot be told from a measured 0 afterwards.
  MetricEntry entry{new_job_id(),
                    std::string(task_name),
                    std::string(job_id),
                    wall_time_ns,
                    memory_bytes.value_or(0),
                    succeeded,
                    now_ms(),
                    ns};
  Pipeline pipe;
  redis_backend::pipe_metric(*this, pipe, entry);
  // One transaction: a document without its index entries would never be
  // listed nor purged.
  auto done = conn->run_transaction(pipe);
  ORVANE_TRY(done);
  // A transaction that went through may still hold a command the server answered with an error, as
  // Redis does not roll the others back; the replies are therefore searched too.
  return redis_backend::first_error(done->value_or(std::vector<Reply>{}));
}

// Newest first. Without `ns` the records of every namespace are returned, whereas the purge
// without one takes only those stored without one.
Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                                           const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // The task filter is settled by the choice of index; the namespace has no index here and is
  // tested on each loaded document.
  const std::string index = task_name ? by_task_key(*this, *task_name) : all_key(*this);
  // The lower bound is inclusive: with `since` 1000, a record at 1000 is returned and one at 999
  // is not.
  auto r = conn->command({"ZRANGEBYSCORE", index, std::to_string(since), "+inf"});
  ORVANE_TRY(r);
  auto ids = redis_backend::texts_reply(*r);
  ORVANE_TRY(ids);
  std::vector<MetricEntry> out;
  if (ids->empty()) return out;
  Pipeline gets;
  // One GET per id, all in a single pipeline, so the number of round trips does not grow with the
  // number of records.
  for (const std::string& id : *ids) gets.add({"GET", redis_backend::metric_key(prefix(), id)});
  auto docs = conn->run(gets);
  ORVANE_TRY(docs);
  for (const Reply& d : *docs) {
    auto text = redis_backend::text_reply(d);
    ORVANE_TRY(text);
    if (!*text) continue;  // purged since the range read
    auto entry = MetricEntry::from_json(**text);
    // One undecodable document fails the whole call, so the caller never takes a partial list for
    // a complete one.
    if (!entry) return fail(CoreError::json(entry.error().text()));
    // `ns` is known to be set here, so a record stored without a namespace compares unequal and is
    // left out.
    if (ns && entry->namespace_ != ns) continue;
    out.push_back(std::move(*entry));
  }
  // The range came oldest first, with equal scores in id order, and the stable sort keeps that
  // order within a tie: a at 5, b at 5, c at 7 becomes c, a, b, where a plain reversal would give
  // c, b, a.
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricEntry& a, const MetricEntry& b) { return a.recorded_at > b.recorded_at; });
  return out;
}

Result<uint64_t> RedisStorage::purge_metrics(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::purge_aged_records(*conn, metric_records(*this), cutoff, ns);
}

// Takes the same records description, cutoff and namespace as purge_metrics; a change to one must
// be made to the other, or the count stops matching what a purge would take.
Result<uint64_t> RedisStorage::count_metrics(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::count_aged_records(*conn, metric_records(*this), cutoff, ns);
}

}  // namespace orvane::storage

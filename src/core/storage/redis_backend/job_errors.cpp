// The error history of jobs on Redis (job_errors.hpp gives the keys). A
// record is one RPUSH; the retention purge rewrites each list inside one
// script, so a record appended meanwhile is never lost.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/job_errors.hpp"

#include <algorithm>

#include "core/json/json.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/job_lookup.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {

namespace {

// The order is the index that decode_job_error passes to each f.req call, 0 for "id" up to 4 for
// "failed_at". A name moved here without its call would read one field's value into another.
constexpr std::string_view kJobErrorFields[] = {"id", "job_id", "attempt", "error", "failed_at"};

// One set of job ids per namespace. pipe_job_error adds to it, and the purge and the count walk
// it, so all of them must build the key here.
std::string index_key(const RedisStorage& store, const std::optional<std::string>& ns) {
  return job_errors_by_ns_key(store.prefix(), ns);
}

// Each field is required. The reads are chained without a check in between, and finish() gives the
// verdict on all of them, so `out` must not be used before it.
json::Expected<JobErrorEntry> decode_job_error(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  JobErrorEntry out;
  json::Fields f(doc->root(), "struct JobError", kJobErrorFields);
  f.req(0, out.id).req(1, out.job_id).req(2, out.attempt).req(3, out.error).req(4, out.failed_at);
  if (auto st = f.finish(); !st) return std::unexpected(st.error());
  return out;
}

// Drops from each listed job's list the records that failed before the
// cutoff (counted) and the ones that do not read as a record (not counted),
// keeping the rest in order; a list left empty, or already gone, leaves the
// namespace index. KEYS: the namespace index. ARGV: the cutoff, the list key
// prefix, then the job ids.
const Script kPurgeJobErrors{R"lua(
local cutoff = tonumber(ARGV[1])
local purged = 0
local function readable(e)
  local ok, r = pcall(cjson.decode, e)
  if not ok or type(r) ~= 'table' then return nil end
  if type(r['id']) ~= 'string' or type(r['job_id']) ~= 'string' or type(r['error']) ~= 'string' then return nil end
  if type(r['attempt']) ~= 'number' or r['attempt'] % 1 ~= 0 then return nil end
  if type(r['failed_at']) ~= 'number' or r['failed_at'] % 1 ~= 0 then return nil end
  return r
end
for i = 3, #ARGV do
  local list = ARGV[2] .. ARGV[i]
  local entries = redis.call('LRANGE', list, 0, -1)
  local kept = {}
  for _, e in ipairs(entries) do
    local r = readable(e)
    if r then
      if r['failed_at'] < cutoff then purged = purged + 1 else table.insert(kept, e) end
    end
  end
  if #kept < #entries then
    redis.call('DEL', list)
    for _, e in ipairs(kept) do redis.call('RPUSH', list, e) end
  end
  if #kept == 0 then redis.call('SREM', KEYS[1], ARGV[i]) end
end
return purged
)lua"};

}  // namespace

// Only queues the two commands; whether they succeeded shows in the replies to the caller's
// pipeline. RPUSH creates a missing list and appends at its end, which keeps the oldest record
// first, and SADD changes nothing when the job is already in the index. Without the index entry
// the retention purge would not find the list.
Status pipe_job_error(const RedisStorage& store, Pipeline& pipe, std::string_view job_id, int32_t attempt,
                      std::string_view error, int64_t failed_at, const std::optional<std::string>& ns,
                      const std::optional<std::string>& id) {
  // value_or takes a ready value, so new_job_id() runs even when the caller supplies an id, and
  // the spare one is dropped.
  const JobError record{id.value_or(new_job_id()), std::string(job_id), attempt, std::string(error), failed_at};
  pipe.add({"RPUSH", job_errors_key(store.prefix(), job_id), record.to_json()});
  pipe.add({"SADD", index_key(store, ns), job_id});
  return {};
}

Status pipe_failed_attempt(const RedisStorage& store, Pipeline& pipe, std::string_view job_id,
                           const FailedAttempt& failed, int64_t failed_at) {
  // The error record takes the id carried by the attempt, while the metric below gets a fresh one.
  // Both use the same failed_at and namespace.
  ORVANE_TRY(
      pipe_job_error(store, pipe, job_id, failed.attempt, failed.error, failed_at, failed.namespace_, failed.id));
  if (failed.metric) {
    pipe_metric(store, pipe,
                MetricEntry{new_job_id(), failed.metric->task_name, std::string(job_id), failed.metric->wall_time_ns, 0,
                            false, failed_at, failed.namespace_});
  }
  return {};
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;

// The job is read first to learn its namespace, then the record and its index entry go out in one
// pipeline.
Status RedisStorage::record_job_error(std::string_view id, int32_t attempt, std::string_view error,
                                      const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  // The record goes by its job's namespace, which its retention follows; a
  // job that is not found keeps the caller's.
  auto job = redis_backend::load_live_or_archived(*conn, *this, id);
  ORVANE_TRY(job);
  // With a namespace, a job that is missing or not visible there counts as success and nothing is
  // written.
  if (ns && (!*job || !redis_backend::visible_in((*job)->namespace_, ns))) return {};
  // A job still missing at this point means the caller gave no namespace, so its record goes to
  // the index for jobs without one.
  const std::optional<std::string> record_ns = *job ? (**job).namespace_ : ns;
  Pipeline p;
  ORVANE_TRY(redis_backend::pipe_job_error(*this, p, id, attempt, error, now_ms(), record_ns));
  auto replies = conn->run(p);
  ORVANE_TRY(replies);
  // A pipeline that ran can still hold an error for a single command, so each reply is checked.
  for (const Reply& r : *replies) {
    if (r.is_error()) return fail(redis_backend::reply_error(r.text));
  }
  return {};
}

// Without a namespace the list is read directly and no job document is needed. With one, a job
// that is absent or not visible gives an empty history, not an error.
Result<std::vector<JobErrorEntry>> RedisStorage::get_job_errors(std::string_view id,
                                                                const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  if (ns) {
    auto job = redis_backend::load_live_or_archived(*conn, *this, id);
    ORVANE_TRY(job);
    if (!*job || !redis_backend::visible_in((*job)->namespace_, ns)) return std::vector<JobErrorEntry>{};
  }
  auto list = conn->command({"LRANGE", redis_backend::job_errors_key(shared_->prefix, std::string(id)), "0", "-1"});
  ORVANE_TRY(list);
  if (list->kind != Reply::Kind::Array) return fail(CoreError::redis("unexpected reply to LRANGE"));
  std::vector<JobErrorEntry> out;
  out.reserve(list->elements.size());
  for (const Reply& e : list->elements) {
    auto text = e.as_text();
    if (!text) return fail(CoreError::redis("unexpected reply to LRANGE"));
    // One record that does not decode fails the whole read, whereas the purge and the count pass
    // over it.
    auto entry = redis_backend::decode_job_error(*text);
    if (!entry) return fail(CoreError::json(entry.error().text()));
    out.push_back(std::move(*entry));
  }
  // The list is in the order of appending. The stable sort keeps that order within an attempt:
  // attempts 2, 1, 1 come out as 1, 1, 2 with the two 1s as they were appended.
  std::stable_sort(out.begin(), out.end(),
                   [](const JobErrorEntry& a, const JobErrorEntry& b) { return a.attempt < b.attempt; });
  return out;
}

// Walks the namespace index page by page and runs the script once per page, so Redis is not held
// for the whole index. If a later page fails, the error is returned although the earlier pages are
// already purged.
Result<uint64_t> RedisStorage::purge_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::index_key(*this, ns);
  const std::string keys[] = {index};
  uint64_t purged = 0;
  // SSCAN both starts and ends at cursor "0", so the test has to come after the first page.
  std::string cursor = "0";
  do {
    auto page = conn->command({"SSCAN", index, cursor, "COUNT", "500"});
    ORVANE_TRY(page);
    if (page->kind != Reply::Kind::Array || page->elements.size() != 2 || !page->elements[0].as_text() ||
        page->elements[1].kind != Reply::Kind::Array) {
      return fail(CoreError::redis("unexpected reply to SSCAN"));
    }
    // Must be taken over before the `continue` below, which jumps to the loop condition; otherwise
    // an empty page would be asked for again.
    cursor = std::string(*page->elements[0].as_text());
    std::vector<std::string> args = {std::to_string(cutoff), redis_backend::job_errors_prefix(shared_->prefix)};
    for (const Reply& m : page->elements[1].elements) {
      if (auto t = m.as_text()) args.emplace_back(*t);
    }
    // Only the cutoff and the key prefix are present, so the page had no ids. SSCAN may return
    // such a page before the scan is over.
    if (args.size() == 2) continue;
    // SSCAN may return an id twice. The second pass adds nothing to the total, as the expired
    // records are already gone from the list.
    auto n = conn->eval(redis_backend::kPurgeJobErrors, keys, args);
    ORVANE_TRY(n);
    auto count = n->as_integer();
    // A negative number has to be refused before the cast, which would turn it into a huge
    // unsigned count.
    if (!count || *count < 0) return fail(CoreError::redis("unexpected reply to the job-error purge"));
    purged += static_cast<uint64_t>(*count);
  } while (cursor != "0");
  return purged;
}

}  // namespace orvane::storage

namespace orvane::storage {

// The read-only counterpart of purge_job_errors: the same walk over the index, but the lists are
// fetched and decoded here and nothing is removed.
Result<uint64_t> RedisStorage::count_job_errors(int64_t cutoff, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::index_key(*this, ns);
  uint64_t due = 0;
  std::string cursor = "0";
  do {
    auto page = conn->command({"SSCAN", index, cursor, "COUNT", "500"});
    ORVANE_TRY(page);
    if (page->kind != Reply::Kind::Array || page->elements.size() != 2 || !page->elements[0].as_text() ||
        page->elements[1].kind != Reply::Kind::Array) {
      return fail(CoreError::redis("unexpected reply to SSCAN"));
    }
    cursor = std::string(*page->elements[0].as_text());
    redis_backend::Pipeline lists;
    for (const Reply& m : page->elements[1].elements) {
      if (auto t = m.as_text()) lists.add({"LRANGE", redis_backend::job_errors_key(shared_->prefix, *t), "0", "-1"});
    }
    // A page without ids leaves nothing to run; the loop condition still decides whether the scan
    // goes on.
    if (lists.empty()) continue;
    auto replies = conn->run(lists);
    ORVANE_TRY(replies);
    // What the purge counts: the readable records that failed before the cutoff.
    for (const Reply& list : *replies) {
      for (const Reply& e : list.elements) {
        auto text = e.as_text();
        if (!text) continue;
        auto entry = redis_backend::decode_job_error(*text);
        // The cutoff itself is not due: with a cutoff of 1000, a record that failed at 999 counts
        // and one at 1000 does not.
        if (entry && entry->failed_at < cutoff) ++due;
      }
    }
  } while (cursor != "0");
  return due;
}

}  // namespace orvane::storage

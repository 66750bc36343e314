// Debounced enqueue on Redis: a burst of enqueues sharing a debounce key
// collapses into one Pending job. The first call stores a job due
// window_ms later; each later call, while that job is Pending and
// unclaimed, slides its run time to window_ms after the call (never past
// max_wait_ms after the job's creation) and may replace its payload.
//
// jobs:debounce:<seg>:<key> holds the candidate slide targets, oldest
// first. The insert script repeats the target search inside the same atomic
// step and checks the queue's max_pending there too, so concurrent callers
// never store two jobs while an unclaimed target exists, nor pass the cap on
// its last free place.
// A slide applies to the target's current document while it is Pending and
// unclaimed; a claim or cancellation in between makes it lose, and the call
// starts again from the search (which then inserts).
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/unanswered_enqueue.hpp"
#include "core/storage/redis_backend/enqueue.hpp"
#include "core/storage/redis_backend/guarded_write.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/wake_publish.hpp"

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

namespace {

// Slides lost before the call gives up.
constexpr int kSlideAttempts = 3;
// Candidates of the debounce index looked at per search.
constexpr std::string_view kScanLimit = "8";

// KEYS[1] the debounce index; ARGV[1] the job key prefix, ARGV[2] the claim
// key prefix, ARGV[3] "Pending", ARGV[4] the scan limit. The oldest
// unclaimed Pending member's document; members whose document is gone or no
// longer Pending leave the index on the way.
constexpr std::string_view kSlideTargetLua = R"lua(
local function slide_target()
  local ids = redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)
  for _, id in ipairs(ids) do
    local doc = redis.call('GET', ARGV[1] .. id)
    if not doc or cjson.decode(doc)['status'] ~= ARGV[3] then
      redis.call('ZREM', KEYS[1], id)
    elseif redis.call('EXISTS', ARGV[2] .. id) == 0 then
      return doc
    end
  end
  return nil
end
)lua";

const Script& target_script() {
  static const Script script{std::string(kSlideTargetLua) + "return slide_target()\n"};
  return script;
}

// As the search; without a target: KEYS[2] jobs:by_queue:<queue>, KEYS[3]
// jobs:status:0, KEYS[4] jobs:by_ns:<seg>; ARGV[5] max_pending or -1,
// ARGV[6] "1" to count the job's namespace only, from ARGV[7] the counted
// writes of the new job. Nil when written, a target's document, or {count}
// when the queue is full.
const Script& insert_script() {
  static const Script script{std::string(kSlideTargetLua) + std::string(redis_backend::kApplyCountedLua) + R"lua(
local target = slide_target()
if target then return target end
local cap = tonumber(ARGV[5])
if cap >= 0 then
  local pending
  if ARGV[6] == '1' then
    pending = redis.call('SINTERCARD', 3, KEYS[2], KEYS[3], KEYS[4])
  else
    pending = redis.call('SINTERCARD', 2, KEYS[2], KEYS[3])
  end
  if pending + 1 > cap then return {pending} end
end
apply_counted(7)
return nil
)lua"};
  return script;
}

// Slides a target only while it is Pending and unclaimed, on its current
// document: a slide that met another caller's slide first keeps the later of
// the two run times (the window runs from the latest call, never past the
// target's maximum wait) and still puts
// its payload in, instead of losing and starting over. The run time and the
// payload are replaced in the stored text, so the rest of the document keeps
// the exact form its writer gave it (the claim script searches it as text;
// an unescaped `"name":` always begins a top-level field).
// KEYS: job:<id>, its queue's pending set, exec_claim:<id>. ARGV: 1 the id,
// 2 this call's run time and 3 its pending score, 4 the target's latest run
// time (created_at + max_wait_ms) and 5 its score, 6 "1" to replace the
// payload, 7 the payload as the document writes it, 8 "Pending". The new
// document, or nil when the target left Pending or was claimed.
const Script kSlide{R"lua(
local function later(a, b) return #a > #b or (#a == #b and a > b) end
local doc = redis.call('GET', KEYS[1])
if not doc or cjson.decode(doc)['status'] ~= ARGV[8] then return nil end
if redis.call('EXISTS', KEYS[3]) == 1 then return nil end
local s, e, at = string.find(doc, '"scheduled_at":(%d+)')
if not s then return redis.error_reply('debounce target without a run time') end
local run, score = at, nil
if later(ARGV[2], run) then run, score = ARGV[2], ARGV[3] end
if later(run, ARGV[4]) then run, score = ARGV[4], ARGV[5] end
if score then
  doc = string.sub(doc, 1, s - 1) .. '"scheduled_at":' .. run .. string.sub(doc, e + 1)
end
if ARGV[6] == '1' then
  local ps, pe = string.find(doc, '"payload":%b[]')
  if not ps then return redis.error_reply('debounce target without a payload') end
  doc = string.sub(doc, 1, ps - 1) .. '"payload":' .. ARGV[7] .. string.sub(doc, pe + 1)
end
redis.call('SET', KEYS[1], doc)
if score then redis.call('ZADD', KEYS[2], score, ARGV[1]) end
return doc
)lua"};

// The payload as a job document writes it: the value of its "payload" field.
std::string payload_text(const Job& job) {
  const std::string doc = job.to_json();
  constexpr std::string_view field = "\"payload\":";
  const size_t from = doc.find(field) + field.size();
  return doc.substr(from, doc.find(']', from) + 1 - from);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

Result<Job> RedisStorage::enqueue_debounced(NewJob input, const DebounceOptions& options) const {
  auto debounce = validate_debounce(input, options);
  ORVANE_TRY(debounce);
  ORVANE_TRY(redis_backend::refuse_nul_texts(input));
  const std::vector<std::string> deps = input.depends_on;
  Job job = Job::create(std::move(input));
  const int64_t now = now_ms();
  job.created_at = now;
  job.scheduled_at = saturating_add(now, options.window_ms);

  // The target search and the dependency reads write nothing: one that fails
  // for want of the store says no job was stored; the insert and the slide
  // name the job they may have written.
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  const std::string& p = prefix();
  const std::vector<std::string> lead{redis_backend::job_key_prefix(p), redis_backend::exec_claim_prefix(p),
                                      std::string(job_status_name(JobStatus::Pending)), std::string(kScanLimit)};
  const std::vector<std::string> search_keys{redis_backend::debounce_key(p, job.namespace_, *debounce)};

  for (int attempt = 0; attempt < kSlideAttempts; ++attempt) {
    auto found = unless_unsent(conn->eval(target_script(), search_keys, lead));
    ORVANE_TRY(found);
    auto target = redis_backend::text_reply(*found);
    ORVANE_TRY(target);
    if (!*target) {
      ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, deps, job.namespace_, nullptr)));
      Pipeline writes;
      redis_backend::pipe_new_live_job(*this, writes, job, job.to_json());
      redis_backend::pipe_dependencies(*this, writes, job, deps);
      const std::vector<std::string> keys{search_keys[0], redis_backend::jobs_by_queue_key(p, job.queue),
                                          redis_backend::status_key(p, JobStatus::Pending),
                                          redis_backend::by_ns_key(p, job.namespace_)};
      std::vector<std::string> args = lead;
      args.push_back(options.max_pending ? std::to_string(*options.max_pending) : "-1");
      args.push_back(job.namespace_ ? "1" : "0");
      for (std::string& w : writes.counted_words()) args.push_back(std::move(w));
      auto inserted = told_whether_stored(conn->eval(insert_script(), keys, args), {&job.id, 1});
      ORVANE_TRY(inserted);
      if (inserted->kind == Reply::Kind::Array) {
        if (inserted->elements.size() == 1 && inserted->elements[0].kind == Reply::Kind::Integer)
          return fail(CoreError::queue_full(job.queue, inserted->elements[0].integer, *options.max_pending));
        return fail(CoreError::other("unreadable debounced cap refusal: " + inserted->text));
      }
      auto raced = redis_backend::text_reply(*inserted);
      if (!raced) return fail(CoreError::other("unreadable debounced insert reply: " + raced.error().message()));
      if (!*raced) {
        Pipeline wake;
        redis_backend::pipe_publish_wake(*this, wake, job.namespace_, job.queue, job.scheduled_at);
        redis_backend::send_wakes(*this, *conn, wake);
        return job;
      }
      target = std::move(raced);
    }
    // Slide the target found.
    auto target_job = redis_backend::decode_job_document(**target);
    ORVANE_TRY(target_job);
    const Job& t = *target_job;
    const int64_t latest = saturating_add(t.created_at, options.max_wait_ms);
    const int64_t run_at = std::min(latest, job.scheduled_at);
    const std::array<std::string, 3> keys{redis_backend::job_key(p, t.id), redis_backend::pending_key(p, t.queue),
                                          redis_backend::exec_claim_key(p, t.id)};
    const std::array<std::string, 8> args{t.id,
                                          std::to_string(run_at),
                                          redis_backend::pending_score_text(t.priority, run_at),
                                          std::to_string(latest),
                                          redis_backend::pending_score_text(t.priority, latest),
                                          options.replace_payload ? "1" : "0",
                                          options.replace_payload ? payload_text(job) : "",
                                          std::string(job_status_name(JobStatus::Pending))};
    auto done = told_whether_stored(conn->eval(kSlide, keys, args), {&t.id, 1});
    ORVANE_TRY(done);
    auto slid_doc = redis_backend::text_reply(*done);
    ORVANE_TRY(slid_doc);
    if (*slid_doc) {
      auto slid = redis_backend::decode_job_document(**slid_doc);
      ORVANE_TRY(slid);
      Pipeline wake;
      redis_backend::pipe_publish_wake(*this, wake, slid->namespace_, slid->queue, slid->scheduled_at);
      redis_backend::send_wakes(*this, *conn, wake);
      return std::move(*slid);
    }
  }
  return fail(CoreError::other(
      fmt::format("debounced enqueue for {} lost its slide target {} times", *debounce, kSlideAttempts)));
}

}  // namespace orvane::storage

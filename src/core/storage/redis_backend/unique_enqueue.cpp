// Unique enqueue on Redis: at most one active (Pending or Running) job holds
// a unique key within a namespace. jobs:unique:<seg>:<key> names the job that
// last took the key; a pointer whose job is gone from the live keys, or no
// longer active, is stale and is dropped by whichever script meets it.
//
// A probe answers a held key in one round trip without building a job; the
// insert script checks the pointer again and writes the job and the pointer
// in the same atomic step, so two callers (threads or processes) racing on
// one key never both insert: the loser gets the winner's job. A unique batch
// is one script: every job whose key is free is written, or none is.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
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

using redis_backend::kActiveHolderLua;
using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

namespace {

// KEYS[1] the pointer.
const Script& probe_script() {
  static const Script script{std::string(kActiveHolderLua) + "return active_holder(KEYS[1])\n"};
  return script;
}

// As the probe, then, with the key free: ARGV[4] the new id, from ARGV[5]
// the counted writes of the new job; the pointer is taken last. Nil when
// the job was written, else the holder's document.
const Script& insert_script() {
  static const Script script{std::string(kActiveHolderLua) + std::string(redis_backend::kApplyCountedLua) + R"lua(
local held = active_holder(KEYS[1])
if held then return held end
apply_counted(5)
redis.call('SET', KEYS[1], ARGV[4])
return nil
)lua"};
  return script;
}

// The plain and batch enqueues of jobs that carry unique keys. KEYS: the
// pointers of the keyed jobs; ARGV[4] their number, then their ids in the
// same order, then the counted writes of every job. Nil when written, else
// {n}: the n-th pointer is held (by a live job, or by an earlier job of the
// same batch), and nothing was written.
const Script& keyed_write_script() {
  static const Script script{std::string(kActiveHolderLua) + std::string(redis_backend::kApplyCountedLua) + R"lua(
local n = tonumber(ARGV[4])
local seen = {}
for i = 1, n do
  if seen[KEYS[i]] or active_holder(KEYS[i]) then return {i} end
  seen[KEYS[i]] = true
end
apply_counted(5 + n)
for i = 1, n do redis.call('SET', KEYS[i], ARGV[4 + i]) end
return nil
)lua"};
  return script;
}

// A unique batch in one atomic step. KEYS: the pointers of the batch's
// keys; ARGV[4] the number of jobs, then per job, in order: the 1-based
// index of its pointer (0 without a key), its id, the number of its counted
// write words, those words. Per job: "" when written, the holder's document
// when a live job holds its key, or "#<n>" when the n-th job of the batch
// took the key first. Every free job is written, or none.
const Script& unique_batch_script() {
  static const Script script{std::string(kActiveHolderLua) + std::string(redis_backend::kApplyCountedLua) + R"lua(
local m = tonumber(ARGV[4])
local jobs, out, taken = {}, {}, {}
local at = 5
for j = 1, m do
  local words = tonumber(ARGV[at + 2])
  jobs[j] = {key = tonumber(ARGV[at]), id = ARGV[at + 1], from = at + 3, to = at + 2 + words}
  at = at + 3 + words
end
for j = 1, m do
  out[j] = ''
  local k = jobs[j].key
  if k > 0 then
    if taken[k] then
      out[j] = '#' .. taken[k]
    else
      local doc = active_holder(KEYS[k])
      if doc then out[j] = doc else taken[k] = j end
    end
  end
end
for j = 1, m do
  if out[j] == '' then
    apply_counted(jobs[j].from, jobs[j].to)
    if jobs[j].key > 0 then redis.call('SET', KEYS[jobs[j].key], jobs[j].id) end
  end
end
return out
)lua"};
  return script;
}

// The holder's document of a script reply, none for nil.
Result<std::optional<Job>> holder_of(const redis_backend::Reply& reply) {
  auto doc = redis_backend::text_reply(reply);
  ORVANE_TRY(doc);
  if (!*doc) return std::optional<Job>{};
  auto job = redis_backend::decode_job_document(**doc);
  ORVANE_TRY(job);
  return std::optional<Job>(std::move(*job));
}

}  // namespace

namespace redis_backend {

// ARGV[1] the job key prefix, ARGV[2] and ARGV[3] the names of the active
// statuses. The document of the active holder that the pointer names, or
// nil (a stale pointer deleted).
const std::string_view kActiveHolderLua = R"lua(
local function active_holder(pointer)
  local id = redis.call('GET', pointer)
  if not id then return nil end
  local doc = redis.call('GET', ARGV[1] .. id)
  if doc then
    local status = cjson.decode(doc)['status']
    if status == ARGV[2] or status == ARGV[3] then return doc end
  end
  redis.call('DEL', pointer)
  return nil
end
)lua";

Status write_keyed_jobs(Connection& conn, const RedisStorage& store, const std::vector<const Job*>& jobs,
                        const Pipeline& writes) {
  std::vector<std::string> keys;
  std::vector<std::string> args{job_key_prefix(store.prefix()), std::string(job_status_name(JobStatus::Pending)),
                                std::string(job_status_name(JobStatus::Running)), ""};
  std::vector<const Job*> keyed;
  for (const Job* j : jobs) {
    if (!j->unique_key) continue;
    keys.push_back(unique_key(store.prefix(), j->namespace_, *j->unique_key));
    args.push_back(j->id);
    keyed.push_back(j);
  }
  args[3] = std::to_string(keyed.size());
  for (std::string& w : writes.counted_words()) args.push_back(std::move(w));
  auto reply = conn.eval(keyed_write_script(), keys, args);
  ORVANE_TRY(reply);
  if (reply->is_nil()) return {};
  if (reply->kind == Reply::Kind::Array && reply->elements.size() == 1) {
    const int64_t at = reply->elements[0].integer;
    if (at >= 1 && static_cast<size_t>(at) <= keyed.size())
      return fail(CoreError::database(fmt::format("unique key '{}' is already held", *keyed[at - 1]->unique_key),
                                      DbErrorKind::UniqueViolation));
  }
  return fail(CoreError::redis("unexpected reply to the keyed enqueue script"));
}

}  // namespace redis_backend

Result<std::pair<Job, bool>> RedisStorage::enqueue_unique(NewJob input) const {
  if (!input.unique_key) {
    auto job = enqueue(std::move(input));
    ORVANE_TRY(job);
    return std::pair<Job, bool>{std::move(*job), false};
  }
  ORVANE_TRY(redis_backend::refuse_nul_texts(input));
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  const std::vector<std::string> deps = input.depends_on;
  // The probe and the dependency reads write no job: one of them that fails
  // for want of the store says so (unless_unsent), the insert names the job
  // it may have stored.
  Job job = Job::create(std::move(input));
  const std::span<const std::string> id{&job.id, 1};
  const std::array<std::string, 1> keys{redis_backend::unique_key(prefix(), job.namespace_, *job.unique_key)};
  std::vector<std::string> args{redis_backend::job_key_prefix(prefix()),
                                std::string(job_status_name(JobStatus::Pending)),
                                std::string(job_status_name(JobStatus::Running))};
  auto probed = unless_unsent(conn->eval(probe_script(), keys, args));
  ORVANE_TRY(probed);
  auto holder = holder_of(*probed);
  ORVANE_TRY(holder);
  if (*holder) return std::pair<Job, bool>{std::move(**holder), true};

  ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, deps, job.namespace_, nullptr)));
  Pipeline writes;
  redis_backend::pipe_new_live_job(*this, writes, job, job.to_json());
  redis_backend::pipe_dependencies(*this, writes, job, deps);
  args.push_back(job.id);
  for (std::string& w : writes.counted_words()) args.push_back(std::move(w));
  auto inserted = told_whether_stored(conn->eval(insert_script(), keys, args), id);
  ORVANE_TRY(inserted);
  auto winner = holder_of(*inserted);
  ORVANE_TRY(winner);
  if (*winner) return std::pair<Job, bool>{std::move(**winner), true};
  Pipeline wake;
  redis_backend::pipe_publish_wake(*this, wake, job.namespace_, job.queue, job.scheduled_at);
  redis_backend::send_wakes(*this, *conn, wake);
  return std::pair<Job, bool>{std::move(job), false};
}

Result<std::vector<std::pair<Job, bool>>> RedisStorage::enqueue_unique_batch(std::vector<NewJob> inputs) const {
  using Out = std::vector<std::pair<Job, bool>>;
  if (inputs.empty()) return Out{};
  std::vector<std::vector<std::string>> deps;
  std::vector<Job> jobs;
  deps.reserve(inputs.size());
  jobs.reserve(inputs.size());
  for (NewJob& in : inputs) {
    ORVANE_TRY(redis_backend::refuse_nul_texts(in));
    deps.push_back(in.depends_on);
    jobs.push_back(Job::create(std::move(in)));
  }
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  redis_backend::BatchMembers members;
  for (const Job& j : jobs) members.emplace(j.id, j.namespace_);
  for (size_t i = 0; i < jobs.size(); ++i)
    ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, deps[i], jobs[i].namespace_, &members)));

  // One pointer per distinct (namespace, key); jobs of one key share it.
  std::vector<std::string> keys;
  std::vector<std::string> args{redis_backend::job_key_prefix(prefix()),
                                std::string(job_status_name(JobStatus::Pending)),
                                std::string(job_status_name(JobStatus::Running)), std::to_string(jobs.size())};
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    size_t index = 0;
    if (j.unique_key) {
      const std::string pointer = redis_backend::unique_key(prefix(), j.namespace_, *j.unique_key);
      auto it = std::ranges::find(keys, pointer);
      index = static_cast<size_t>(it - keys.begin()) + 1;
      if (it == keys.end()) keys.push_back(pointer);
    }
    Pipeline writes;
    redis_backend::pipe_new_live_job(*this, writes, j, j.to_json());
    redis_backend::pipe_dependencies(*this, writes, j, deps[i]);
    std::vector<std::string> words = writes.counted_words();
    args.push_back(std::to_string(index));
    args.push_back(j.id);
    args.push_back(std::to_string(words.size()));
    for (std::string& w : words) args.push_back(std::move(w));
  }
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  auto reply = told_whether_stored(conn->eval(unique_batch_script(), keys, args), ids);
  ORVANE_TRY(reply);
  if (reply->kind != Reply::Kind::Array || reply->elements.size() != jobs.size())
    return fail(CoreError::redis("unexpected reply to the unique batch script"));
  Out out;
  out.reserve(jobs.size());
  std::vector<Job> written;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto answer = redis_backend::text_reply(reply->elements[i]);
    ORVANE_TRY(answer);
    const std::string text = answer->value_or("");
    if (text.empty()) {
      written.push_back(jobs[i]);
      out.emplace_back(jobs[i], false);
    } else if (text.starts_with('#')) {
      out.emplace_back(jobs[std::stoul(text.substr(1)) - 1], true);
    } else {
      auto holder = redis_backend::decode_job_document(text);
      ORVANE_TRY(holder);
      out.emplace_back(std::move(*holder), true);
    }
  }
  Pipeline wakes;
  for (const auto& w : redis_backend::batch_wake_times(written, now_ms()))
    for (int64_t at : w.times) redis_backend::pipe_publish_wake(*this, wakes, w.ns, w.queue, at);
  redis_backend::send_wakes(*this, *conn, wakes);
  return out;
}

}  // namespace orvane::storage

// A job and its tie to a hash of the layer above (job_tie.hpp) on Redis: one
// script reads the hash's id field (a tie made first is answered, nothing
// written), tests the layer's conditions, takes the unique key's live holder
// or writes the new job and its pointer, and writes the id and the layer's
// fields into the hash, so no other writer's command runs between the test
// and the tie. A job shed by its namespace quota is written instead as its
// dead letter and archived copy (what record_shed_jobs writes), and takes
// no pointer: it never holds its key. The dependencies of a live job are
// checked before the script, as for every enqueue here.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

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

// KEYS[1] the record's hash, KEYS[2] .. KEYS[1 + nc] the hashes of the
// conditions, KEYS[2 + nc] the unique pointer when there is one. ARGV[1] to
// ARGV[3] as active_holder's, ARGV[4] the new id, ARGV[5] the id field,
// ARGV[6] nc, ARGV[7] the number of fields to write, ARGV[8] "1" with a
// pointer the new job takes, "2" with one only looked up (a shed job), then
// the conditions' (field, value) pairs, the fields' (name, value) pairs, and
// the counted writes of the new job. {1, id} when the record was tied
// already, {2, i} when the i-th condition (from 0) failed, else {0, id,
// created, the holder's document when not created}.
const Script& tie_script() {
  static const Script script{std::string(redis_backend::kActiveHolderLua) +
                             std::string(redis_backend::kApplyCountedLua) + R"lua(
local tied = redis.call('HGET', KEYS[1], ARGV[5])
if tied and tied ~= '' then return {1, tied} end
local nc, nf = tonumber(ARGV[6]), tonumber(ARGV[7])
local at = 9
for i = 1, nc do
  if redis.call('HGET', KEYS[1 + i], ARGV[at]) ~= ARGV[at + 1] then return {2, i - 1} end
  at = at + 2
end
local fields_at = at
at = at + 2 * nf
local id, created, held = ARGV[4], 1, nil
local pointer = ARGV[8] ~= '0' and KEYS[2 + nc] or nil
if pointer then
  held = active_holder(pointer)
  if held then id, created = cjson.decode(held)['id'], 0 end
end
if created == 1 then
  apply_counted(at)
  if pointer and ARGV[8] == '1' then redis.call('SET', pointer, id) end
end
local sets = {ARGV[5], id}
for i = 0, nf - 1 do
  sets[#sets + 1] = ARGV[fields_at + 2 * i]
  sets[#sets + 1] = ARGV[fields_at + 2 * i + 1]
end
redis.call('HSET', KEYS[1], unpack(sets))
return {0, id, created, held or ''}
)lua"};
  return script;
}

CoreError bad_reply() { return CoreError::redis("unexpected reply to the tied enqueue script"); }

}  // namespace

Result<TiedEnqueue> RedisStorage::enqueue_tied(NewJob input, const JobTie& tie, const ShedRow* shed) const {
  ORVANE_TRY(redis_backend::refuse_nul_texts(input));
  if (shed && !shed->row.error)
    return fail(CoreError::other(fmt::format("shed job {} carries no dead-letter reason", shed->row.id)));
  const RedisTie& t = tie.redis;
  auto conn = unless_unsent(pool().get());
  ORVANE_TRY(conn);
  const std::vector<std::string> deps = input.depends_on;
  Job job = shed ? shed->row : Job::create(std::move(input));
  // The shed row carries no unique key; the lookup is the input's.
  const std::optional<std::string> unique = shed ? input.unique_key : job.unique_key;
  if (!shed) ORVANE_TRY(unless_unsent(redis_backend::check_dependencies(*conn, *this, deps, job.namespace_, nullptr)));

  std::vector<std::string> keys{t.key};
  for (const RedisTieCondition& c : t.conditions) keys.push_back(c.key);
  if (unique) keys.push_back(redis_backend::unique_key(prefix(), job.namespace_, *unique));
  const char* pointer_use = !unique ? "0" : (shed ? "2" : "1");
  std::vector<std::string> args{redis_backend::job_key_prefix(prefix()),
                                std::string(job_status_name(JobStatus::Pending)),
                                std::string(job_status_name(JobStatus::Running)),
                                job.id,
                                t.id_field,
                                std::to_string(t.conditions.size()),
                                std::to_string(t.fields.size()),
                                pointer_use};
  for (const RedisTieCondition& c : t.conditions) {
    args.push_back(c.field);
    args.push_back(c.value);
  }
  for (const auto& [name, value] : t.fields) {
    args.push_back(name);
    args.push_back(value);
  }
  Pipeline writes;
  if (shed) {
    redis_backend::pipe_shed_job(*this, writes, job, std::string(shed->marker), now_ms());
  } else {
    redis_backend::pipe_new_live_job(*this, writes, job, job.to_json());
    redis_backend::pipe_dependencies(*this, writes, job, deps);
  }
  for (std::string& w : writes.counted_words()) args.push_back(std::move(w));

  auto reply = told_whether_stored(conn->eval(tie_script(), keys, args), {&job.id, 1});
  ORVANE_TRY(reply);
  if (reply->kind != Reply::Kind::Array || reply->elements.size() < 2) return fail(bad_reply());
  const Reply& second = reply->elements[1];
  switch (reply->elements[0].integer) {
    case 1: {
      auto id = redis_backend::text_reply(second);
      ORVANE_TRY(id);
      if (!*id) return fail(bad_reply());
      return TiedEnqueue{TieAnswer{TieAnswer::Kind::AlreadyTied, std::string(**id), false, 0}, std::nullopt};
    }
    case 2:
      return TiedEnqueue{TieAnswer{TieAnswer::Kind::Refused, {}, false, static_cast<size_t>(second.integer)},
                         std::nullopt};
    case 0:
      break;
    default:
      return fail(bad_reply());
  }
  if (reply->elements.size() != 4) return fail(bad_reply());
  if (reply->elements[2].integer != 1) {
    auto doc = redis_backend::text_reply(reply->elements[3]);
    ORVANE_TRY(doc);
    if (!*doc) return fail(bad_reply());
    auto holder = redis_backend::decode_job_document(**doc);
    ORVANE_TRY(holder);
    std::string id = holder->id;
    return TiedEnqueue{TieAnswer{TieAnswer::Kind::Tied, std::move(id), false, 0}, std::move(*holder)};
  }
  if (shed) {
    // The shed row as quota_gate::shed_job made it: Dead, never woken for.
    return TiedEnqueue{TieAnswer{TieAnswer::Kind::Tied, job.id, true, 0}, std::move(job)};
  }
  Pipeline wake;
  redis_backend::pipe_publish_wake(*this, wake, job.namespace_, job.queue, job.scheduled_at);
  redis_backend::send_wakes(*this, *conn, wake);
  return TiedEnqueue{TieAnswer{TieAnswer::Kind::Tied, job.id, true, 0}, std::move(job)};
}

}  // namespace orvane::storage

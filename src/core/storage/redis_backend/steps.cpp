// Durable steps on Redis: the rows of a job live in one hash, job_steps:<id>
// (step_doc.hpp gives the row format), beside three bookkeeping fields:
// "k:<step key>" -> position, __total (bytes of the run results), __ns (the
// job's namespace, set by the first commit) and __wake (the latest sleep
// deadline). Both commits are one script each, the claim guard first (with
// adoption of a missing claim), so the lease check, the conflict checks and
// the writes are one atomic step: a commit from an attempt that lost its
// claim writes nothing. The hash expires seven days after the later of the
// last commit and the latest deadline.
//
// A sleep commit also parks the job: Pending at the deadline in force, its
// claim given up, no attempt spent. The job document it writes is prepared
// from a read made before the script; the script writes it only while the
// stored document is still that read, and otherwise answers "retry", so no
// change made in between (a cancel request) is overwritten.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/records/clock.hpp"
#include "core/records/new_job_row.hpp"
#include "core/step/key.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/step_doc.hpp"

namespace orvane::storage {

using redis_backend::Reply;
using redis_backend::Script;

namespace {

constexpr int kSleepRounds = 3;

// The rows a hash holds: every field but the bookkeeping ones comes in a
// pair (the row and its "k:" field).
constexpr std::string_view kRowCount = R"lua(
local function row_count()
  local meta = 0
  for _, f in ipairs({'__total', '__ns', '__wake'}) do
    meta = meta + redis.call('HEXISTS', KEYS[4], f)
  end
  return (redis.call('HLEN', KEYS[4]) - meta) / 2
end
local function expire_steps()
  local wake = tonumber(redis.call('HGET', KEYS[4], '__wake') or '0')
  local base = tonumber(ARGV[4])
  if wake > base then base = wake end
  -- A sleep near the end of time keeps its steps for as long: past 2^53 ms
  -- the deadline is no integer a command takes, and the script would fail.
  if base + 604800000 > 9007199254740991 then
    redis.call('PERSIST', KEYS[4])
  else
    redis.call('PEXPIREAT', KEYS[4], base + 604800000)
  end
end
)lua";

// ARGV after the guard's six: [7] position, [8] step key, [9] document,
// [10] result length, [11] max steps, [12] max total bytes, [13] kind word,
// [14] row time, [15] epoch, [16] the result in base64 ("" for none).
constexpr std::string_view kRunBody = R"lua(
local n = tonumber(ARGV[7])
local row = redis.call('HGET', KEYS[4], ARGV[7])
if row then
  local doc = string.sub(row, (string.find(row, '\n', 1, true) or #row) + 1)
  if doc == ARGV[9] then return {'already'} end
  local stored = cjson.decode(doc)
  if stored['step_key'] ~= ARGV[8] or stored['kind'] ~= ARGV[13] then
    return {'diverged', tostring(stored['kind']), tostring(stored['step_key'])}
  end
  local result = stored['result']
  if result == nil or result == cjson.null then result = '' end
  if result == ARGV[16] then return {'already'} end
  return {'diverged_result', tostring(stored['kind']), tostring(stored['step_key'])}
end
local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[8])
if taken then return {'key_taken', taken} end
local count = row_count()
if n ~= count then return {'gap', tostring(count)} end
if n + 1 > tonumber(ARGV[11]) then return {'too_many', tostring(n + 1)} end
local grown = tonumber(redis.call('HGET', KEYS[4], '__total') or '0') + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', tostring(grown)} end
redis.call('HSET', KEYS[4], ARGV[7], ARGV[14] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], ARGV[7], '__total', tostring(grown))
redis.call('HSETNX', KEYS[4], '__ns', job_ns)
expire_steps()
return {'ok'}
)lua";

// ARGV after the guard's six: [7] position, [8] step key, [9] document,
// [10] max steps, [11] row time, [12] "1" when the caller found the row,
// [13] the parked job document, [14] its pending score, [15] the deadline,
// [16] the job's created_at, [17..19] the positions in KEYS of the debounce
// index and the subscription's pending and running sets (0: none), [20]
// epoch, [21] the job document the parked one was prepared from.
constexpr std::string_view kSleepBody = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[21] then return {'retry'} end
local n = tonumber(ARGV[7])
local row = redis.call('HGET', KEYS[4], ARGV[7])
if ARGV[12] == '1' then
  if not row then return {'retry'} end
  local stored = cjson.decode(string.sub(row, (string.find(row, '\n', 1, true) or #row) + 1))
  if stored['step_key'] ~= ARGV[8] or stored['kind'] ~= 'sleep' then
    return {'diverged', tostring(stored['kind']), tostring(stored['step_key'])}
  end
  if tostring(stored['wake_at']) ~= ARGV[15] and tonumber(stored['wake_at']) ~= tonumber(ARGV[15]) then
    return {'retry'}
  end
else
  if row then return {'retry'} end
  local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[8])
  if taken then return {'key_taken', taken} end
  local count = row_count()
  if n ~= count then return {'gap', tostring(count)} end
  if n + 1 > tonumber(ARGV[10]) then return {'too_many', tostring(n + 1)} end
  redis.call('HSET', KEYS[4], ARGV[7], ARGV[11] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], ARGV[7])
  redis.call('HSETNX', KEYS[4], '__ns', job_ns)
  local wake = tonumber(redis.call('HGET', KEYS[4], '__wake') or '0')
  if tonumber(ARGV[15]) > wake then redis.call('HSET', KEYS[4], '__wake', ARGV[15]) end
end
expire_steps()
redis.call('SET', KEYS[1], ARGV[13])
redis.call('SREM', KEYS[5], ARGV[1])
redis.call('SADD', KEYS[6], ARGV[1])
redis.call('ZADD', KEYS[7], ARGV[14], ARGV[1])
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
local debounce = tonumber(ARGV[17])
if debounce > 0 then redis.call('ZADD', KEYS[debounce], ARGV[16], ARGV[1]) end
local pending = tonumber(ARGV[18])
if pending > 0 then redis.call('ZADD', KEYS[pending], ARGV[16], ARGV[1]) end
local running = tonumber(ARGV[19])
if running > 0 then redis.call('SREM', KEYS[running], ARGV[1]) end
return {'ok'}
)lua";

const Script& run_script() {
  static const Script s{redis_backend::claim_guard_script(true, 15) + std::string(kRowCount) + std::string(kRunBody)};
  return s;
}

const Script& sleep_script() {
  static const Script s{redis_backend::claim_guard_script(true, 20) + std::string(kRowCount) + std::string(kSleepBody)};
  return s;
}

std::string element(const Reply& reply, size_t i) {
  if (i >= reply.elements.size()) return {};
  if (auto t = reply.elements[i].as_text()) return std::string(*t);
  if (reply.elements[i].kind == Reply::Kind::Integer) return std::to_string(reply.elements[i].integer);
  return {};
}

uint64_t number(const std::string& text) {
  uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A refusal of either commit script as the error the SQL backends give.
CoreError refusal(const Reply& reply, const StepCommit& step, const StepLimits& cap) {
  const std::string what = element(reply, 0);
  const std::string_view kind = step_kind_text(step.kind);
  if (what == "claim_lost") return CoreError::claim_lost(step.job_id);
  if (what == "diverged") {
    return CoreError::step_divergence(step.job_id, step.seq,
                                      fmt::format("a {} step '{}'", element(reply, 1), element(reply, 2)),
                                      fmt::format("a {} step '{}'", kind, step.step_key));
  }
  if (what == "diverged_result") {
    return CoreError::step_divergence(step.job_id, step.seq,
                                      fmt::format("the stored result of '{}'", element(reply, 2)),
                                      "a different result for the same step");
  }
  if (what == "key_taken") {
    return CoreError::step_divergence(
        step.job_id, step.seq, "an unused step key",
        fmt::format("'{}', already committed at position {}", step.step_key, element(reply, 1)));
  }
  if (what == "gap") {
    return CoreError::step_divergence(step.job_id, step.seq, fmt::format("position {}", element(reply, 1)),
                                      fmt::format("position {}", step.seq));
  }
  if (what == "too_many") {
    return CoreError::step_limit_exceeded(step.step_key, "step count", number(element(reply, 1)), cap.max_steps);
  }
  if (what == "too_big") {
    return CoreError::step_limit_exceeded(step.step_key, "total bytes", number(element(reply, 1)), cap.max_total_bytes);
  }
  return CoreError::other(
      fmt::format("unexpected step reply for job {}: {}", step.job_id, what.empty() ? "<empty>" : what));
}

// A hash field that names a position: an optional sign and digits, within
// the 32-bit range.
std::optional<int32_t> position_field(std::string_view field) {
  std::string_view digits = field;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<StepRecord>> RedisStorage::load_steps(std::string_view job_id,
                                                         const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto all = conn->command({"HGETALL", redis_backend::job_steps_key(shared_->prefix, job_id)});
  ORVANE_TRY(all);
  std::vector<StepRecord> out;
  std::optional<std::string_view> stored_ns;
  for (size_t i = 0; i + 1 < all->elements.size(); i += 2) {
    if (all->elements[i].text == "__ns") stored_ns = all->elements[i + 1].text;
  }
  // Rows written under another namespace (or under none) are not this
  // caller's to replay.
  if (ns && stored_ns != std::optional<std::string_view>(*ns)) return out;
  for (size_t i = 0; i + 1 < all->elements.size(); i += 2) {
    auto position = position_field(all->elements[i].text);
    if (!position) continue;
    auto row = redis_backend::read_step_row(job_id, *position, all->elements[i + 1].text);
    ORVANE_TRY(row);
    out.push_back(std::move(*row));
  }
  std::stable_sort(out.begin(), out.end(), [](const StepRecord& a, const StepRecord& b) { return a.seq < b.seq; });
  return out;
}

Result<bool> RedisStorage::commit_run(const StepLease& fence, const StepCommit& step, const StepLimits& limits,
                                      const std::optional<std::string>& ns) const {
  const StepLimits cap = limits.clamped();
  const uint64_t length = step.result ? step.result->size() : 0;
  if (length > cap.max_result_bytes) {
    return fail(CoreError::step_limit_exceeded(step.step_key, "step bytes", length, cap.max_result_bytes));
  }
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string now = std::to_string(now_ms());
  const std::string keys[] = {redis_backend::job_key(shared_->prefix, step.job_id),
                              redis_backend::exec_claim_key(shared_->prefix, step.job_id),
                              redis_backend::exec_claims_by_time_key(shared_->prefix),
                              redis_backend::job_steps_key(shared_->prefix, step.job_id)};
  const std::string args[] = {step.job_id,
                              fence.owner,
                              std::to_string(fence.attempt),
                              now,
                              std::string(job_status_name(JobStatus::Running)),
                              ns.value_or(""),
                              std::to_string(step.seq),
                              step.step_key,
                              redis_backend::step_document(step.step_key, step.kind, step.result, std::nullopt),
                              std::to_string(length),
                              std::to_string(cap.max_steps),
                              std::to_string(cap.max_total_bytes),
                              std::string(step_kind_text(step.kind)),
                              now,
                              fence.epoch ? std::to_string(*fence.epoch) : std::string(),
                              step.result ? redis_backend::base64_encode(*step.result) : std::string()};
  auto reply = conn->eval(run_script(), keys, args);
  ORVANE_TRY(reply);
  const std::string what = element(*reply, 0);
  if (what == "ok") return false;
  if (what == "already") return true;
  return fail(refusal(*reply, step, cap));
}

Result<SleepCommit> RedisStorage::commit_sleep(const StepLease& fence, const StepCommit& step, int64_t wake_at,
                                               const StepLimits& limits, const std::optional<std::string>& ns) const {
  const StepLimits cap = limits.clamped();
  const std::string steps_key = redis_backend::job_steps_key(shared_->prefix, step.job_id);
  for (int round = 0; round < kSleepRounds; ++round) {
    auto conn = pool().get();
    ORVANE_TRY(conn);
    auto stored = conn->command({"HGET", steps_key, std::to_string(step.seq)});
    ORVANE_TRY(stored);
    SleepCommit settled{false, wake_at};
    if (auto row_text = stored->as_text()) {
      auto row = redis_backend::read_step_row(step.job_id, step.seq, *row_text);
      ORVANE_TRY(row);
      if (row->kind != StepKind::Sleep || row->step_key != step.step_key) {
        return fail(CoreError::step_divergence(step.job_id, step.seq,
                                               fmt::format("a {} step '{}'", step_kind_text(row->kind), row->step_key),
                                               fmt::format("a sleep step '{}'", step.step_key)));
      }
      if (!row->wake_at) return fail(step::sleep_conflict_text(step.job_id, step.seq, row->step_key));
      // A repeated sleep keeps its first deadline, so a crash loop cannot
      // push the wake-up ever later.
      settled = SleepCommit{true, *row->wake_at};
    }
    const std::string job_key = redis_backend::job_key(shared_->prefix, step.job_id);
    auto read = conn->command({"GET", job_key});
    ORVANE_TRY(read);
    if (read->is_nil()) return fail(CoreError::job_not_found(step.job_id));
    auto job = redis_backend::decode_job_document(read->text);
    ORVANE_TRY(job);
    if (!redis_backend::visible_in(job->namespace_, ns)) return fail(CoreError::job_not_found(step.job_id));
    const JobStatus old = job->status;
    job->status = JobStatus::Pending;
    job->scheduled_at = settled.wake_at;
    job->started_at.reset();
    job->completed_at.reset();
    job->error.reset();

    std::vector<std::string> keys = {job_key,
                                     redis_backend::exec_claim_key(shared_->prefix, step.job_id),
                                     redis_backend::exec_claims_by_time_key(shared_->prefix),
                                     steps_key,
                                     redis_backend::status_key(shared_->prefix, old),
                                     redis_backend::status_key(shared_->prefix, JobStatus::Pending),
                                     redis_backend::pending_key(shared_->prefix, job->queue)};
    auto optional_key = [&keys](std::optional<std::string> k) {
      if (!k) return std::string("0");
      keys.push_back(std::move(*k));
      return std::to_string(keys.size());
    };
    const std::string debounce_at = optional_key(redis_backend::job_debounce_key(*this, *job));
    std::string pending_at = "0", running_at = "0";
    if (auto sub = metadata_topic_subscription(job->notes)) {
      pending_at = optional_key(redis_backend::sub_pending_key(shared_->prefix, sub->first, sub->second));
      running_at = optional_key(redis_backend::sub_running_key(shared_->prefix, sub->first, sub->second));
    }
    const std::string now = std::to_string(now_ms());
    const std::string args[] = {
        step.job_id,
        fence.owner,
        std::to_string(fence.attempt),
        now,
        std::string(job_status_name(JobStatus::Running)),
        ns.value_or(""),
        std::to_string(step.seq),
        step.step_key,
        redis_backend::step_document(step.step_key, StepKind::Sleep, std::nullopt, settled.wake_at),
        std::to_string(cap.max_steps),
        now,
        settled.already ? "1" : "0",
        job->to_json(),
        redis_backend::pending_score_text(job->priority, settled.wake_at),
        std::to_string(settled.wake_at),
        std::to_string(job->created_at),
        debounce_at,
        pending_at,
        running_at,
        fence.epoch ? std::to_string(*fence.epoch) : std::string(),
        read->text};
    auto reply = conn->eval(sleep_script(), keys, args);
    ORVANE_TRY(reply);
    const std::string what = element(*reply, 0);
    if (what == "ok") return settled;
    if (what != "retry") return fail(refusal(*reply, step, cap));
  }
  return fail(CoreError::other(fmt::format("sleep for job {} could not settle on a deadline", step.job_id)));
}

}  // namespace orvane::storage

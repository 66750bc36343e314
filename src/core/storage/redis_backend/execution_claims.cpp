// The execution-claim operations on Redis (the life of a claim is drawn in
// execution_claims.hpp). Claiming is exclusive through SET NX; every move of
// an existing claim (reclaim, settle, purge) is one script, so it compares
// and writes in one step and a claim re-stamped meanwhile is left alone.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/execution_claims.hpp"

#include <fmt/format.h>

#include <charconv>
#include <random>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/job_lookup.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {

int64_t draw_epoch() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<int64_t>(gen() >> 1);
}

std::string claim_value(std::string_view owner, int64_t now, std::optional<int64_t> epoch) {
  std::string out(owner);
  out += ':';
  out += std::to_string(now);
  if (epoch) {
    out += '.';
    out += std::to_string(*epoch);
  }
  return out;
}

std::string_view claim_owner_of(std::string_view value) {
  const size_t colon = value.rfind(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> claim_epoch_of(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view tail = value.substr(colon + 1);
  const size_t dot = tail.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view time = tail.substr(0, dot);
  std::string_view digits = tail.substr(dot + 1);
  if (!all_digits(time) || !all_digits(digits)) return std::nullopt;
  int64_t epoch = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return epoch;
}

bool claim_admits(const std::optional<std::string>& claim, std::string_view owner, std::optional<int64_t> epoch) {
  if (!claim) return !epoch;
  if (claim_owner_of(*claim) != owner) return false;
  const std::optional<int64_t> stored = claim_epoch_of(*claim);
  return !(epoch && stored && *epoch != *stored);
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

namespace {

// Moves a claim to a new owner with a new epoch, only while the expected
// owner (and, when given, the expected epoch) still holds it and, when an
// attempt is given, only while the job is still Running that attempt: a
// claim can outlive its attempt (reschedule keeps it), and taking it over
// after the job moved on would fence out the attempt now running.
// KEYS: exec_claim, exec_claims:by_time, job document. ARGV: id, expected
// owner, new owner, now, new epoch, expected epoch or "", expected attempt
// or "", "Running".
const Script kReclaim{std::string(redis_backend::kClaimValueLua) + R"lua(
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
if claim_owner_of(claim) ~= ARGV[2] then return 0 end
if ARGV[6] ~= '' and claim_epoch_of(claim) ~= ARGV[6] then return 0 end
if ARGV[7] ~= '' then
  local doc = redis.call('GET', KEYS[3])
  if not doc then return 0 end
  local job = cjson.decode(doc)
  if job['status'] ~= ARGV[8] or tonumber(job['retry_count']) ~= tonumber(ARGV[7]) then return 0 end
end
redis.call('SET', KEYS[1], claim_value(ARGV[3], ARGV[4], ARGV[5]))
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)lua"};

// Collects a settle marker when the mode allows it, comparing inside the
// script so that an extension of the deadline committed a moment earlier
// wins. KEYS: job document, exec_claim, claim_settle. ARGV: namespace or "",
// epoch or "", deadline bound or "".
const Script kClaimSettle{std::string(redis_backend::kClaimValueLua) + R"lua(
local deadline = redis.call('GET', KEYS[3])
if not deadline then return 0 end
if ARGV[1] ~= '' then
  local doc = redis.call('GET', KEYS[1])
  if not doc then return 0 end
  local ns = cjson.decode(doc)['namespace']
  if ns == nil or ns == cjson.null then ns = '' end
  if ns ~= ARGV[1] then return 0 end
end
if ARGV[2] ~= '' then
  local claim = redis.call('GET', KEYS[2])
  if not claim then return 0 end
  if claim_epoch_of(claim) ~= ARGV[2] then return 0 end
elseif ARGV[3] ~= '' then
  if tonumber(deadline) > tonumber(ARGV[3]) then return 0 end
end
redis.call('DEL', KEYS[3])
return 1
)lua"};

// Removes the claims taken before the cutoff whose job no longer runs (gone,
// archived, or back in another status) and that hold no settle marker still
// due. A Running job keeps its claim however long it runs: without it the
// job would be neither fenced nor recovered. Each candidate is judged and
// removed in this one step, so a claim re-stamped since it was listed is
// left alone. A removed claim takes its settle marker along (the marker
// belongs to the claim). KEYS: exec_claims:by_time. ARGV: the cutoff, now, the prefixes
// of exec_claim, claim_settle and job keys, the Running status token.
const Script kPurgeClaims{R"lua(
local cutoff = tonumber(ARGV[1])
local now = tonumber(ARGV[2])
local removed = 0
local kept = 0
while true do
  local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[1], 'LIMIT', kept, 500)
  if #ids == 0 then break end
  for _, id in ipairs(ids) do
    local keep = false
    local doc = redis.call('GET', ARGV[5] .. id)
    if doc and string.find(doc, ARGV[6], 1, true) then keep = true end
    if not keep then
      local deadline = redis.call('GET', ARGV[4] .. id)
      if deadline and tonumber(deadline) and tonumber(deadline) >= now then keep = true end
    end
    if keep then
      kept = kept + 1
    else
      redis.call('DEL', ARGV[3] .. id)
      redis.call('DEL', ARGV[4] .. id)
      redis.call('ZREM', KEYS[1], id)
      removed = removed + 1
    end
  end
  if #ids < 500 then break end
end
return removed
)lua"};

}  // namespace

Result<std::vector<std::optional<int64_t>>> RedisStorage::claim_executions(const std::vector<std::string>& ids,
                                                                           std::string_view owner) const {
  using Epochs = std::vector<std::optional<int64_t>>;
  ORVANE_TRY(redis_backend::refuse_nul({owner}));
  for (const std::string& id : ids) ORVANE_TRY(redis_backend::refuse_nul({id}));
  if (ids.empty()) return Epochs{};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const int64_t now = now_ms();
  const std::string stamp = std::to_string(now);
  Epochs epochs;
  epochs.reserve(ids.size());
  Pipeline sets;
  for (const std::string& id : ids) {
    const int64_t epoch = redis_backend::draw_epoch();
    epochs.push_back(epoch);
    sets.add({"SET", redis_backend::exec_claim_key(shared_->prefix, id), redis_backend::claim_value(owner, now, epoch),
              "NX"});
  }
  auto replies = conn->run(sets);
  ORVANE_TRY(replies);
  Pipeline adds;
  for (size_t i = 0; i < ids.size(); ++i) {
    const Reply& r = (*replies)[i];
    if (r.is_error()) return fail(redis_backend::reply_error(r.text));
    if (r.is_nil()) {
      epochs[i].reset();
      continue;
    }
    adds.add({"ZADD", redis_backend::exec_claims_by_time_key(shared_->prefix), stamp, ids[i]});
  }
  if (!adds.empty()) {
    auto added = conn->run(adds);
    ORVANE_TRY(added);
    for (const Reply& r : *added) {
      if (r.is_error()) return fail(redis_backend::reply_error(r.text));
    }
  }
  return epochs;
}

Result<std::optional<int64_t>> RedisStorage::claim_execution(std::string_view id, std::string_view owner) const {
  auto claimed = claim_executions({std::string(id)}, owner);
  ORVANE_TRY(claimed);
  return claimed->front();
}

Status RedisStorage::clear_execution_claim(std::string_view id, const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  if (ns) {
    auto job = redis_backend::load_live_or_archived(*conn, *this, id);
    ORVANE_TRY(job);
    if (!*job || !redis_backend::visible_in((*job)->namespace_, ns)) return {};
  }
  const std::string job_id(id);
  Pipeline p;
  p.add({"DEL", redis_backend::exec_claim_key(shared_->prefix, job_id)});
  p.add({"ZREM", redis_backend::exec_claims_by_time_key(shared_->prefix), job_id});
  auto replies = conn->run(p);
  ORVANE_TRY(replies);
  for (const Reply& r : *replies) {
    if (r.is_error()) return fail(redis_backend::reply_error(r.text));
  }
  return {};
}

Result<ReclaimResult> RedisStorage::reclaim_execution(std::string_view id, std::string_view expected_owner,
                                                      std::string_view new_owner, std::optional<int64_t> expected_epoch,
                                                      std::optional<int32_t> expected_attempt) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const int64_t now = now_ms();
  const int64_t epoch = redis_backend::draw_epoch();
  const std::string job_id(id);
  const std::string keys[] = {redis_backend::exec_claim_key(shared_->prefix, job_id),
                              redis_backend::exec_claims_by_time_key(shared_->prefix),
                              redis_backend::job_key(shared_->prefix, job_id)};
  const std::string args[] = {job_id,
                              std::string(expected_owner),
                              std::string(new_owner),
                              std::to_string(now),
                              std::to_string(epoch),
                              expected_epoch ? std::to_string(*expected_epoch) : std::string(),
                              expected_attempt ? std::to_string(*expected_attempt) : std::string(),
                              std::string(job_status_name(JobStatus::Running))};
  auto reply = conn->eval(kReclaim, keys, args);
  ORVANE_TRY(reply);
  return ReclaimResult{reply->as_integer() == 1, epoch};
}

Result<SettleOutcome> RedisStorage::claim_settle(std::string_view id, SettleMode mode,
                                                 const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string job_id(id);
  const std::string keys[] = {redis_backend::job_key(shared_->prefix, job_id),
                              redis_backend::exec_claim_key(shared_->prefix, job_id),
                              redis_backend::claim_settle_key(shared_->prefix, job_id)};
  std::string epoch, bound;
  if (mode.kind == SettleMode::Kind::ExactEpoch) epoch = std::to_string(mode.value);
  if (mode.kind == SettleMode::Kind::DeadlinePassed) bound = std::to_string(mode.value);
  const std::string args[] = {ns.value_or(""), epoch, bound};
  auto reply = conn->eval(kClaimSettle, keys, args);
  ORVANE_TRY(reply);
  return reply->as_integer() == 1 ? SettleOutcome::Collected : SettleOutcome::Kept;
}

Result<uint64_t> RedisStorage::purge_execution_claims(int64_t cutoff) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string keys[] = {redis_backend::exec_claims_by_time_key(shared_->prefix)};
  const std::string running = fmt::format("\"status\":\"{}\"", job_status_name(JobStatus::Running));
  const std::string args[] = {std::to_string(cutoff),
                              std::to_string(now_ms()),
                              redis_backend::exec_claim_prefix(shared_->prefix),
                              redis_backend::claim_settle_prefix(shared_->prefix),
                              redis_backend::job_key_prefix(shared_->prefix),
                              running};
  auto reply = conn->eval(kPurgeClaims, keys, args);
  ORVANE_TRY(reply);
  auto n = reply->as_integer();
  if (!n || *n < 0) return fail(CoreError::redis("unexpected reply to the claim purge"));
  return static_cast<uint64_t>(*n);
}

}  // namespace orvane::storage

// The claim guard and the fence check on Redis. The guard is a Lua prefix
// that runs inside the script of the write it protects, so the checks and the
// write are one atomic step on the server (execution_claims.hpp states the
// rule). check_fence runs the guard alone, for the result handler.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {

namespace {

// The job document is decoded with the server's JSON decoder: retry_count
// and the status are compared as decoded values, never as raw text. A
// missing claim passes only a caller without an epoch (a claim of the
// time before epochs, or a lease never handed one); a caller dispatched
// with an epoch whose claim is gone has been fenced out (requeued, reclaimed
// and cleared, or released).
constexpr std::string_view kGuardPrefix = R"lua(
local doc = redis.call('GET', KEYS[1])
if not doc then return {'claim_lost'} end
local job = cjson.decode(doc)
if job['status'] ~= ARGV[5] then return {'claim_lost'} end
if tonumber(job['retry_count']) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = job['namespace']
if job_ns == nil or job_ns == cjson.null then job_ns = '' end
if ARGV[6] ~= '' and ARGV[6] ~= job_ns then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim then
  if claim_owner_of(claim) ~= ARGV[2] then return {'claim_lost'} end
  local claim_epoch = claim_epoch_of(claim)
  if claim_epoch and ARGV[EPOCH] ~= '' and claim_epoch ~= ARGV[EPOCH] then return {'claim_lost'} end
)lua";

// Without the tail a missing claim refuses a caller with an epoch.
constexpr std::string_view kGuardNoTake = R"lua(
elseif ARGV[EPOCH] ~= '' then
  return {'claim_lost'}
end
)lua";

constexpr std::string_view kGuardTake = R"lua(
else
  redis.call('SET', KEYS[2], claim_value(ARGV[2], ARGV[4], ARGV[EPOCH]))
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
)lua";

}  // namespace

std::string epoch_script(std::string_view text, std::string_view replacement) {
  static constexpr std::string_view kPlaceholder = "ARGV[EPOCH]";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (true) {
    const size_t at = text.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + kPlaceholder.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string claim_guard_script(bool take, size_t epoch_position) {
  const std::string argv = fmt::format("ARGV[{}]", epoch_position);
  std::string text(kClaimValueLua);
  text += epoch_script(kGuardPrefix, argv);
  text += epoch_script(take ? kGuardTake : kGuardNoTake, argv);
  return text;
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Script;

Result<FenceCheck> RedisStorage::check_fence(std::string_view id, std::string_view owner, int32_t attempt,
                                             std::optional<int64_t> epoch, const std::optional<std::string>& ns) const {
  static const Script kFenceCheck{redis_backend::claim_guard_script(false, 7) + "return {'ok'}\n"};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string job_id(id);
  const std::string keys[] = {redis_backend::job_key(shared_->prefix, job_id),
                              redis_backend::exec_claim_key(shared_->prefix, job_id),
                              redis_backend::exec_claims_by_time_key(shared_->prefix)};
  const std::string args[] = {job_id,
                              std::string(owner),
                              std::to_string(attempt),
                              std::to_string(now_ms()),
                              std::string(job_status_name(JobStatus::Running)),
                              ns.value_or(""),
                              epoch ? std::to_string(*epoch) : std::string()};
  auto reply = conn->eval(kFenceCheck, keys, args);
  ORVANE_TRY(reply);
  const bool current = reply->kind == redis_backend::Reply::Kind::Array && !reply->elements.empty() &&
                       reply->elements.front().as_text() == std::optional<std::string_view>("ok");
  return current ? FenceCheck::Current : FenceCheck::Superseded;
}

}  // namespace orvane::storage

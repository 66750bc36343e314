// Execution claims on Redis: who runs a job's current attempt, and under
// which fencing epoch. Private to the backend.
//
// Keys: exec_claim:<id> holds "<owner>:<claimed_at>.<epoch>" (the owner may
// itself contain ":", so readers cut at the last one; a claim written without
// an epoch ends in ":<claimed_at>"); exec_claims:by_time scores each claimed
// id by its claim time; claim_settle:<id> holds the settle deadline of a job
// a push target accepted (written outside this system).
//
//   no claim --claim script (owner) / claim_execution(s) (SET NX)--> claimed
//   claimed  --reclaim_execution (owner [+epoch] [+attempt still Running])--> claimed, new epoch
//   claimed  --clear_execution_claim / schedule_retry / release_abandoned / archive--> no claim
//   claimed  --purge_execution_claims, only once its job no longer runs--> no claim
//
// Claims carry no expiry: a job that runs for days keeps its fence. A claim
// whose job went away is collected by the purge instead.
//
// The claim guard runs ahead of every write an attempt makes on its job's
// behalf, in the same script: the job must be Running that attempt (of the
// namespace, when one is given) and its claim must name the owner and, when
// both sides have one, the epoch. A missing claim refuses a caller that was
// dispatched with an epoch: its claim was taken from it. With the take tail
// (the step commits) a missing claim is taken back under the caller's lease.
//
// Thread-safety: pure functions, and draw_epoch's per-thread generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage::redis_backend {

// Uniform in 0..2^63-1.
int64_t draw_epoch();

// "<owner>:<now>.<epoch>", or "<owner>:<now>" without an epoch.
std::string claim_value(std::string_view owner, int64_t now, std::optional<int64_t> epoch);
// Everything before the last ":"; the whole value when it has none.
std::string_view claim_owner_of(std::string_view value);
// The digits after the "." of a value ending in ":<digits>.<digits>".
std::optional<int64_t> claim_epoch_of(std::string_view value);

// The same value in Lua, for the scripts that write or read a claim:
// claim_value(owner, now, epoch) (epoch nil or "" for none),
// claim_owner_of(value) and claim_epoch_of(value) (the epoch's digits, or
// nil). A script that needs them begins with this text.
inline constexpr std::string_view kClaimValueLua = R"lua(
local function claim_value(owner, now, epoch)
  if epoch == nil or epoch == '' then return owner .. ':' .. now end
  return owner .. ':' .. now .. '.' .. epoch
end
local function claim_owner_of(value) return string.match(value, '^(.*):[^:]*$') or value end
local function claim_epoch_of(value) return string.match(value, ':%d+%.(%d+)$') end
)lua";

// Whether a claim admits an attempt: the owner must match, and the epochs
// when both exist. No claim admits only a caller without an epoch.
bool claim_admits(const std::optional<std::string>& claim, std::string_view owner, std::optional<int64_t> epoch);

// Every "ARGV[EPOCH]" of `text` replaced by `replacement`.
std::string epoch_script(std::string_view text, std::string_view replacement);
// The guard's Lua text with the epoch read from ARGV[epoch_position]; with
// `take` a missing claim is written for the caller (see the header comment).
// KEYS[1] job:<id>, KEYS[2] exec_claim:<id>, KEYS[3] exec_claims:by_time;
// ARGV[1] id, ARGV[2] owner, ARGV[3] attempt, ARGV[4] now, ARGV[5] "Running",
// ARGV[6] namespace or "". A refusal returns {"claim_lost"}; on passing,
// `job_ns` holds the job's namespace ("" for none) for the body.
std::string claim_guard_script(bool take, size_t epoch_position);

}  // namespace orvane::storage::redis_backend

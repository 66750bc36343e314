// One live job changed only as it was read; see guarded_write.hpp.
#include "core/storage/redis_backend/guarded_write.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {

// Each command is preceded by its word count. With from = 3 and ARGV[3..9] = 3 SET k v 2 DEL x,
// the first pass runs words 4 to 6 and moves i to 3 + 3 + 1 = 7; the second runs words 8 and 9 and
// ends at 10.
const std::string_view kApplyCountedLua = R"lua(
local function apply_counted(from, to)
  local i = from
  local last = to or #ARGV
  while i <= last do
    local n = tonumber(ARGV[i])
    redis.call(unpack(ARGV, i + 1, i + n))
    i = i + n + 1
  end
end
)lua";

namespace {

// KEYS: job:<id>, the status set it was read in. ARGV: 1 the id, 2 the
// document as read, then the counted writes. Reply 1 when written, 0 when
// the job changed since the read.
const Script& guarded_script() {
  // Both checks stand ahead of the first write because Redis does not roll back a script: a reply
  // of 0 must mean that nothing was changed.
  static const Script script{std::string(kApplyCountedLua) + R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
apply_counted(3)
return 1
)lua"};
  return script;
}

}  // namespace

Result<std::optional<Job>> guarded_job_write(Connection& conn, const RedisStorage& store, std::string_view id,
                                             JobStatus status, const GuardedPlan& plan, std::string_view what) {
  const std::string doc_key = job_key(store.prefix(), id);
  const std::string status_set = status_key(store.prefix(), status);
  // A lost round starts again from a new GET and a newly decoded job, so the plan can run up to
  // kWatchRounds times and never sees its own earlier changes.
  for (int round = 0; round < kWatchRounds; ++round) {
    auto read = conn.command({"GET", doc_key});
    ORVANE_TRY(read);
    auto raw = text_reply(*read);
    ORVANE_TRY(raw);
    if (!*raw) return std::optional<Job>{};
    auto job = decode_job_document(**raw);
    ORVANE_TRY(job);
    if (job->status != status) return std::optional<Job>{};
    auto writes = plan(*job);
    ORVANE_TRY(writes);
    if (!*writes) return std::optional<Job>{};
    // The guard compares the text exactly as read, not a re-encoding of the job, which the plan
    // may have changed by now. The id and this text fill ARGV[1] and ARGV[2], so the counted
    // writes begin at 3, where the script starts applying.
    std::vector<std::string> args{std::string(id), std::move(**raw)};
    for (std::string& w : (*writes)->counted_words()) args.push_back(std::move(w));
    const std::vector<std::string> keys{doc_key, status_set};
    auto applied = conn.eval(guarded_script(), keys, args);
    ORVANE_TRY(applied);
    auto n = integer_reply(*applied);
    ORVANE_TRY(n);
    if (*n == 1) return std::optional<Job>(std::move(*job));
  }
  return std::unexpected(
      CoreError::redis(fmt::format("{}: the data kept changing during {} attempts", what, kWatchRounds)));
}

}  // namespace orvane::storage::redis_backend

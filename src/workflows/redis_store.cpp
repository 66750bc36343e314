// The Redis workflow store's operations. Every write is one script or one
// MULTI/EXEC transaction; the checks a write depends on (a run id or a
// (name, version) in use, a run that must exist, a node that must not) run
// inside the same script, or under WATCH for the node lists.
// Thread-safety: see redis_store.hpp.
#include "workflows/redis_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "core/quota/quota_gate.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/reply_checks.hpp"
#include "core/storage/redis_backend/script.hpp"
#include "workflows/errors.hpp"
#include "workflows/fan_out_names.hpp"

namespace orvane::workflows {
namespace {

using storage::RedisCommand;
using storage::RedisSession;
using storage::RedisValue;
using storage::redis_backend::first_error;
using storage::redis_backend::integer_reply;
using storage::redis_backend::Script;
using storage::redis_backend::texts_reply;
namespace docs = redis_documents;
namespace keys = storage::redis_backend;

// Sets the pairs of ARGV on the node's hash only while the hash exists: an
// update never creates a node.
const Script kHsetIfExistsScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
for i = 1, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
return 1
)lua"};

// What the scripts that move a fan-out child's status share: the parent's
// number of settled children (its hash's "fan_out_settled", KEYS[3] or the
// key given) follows the child's move into or out of a settled status in
// the same script. A parent without the field (expanded before it was kept)
// is left to fan_out_progress, which counts it once.
std::string counted(std::string_view body) {
  std::string settled;
  for (const WorkflowNodeStatus st : kSettledNodeStatuses) settled += fmt::format("['{}'] = true, ", as_str(st));
  return fmt::format(R"lua(
local SETTLED = {{ {} }}
local function count_child(node_key, parent_key, old)
    if not parent_key or parent_key == '' then return end
    local new = redis.call('HGET', node_key, 'status')
    local d = (SETTLED[new or ''] and 1 or 0) - (SETTLED[old or ''] and 1 or 0)
    if d ~= 0 and redis.call('HEXISTS', parent_key, 'fan_out_settled') == 1 then
        redis.call('HINCRBY', parent_key, 'fan_out_settled', d)
    end
end
{})lua",
                     settled, body);
}

// kHsetIfExistsScript for a fan-out child's status: KEYS[2] is its
// parent's hash.
const Script kHsetCountedScript{counted(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local old = redis.call('HGET', KEYS[1], 'status')
for i = 1, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
count_child(KEYS[1], KEYS[2], old)
return 1
)lua")};

// A fan-out child's insert: its parent's number starts at 0 (when absent)
// and counts the child when it is stored settled. KEYS: the parent's hash.
// ARGV: how many of the children are stored settled.
const Script kChildrenInsertedScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HINCRBY', KEYS[1], 'fan_out_settled', ARGV[1])
return 1
)lua"};

// Counts the settled children (KEYS after the parent's, KEYS[1]) into the
// parent's number, always (ARGV[1] '1') or only while it is absent; answers
// the number, or -1 for a parent that is not there.
const Script kCountChildrenScript{counted(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end
if ARGV[1] ~= '1' then
    local kept = redis.call('HGET', KEYS[1], 'fan_out_settled')
    if kept then return tonumber(kept) end
end
local n = 0
for i = 2, #KEYS do
    if SETTLED[redis.call('HGET', KEYS[i], 'status') or ''] then n = n + 1 end
end
redis.call('HSET', KEYS[1], 'fan_out_settled', n)
return n
)lua")};

// A pending node tied to the job ARGV[1], or to none yet, becomes running at
// ARGV[2], tied to that job; any other node is left as it is. KEYS: the
// node's hash. Answers 1 when it moved.
const Script kStartPendingNodeScript{R"lua(
local node = redis.call('HMGET', KEYS[1], 'status', 'job_id')
if node[1] ~= 'pending' or (node[2] and node[2] ~= ARGV[1]) then return 0 end
redis.call('HSET', KEYS[1], 'status', 'running', 'started_at', ARGV[2], 'job_id', ARGV[1])
return 1
)lua"};

// The node moves only from the status ARGV[1], and only while its run is in
// none of the ARGV[2] states that follow (none: the run is not read): its
// hash gets the field and value pairs of the ARGV after those; a node in any
// other status, or none, and a run in a refused state, or none, are left as
// they are. KEYS: the node's hash, its run's hash. Answers 1 when it moved.
const Script kMoveNodeFromStatusScript{counted(R"lua(
if redis.call('HGET', KEYS[1], 'status') ~= ARGV[1] then return 0 end
local refused = tonumber(ARGV[2])
if refused > 0 then
    local state = redis.call('HGET', KEYS[2], 'state')
    if not state then return 0 end
    for i = 3, 2 + refused do
        if state == ARGV[i] then return 0 end
    end
end
for i = 3 + refused, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
count_child(KEYS[1], KEYS[3], ARGV[1])
return 1
)lua")};

// The node becomes skipped only while its status is one of ARGV, those of a
// node that has not started. KEYS: the node's hash. Answers 1 when it moved.
const Script kSkipUnstartedNodeScript{counted(R"lua(
local status = redis.call('HGET', KEYS[1], 'status')
for i = 1, #ARGV do
    if status == ARGV[i] then
        redis.call('HSET', KEYS[1], 'status', 'skipped')
        count_child(KEYS[1], KEYS[3], status)
        return 1
    end
end
return 0
)lua")};

// Sets `job_id` on each node of KEYS to the ARGV at its place, only when every
// one of them exists; otherwise writes nothing and answers the place of the
// first missing one, so a fan-out's children get their jobs together or not
// at all.
const Script kSetNodeJobsScript{R"lua(
for i = 1, #KEYS do
    if redis.call('EXISTS', KEYS[i]) == 0 then return i end
end
for i = 1, #KEYS do
    redis.call('HSET', KEYS[i], 'job_id', ARGV[i])
end
return 0
)lua"};

// The compare-and-set of a fan-out parent: of concurrent finishers exactly
// one sees an open status and changes it. KEYS: the node's hash. ARGV: '1'
// for success, completed_at, the error, then the closed statuses, which
// leave the node as it is.
const Script kFanOutParentFinishScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local status = redis.call('HGET', KEYS[1], 'status')
for i = 4, #ARGV do
    if status == ARGV[i] then return 0 end
end
if ARGV[1] == '1' then
    redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])
    redis.call('HDEL', KEYS[1], 'error')
else
    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])
end
return 1
)lua"};

// KEYS: the definition's hash, its name's version index. ARGV: id, version,
// then the field pairs. 0: the id is in use; -1: the (name, version) is.
// Checked here rather than by the caller's lookup, which two first
// submissions of one version pass at once.
const Script kInsertDefinitionScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[2], ARGV[2]) > 0 then return -1 end
for i = 3, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])
return 1
)lua"};

// KEYS: the run's hash, wf:runs:all, its state's index, its definition's
// index, then its name's index when ARGV[3] is '1' and its parent's children
// set when ARGV[4] is '1'. ARGV: run id, created_at, the two flags, then the
// field pairs. 0: the id is in use, in whatever namespace.
const Script kInsertRunScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
for i = 5, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])
redis.call('ZADD', KEYS[3], ARGV[2], ARGV[1])
redis.call('ZADD', KEYS[4], ARGV[2], ARGV[1])
local k = 5
if ARGV[3] == '1' then
    redis.call('ZADD', KEYS[k], ARGV[2], ARGV[1])
    k = k + 1
end
if ARGV[4] == '1' then redis.call('SADD', KEYS[k], ARGV[1]) end
return 1
)lua"};

// KEYS: the run's hash, the new state's index. ARGV: run id, new state name,
// the state index key prefix, '1' and the error or '0', '1' and the scope or
// '0', '1' and completed_at or '0', then the states the run may not move
// from. A run that is missing or outside the scope is left alone (0): no
// write may leave a hash without its id. A run whose stored state is one of
// the refused ones is left alone too (0), tested here so that no writer
// slips in between a read and the write. The old state's index loses the
// run in the same step, so the indexes follow the stored state.
const Script kSetRunStateScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if ARGV[6] == '1' and redis.call('HGET', KEYS[1], 'namespace') ~= ARGV[7] then return 0 end
local old = redis.call('HGET', KEYS[1], 'state')
for i = 10, #ARGV do
    if old == ARGV[i] then return 0 end
end
local created = redis.call('HGET', KEYS[1], 'created_at')
redis.call('HSET', KEYS[1], 'state', ARGV[2])
if ARGV[4] == '1' then
    redis.call('HSET', KEYS[1], 'error', ARGV[5])
else
    redis.call('HDEL', KEYS[1], 'error')
end
if ARGV[8] == '1' then redis.call('HSET', KEYS[1], 'completed_at', ARGV[9]) end
if old ~= ARGV[2] then
    if old then redis.call('ZREM', ARGV[3] .. old, ARGV[1]) end
    if created then redis.call('ZADD', KEYS[2], created, ARGV[1]) end
end
return 1
)lua"};

// KEYS: the run's hash. ARGV: '1' and the scope or '0', then the time.
const Script kSetRunCompletedAtScript{R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if ARGV[1] == '1' and redis.call('HGET', KEYS[1], 'namespace') ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'completed_at', ARGV[3])
return 1
)lua"};

// Runs read per pipeline while a listing walks its sorted set.
constexpr int64_t kListingChunk = 256;
// Rounds of a node list insert whose watched keys another writer changed.
constexpr int kNodeInsertRounds = 8;

void append_pairs(std::vector<std::string>& out, const docs::FieldPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    out.push_back(name);
    out.push_back(value);
  }
}

std::string flag(bool on) { return on ? "1" : "0"; }

// Whether the run's stored namespace puts it in `scope` (unscoped: always).
bool in_scope(const docs::FieldMap& run, const OptText& scope) {
  if (!scope) return true;
  auto it = run.find("namespace");
  return it != run.end() && it->second == *scope;
}

CoreError node_not_found(std::string_view run_id, std::string_view node_name) {
  return WorkflowError::node_not_found(std::string(run_id), std::string(node_name)).into_core();
}

CoreError node_taken(const WorkflowNode& n) {
  return CoreError::database(fmt::format("workflow node '{}' of run {} is already stored", n.node_name, n.run_id),
                             DbErrorKind::UniqueViolation);
}

}  // namespace

Result<RedisWorkflowStore> RedisWorkflowStore::open(storage::Storage storage, OptText ns) {
  auto prefix = storage.redis_key_prefix();
  if (!prefix) return fail(CoreError::other("the Redis workflow store needs the Redis backend"));
  return RedisWorkflowStore(std::move(storage), std::move(*prefix), std::move(ns));
}

Result<std::unique_ptr<RedisSession>> RedisWorkflowStore::session() const {
  auto s = storage_.redis_session();
  if (!s) return fail(CoreError::other("redis conn: " + s.error().message()));
  return s;
}

std::string RedisWorkflowStore::node_key(std::string_view run_id, std::string_view node_name) const {
  return keys::wf_node_key(prefix_, run_id, node_name);
}

Result<bool> RedisWorkflowStore::run_outside_scope(std::string_view run_id) const {
  if (!scope_) return false;
  auto s = session();
  ORVANE_TRY(s);
  auto ns = (*s)->command({"HGET", keys::wf_run_key(prefix_, run_id), "namespace"});
  ORVANE_TRY(ns);
  if (ns->is_nil()) return true;
  return ns->text != *scope_;
}

// ---- Definitions ------------------------------------------------------------

Status RedisWorkflowStore::insert_workflow_definition(const WorkflowDefinition& d) const {
  auto metadata = StepMetadata::serialize_map(d.step_metadata);
  if (!metadata) return fail(CoreError::serialization("failed to serialize step_metadata: " + metadata.error()));
  auto s = session();
  ORVANE_TRY(s);
  const std::string keys[] = {keys::wf_definition_key(prefix_, d.id), keys::wf_definition_by_name_key(prefix_, d.name)};
  std::vector<std::string> args = {d.id, std::to_string(d.version)};
  append_pairs(args, docs::definition_fields(d, *metadata));
  auto reply = (*s)->eval(kInsertDefinitionScript, keys, args);
  ORVANE_TRY(reply);
  auto done = integer_reply(*reply);
  ORVANE_TRY(done);
  if (*done == 0) {
    return fail(CoreError::database(fmt::format("workflow definition id already stored: {}", d.id),
                                    DbErrorKind::UniqueViolation));
  }
  if (*done < 0) {
    return fail(
        CoreError::database(fmt::format("workflow definition '{}' version {} is already stored", d.name, d.version),
                            DbErrorKind::UniqueViolation));
  }
  return {};
}

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::get_workflow_definition(std::string_view id) const {
  auto s = session();
  ORVANE_TRY(s);
  auto reply = (*s)->command({"HGETALL", keys::wf_definition_key(prefix_, id)});
  ORVANE_TRY(reply);
  auto fields = docs::hash_reply_to_map(*reply);
  ORVANE_TRY(fields);
  if (fields->empty()) return std::optional<WorkflowDefinition>();
  auto def = docs::read_definition(*fields);
  ORVANE_TRY(def);
  return std::optional<WorkflowDefinition>(std::move(*def));
}

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  Result<RedisValue> reply = [&] -> Result<RedisValue> {
    auto s = session();
    ORVANE_TRY(s);
    const std::string index = keys::wf_definition_by_name_key(prefix_, name);
    if (version) {
      const std::string v = std::to_string(*version);
      return (*s)->command({"ZRANGEBYSCORE", index, v, v, "LIMIT", "0", "1"});
    }
    return (*s)->command({"ZREVRANGE", index, "0", "0"});
  }();
  ORVANE_TRY(reply);
  auto ids = texts_reply(*reply);
  ORVANE_TRY(ids);
  if (ids->empty()) return std::optional<WorkflowDefinition>();
  return get_workflow_definition(ids->front());
}

// ---- Runs -------------------------------------------------------------------

Status RedisWorkflowStore::insert_workflow_run(const WorkflowRun& run) const {
  if (run.parent_run_id) {
    auto outside = run_outside_scope(*run.parent_run_id);
    ORVANE_TRY(outside);
    if (*outside) return fail(parent_run_not_found(*run.parent_run_id));
  }
  auto s = session();
  ORVANE_TRY(s);
  // The definition's name files the run for listings by name; a definition
  // never changes, so reading it ahead of the insert is safe.
  auto name = (*s)->command({"HGET", keys::wf_definition_key(prefix_, run.definition_id), "name"});
  ORVANE_TRY(name);
  std::vector<std::string> keys = {keys::wf_run_key(prefix_, run.id), keys::wf_runs_all_key(prefix_),
                                   keys::wf_runs_by_state_key(prefix_, as_str(run.state)),
                                   keys::wf_runs_by_definition_key(prefix_, run.definition_id)};
  if (!name->is_nil()) keys.push_back(keys::wf_runs_by_name_key(prefix_, name->text));
  if (run.parent_run_id) keys.push_back(keys::wf_children_key(prefix_, *run.parent_run_id));
  std::vector<std::string> args = {run.id, std::to_string(run.created_at), flag(!name->is_nil()),
                                   flag(run.parent_run_id.has_value())};
  append_pairs(args, docs::run_fields(run, scope_));
  auto reply = (*s)->eval(kInsertRunScript, keys, args);
  ORVANE_TRY(reply);
  auto done = integer_reply(*reply);
  ORVANE_TRY(done);
  if (*done == 0) return fail(run_id_taken(run.id));
  return {};
}

Result<std::optional<WorkflowRun>> RedisWorkflowStore::read_run(RedisSession& s, std::string_view run_id) const {
  auto reply = s.command({"HGETALL", keys::wf_run_key(prefix_, run_id)});
  ORVANE_TRY(reply);
  auto fields = docs::hash_reply_to_map(*reply);
  ORVANE_TRY(fields);
  if (fields->empty() || !in_scope(*fields, scope_)) return std::optional<WorkflowRun>();
  auto run = docs::read_run(*fields);
  ORVANE_TRY(run);
  return std::optional<WorkflowRun>(std::move(*run));
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::read_runs(RedisSession& s, std::span<const std::string> ids,
                                                               std::optional<WorkflowRunState> state) const {
  std::vector<WorkflowRun> out;
  if (ids.empty()) return out;
  std::vector<RedisCommand> reads;
  reads.reserve(ids.size());
  for (const std::string& id : ids) reads.push_back({"HGETALL", keys::wf_run_key(prefix_, id)});
  auto replies = s.pipeline(reads);
  ORVANE_TRY(replies);
  ORVANE_TRY(first_error(*replies));
  out.reserve(replies->size());
  for (const RedisValue& reply : *replies) {
    auto fields = docs::hash_reply_to_map(reply);
    ORVANE_TRY(fields);
    // Gone since the index was read, or outside the scope.
    if (fields->empty() || !in_scope(*fields, scope_)) continue;
    auto run = docs::read_run(*fields);
    ORVANE_TRY(run);
    // The state indexes are a guide only; the stored state decides.
    if (state && run->state != *state) continue;
    out.push_back(std::move(*run));
  }
  return out;
}

Result<std::optional<WorkflowRun>> RedisWorkflowStore::get_workflow_run(std::string_view id) const {
  auto s = session();
  ORVANE_TRY(s);
  return read_run(**s, id);
}

std::string RedisWorkflowStore::listing_key(const OptText& definition_name,
                                            std::optional<WorkflowRunState> state) const {
  if (definition_name) return keys::wf_runs_by_name_key(prefix_, *definition_name);
  if (state) return keys::wf_runs_by_state_key(prefix_, as_str(*state));
  return keys::wf_runs_all_key(prefix_);
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_workflow_runs(const OptText& definition_name,
                                                                        std::optional<WorkflowRunState> state,
                                                                        int64_t limit, int64_t offset) const {
  auto s = session();
  ORVANE_TRY(s);
  const std::string index = listing_key(definition_name, state);
  // The page is taken after every filter, walking the index in chunks, so a
  // page is short only at the end; offset and limit are counts compared
  // against, never added, so no value of theirs overflows. A limit below 1
  // lists everything from the offset on; a negative offset skips nothing.
  const uint64_t skip = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  const uint64_t take = limit > 0 ? static_cast<uint64_t>(limit) : std::numeric_limits<uint64_t>::max();
  std::vector<WorkflowRun> out;
  uint64_t skipped = 0;
  // The first chunk is no wider than the page asks for; later ones, which
  // only filters make necessary, take the full width.
  const uint64_t wanted =
      skip > std::numeric_limits<uint64_t>::max() - take ? std::numeric_limits<uint64_t>::max() : skip + take;
  int64_t chunk = static_cast<int64_t>(std::min<uint64_t>(wanted, kListingChunk));
  for (int64_t start = 0;; start += chunk, chunk = kListingChunk) {
    auto reply = (*s)->command({"ZREVRANGE", index, std::to_string(start), std::to_string(start + chunk - 1)});
    ORVANE_TRY(reply);
    auto ids = texts_reply(*reply);
    ORVANE_TRY(ids);
    auto runs = read_runs(**s, *ids, state);
    ORVANE_TRY(runs);
    for (WorkflowRun& r : *runs) {
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(r));
      if (out.size() >= take) return out;
    }
    if (static_cast<int64_t>(ids->size()) < chunk) return out;
  }
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_workflow_runs_after(
    const OptText& definition_name, std::optional<WorkflowRunState> state, int64_t limit,
    const std::optional<RunCursor>& cursor) const {
  if (limit <= 0) return std::vector<WorkflowRun>();
  auto s = session();
  ORVANE_TRY(s);
  const std::string index = listing_key(definition_name, state);
  // Without a cursor the page starts above every run as on the SQL stores:
  // the largest time and the empty id.
  const RunCursor at = cursor.value_or(RunCursor{std::numeric_limits<int64_t>::max(), ""});
  auto after = [&](const WorkflowRun& r) {
    return r.created_at < at.created_at || (r.created_at == at.created_at && r.id < at.id);
  };
  auto before = [](const WorkflowRun& a, const WorkflowRun& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  };
  // The page is read from the cursor's score down, a chunk at a time, not
  // from the top of the index. Scores are the times as doubles, exact only
  // up to 2^53, but the rounding keeps their order: every run after the
  // cursor scores at most the cursor's time's double, and a run that scores
  // lower than another sorts after it. Runs of one score (one time, or times
  // that round alike) are ordered by their stored times and ids, so a page
  // is taken once it is full and the score group of its last run has been
  // read whole. Only the runs a page may take are read: those it still
  // needs and the rest of their score group; what the filters drop (another
  // state, another namespace, a run at or before the cursor in its own
  // group) makes the walk go on to the next ones.
  const auto limit_n = static_cast<size_t>(limit);
  const std::string top = fmt::format("{}", static_cast<double>(at.created_at));
  std::vector<WorkflowRun> taken;
  std::optional<double> full_at;  // the score at which the page filled
  for (size_t offset = 0;;) {
    // While the page fills, what it still needs and one more (which shows
    // whether the last one's score group goes on); then whole chunks of the
    // group.
    const size_t want =
        full_at ? static_cast<size_t>(kListingChunk) : std::min<size_t>(limit_n - taken.size() + 1, kListingChunk);
    auto reply = (*s)->command({"ZRANGE", index, top, "-inf", "BYSCORE", "REV", "LIMIT", std::to_string(offset),
                                std::to_string(want), "WITHSCORES"});
    ORVANE_TRY(reply);
    auto flat = texts_reply(*reply);
    ORVANE_TRY(flat);
    std::vector<std::string> ids;
    std::vector<double> scores;
    for (size_t i = 0; i + 1 < flat->size(); i += 2) {
      ids.push_back(std::move((*flat)[i]));
      scores.push_back(std::strtod((*flat)[i + 1].c_str(), nullptr));
    }
    const bool ended = ids.size() < want;
    size_t keep = 0;
    if (full_at) {
      while (keep < ids.size() && scores[keep] >= *full_at) ++keep;
    } else {
      keep = std::min(limit_n - taken.size(), ids.size());
      while (keep > 0 && keep < ids.size() && scores[keep] == scores[keep - 1]) ++keep;
    }
    ids.resize(keep);
    auto runs = read_runs(**s, ids, state);
    ORVANE_TRY(runs);
    // read_runs keeps the order of ids but leaves some out: their scores
    // are found again by id.
    size_t at_id = 0;
    for (WorkflowRun& r : *runs) {
      while (at_id < ids.size() && ids[at_id] != r.id) ++at_id;
      const double score = at_id < keep ? scores[at_id] : 0.0;
      if (!after(r)) continue;
      taken.push_back(std::move(r));
      if (!full_at && taken.size() >= limit_n) full_at = score;
    }
    offset += keep;
    // The index is walked to its end, or the page's last score group ended
    // inside this chunk.
    if ((ended && keep == scores.size()) || (full_at && keep < scores.size())) break;
  }
  std::sort(taken.begin(), taken.end(), before);
  if (taken.size() > limit_n) taken.resize(limit_n);
  return taken;
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::get_child_workflow_runs(std::string_view parent_run_id) const {
  auto s = session();
  ORVANE_TRY(s);
  auto reply = (*s)->command({"SMEMBERS", keys::wf_children_key(prefix_, parent_run_id)});
  ORVANE_TRY(reply);
  auto ids = texts_reply(*reply);
  ORVANE_TRY(ids);
  return read_runs(**s, *ids, std::nullopt);
}

Result<bool> RedisWorkflowStore::set_workflow_run_state(std::string_view run_id, WorkflowRunState state,
                                                        const OptText& error,
                                                        std::optional<int64_t> completed_at) const {
  auto s = session();
  ORVANE_TRY(s);
  const std::string keys[] = {keys::wf_run_key(prefix_, run_id), keys::wf_runs_by_state_key(prefix_, as_str(state))};
  std::vector<std::string> args = {std::string(run_id),
                                   std::string(as_str(state)),
                                   keys::wf_runs_by_state_prefix(prefix_),
                                   flag(error.has_value()),
                                   error.value_or(""),
                                   flag(scope_.has_value()),
                                   scope_.value_or(""),
                                   flag(completed_at.has_value()),
                                   completed_at ? std::to_string(*completed_at) : ""};
  for (const WorkflowRunState from : states_that_may_not_move_to(state)) args.emplace_back(as_str(from));
  auto reply = (*s)->eval(kSetRunStateScript, keys, args);
  ORVANE_TRY(reply);
  auto written = integer_reply(*reply);
  ORVANE_TRY(written);
  return *written == 1;
}

Status RedisWorkflowStore::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at) const {
  auto s = session();
  ORVANE_TRY(s);
  const std::string keys[] = {keys::wf_run_key(prefix_, run_id)};
  const std::string args[] = {flag(scope_.has_value()), scope_.value_or(""), std::to_string(completed_at)};
  auto reply = (*s)->eval(kSetRunCompletedAtScript, keys, args);
  ORVANE_TRY(reply);
  ORVANE_TRY(integer_reply(*reply));
  return {};
}

// ---- Nodes ------------------------------------------------------------------

Status RedisWorkflowStore::store_nodes(std::span<const WorkflowNode> nodes) const {
  if (nodes.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(nodes.size());
  std::unordered_set<std::string> distinct;
  for (const WorkflowNode& n : nodes) {
    keys.push_back(node_key(n.run_id, n.node_name));
    if (!distinct.insert(keys.back()).second) return fail(node_taken(n));
  }
  std::vector<RedisCommand> writes;
  writes.reserve(2 * nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    RedisCommand hset = {"HSET", keys[i]};
    append_pairs(hset, docs::node_fields(nodes[i]));
    writes.push_back(std::move(hset));
    writes.push_back({"SADD", keys::wf_run_nodes_key(prefix_, nodes[i].run_id), nodes[i].node_name});
  }
  // Each fan-out parent of the children stored here starts counting them in
  // the same transaction.
  std::map<std::string, int> parents;
  for (const WorkflowNode& n : nodes) {
    if (const auto parent = fan_out_parent_name(n.node_name)) {
      parents[node_key(n.run_id, *parent)] += is_settled(n.status) ? 1 : 0;
    }
  }
  for (const auto& [parent_key, settled] : parents) {
    writes.push_back({"EVAL", kChildrenInsertedScript.source(), "1", parent_key, std::to_string(settled)});
  }
  auto s = session();
  ORVANE_TRY(s);
  for (int round = 0; round < kNodeInsertRounds; ++round) {
    // WATCH, then the existence test: a node stored by another writer
    // between the test and EXEC makes EXEC answer nil, and the next round
    // sees it.
    RedisCommand watch = {"WATCH"};
    watch.insert(watch.end(), keys.begin(), keys.end());
    ORVANE_TRY((*s)->command(watch));
    std::vector<RedisCommand> tests;
    tests.reserve(keys.size());
    for (const std::string& k : keys) tests.push_back({"EXISTS", k});
    auto found = (*s)->pipeline(tests);
    Status tested = found ? first_error(*found) : Status(fail(std::move(found.error())));
    if (!tested) {
      (void)(*s)->command({"UNWATCH"});
      return tested;
    }
    for (size_t i = 0; i < found->size(); ++i) {
      if ((*found)[i].integer != 0) {
        ORVANE_TRY((*s)->command({"UNWATCH"}));
        return fail(node_taken(nodes[i]));
      }
    }
    auto done = (*s)->transaction(writes);
    ORVANE_TRY(done);
    if (!*done) continue;
    return first_error(**done);
  }
  return fail(CoreError::redis("the workflow nodes kept changing under the insert; try again"));
}

Status RedisWorkflowStore::insert_workflow_node(const WorkflowNode& node) const {
  auto outside = run_outside_scope(node.run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(WorkflowError::run_not_found(node.run_id).into_core());
  return store_nodes(std::span(&node, 1));
}

Status RedisWorkflowStore::insert_workflow_nodes(const std::vector<WorkflowNode>& list) const {
  std::unordered_set<std::string_view> checked;
  for (const WorkflowNode& node : list) {
    if (!checked.insert(node.run_id).second) continue;
    auto outside = run_outside_scope(node.run_id);
    ORVANE_TRY(outside);
    if (*outside) return fail(WorkflowError::run_not_found(node.run_id).into_core());
  }
  return store_nodes(list);
}

Result<std::optional<WorkflowNode>> RedisWorkflowStore::get_workflow_node(std::string_view run_id,
                                                                          std::string_view node_name) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::optional<WorkflowNode>();
  auto s = session();
  ORVANE_TRY(s);
  auto reply = (*s)->command({"HGETALL", node_key(run_id, node_name)});
  ORVANE_TRY(reply);
  auto fields = docs::hash_reply_to_map(*reply);
  ORVANE_TRY(fields);
  if (fields->empty()) return std::optional<WorkflowNode>();
  auto node = docs::read_node(*fields);
  ORVANE_TRY(node);
  return std::optional<WorkflowNode>(std::move(*node));
}

Result<std::vector<WorkflowNode>> RedisWorkflowStore::get_workflow_nodes(std::string_view run_id) const {
  std::vector<WorkflowNode> out;
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return out;
  auto s = session();
  ORVANE_TRY(s);
  auto reply = (*s)->command({"SMEMBERS", keys::wf_run_nodes_key(prefix_, run_id)});
  ORVANE_TRY(reply);
  auto names = texts_reply(*reply);
  ORVANE_TRY(names);
  if (names->empty()) return out;
  std::vector<RedisCommand> reads;
  reads.reserve(names->size());
  for (const std::string& name : *names) reads.push_back({"HGETALL", node_key(run_id, name)});
  auto replies = (*s)->pipeline(reads);
  ORVANE_TRY(replies);
  ORVANE_TRY(first_error(*replies));
  out.reserve(replies->size());
  for (const RedisValue& r : *replies) {
    auto fields = docs::hash_reply_to_map(r);
    ORVANE_TRY(fields);
    if (fields->empty()) continue;
    auto node = docs::read_node(*fields);
    ORVANE_TRY(node);
    out.push_back(std::move(*node));
  }
  return out;
}

Result<std::vector<WorkflowNode>> RedisWorkflowStore::get_workflow_nodes_by_prefix(std::string_view run_id,
                                                                                   std::string_view prefix) const {
  auto all = get_workflow_nodes(run_id);
  ORVANE_TRY(all);
  std::erase_if(*all, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
  return all;
}

// ---- Node updates -----------------------------------------------------------

Status RedisWorkflowStore::update_node(std::string_view run_id, std::string_view node_name,
                                       const docs::FieldPairs& pairs) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(node_not_found(run_id, node_name));
  auto s = session();
  ORVANE_TRY(s);
  std::vector<std::string> keys = {node_key(run_id, node_name)};
  std::vector<std::string> args;
  append_pairs(args, pairs);
  const auto parent = fan_out_parent_name(node_name);
  const bool counts = parent && std::ranges::any_of(pairs, [](const auto& p) { return p.first == "status"; });
  if (counts) keys.push_back(node_key(run_id, *parent));
  auto reply = (*s)->eval(counts ? kHsetCountedScript : kHsetIfExistsScript, keys, args);
  ORVANE_TRY(reply);
  auto done = integer_reply(*reply);
  ORVANE_TRY(done);
  if (*done != 1) return fail(node_not_found(run_id, node_name));
  return {};
}

Status RedisWorkflowStore::set_workflow_node_job(std::string_view run_id, std::string_view node_name,
                                                 std::string_view job_id) const {
  return update_node(run_id, node_name, {{"job_id", std::string(job_id)}});
}

Status RedisWorkflowStore::set_workflow_node_jobs(std::string_view run_id,
                                                  std::span<const std::pair<std::string, std::string>> jobs) const {
  if (jobs.empty()) return {};
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(node_not_found(run_id, jobs.front().first));
  auto s = session();
  ORVANE_TRY(s);
  std::vector<std::string> keys;
  std::vector<std::string> args;
  keys.reserve(jobs.size());
  args.reserve(jobs.size());
  for (const auto& [node_name, job_id] : jobs) {
    keys.push_back(node_key(run_id, node_name));
    args.push_back(job_id);
  }
  auto reply = (*s)->eval(kSetNodeJobsScript, keys, args);
  ORVANE_TRY(reply);
  auto missing = integer_reply(*reply);
  ORVANE_TRY(missing);
  if (*missing > 0 && static_cast<size_t>(*missing) <= jobs.size()) {
    return fail(node_not_found(run_id, jobs[static_cast<size_t>(*missing) - 1].first));
  }
  return {};
}

Status RedisWorkflowStore::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                     int64_t started_at) const {
  return update_node(run_id, node_name, {{"status", "running"}, {"started_at", std::to_string(started_at)}});
}

Result<bool> RedisWorkflowStore::start_pending_workflow_node(std::string_view run_id, std::string_view node_name,
                                                             std::string_view job_id, int64_t started_at) const {
  const std::string args[] = {std::string(job_id), std::to_string(started_at)};
  return guarded_node_write(run_id, node_name, kStartPendingNodeScript, args);
}

Result<bool> RedisWorkflowStore::set_pending_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                                  WorkflowNodeStatus status) const {
  const std::string args[] = {std::string(as_str(WorkflowNodeStatus::Pending)), "0", "status",
                              std::string(as_str(status))};
  return guarded_node_write(run_id, node_name, kMoveNodeFromStatusScript, args);
}

Result<bool> RedisWorkflowStore::skip_unstarted_workflow_node(std::string_view run_id,
                                                              std::string_view node_name) const {
  std::vector<std::string> args;
  for (const WorkflowNodeStatus s : kUnstartedNodeStatuses) args.emplace_back(as_str(s));
  return guarded_node_write(run_id, node_name, kSkipUnstartedNodeScript, args);
}

// The run's state is tested in the script that decides: a cancel that lands
// between the decider's check of the run and this write keeps the decision
// out.
Result<bool> RedisWorkflowStore::decide_waiting_gate(std::string_view run_id, std::string_view node_name,
                                                     GateDecision decision, std::string_view error,
                                                     int64_t completed_at) const {
  std::vector<std::string> args = {std::string(as_str(WorkflowNodeStatus::WaitingApproval)), "0"};
  for (const WorkflowRunState state : states_not_open()) args.emplace_back(as_str(state));
  args[1] = std::to_string(args.size() - 2);
  if (decision == GateDecision::Approve) {
    args.insert(args.end(), {"status", std::string(as_str(WorkflowNodeStatus::Completed)), "completed_at",
                             std::to_string(completed_at)});
  } else {
    args.insert(args.end(), {"status", std::string(as_str(WorkflowNodeStatus::Failed)), "error", std::string(error)});
  }
  return guarded_node_write(run_id, node_name, kMoveNodeFromStatusScript, args);
}

Status RedisWorkflowStore::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                                  int64_t completed_at, const OptText& result_hash) const {
  docs::FieldPairs pairs = {{"status", "completed"}, {"completed_at", std::to_string(completed_at)}};
  if (result_hash) pairs.emplace_back("result_hash", *result_hash);
  return update_node(run_id, node_name, pairs);
}

Status RedisWorkflowStore::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                              std::string_view error) const {
  return update_node(run_id, node_name, {{"status", "failed"}, {"error", std::string(error)}});
}

Status RedisWorkflowStore::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                    WorkflowNodeStatus status) const {
  return update_node(run_id, node_name, {{"status", std::string(as_str(status))}});
}

Status RedisWorkflowStore::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                           int32_t count) const {
  return update_node(run_id, node_name, {{"fan_out_count", std::to_string(count)}, {"status", "running"}});
}

Status RedisWorkflowStore::set_workflow_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                              std::string_view job_id, int64_t started_at) const {
  return update_node(run_id, node_name,
                     {{"status", "compensating"},
                      {"compensation_job_id", std::string(job_id)},
                      {"compensation_started_at", std::to_string(started_at)}});
}

Status RedisWorkflowStore::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                         int64_t completed_at) const {
  return update_node(run_id, node_name,
                     {{"status", "compensated"}, {"compensation_completed_at", std::to_string(completed_at)}});
}

Status RedisWorkflowStore::set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                                 std::string_view error, int64_t completed_at) const {
  return update_node(run_id, node_name,
                     {{"status", "compensation_failed"},
                      {"compensation_completed_at", std::to_string(completed_at)},
                      {"compensation_error", std::string(error)}});
}

Result<bool> RedisWorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                       FanOutOutcome outcome, const OptText& error,
                                                       int64_t completed_at) const {
  std::vector<std::string> args = {flag(outcome == FanOutOutcome::Succeeded), std::to_string(completed_at),
                                   error.value_or(std::string(kFanOutChildFailed))};
  for (const WorkflowNodeStatus closed : kClosedNodeStatuses) args.emplace_back(as_str(closed));
  return guarded_node_write(run_id, node_name, kFanOutParentFinishScript, args);
}

Result<std::optional<FanOutProgress>> RedisWorkflowStore::fan_out_progress(std::string_view run_id,
                                                                           std::string_view parent,
                                                                           bool recount) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return std::optional<FanOutProgress>();
  auto s = session();
  ORVANE_TRY(s);
  const std::string parent_key = node_key(run_id, parent);
  auto reply = (*s)->command({"HMGET", parent_key, "fan_out_count", "fan_out_settled"});
  ORVANE_TRY(reply);
  if (reply->elements.size() != 2 || reply->elements[0].is_nil()) return std::optional<FanOutProgress>();
  FanOutProgress progress;
  progress.count = static_cast<int32_t>(std::strtol(reply->elements[0].text.c_str(), nullptr, 10));
  if (!recount && !reply->elements[1].is_nil()) {
    progress.settled = static_cast<int32_t>(std::strtol(reply->elements[1].text.c_str(), nullptr, 10));
    return std::optional<FanOutProgress>(progress);
  }
  // Counted once in a script over the children's hashes: the children are
  // all stored before the count is written, so the list is whole.
  auto names = (*s)->command({"SMEMBERS", keys::wf_run_nodes_key(prefix_, run_id)});
  ORVANE_TRY(names);
  auto listed = texts_reply(*names);
  ORVANE_TRY(listed);
  std::vector<std::string> keys = {parent_key};
  for (const std::string& name : *listed) {
    if (fan_out_parent_name(name) == parent) keys.push_back(node_key(run_id, name));
  }
  const std::string args[] = {flag(recount)};
  auto counted_reply = (*s)->eval(kCountChildrenScript, keys, args);
  ORVANE_TRY(counted_reply);
  auto n = integer_reply(*counted_reply);
  ORVANE_TRY(n);
  if (*n < 0) return std::optional<FanOutProgress>();
  progress.settled = static_cast<int32_t>(*n);
  return std::optional<FanOutProgress>(progress);
}

Result<bool> RedisWorkflowStore::guarded_node_write(std::string_view run_id, std::string_view node_name,
                                                    const Script& script, std::span<const std::string> args) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return false;
  auto s = session();
  ORVANE_TRY(s);
  std::vector<std::string> keys = {node_key(run_id, node_name), keys::wf_run_key(prefix_, run_id)};
  if (const auto parent = fan_out_parent_name(node_name)) keys.push_back(node_key(run_id, *parent));
  auto reply = (*s)->eval(script, keys, args);
  ORVANE_TRY(reply);
  auto wrote = integer_reply(*reply);
  ORVANE_TRY(wrote);
  return *wrote == 1;
}

// The tie of a job to node `node_name` of a run inside the scope, named by
// the node's field `id_field`; a run outside it is the node refusal.
Result<storage::JobTie> RedisWorkflowStore::node_tie(std::string_view run_id, std::string_view node_name,
                                                     std::string_view id_field) const {
  auto outside = run_outside_scope(run_id);
  ORVANE_TRY(outside);
  if (*outside) return fail(node_not_found(run_id, node_name));
  storage::JobTie tie;
  tie.redis.key = node_key(run_id, node_name);
  tie.redis.id_field = std::string(id_field);
  return tie;
}

// The facade's tied enqueue tests the node's and the run's fields and ties
// the node in the script that writes the job.
Result<CompensationTie> RedisWorkflowStore::create_compensation_job(std::string_view run_id, std::string_view node_name,
                                                                    NewJob job, int64_t started_at) const {
  using Outcome = CompensationTie::Outcome;
  auto made = node_tie(run_id, node_name, "compensation_job_id");
  ORVANE_TRY(made);
  storage::JobTie& tie = *made;
  const std::string& node = tie.redis.key;
  tie.redis.conditions = {
      {node, "status", std::string(as_str(WorkflowNodeStatus::Completed))},
      {keys::wf_run_key(prefix_, run_id), "state", std::string(as_str(WorkflowRunState::Compensating))}};
  tie.redis.fields = {{"status", std::string(as_str(WorkflowNodeStatus::Compensating))},
                      {"compensation_started_at", std::to_string(started_at)}};
  auto out = storage_.enqueue_tied(std::move(job), tie);
  ORVANE_TRY(out);
  if (auto answer = made_or_found(out->answer)) return std::move(*answer);
  if (out->answer.refused == 1) return CompensationTie{Outcome::RunNotCompensating, std::nullopt, false};
  // The node's status test fails for a missing node too.
  auto s = session();
  ORVANE_TRY(s);
  auto exists = (*s)->command({"EXISTS", node});
  ORVANE_TRY(exists);
  auto n = integer_reply(*exists);
  ORVANE_TRY(n);
  if (*n == 0) return fail(node_not_found(run_id, node_name));
  return CompensationTie{Outcome::NodeNotCompleted, std::nullopt, false};
}

// The facade's tied enqueue, through the quota, tests that the node exists
// and names no job, and ties it in the script that writes the job.
Result<NodeJobTie> RedisWorkflowStore::create_node_job(std::string_view run_id, std::string_view node_name,
                                                       NewJob job) const {
  auto tie = node_tie(run_id, node_name, "job_id");
  ORVANE_TRY(tie);
  tie->redis.conditions = {{tie->redis.key, "node_name", std::string(node_name)}};
  auto out = quota_gate::enqueue_tied(storage_, std::move(job), *tie);
  ORVANE_TRY(out);
  if (out->answer.kind == storage::TieAnswer::Kind::Refused) return fail(node_not_found(run_id, node_name));
  return node_job_tie(std::move(out->answer));
}

}  // namespace orvane::workflows

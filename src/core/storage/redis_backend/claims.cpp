// Claims of due jobs on Redis. Each queue is claimed by one server-side
// script over its pending sorted set: the script picks the due jobs, moves
// them to Running and, with an owner, writes their execution claims, all in
// one atomic step, so two claimers never take the same job and there is no
// moment at which a job is Running and nobody's claim. What the script
// cannot do alone the code here finishes afterwards: it cancels the expired
// candidates and the ones whose dependency ended without completing, and it
// claims the rare Pending document that still carries a start time. With an
// owner, the texts the script wrote for each job are kept for the job's
// completion (claimed_docs.hpp).
//
// The script takes the candidates in chunks of what the claim still has
// room for: one read of the chunk's documents, one test of their Pending
// membership, and the chunk's writes one command a key (grouped_writes.hpp),
// so a claim of a batch costs a few commands whatever its size.
//
// A queue's pending set is scored (1000 - priority) * 10^13 + scheduled_at,
// so each priority is a band of scores. The script walks the bands from the
// highest priority and reads only each band's due part, oldest first or,
// for a queue served newest first, newest first: jobs that are not yet due
// never hide due jobs of a lower priority. Priorities above 999 share the
// band of 999 (the score clamps them), where they are served by time.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/redis_backend/document_text.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/grouped_writes.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

namespace {

// KEYS: queue:<queue>:pending, jobs:status:0, jobs:status:1,
// exec_claims:by_time.
// ARGV: 1 the job key prefix, 2 the archived key prefix, 3 the debounce key
// prefix of the namespace claimed (a candidate of another is never taken),
// 4 the exec_claim key prefix, 5 now, 6 "1" when a namespace is wanted, 7 the
// namespace, 8 max, 9 the most candidates to look at, 10 "1" newest first,
// 11 the owner ("" for none), 12 the depends_on key suffix, 13 the most
// dependency-blocked candidates to step past, 14.. with an owner, one
// execution claim value per job it may claim (each with its own epoch).
// Reply: the claimed documents, the expired ids, the deferred documents, and
// the doomed candidates as flat triples (id, dependency id, its status).
//
// A candidate's fields are read from its document's text and the document
// is patched with one concatenation (document_text.hpp); a document the text
// reader does not take is decoded.
const Script kClaimBatch{std::string(redis_backend::kDocumentTextLua) + std::string(redis_backend::kGroupedWritesLua) +
                         R"lua(
local BAND = 10000000000000
local HALF = 5000000000000
local now = tonumber(ARGV[5])
local want_ns = ARGV[6] == '1'
local max = tonumber(ARGV[8])
local window = tonumber(ARGV[9])
local lifo = ARGV[10] == '1'
local owner = ARGV[11]
local blocked_bound = tonumber(ARGV[13])
-- A job is dated when the script runs, not at `now` (the time the caller
-- asked at, read before it waited for a connection): a job whose dependency
-- completed meanwhile is never recorded as started before that completion.
local clock = redis.call('TIME')
local started_at = '"started_at":' ..
  string.format('%.0f', math.max(now, tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)))
local claimed, expired, deferred, doomed = {}, {}, {}, {}

local function status_of(doc)
  local status = field_text(doc, '"status":', 1)
  if status == UNREADABLE then return cjson.decode(doc)['status'] end
  return status
end

-- What the claim reads of a candidate: status, scheduled_at, expires_at,
-- namespace, has_deps, debounce_key; only the status when it is not Pending.
-- The common job of a drain (no expiry, namespace, dependencies or debounce
-- window, not started) is read in four calls, which also give where its
-- status and its started_at begin for the patch.
local PENDING, STARTED_NULL = '"status":"Pending"', '"started_at":null'
local function claim_fields(doc)
  local s, e = string.find(doc, '"status":"Pending","priority":', 1, true)
  if s then
    local scheduled, started = string.match(doc, '^%-?%d+,"created_at":%-?%d+,"scheduled_at":(%-?%d+),()"started_at":null,',
                                            e + 1)
    if scheduled and string.find(doc, '"expires_at":null,', started, true) and
        string.find(doc, '"namespace":null,"has_deps":false,"debounce_key":null,', started, true) then
      return 'Pending', scheduled, nil, nil, false, nil, s, started
    end
  end
  local status, at
  s, e = string.find(doc, PENDING, 1, true)
  if s then
    status, at = 'Pending', e + 1
  else
    status, at = field_text(doc, '"status":', 1)
    if status ~= UNREADABLE then return status end
  end
  local scheduled, expires, ns, deps, debounce
  scheduled, at = number_field(doc, '"scheduled_at":', at)
  expires, at = null_or(doc, '"expires_at":null', '"expires_at":', at)
  ns, at = null_or(doc, '"namespace":null', '"namespace":', at)
  s, e = string.find(doc, '"has_deps":false', at, true)
  if s then
    deps, at = false, e + 1
  else
    deps, at = field_text(doc, '"has_deps":', at)
  end
  debounce = null_or(doc, '"debounce_key":null', '"debounce_key":', at)
  if status == UNREADABLE or scheduled == UNREADABLE or expires == UNREADABLE or ns == UNREADABLE or
      deps == UNREADABLE or debounce == UNREADABLE then
    local job = cjson.decode(doc)
    return job['status'], job['scheduled_at'], job['expires_at'], job['namespace'], job['has_deps'],
      job['debounce_key']
  end
  return status, scheduled, expires, ns, deps, debounce
end

-- 'free', 'blocked', or 'doomed' with the dependency and its status. A live
-- dependency that is not Complete blocks; one archived as anything but
-- Complete dooms the job; one that is gone altogether (purged) frees it.
local function dependency_gate(id)
  local deps = redis.call('SMEMBERS', ARGV[1] .. id .. ARGV[12])
  local doomed_by, doomed_status = nil, nil
  for _, dep in ipairs(deps) do
    local doc = redis.call('GET', ARGV[1] .. dep)
    if doc then
      if status_of(doc) ~= 'Complete' then return 'blocked' end
    else
      doc = redis.call('GET', ARGV[2] .. dep)
      if doc and not doomed_by then
        local st = status_of(doc)
        if st ~= 'Complete' then doomed_by, doomed_status = dep, st end
      end
    end
  end
  if doomed_by then return 'doomed', doomed_by, doomed_status end
  return 'free'
end

-- Judges one candidate and its document: 'taken' when it leaves the
-- pending set (a stale entry), 'blocked' when its dependencies hold it back,
-- 'candidate' with the patched document when it may be claimed (the
-- chunk's membership test decides), nothing otherwise.
local function consider(id, doc)
  if not doc then
    group('ZREM', KEYS[1], id)
    return 'taken'
  end
  local status, scheduled, expires, ns, deps, debounce, status_at, started_at_at = claim_fields(doc)
  if status ~= 'Pending' then return end
  if ns == cjson.null then ns = nil end
  local ns_ok
  if want_ns then ns_ok = (ns == ARGV[7]) else ns_ok = (ns == nil) end
  if tonumber(scheduled) > now or not ns_ok then return end
  if present(expires) and now > tonumber(expires) then
    table.insert(expired, id)
    return
  end
  if deps == true then
    local gate, dep, dep_status = dependency_gate(id)
    if gate == 'blocked' then return 'blocked' end
    if gate == 'doomed' then
      table.insert(doomed, id)
      table.insert(doomed, dep)
      table.insert(doomed, dep_status)
      return
    end
  end
  local patched
  if status_at then
    patched = string.sub(doc, 1, status_at - 1) .. '"status":"Running"' ..
      string.sub(doc, status_at + #PENDING, started_at_at - 1) .. started_at .. string.sub(doc, started_at_at + #STARTED_NULL)
  else
    patched = patch_in_order(doc, PENDING, '"status":"Running"', STARTED_NULL, started_at)
  end
  if not patched then
    if redis.call('SISMEMBER', KEYS[2], id) == 1 then table.insert(deferred, doc) end
    return
  end
  return 'candidate', patched, debounce
end

-- Claims the candidates of one chunk that are still in the Pending set,
-- in their order; returns how many left the pending set. The keys every
-- claimed job moves through take the chunk's ids as they are; a debounce
-- window is grouped.
local function take(candidates)
  if #candidates == 0 then return 0 end
  local ids = {}
  for i, c in ipairs(candidates) do ids[i] = c[1] end
  local member = redis.call('SMISMEMBER', KEYS[2], unpack(ids))
  local taken_ids, sets, scored = {}, {}, {}
  local taken, nsets = 0, 0
  for i, c in ipairs(candidates) do
    if member[i] == 1 then
      local id, patched, debounce, doc_key = c[1], c[2], c[3], c[4]
      taken = taken + 1
      taken_ids[taken] = id
      sets[nsets + 1], sets[nsets + 2] = doc_key, patched
      nsets = nsets + 2
      if present(debounce) then group('ZREM', ARGV[3] .. debounce, id) end
      if owner ~= '' then
        sets[nsets + 1], sets[nsets + 2] = ARGV[4] .. id, ARGV[14 + #claimed]
        nsets = nsets + 2
        scored[2 * taken - 1], scored[2 * taken] = ARGV[5], id
      end
      claimed[#claimed + 1] = patched
    end
  end
  if taken > 0 then
    in_parts('SREM', KEYS[2], taken_ids)
    in_parts('MSET', nil, sets)
    in_parts('SADD', KEYS[3], taken_ids)
    in_parts('ZREM', KEYS[1], taken_ids)
    if owner ~= '' then in_parts('ZADD', KEYS[4], scored) end
  end
  return taken
end

-- Candidates held back by their dependencies count against their own,
-- larger bound rather than the window, so jobs waiting at the head of a
-- queue do not hide the runnable ones behind them.
local looked, blocked = 0, 0
local function room()
  return #claimed + #deferred < max and looked < window and blocked < blocked_bound
end
local from = '-inf'
while room() do
  local head = redis.call('ZRANGEBYSCORE', KEYS[1], from, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
  if #head == 0 then break end
  looked = looked + 1
  local band = math.floor((tonumber(head[2]) + HALF) / BAND)
  local low = string.format('%.0f', band * BAND - HALF)
  local due = string.format('%.0f', band * BAND + now)
  -- The band's due part, page by page; the candidates taken out of the set
  -- before the next page is read move the ones after them up.
  local offset = 0
  while room() do
    -- A page a little larger than the claim still has room for: most
    -- candidates of a drain are taken, and every id read is a string the
    -- server builds (one that is not taken costs a later page instead).
    local count = math.min(window - looked + 1, max - #claimed - #deferred + 4)
    local ids
    if lifo then
      ids = redis.call('ZREVRANGEBYSCORE', KEYS[1], due, low, 'LIMIT', offset, count)
    else
      ids = redis.call('ZRANGEBYSCORE', KEYS[1], low, due, 'LIMIT', offset, count)
    end
    -- The page in chunks of what the claim still has room for: one read
    -- of the chunk's documents, one membership test, and the chunk's
    -- writes one command a key. A candidate claims at most one job, so a
    -- chunk never overshoots max.
    local kept = 0
    local at = 1
    while at <= #ids and room() do
      local size = math.min(max - #claimed - #deferred, window - looked, #ids - at + 1)
      if size < 1 then size = 1 end
      local chunk, doc_keys = {}, {}
      for i = at, at + size - 1 do
        chunk[#chunk + 1] = ids[i]
        doc_keys[#doc_keys + 1] = ARGV[1] .. ids[i]
      end
      at = at + size
      local docs = redis.call('MGET', unpack(doc_keys))
      local candidates = {}
      for i, id in ipairs(chunk) do
        local verdict, patched, debounce = consider(id, docs[i])
        if verdict == 'blocked' then blocked = blocked + 1 else looked = looked + 1 end
        if verdict == 'candidate' then
          candidates[#candidates + 1] = {id, patched, debounce, doc_keys[i]}
        elseif verdict ~= 'taken' then
          kept = kept + 1
        end
      end
      local taken = take(candidates)
      kept = kept + #candidates - taken
      flush_grouped()
    end
    if #ids < count then break end
    offset = offset + kept
  end
  from = '(' .. string.format('%.0f', band * BAND + HALF)
end
return {claimed, expired, deferred, doomed}
)lua"};

// Claims one deferred candidate: only while it is still in the Pending
// status set, which lets exactly one of several movers win. KEYS: the
// document, jobs:status:0, jobs:status:1, the pending set,
// exec_claims:by_time, exec_claim:<id>, and the debounce set when the job
// has one. ARGV: id, the new document, now, the claim value or "".
const Script kMoveStatus{R"lua(
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if ARGV[4] ~= '' then
  redis.call('SET', KEYS[6], ARGV[4])
  redis.call('ZADD', KEYS[5], ARGV[3], ARGV[1])
end
if KEYS[7] then redis.call('ZREM', KEYS[7], ARGV[1]) end
return 1
)lua"};

// What one queue gave. A failure after the script ran is kept beside the
// jobs it had already switched to Running: they are returned all the same.
struct QueueClaim {
  std::vector<Job> claimed;
  std::vector<int64_t> epochs;  // with an owner, one per claimed job
  std::vector<Job> expired;
  std::optional<CoreError> error;
};

// The dependency-blocked candidates one claim steps past before it gives up
// on a queue. Each costs the script a few reads; the bound keeps one call's
// time on the server's single thread short when a queue holds many jobs
// waiting on unfinished work.
constexpr int64_t kBlockedBound = 2000;

int64_t candidate_window(size_t max) {
  if (max > 100) return 400;
  return std::clamp<int64_t>(4 * static_cast<int64_t>(max), 100, 400);
}

Result<std::vector<std::string>> texts_of(const Reply& list) {
  if (list.kind != Reply::Kind::Array) return fail(CoreError::redis("unexpected reply to the claim script"));
  std::vector<std::string> out;
  out.reserve(list.elements.size());
  for (const Reply& e : list.elements) {
    auto t = e.as_text();
    if (!t) return fail(CoreError::redis("unexpected reply to the claim script"));
    out.emplace_back(*t);
  }
  return out;
}

// A candidate the script found it may not run: Cancelled with `reason` and
// archived, only while it is still Pending. Watched: every claimer's script
// may find the same candidate (and the dependency's cascade may reach it),
// and only the one whose write finds it still Pending takes it out and
// reports it; the others, reading it afresh, leave it.
Result<std::optional<Job>> take_out(Connection& conn, const RedisStorage& store, const std::string& id, int64_t now,
                                    std::string reason) {
  std::optional<Job> ended;
  auto written = redis_backend::watched_write(
      conn, {redis_backend::job_key(store.prefix(), id)},
      [&](Connection& c) -> Result<std::optional<redis_backend::Pipeline>> {
        ended.reset();
        auto job = redis_backend::load_job(c, store, id);
        ORVANE_TRY(job);
        if (!*job || (*job)->status != JobStatus::Pending) return std::optional<redis_backend::Pipeline>{};
        Job j = std::move(**job);
        j.status = JobStatus::Cancelled;
        j.completed_at = now;
        j.error = reason;
        redis_backend::Pipeline pipe;
        redis_backend::pipe_store_job(store, pipe, j, JobStatus::Pending, j.to_json());
        ended = std::move(j);
        return std::optional<redis_backend::Pipeline>(std::move(pipe));
      },
      "take_out");
  ORVANE_TRY(written);
  if (!*written) return std::optional<Job>{};
  return ended;
}

// Everything after the script. Each step that fails ends the work but keeps
// what was done.
Status finish_claim(Connection& conn, const RedisStorage& store, const std::string& queue, int64_t now, size_t max,
                    std::optional<std::string_view> owner, const std::vector<int64_t>& epochs, size_t script_claimed,
                    const std::vector<std::string>& deferred, const std::vector<std::string>& expired_ids,
                    const std::vector<std::string>& doomed, QueueClaim& out) {
  for (const std::string& id : expired_ids) {
    auto gone = take_out(conn, store, id, now, std::string(kReasonExpiredBeforeExecution));
    ORVANE_TRY(gone);
    if (*gone) out.expired.push_back(std::move(**gone));
  }
  for (size_t i = 0; i + 2 < doomed.size(); i += 3) {
    // Its dependency ended without completing and no cascade reached it:
    // ended here, reported with the expired jobs, so it cannot wait forever.
    const std::string_view reason =
        doomed[i + 2] == job_status_name(JobStatus::Cancelled) ? kReasonDependencyCancelled : kReasonDependencyFailed;
    auto gone = take_out(conn, store, doomed[i], now, fmt::format("{}: {}", reason, doomed[i + 1]));
    ORVANE_TRY(gone);
    if (*gone) out.expired.push_back(std::move(**gone));
  }
  // The script spent one epoch per document it claimed; the deferred jobs
  // take the ones after those.
  size_t next_epoch = script_claimed;
  for (const std::string& doc : deferred) {
    if (out.claimed.size() >= max) break;
    auto decoded = redis_backend::decode_job_document(doc);
    ORVANE_TRY(decoded);
    Job job = std::move(*decoded);
    job.status = JobStatus::Running;
    // After the script: as late as the jobs it started (kClaimBatch).
    job.started_at = std::max(now, now_ms());
    const std::optional<int64_t> epoch =
        owner ? std::optional<int64_t>(next_epoch < epochs.size() ? epochs[next_epoch] : redis_backend::draw_epoch())
              : std::nullopt;
    const std::string& p = store.prefix();
    std::vector<std::string> keys = {redis_backend::job_key(p, job.id),
                                     redis_backend::status_key(p, JobStatus::Pending),
                                     redis_backend::status_key(p, JobStatus::Running),
                                     redis_backend::pending_key(p, queue),
                                     redis_backend::exec_claims_by_time_key(p),
                                     redis_backend::exec_claim_key(p, job.id)};
    if (auto dk = redis_backend::job_debounce_key(store, job)) keys.push_back(*dk);
    const std::string args[] = {job.id, job.to_json(), std::to_string(now),
                                owner ? redis_backend::claim_value(*owner, now, epoch) : std::string()};
    auto moved = conn.eval(kMoveStatus, keys, args);
    ORVANE_TRY(moved);
    if (moved->as_integer() != 1) continue;
    ++next_epoch;
    if (epoch) out.epochs.push_back(*epoch);
    out.claimed.push_back(std::move(job));
  }
  return {};
}

// The jobs a lost claim took: those whose claim carries its owner, its time
// and one of its epochs, and that are still Running (a script is atomic, so
// finding one means it ran). Claims are scored by their time in
// exec_claims:by_time: only the claims of that millisecond are read.
// Appends them, with their epochs, to `out`; returns how many.
Result<size_t> find_lost_claim(Connection& conn, const RedisStorage& store, const LostClaim& lost, QueueClaim& out) {
  const std::string& p = store.prefix();
  const std::string at = std::to_string(lost.now);
  auto ids = conn.command({"ZRANGEBYSCORE", redis_backend::exec_claims_by_time_key(p), at, at});
  ORVANE_TRY(ids);
  auto members = texts_of(*ids);
  ORVANE_TRY(members);
  if (members->empty()) return size_t{0};
  Pipeline reads;
  for (const std::string& id : *members) {
    reads.add({"GET", redis_backend::exec_claim_key(p, id)});
    reads.add({"GET", redis_backend::job_key(p, id)});
  }
  auto replies = conn.run(reads);
  ORVANE_TRY(replies);
  size_t found = 0;
  for (size_t i = 0; i < members->size(); ++i) {
    const auto value = (*replies)[2 * i].as_text();
    const auto doc = (*replies)[2 * i + 1].as_text();
    if (!value || !doc) continue;
    const auto epoch = std::ranges::find_if(
        lost.epochs, [&](int64_t e) { return *value == redis_backend::claim_value(lost.owner, lost.now, e); });
    if (epoch == lost.epochs.end()) continue;
    auto job = redis_backend::decode_job_document(*doc);
    if (!job || job->status != JobStatus::Running) continue;
    out.claimed.push_back(std::move(*job));
    out.epochs.push_back(*epoch);
    ++found;
  }
  return found;
}

// Looks up the lost claims of `owner` that are due, until `out` holds `max`
// jobs; whatever they took is claimed by this call, so the owner runs those
// jobs at once. Those not found, or whose lookup failed, are kept for a
// later look, those not looked up given back for the next claim
// (lost_claims.hpp): a one-job claim returns only its first job, and must
// not be handed the jobs of several.
void take_lost_claims(const RedisStorage& store, std::string_view owner, size_t max, QueueClaim& out) {
  std::vector<LostClaim> due = store.lost_claims().take_due(owner);
  if (due.empty()) return;
  auto conn = store.pool().get();
  std::vector<LostClaim> unsettled;
  std::vector<LostClaim> failed;
  std::vector<LostClaim> untried;
  size_t found = 0;
  for (LostClaim& lost : due) {
    if (out.claimed.size() >= max) {
      untried.push_back(std::move(lost));
      continue;
    }
    if (!conn || conn->broken()) {
      failed.push_back(std::move(lost));
      continue;
    }
    Result<size_t> n = find_lost_claim(*conn, store, lost, out);
    if (!n) {
      failed.push_back(std::move(lost));
    } else if (*n == 0) {
      unsettled.push_back(std::move(lost));
    } else {
      found += *n;
    }
  }
  if (found > 0) {
    ORVANE_LOG_WARN(redis_backend::kLogTarget,
                    "the reply to a claim was lost; found the {} job(s) it claimed for {} and took them", found, owner);
  }
  store.lost_claims().keep(std::move(unsettled));
  store.lost_claims().retry(std::move(failed));
  store.lost_claims().give_back(std::move(untried));
}

QueueClaim claim_by_script(const RedisStorage& store, const std::string& queue, int64_t now,
                           const std::optional<std::string>& ns, size_t max, bool lifo,
                           std::optional<std::string_view> owner) {
  QueueClaim out;
  if (max == 0) return out;
  auto conn = store.pool().get();
  if (!conn) {
    out.error = std::move(conn.error());
    return out;
  }
  std::vector<int64_t> epochs;
  if (owner) {
    epochs.reserve(max);
    for (size_t i = 0; i < max; ++i) epochs.push_back(redis_backend::draw_epoch());
  }
  const std::string& p = store.prefix();
  const std::string keys[] = {redis_backend::pending_key(p, queue), redis_backend::status_key(p, JobStatus::Pending),
                              redis_backend::status_key(p, JobStatus::Running),
                              redis_backend::exec_claims_by_time_key(p)};
  // The key prefixes the script completes with an id or a debounce name.
  std::vector<std::string> args = {redis_backend::job_key_prefix(p),
                                   redis_backend::archived_key_prefix(p),
                                   redis_backend::debounce_prefix(p, ns),
                                   redis_backend::exec_claim_prefix(p),
                                   std::to_string(now),
                                   ns ? "1" : "0",
                                   ns.value_or(""),
                                   std::to_string(max),
                                   std::to_string(candidate_window(max)),
                                   lifo ? "1" : "0",
                                   owner ? std::string(*owner) : std::string(),
                                   std::string(redis_backend::depends_on_suffix()),
                                   std::to_string(kBlockedBound)};
  if (owner)
    for (int64_t e : epochs) args.push_back(redis_backend::claim_value(*owner, now, e));
  auto reply = conn->eval(kClaimBatch, keys, args);
  if (!reply) {
    if (owner && conn->sent_unanswered()) {
      // The script may have run: looked up at once on a fresh connection,
      // and again later while that finds nothing.
      store.lost_claims().add(*owner, now, std::move(epochs));
      take_lost_claims(store, *owner, max, out);
    }
    out.error = std::move(reply.error());
    return out;
  }
  if (reply->kind != Reply::Kind::Array || reply->elements.size() != 4) {
    out.error = CoreError::redis("unexpected reply to the claim script");
    return out;
  }
  // From here on the script's jobs are Running in Redis: a later failure is
  // reported beside them, never instead of them.
  auto claimed_docs = texts_of(reply->elements[0]);
  auto expired_ids = texts_of(reply->elements[1]);
  auto deferred = texts_of(reply->elements[2]);
  auto doomed = texts_of(reply->elements[3]);
  if (!claimed_docs) {
    out.error = std::move(claimed_docs.error());
    return out;
  }
  for (size_t i = 0; i < claimed_docs->size(); ++i) {
    auto job = redis_backend::decode_job_document((*claimed_docs)[i]);
    if (!job) {
      ORVANE_LOG_ERROR(redis_backend::kLogTarget, "claimed job document does not decode: {}", job.error().message());
      if (!out.error) out.error = std::move(job.error());
      continue;
    }
    if (owner) {
      out.epochs.push_back(epochs[i]);
      const bool plain = !job->unique_key && !job->debounce_key && !job->result_ttl_ms && !job->notes;
      store.claimed_docs().add(job->id, redis_backend::ClaimedDoc{std::move((*claimed_docs)[i]),
                                                                  redis_backend::claim_value(*owner, now, epochs[i]),
                                                                  std::string(*owner), epochs[i], job->retry_count,
                                                                  job->namespace_, job->queue, job->task_name, plain});
    }
    out.claimed.push_back(std::move(*job));
  }
  if (!out.error) {
    if (!expired_ids || !deferred || !doomed) {
      out.error = CoreError::redis("unexpected reply to the claim script");
    } else if (auto st = finish_claim(*conn, store, queue, now, max, owner, epochs, claimed_docs->size(), *deferred,
                                      *expired_ids, *doomed, out);
               !st) {
      out.error = std::move(st.error());
    }
  }
  // The subscription backlog indexes follow the claimed delivery jobs; they
  // only feed statistics, so a failure is logged.
  Pipeline backlog;
  for (const Job& job : out.claimed) redis_backend::backlog_index_commands(store, backlog, job, JobStatus::Running);
  if (!backlog.empty()) {
    auto moved = conn->run(backlog);
    if (!moved) {
      ORVANE_LOG_WARN(redis_backend::kLogTarget, "pub/sub backlog reindex failed (metrics only): {}",
                      moved.error().message());
    }
  }
  return out;
}

// One queue's claim, after the lost claims of the owner: the jobs those took
// count against `max` and come first.
QueueClaim claim_pending(const RedisStorage& store, const std::string& queue, int64_t now,
                         const std::optional<std::string>& ns, size_t max, bool lifo,
                         std::optional<std::string_view> owner) {
  QueueClaim found;
  if (owner && max > 0) take_lost_claims(store, *owner, max, found);
  if (found.claimed.empty()) return claim_by_script(store, queue, now, ns, max, lifo, owner);
  if (found.claimed.size() >= max) return found;
  QueueClaim rest = claim_by_script(store, queue, now, ns, max - found.claimed.size(), lifo, owner);
  std::move(rest.claimed.begin(), rest.claimed.end(), std::back_inserter(found.claimed));
  found.epochs.insert(found.epochs.end(), rest.epochs.begin(), rest.epochs.end());
  found.expired = std::move(rest.expired);
  found.error = std::move(rest.error);
  return found;
}

// The dependents of jobs a claim took out are cancelled after it and
// reported with them: the claim's script judged every candidate before any
// take-out, so a dependent waiting on a job it took out in the same pass was
// still blocked then, and would otherwise end unannounced. The claim itself
// has happened, so a failure here is logged.
void cascade_logged(const RedisStorage& store, std::vector<Job>& ended, std::string_view operation) {
  const size_t taken_out = ended.size();
  for (size_t i = 0; i < taken_out; ++i) {
    const Job& job = ended[i];
    auto st = store.cascade_to_dependents(job.id, kReasonDependencyCancelled, job.namespace_);
    if (!st) {
      ORVANE_LOG_WARN(redis_backend::kLogTarget, "{}: cancelling the dependents of {} failed: {}", operation, job.id,
                      st.error().message());
      continue;
    }
    std::move(st->begin(), st->end(), std::back_inserter(ended));
  }
}

}  // namespace

Result<DequeueOutcome> RedisStorage::dequeue(const std::vector<std::string>& queues, int64_t now,
                                             const std::optional<std::string>& ns, const LifoQueues& lifo,
                                             std::optional<std::string_view> owner) const {
  DequeueOutcome out;
  for (size_t rank = 0; rank < queues.size(); ++rank) {
    const std::string& queue = queues[rank];
    QueueClaim part = claim_pending(*this, queue, now, ns, 1, is_lifo(lifo, queue), owner);
    cascade_logged(*this, part.expired, "dequeue");
    std::move(part.expired.begin(), part.expired.end(), std::back_inserter(out.expired));
    if (!part.claimed.empty()) {
      if (part.error) {
        ORVANE_LOG_WARN(redis_backend::kLogTarget, "dequeue: queue '{}' claimed a job and then failed: {}", queue,
                        part.error->message());
      }
      out.claimed = std::move(part.claimed.front());
      if (!part.epochs.empty()) out.epoch = part.epochs.front();
      out.order = ClaimOrder::of(rank, is_lifo(lifo, queue), *out.claimed);
      return out;
    }
    if (part.error) return fail(std::move(*part.error));
  }
  return out;
}

Result<ClaimOutcome> RedisStorage::claim_batch(const std::vector<std::string>& queues, int64_t now,
                                               const std::optional<std::string>& ns, uint32_t limit,
                                               const LifoQueues& lifo, std::optional<std::string_view> owner) const {
  ClaimOutcome out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= limit) break;
    const size_t remaining = limit - out.claimed.size();
    QueueClaim part = claim_pending(*this, queue, now, ns, remaining, is_lifo(lifo, queue), owner);
    cascade_logged(*this, part.expired, "claim_batch");
    std::move(part.claimed.begin(), part.claimed.end(), std::back_inserter(out.claimed));
    out.epochs.insert(out.epochs.end(), part.epochs.begin(), part.epochs.end());
    std::move(part.expired.begin(), part.expired.end(), std::back_inserter(out.expired));
    if (part.error) {
      if (out.claimed.empty() && out.expired.empty()) return fail(std::move(*part.error));
      // The jobs claimed so far are Running (under the owner's claims when
      // one was given): returned for the caller to dispatch or put back,
      // never left for nobody.
      ORVANE_LOG_WARN(redis_backend::kLogTarget,
                      "claim_batch: queue '{}' failed after {} jobs were claimed; returning them: {}", queue,
                      out.claimed.size(), part.error->message());
      return out;
    }
  }
  return out;
}

}  // namespace orvane::storage

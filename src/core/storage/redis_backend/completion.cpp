// Completion on Redis: a Running job becomes Complete and moves into the
// archive, with its unique-key pointer released (while it still names the
// job) and its Pending dependents woken.
//
//   Running --complete_job/complete_batch--> Complete (archived)
//          (with an AttemptFence: only while that attempt still holds the
//          job under its execution claim, by the claim guard's rule;
//          otherwise Superseded, nothing written)
//
// The read that decides (status, namespace, the fence against exec_claim:<id>,
// the unique pointer) and the archive move are one atomic step: the keys the
// decision rests on are WATCHed and the writes go in MULTI/EXEC, so a claim
// taken over or a job changed in between makes the round start again rather
// than complete an attempt that no longer holds the job.
//
// A batch is all or nothing: every entry's move and its task metric travel in
// the one transaction, so a batch that fails has written nothing and the
// result handler's per-job fallback records each metric exactly once.
//
// The common batch is one script instead (kCompleteBatch): it reads, judges
// and moves every entry in one atomic step, with no WATCH round and no
// transaction to queue. It reads the batch's documents and claims in two
// reads and sends the moves of all its jobs one command a key
// (grouped_writes.hpp), so that a batch costs the server's one thread a
// score of commands rather than a score a job. It takes the jobs whose keys
// it can name from the prefixes it is given, those of the namespace asked (or of none when none is
// asked); a batch holding any other job, one whose document carries notes (a
// delivery's backlog index is named in them) or one that is not in the form
// the script patches, goes through the watched transaction whole.
//
// A batch of plain jobs this handle claimed goes first to kCompleteClaimed,
// which reads no fields at all: the claim kept the texts it wrote
// (claimed_docs.hpp), so the script compares the stored document and claim
// with them, and the completed document is built here. A batch in which any
// job changed since its claim is handed to kCompleteBatch, unwritten, so a
// task that rewrites its document while it runs (progress) pays for the
// comparison's call beside the reading script's.
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/json/json.hpp"
#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/records/records.hpp"
#include "core/storage/redis_backend/dependents.hpp"
#include "core/storage/redis_backend/document_text.hpp"
#include "core/storage/redis_backend/execution_claims.hpp"
#include "core/storage/redis_backend/grouped_writes.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/watched_write.hpp"

namespace orvane::storage::redis_backend {
namespace {

struct Entry {
  std::string id;
  const std::optional<std::vector<uint8_t>>* result = nullptr;  // never null
  const AttemptFence* fence = nullptr;
  // With a metric: the task metric written in the same transaction.
  const BatchCompletion* metric = nullptr;
};

struct Completed {
  std::vector<FenceCheck> verdicts;
  std::vector<std::string> dependents;
};

// The attempt still holds the job: the same attempt is running, and the
// claim is the attempt's owner's, under its epoch when both sides carry one.
// The rule of the claim guard (check_fence): a missing claim passes only an
// attempt that was never handed an epoch; one dispatched with an epoch whose
// claim is gone was fenced out (requeued, reclaimed and cleared, released).
bool fence_holds(const Job& job, const std::optional<std::string>& claim, const AttemptFence& fence) {
  return job.retry_count == fence.attempt && redis_backend::claim_admits(claim, fence.owner, fence.epoch);
}

Result<std::vector<Reply>> run_reads(Connection& conn, const Pipeline& reads) {
  auto replies = conn.run(reads);
  ORVANE_TRY(replies);
  for (const Reply& r : *replies)
    if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  return replies;
}

// The writes of a batch's completed jobs that go one command a key, over
// the eleven keys both completion scripts name first (batch_keys):
// archive_moves(dels, ids, sets, scored, metric_scored) deletes the keys in
// `dels`, moves `ids` out of the live indexes into the archived ones with
// the (score, id) pairs of `scored`, writes the (key, value) pairs of
// `sets` and scores the metrics of `metric_scored`. The archive's creation
// order takes each job's creation time from jobs:all (which holds it
// negated) before the job leaves it.
constexpr std::string_view kArchiveMovesLua = R"lua(
local function archive_moves(dels, ids, sets, scored, metric_scored)
  local created = {}
  for i = 1, #ids, PART do
    local j = math.min(i + PART - 1, #ids)
    local scores = redis.call('ZMSCORE', KEYS[2], unpack(ids, i, j))
    for x = i, j do
      local score = scores[x - i + 1]
      if score then
        created[#created + 1] = string.format('%.0f', -tonumber(score))
        created[#created + 1] = ids[x]
      end
    end
  end
  in_parts('DEL', nil, dels)
  in_parts('SREM', KEYS[1], ids)
  in_parts('SREM', KEYS[8], ids)
  in_parts('ZREM', KEYS[2], ids)
  in_parts('ZREM', KEYS[3], ids)
  in_parts('MSET', nil, sets)
  in_parts('SADD', KEYS[7], ids)
  in_parts('ZADD', KEYS[5], scored)
  in_parts('ZADD', KEYS[9], scored)
  in_parts('SREM', KEYS[4], ids)
  if #metric_scored > 0 then in_parts('ZADD', KEYS[10], metric_scored) end
  if #created > 0 then in_parts('ZADD', KEYS[11], created) end
end
)lua";

// KEYS: 1 jobs:status:1, 2 jobs:all, 3 exec_claims:by_time,
// 4 jobs:cancel_requested, 5 archived:all, 6 archived:expiry,
// 7 archived:status:2, 8 the namespace's jobs:by_ns, 9 its archived:by_ns,
// 10 metrics:all, 11 archived:by_created:2; then per entry job:<id>, exec_claim:<id>, job_steps:<id>,
// job:<id>:dependents, archived:<id>, metric:<metric id> and
// metrics:by_task:<task>.
// ARGV: 1 now, 2 "1" when a namespace is asked, 3 that namespace, 4 the
// number of entries, 5 the jobs:by_queue, 6 jobs:by_task and
// 7 archived:by_queue prefixes, 8 the namespace's unique and 9 debounce
// prefixes; then per entry the id, the result as JSON, "1" when fenced, the
// fence's owner, attempt and epoch (or ""), the metric document (or "") and
// the metric id.
// Reply: {"ok", verdicts (1 completed, 0 superseded), dependents},
// {"not_found", id} or {"fallback"}; the last two write nothing.
//
// Every entry is judged before the first write, so a batch that cannot
// complete whole writes nothing. The fence is the claim guard's rule
// (claim_admits).
const Script kCompleteBatch{std::string(kClaimValueLua) + std::string(kDocumentTextLua) +
                            std::string(kGroupedWritesLua) + std::string(kArchiveMovesLua) + R"lua(
local FK, FA, EK, EA = 11, 9, 7, 8
-- Whether a stored claim admits the fence's owner and epoch ('' for none):
-- the owner is everything before the claim's last ':', and the epochs must
-- match when both exist. The common claim, "<owner>:<ms>.<epoch>" with no
-- ':' after the owner's, is judged without the general patterns.
local function claim_holds(claim, owner, epoch)
  local n = #owner
  if string.byte(claim, n + 1) == 58 and string.sub(claim, 1, n) == owner and
      not string.find(claim, ':', n + 2, true) then
    if epoch == '' then return true end
    local stored = string.match(claim, '^%d+%.(%d+)$', n + 2)
    return not stored or stored == epoch
  end
  local stored = claim_epoch_of(claim)
  return claim_owner_of(claim) == owner and not (epoch ~= '' and stored and stored ~= epoch)
end
-- What the judge and the move read of a document: queue, task_name, status,
-- retry_count, unique_key, notes, result_ttl_ms, namespace, debounce_key.
local function completion_fields(doc)
  local queue, at = string_field(doc, '"queue":', 1)
  local task, status, retry, unique, notes, ttl, ns, debounce
  task, at = string_field(doc, '"task_name":', at)
  local s, e = string.find(doc, '"status":"Running"', at, true)
  if s then
    status, at = 'Running', e + 1
  else
    status, at = field_text(doc, '"status":', at)
  end
  retry, at = number_field(doc, '"retry_count":', at)
  unique, at = null_or(doc, '"unique_key":null', '"unique_key":', at)
  notes, at = null_or(doc, '"notes":null', '"notes":', at)
  ttl, at = null_or(doc, '"result_ttl_ms":null', '"result_ttl_ms":', at)
  ns, at = null_or(doc, '"namespace":null', '"namespace":', at)
  debounce = null_or(doc, '"debounce_key":null', '"debounce_key":', at)
  if queue == UNREADABLE or task == UNREADABLE or status == UNREADABLE or retry == UNREADABLE or
      unique == UNREADABLE or notes == UNREADABLE or ttl == UNREADABLE or ns == UNREADABLE or
      debounce == UNREADABLE then
    local job = cjson.decode(doc)
    return job['queue'], job['task_name'], job['status'], job['retry_count'], job['unique_key'], job['notes'],
      job['result_ttl_ms'], job['namespace'], job['debounce_key']
  end
  return queue, task, status, retry, unique, notes, ttl, ns, debounce
end
local now = ARGV[1]
local want_ns = ARGV[2] == '1'
local n = tonumber(ARGV[4])
local doc_keys, claim_keys = {}, {}
for i = 1, n do
  local k = FK + (i - 1) * EK
  doc_keys[i] = KEYS[k + 1]
  claim_keys[i] = KEYS[k + 2]
end
local docs, claims = chunked('MGET', doc_keys), chunked('MGET', claim_keys)
local verdicts, moves, done = {}, {}, {}
local completed_at = '"completed_at":' .. now
for i = 1, n do
  local k = FK + (i - 1) * EK
  local a = FA + (i - 1) * EA
  local id = ARGV[a + 1]
  local doc = nil
  local running = false
  local queue, task, status, retry, unique, notes, ttl, ns, debounce
  if not done[id] then
    doc = docs[i]
    if doc then
      queue, task, status, retry, unique, notes, ttl, ns, debounce = completion_fields(doc)
      running = status == 'Running'
    end
  end
  if running then
    if ns == cjson.null then ns = nil end
    if want_ns and ns ~= ARGV[3] then
      running = false
    elseif (not want_ns and ns ~= nil) or present(notes) then
      return {'fallback'}
    end
  end
  if ARGV[a + 3] == '1' then
    local holds = false
    if running and tonumber(retry) == tonumber(ARGV[a + 5]) then
      local claim = claims[i]
      if claim then
        holds = claim_holds(claim, ARGV[a + 4], ARGV[a + 6])
      else
        holds = ARGV[a + 6] == ''
      end
    end
    if not holds then running = false end
  elseif not running then
    return {'not_found', id}
  end
  if running then
    -- A null result leaves "result":null as it is.
    local result = ARGV[a + 2]
    local patched
    if result == 'null' then
      patched = patch_in_order(doc, '"status":"Running"', '"status":"Complete"', '"completed_at":null', completed_at)
      if patched and not string.find(patched, '"result":null', 1, true) then patched = nil end
    else
      patched = patch_in_order(doc, '"status":"Running"', '"status":"Complete"', '"completed_at":null', completed_at,
                               '"result":null', '"result":' .. result)
    end
    if not patched or (present(ttl) and math.abs(tonumber(ttl)) > 2^52) then return {'fallback'} end
    done[id] = true
    verdicts[i] = 1
    moves[#moves + 1] = {k, a, id, queue, task, ttl, debounce, unique, patched}
  else
    verdicts[i] = 0
  end
end
-- The moves of the whole batch, one command a key: the keys every moved job
-- leaves or enters take the batch's ids (or id and score pairs) as they are,
-- and the keys named after a job's queue, task, window or unique key are
-- grouped. The keys are all distinct, so the order they are written in
-- changes nothing.
local dependents = {}
if #moves > 0 then
  local ids, dels, sets, scored, metric_scored = {}, {}, {}, {}, {}
  local nd, nsets, nm = 0, 0, 0
  for j, m in ipairs(moves) do
    local k, a, id, queue, task, ttl, debounce, unique, patched = m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]
    ids[j] = id
    dels[nd + 1], dels[nd + 2], dels[nd + 3] = KEYS[k + 1], KEYS[k + 3], KEYS[k + 2]
    nd = nd + 3
    sets[nsets + 1], sets[nsets + 2] = KEYS[k + 5], patched
    nsets = nsets + 2
    scored[2 * j - 1], scored[2 * j] = now, id
    group('SREM', ARGV[5] .. queue, id)
    group('SREM', ARGV[6] .. task, id)
    group('SADD', ARGV[7] .. queue, id)
    if present(debounce) then group('ZREM', ARGV[9] .. debounce, id) end
    if present(ttl) then
      group('ZADD', KEYS[6], string.format('%.0f', tonumber(now) + tonumber(ttl)), id)
    end
    if present(unique) then
      local pointer = ARGV[8] .. unique
      if redis.call('GET', pointer) == id then
        nd = nd + 1
        dels[nd] = pointer
      end
    end
    if ARGV[a + 7] ~= '' then
      sets[nsets + 1], sets[nsets + 2] = KEYS[k + 6], ARGV[a + 7]
      nsets = nsets + 2
      metric_scored[nm + 1], metric_scored[nm + 2] = now, ARGV[a + 8]
      nm = nm + 2
      group('ZADD', KEYS[k + 7], now, ARGV[a + 8])
    end
    dependents[j] = KEYS[k + 4]
  end
  archive_moves(dels, ids, sets, scored, metric_scored)
  flush_grouped()
end
local woken = {}
if #dependents > 0 then woken = chunked('SUNION', dependents) end
return {'ok', verdicts, woken}
)lua"};

// KEYS: the eleven of kCompleteBatch (batch_keys; archived:expiry unused: a
// plain job has no result TTL); then per group of entries (one queue and task) its jobs:by_queue, jobs:by_task,
// archived:by_queue and metrics:by_task; then per entry job:<id>,
// exec_claim:<id>, job_steps:<id>, job:<id>:dependents, archived:<id> and,
// with metrics, metric:<metric id>.
// ARGV: 1 now, 2 the number of groups, 3 "1" with metrics; then per group
// the number of its entries (the entries come group by group); then per
// entry the id, the document as claimed, the completed document, the claim
// as written and, with metrics, the metric document and its id.
// Reply: {"ok", dependents}, or {"changed"} having written nothing.
//
// The whole judgement of kCompleteBatch rests on the stored document and
// claim: when both are still exactly the texts the claim wrote, every job
// is Running the attempt its fence names, under its owner's claim with its
// epoch, in the namespace asked, and has none of the keys a plain job lacks
// (the caller checked those on the claimed text), so the moves are the ones
// kCompleteBatch makes for such a job. Anything else is for kCompleteBatch.
const Script kCompleteClaimed{std::string(kGroupedWritesLua) + std::string(kArchiveMovesLua) + R"lua(
local now = ARGV[1]
local ngroups = tonumber(ARGV[2])
local metrics = ARGV[3] == '1'
local EK, EA = 5, 4
if metrics then EK, EA = 6, 6 end
local K0, A0 = 11 + 4 * ngroups, 3 + ngroups
local n = (#KEYS - K0) / EK
local doc_keys, claim_keys = {}, {}
for i = 1, n do
  local k = K0 + (i - 1) * EK
  doc_keys[i], claim_keys[i] = KEYS[k + 1], KEYS[k + 2]
end
-- Lua strings are interned: a stored text equal to the one given is found
-- as that string, and the comparison is of two references.
local docs, claims = chunked('MGET', doc_keys), chunked('MGET', claim_keys)
for i = 1, n do
  local a = A0 + (i - 1) * EA
  if docs[i] ~= ARGV[a + 2] or claims[i] ~= ARGV[a + 4] then return {'changed'} end
end
local ids, dels, sets, scored, metric_ids, metric_scored, dependents = {}, {}, {}, {}, {}, {}, {}
local nd, nsets = 0, 0
for i = 1, n do
  local k = K0 + (i - 1) * EK
  local a = A0 + (i - 1) * EA
  local id = ARGV[a + 1]
  ids[i] = id
  dels[nd + 1], dels[nd + 2], dels[nd + 3] = KEYS[k + 1], KEYS[k + 3], KEYS[k + 2]
  nd = nd + 3
  sets[nsets + 1], sets[nsets + 2] = KEYS[k + 5], ARGV[a + 3]
  nsets = nsets + 2
  if metrics then
    sets[nsets + 1], sets[nsets + 2] = KEYS[k + 6], ARGV[a + 5]
    nsets = nsets + 2
    metric_scored[2 * i - 1], metric_scored[2 * i] = now, ARGV[a + 6]
  end
  scored[2 * i - 1], scored[2 * i] = now, id
  dependents[i] = KEYS[k + 4]
end
archive_moves(dels, ids, sets, scored, metric_scored)
local at = 0
for g = 1, ngroups do
  local count = tonumber(ARGV[3 + g])
  local members, metric_members = ids, metric_scored
  if ngroups > 1 then
    members, metric_members = {}, {}
    for j = 1, count do
      members[j] = ids[at + j]
      metric_members[2 * j - 1], metric_members[2 * j] = metric_scored[2 * (at + j) - 1], metric_scored[2 * (at + j)]
    end
  end
  local gk = 11 + 4 * (g - 1)
  in_parts('SREM', KEYS[gk + 1], members)
  in_parts('SREM', KEYS[gk + 2], members)
  in_parts('SADD', KEYS[gk + 3], members)
  if metrics then in_parts('ZADD', KEYS[gk + 4], metric_members) end
  at = at + count
end
return {'ok', chunked('SUNION', dependents)}
)lua"};

// A completion script's reply: an array led by its tag.
Result<Reply> run_completion_script(Connection& conn, const Script& script, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  auto reply = conn.eval(script, keys, args);
  ORVANE_TRY(reply);
  if (reply->is_error()) return std::unexpected(redis_backend::reply_error(reply->text));
  if (reply->kind != Reply::Kind::Array || reply->elements.empty())
    return std::unexpected(CoreError::redis("unexpected reply to the completion script"));
  return reply;
}

// The first eleven keys of both completion scripts.
std::vector<std::string> batch_keys(const std::string& p, const std::optional<std::string>& ns) {
  return {status_key(p, JobStatus::Running),
          jobs_all_key(p),
          exec_claims_by_time_key(p),
          cancel_requested_key(p),
          archived_all_key(p),
          archived_expiry_key(p),
          archived_status_key(p, JobStatus::Complete),
          by_ns_key(p, ns),
          archived_by_ns_key(p, ns),
          metrics_all_key(p),
          archived_by_created_key(p, JobStatus::Complete)};
}

std::string result_json(const std::optional<std::vector<uint8_t>>& result) {
  std::string out;
  json::Writer(out).value(result);
  return out;
}

// The batch by kCompleteBatch; none when the script hands it back to the
// watched transaction.
Result<std::optional<Completed>> complete_by_script(const RedisStorage& store, Connection& conn,
                                                    const std::vector<Entry>& entries,
                                                    const std::optional<std::string>& ns) {
  const std::string& p = store.prefix();
  const int64_t now = now_ms();
  const std::string at = std::to_string(now);
  std::vector<std::string> keys = batch_keys(p, ns);
  std::vector<std::string> args = {at,
                                   ns ? "1" : "0",
                                   ns.value_or(""),
                                   std::to_string(entries.size()),
                                   jobs_by_queue_prefix(p),
                                   jobs_by_task_prefix(p),
                                   archived_by_queue_prefix(p),
                                   unique_prefix(p, ns),
                                   debounce_prefix(p, ns)};
  keys.reserve(keys.size() + 7 * entries.size());
  args.reserve(args.size() + 8 * entries.size());
  for (const Entry& e : entries) {
    std::string metric_id = e.metric ? new_job_id() : std::string();
    std::string metric_doc;
    if (e.metric) {
      // The script takes only jobs of the namespace asked (or of none).
      metric_doc =
          MetricEntry{metric_id, e.metric->task_name, e.id, e.metric->wall_time_ns, 0, true, now, ns}.to_json();
    }
    keys.push_back(job_key(p, e.id));
    keys.push_back(exec_claim_key(p, e.id));
    keys.push_back(job_steps_key(p, e.id));
    keys.push_back(job_dependents_key(p, e.id));
    keys.push_back(archived_key(p, e.id));
    keys.push_back(metric_key(p, metric_id));
    keys.push_back(metrics_by_task_key(p, e.metric ? std::string_view(e.metric->task_name) : std::string_view()));
    args.push_back(e.id);
    args.push_back(result_json(*e.result));
    args.push_back(e.fence ? "1" : "0");
    args.push_back(e.fence ? e.fence->owner : std::string());
    args.push_back(e.fence ? std::to_string(e.fence->attempt) : std::string());
    args.push_back(e.fence && e.fence->epoch ? std::to_string(*e.fence->epoch) : std::string());
    args.push_back(std::move(metric_doc));
    args.push_back(std::move(metric_id));
  }
  auto reply = run_completion_script(conn, kCompleteBatch, keys, args);
  ORVANE_TRY(reply);
  const auto bad = [] { return CoreError::redis("unexpected reply to the completion script"); };
  const std::optional<std::string_view> tag = reply->elements[0].as_text();
  if (tag == "fallback") return std::optional<Completed>{};
  if (tag == "not_found" && reply->elements.size() == 2 && reply->elements[1].as_text())
    return std::unexpected(CoreError::job_not_found(std::string(*reply->elements[1].as_text())));
  if (tag != "ok" || reply->elements.size() != 3) return std::unexpected(bad());
  const Reply& verdicts = reply->elements[1];
  if (verdicts.kind != Reply::Kind::Array || verdicts.elements.size() != entries.size()) return std::unexpected(bad());
  Completed out;
  out.verdicts.reserve(entries.size());
  for (const Reply& v : verdicts.elements)
    out.verdicts.push_back(v.as_integer() == 1 ? FenceCheck::Current : FenceCheck::Superseded);
  std::unordered_set<std::string> woken;
  for (const Reply& d : reply->elements[2].elements)
    if (woken.insert(d.text).second) out.dependents.push_back(d.text);
  return std::optional<Completed>(std::move(out));
}

// The claimed document with the completion's three values in place, as
// kCompleteBatch patches it: each field found after the one before it (a
// document from the one writer names each once); none when one is missing.
std::optional<std::string> completed_text(std::string_view running, const std::string& now, const std::string& result) {
  constexpr std::string_view kStatus = R"("status":"Running")";
  constexpr std::string_view kCompletedAt = R"("completed_at":null)";
  constexpr std::string_view kResult = R"("result":null)";
  const size_t status = running.find(kStatus);
  if (status == std::string_view::npos) return std::nullopt;
  const size_t completed = running.find(kCompletedAt, status + kStatus.size());
  if (completed == std::string_view::npos) return std::nullopt;
  const size_t at = running.find(kResult, completed + kCompletedAt.size());
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(running.size() + now.size() + result.size());
  out.append(running.substr(0, status)).append(R"("status":"Complete")");
  out.append(running.substr(status + kStatus.size(), completed - status - kStatus.size()));
  out.append(R"("completed_at":)").append(now);
  out.append(running.substr(completed + kCompletedAt.size(), at - completed - kCompletedAt.size()));
  out.append(R"("result":)").append(result);
  out.append(running.substr(at + kResult.size()));
  return out;
}

// The batch by kCompleteClaimed when every entry is a plain job this handle
// claimed for the attempt its fence names, in the namespace asked; none
// when one is not, or when the server found a document or claim changed
// since (nothing written then).
Result<std::optional<Completed>> complete_claimed(const RedisStorage& store, Connection& conn,
                                                  const std::vector<Entry>& entries,
                                                  const std::optional<std::string>& ns) {
  std::vector<ClaimedDoc> claimed;
  claimed.reserve(entries.size());
  for (const Entry& e : entries) {
    std::optional<ClaimedDoc> doc = store.claimed_docs().take(e.id);
    if (!doc) return std::optional<Completed>{};
    claimed.push_back(std::move(*doc));
  }
  const bool metrics = entries.front().metric != nullptr;
  std::unordered_set<std::string_view> ids;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const ClaimedDoc& c = claimed[i];
    if (!e.fence || !e.fence->epoch || e.fence->owner != c.owner || *e.fence->epoch != c.epoch ||
        e.fence->attempt != c.attempt || !c.plain || c.namespace_ != ns || (e.metric != nullptr) != metrics ||
        !ids.insert(e.id).second)
      return std::optional<Completed>{};
  }
  // The entries group by queue and task, in the order those first appear.
  std::vector<std::pair<const std::string*, const std::string*>> groups;
  std::vector<std::vector<size_t>> members;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ClaimedDoc& c = claimed[i];
    auto g =
        std::ranges::find_if(groups, [&](const auto& k) { return *k.first == c.queue && *k.second == c.task_name; });
    if (g == groups.end()) {
      groups.emplace_back(&c.queue, &c.task_name);
      members.emplace_back();
      g = groups.end() - 1;
    }
    members[static_cast<size_t>(g - groups.begin())].push_back(i);
  }

  const std::string& p = store.prefix();
  const int64_t now = now_ms();
  const std::string at = std::to_string(now);
  std::vector<std::string> keys = batch_keys(p, ns);
  std::vector<std::string> args = {at, std::to_string(groups.size()), metrics ? "1" : "0"};
  const size_t per_key = metrics ? 6 : 5;
  const size_t per_arg = metrics ? 6 : 4;
  keys.reserve(keys.size() + 4 * groups.size() + per_key * entries.size());
  args.reserve(args.size() + groups.size() + per_arg * entries.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [queue, task] = groups[g];
    keys.push_back(jobs_by_queue_key(p, *queue));
    keys.push_back(jobs_by_task_key(p, *task));
    keys.push_back(archived_by_queue_key(p, *queue));
    keys.push_back(metrics_by_task_key(p, *task));
    args.push_back(std::to_string(members[g].size()));
  }
  for (const std::vector<size_t>& group : members) {
    for (size_t i : group) {
      const Entry& e = entries[i];
      ClaimedDoc& c = claimed[i];
      std::optional<std::string> completed = completed_text(c.text, at, result_json(*e.result));
      if (!completed) return std::optional<Completed>{};
      std::string metric_id = metrics ? new_job_id() : std::string();
      keys.push_back(job_key(p, e.id));
      keys.push_back(exec_claim_key(p, e.id));
      keys.push_back(job_steps_key(p, e.id));
      keys.push_back(job_dependents_key(p, e.id));
      keys.push_back(archived_key(p, e.id));
      if (metrics) keys.push_back(metric_key(p, metric_id));
      args.push_back(e.id);
      args.push_back(std::move(c.text));
      args.push_back(std::move(*completed));
      args.push_back(std::move(c.claim));
      if (metrics) {
        args.push_back(
            MetricEntry{metric_id, e.metric->task_name, e.id, e.metric->wall_time_ns, 0, true, now, ns}.to_json());
        args.push_back(std::move(metric_id));
      }
    }
  }
  auto reply = run_completion_script(conn, kCompleteClaimed, keys, args);
  ORVANE_TRY(reply);
  const auto bad = [] { return CoreError::redis("unexpected reply to the completion script"); };
  const std::optional<std::string_view> tag = reply->elements[0].as_text();
  if (tag == "changed") return std::optional<Completed>{};
  if (tag != "ok" || reply->elements.size() != 2 || reply->elements[1].kind != Reply::Kind::Array)
    return std::unexpected(bad());
  Completed out;
  out.verdicts.assign(entries.size(), FenceCheck::Current);
  std::unordered_set<std::string> woken;
  for (const Reply& d : reply->elements[1].elements)
    if (woken.insert(d.text).second) out.dependents.push_back(d.text);
  return std::optional<Completed>(std::move(out));
}

// What a watched completion decides on: the Running jobs among `ids` that
// `ns` sees, and each id's execution claim, read in one pipeline.
struct WatchedState {
  std::unordered_map<std::string_view, Job> jobs;
  std::unordered_map<std::string_view, std::optional<std::string>> claims;
};

Result<WatchedState> read_watched(Connection& c, const std::string& p, const std::vector<std::string>& ids,
                                  const std::optional<std::string>& ns) {
  Pipeline reads;
  for (const std::string& id : ids) {
    reads.add({"GET", job_key(p, id)});
    reads.add({"GET", exec_claim_key(p, id)});
  }
  auto got = run_reads(c, reads);
  ORVANE_TRY(got);
  WatchedState state;
  for (size_t i = 0; i < ids.size(); ++i) {
    const Reply& doc = (*got)[2 * i];
    const Reply& claim = (*got)[2 * i + 1];
    if (auto text = claim.as_text()) state.claims[ids[i]] = std::string(*text);
    auto text = doc.as_text();
    if (!text) continue;
    auto job = decode_job_document(*text);
    ORVANE_TRY(job);
    if (job->status == JobStatus::Running && visible_in(job->namespace_, ns)) {
      state.jobs.emplace(ids[i], std::move(*job));
    }
  }
  return state;
}

Result<Completed> complete_watched(const RedisStorage& store, Connection& conn, const std::vector<Entry>& entries,
                                   const std::optional<std::string>& ns) {
  const std::string& p = store.prefix();
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> listed;
  for (const Entry& e : entries)
    if (listed.insert(e.id).second) ids.push_back(e.id);
  std::vector<std::string> watched;
  for (const std::string& id : ids) {
    watched.push_back(job_key(p, id));
    watched.push_back(exec_claim_key(p, id));
  }

  Completed out;
  std::vector<size_t> smembers_at;  // EXEC reply positions of the dependents reads
  auto plan = [&](Connection& c) -> Result<std::optional<Pipeline>> {
    out.verdicts.clear();
    smembers_at.clear();
    auto state = read_watched(c, p, ids, ns);
    ORVANE_TRY(state);
    auto& [jobs, claims] = *state;

    std::vector<std::pair<const Entry*, Job>> completing;
    std::unordered_set<std::string_view> done;
    for (const Entry& e : entries) {
      auto it = jobs.find(e.id);
      // A job listed twice is no longer Running the second time.
      const bool running = it != jobs.end() && !done.contains(e.id);
      if (e.fence) {
        if (!running || !fence_holds(it->second, claims[e.id], *e.fence)) {
          out.verdicts.push_back(FenceCheck::Superseded);
          continue;
        }
      } else if (!running) {
        return std::unexpected(CoreError::job_not_found(e.id));
      }
      done.insert(e.id);
      out.verdicts.push_back(FenceCheck::Current);
      completing.emplace_back(&e, it->second);
    }
    if (completing.empty()) return std::optional<Pipeline>{};

    // The unique pointers go only while they still name the job; watched,
    // so a new holder that takes the key meanwhile keeps it.
    std::vector<std::string> pointers(completing.size());
    Pipeline pointer_reads;
    std::vector<std::string> watch_pointers{"WATCH"};
    for (size_t k = 0; k < completing.size(); ++k) {
      const Job& j = completing[k].second;
      if (!j.unique_key) continue;
      pointers[k] = unique_key(p, j.namespace_, *j.unique_key);
      watch_pointers.push_back(pointers[k]);
      pointer_reads.add({"GET", pointers[k]});
    }
    std::vector<Reply> holders;
    if (!pointer_reads.empty()) {
      auto w = c.command(watch_pointers);
      ORVANE_TRY(w);
      auto read = run_reads(c, pointer_reads);
      ORVANE_TRY(read);
      holders = std::move(*read);
    }

    const int64_t now = now_ms();
    Pipeline tx;
    size_t holder = 0;
    for (size_t k = 0; k < completing.size(); ++k) {
      const Entry& e = *completing[k].first;
      Job& j = completing[k].second;
      j.status = JobStatus::Complete;
      j.completed_at = now;
      j.result = *e.result;
      pipe_store_job(store, tx, j, JobStatus::Running, j.to_json());
      // The request has nothing left to stop.
      tx.add({"SREM", cancel_requested_key(p), j.id});
      if (!pointers[k].empty()) {
        auto named = holders[holder++].as_text();
        if (named && *named == j.id) tx.add({"DEL", pointers[k]});
      }
      if (e.metric) {
        const MetricEntry m{new_job_id(), e.metric->task_name, j.id, e.metric->wall_time_ns, 0, true,
                            now,          j.namespace_};
        const std::string at = std::to_string(now);
        tx.add({"SET", metric_key(p, m.id), m.to_json()});
        tx.add({"ZADD", metrics_all_key(p), at, m.id});
        tx.add({"ZADD", metrics_by_task_key(p, m.task_name), at, m.id});
      }
      smembers_at.push_back(tx.size());
      tx.add({"SMEMBERS", job_dependents_key(p, j.id)});
    }
    return std::optional<Pipeline>(std::move(tx));
  };

  auto written = watched_write(conn, watched, plan, "complete_job");
  ORVANE_TRY(written);
  if (!*written) return out;
  const std::vector<Reply>& replies = **written;
  for (const Reply& r : replies)
    if (r.is_error()) return std::unexpected(redis_backend::reply_error(r.text));
  std::unordered_set<std::string> woken;
  for (size_t at : smembers_at) {
    if (at >= replies.size() || replies[at].kind != Reply::Kind::Array)
      return std::unexpected(CoreError::redis("unexpected reply to SMEMBERS of the dependents"));
    for (const Reply& d : replies[at].elements)
      if (woken.insert(d.text).second) out.dependents.push_back(d.text);
  }
  return out;
}

Result<Completed> complete_entries(const RedisStorage& store, Connection& conn, const std::vector<Entry>& entries,
                                   const std::optional<std::string>& ns) {
  auto known = complete_claimed(store, conn, entries, ns);
  ORVANE_TRY(known);
  if (*known) return std::move(**known);
  auto scripted = complete_by_script(store, conn, entries, ns);
  ORVANE_TRY(scripted);
  if (*scripted) return std::move(**scripted);
  return complete_watched(store, conn, entries, ns);
}

}  // namespace
}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Entry;

Result<FenceCheck> RedisStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                              const std::optional<std::string>& ns,
                                              const std::optional<AttemptFence>& fence) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  std::vector<Entry> entries{{std::string(id), &result, fence ? &*fence : nullptr, nullptr}};
  auto done = redis_backend::complete_entries(*this, *conn, entries, ns);
  ORVANE_TRY(done);
  redis_backend::wake_dependents(*this, *conn, done->dependents);
  return done->verdicts.front();
}

Result<std::vector<FenceCheck>> RedisStorage::complete_batch(const std::vector<BatchCompletion>& batch,
                                                             const std::optional<std::string>& ns) const {
  if (batch.empty()) return std::vector<FenceCheck>{};
  std::vector<Entry> entries;
  entries.reserve(batch.size());
  for (const BatchCompletion& b : batch) {
    entries.push_back({b.job_id, &b.result, b.fence ? &*b.fence : nullptr, &b});
  }
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto done = redis_backend::complete_entries(*this, *conn, entries, ns);
  ORVANE_TRY(done);
  redis_backend::wake_dependents(*this, *conn, done->dependents);
  return std::move(done->verdicts);
}

}  // namespace orvane::storage

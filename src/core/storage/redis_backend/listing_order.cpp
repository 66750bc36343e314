// The candidate order of the job listings; see listing_order.hpp.
#include "core/storage/redis_backend/listing_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>

#include "core/storage/redis_backend/document_text.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/reply_checks.hpp"
#include "core/storage/redis_backend/script.hpp"

namespace orvane::storage::redis_backend {
namespace {

constexpr int32_t kOrderFirstArchived = 2;
constexpr int32_t kOrderLastStatus = 5;
// Ids per membership test or score read: one command's arguments.
constexpr size_t kIdPart = 1000;
// The most members one walk read returns, and looks at: a call holds the
// server for about a millisecond at most.
constexpr size_t kLongestWalk = 4096;
constexpr size_t kLookBudget = 4096;

// The listing order: newest created first, a tie by the larger id first, and
// of one job's two copies the archived one first.
bool listed_before(const ListingCandidate& a, const ListingCandidate& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (a.id != b.id) return a.id > b.id;
  return a.archived && !b.archived;
}

bool after_cursor(const ListingCandidate& c, const std::optional<KeysetCursor>& cursor) {
  if (!cursor) return true;
  return c.created_at < cursor->key || (c.created_at == cursor->key && c.id < cursor->id);
}

// A score as Redis writes it back, as whole milliseconds.
int64_t order_score_ms(std::string_view text) {
  const std::string owned(text);
  const double v = std::strtod(owned.c_str(), nullptr);
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::llround(v));
}

std::string order_score_text(int64_t v) { return std::to_string(v); }

// An index a candidate must be a member of: a set, or a sorted set (whose
// members are tested by their scores).
struct MemberTest {
  std::string key;
  bool scored = false;
};

Result<int64_t> cardinality(Connection& conn, const MemberTest& t) {
  auto r = conn.command({t.scored ? "ZCARD" : "SCARD", t.key});
  ORVANE_TRY(r);
  return integer_reply(*r);
}

// Which of `ids` pass every test, in one round trip a part.
Result<std::vector<bool>> members_of_all(Connection& conn, const std::vector<MemberTest>& tests,
                                         const std::vector<std::string>& ids) {
  std::vector<bool> keep(ids.size(), true);
  if (tests.empty() || ids.empty()) return keep;
  for (size_t from = 0; from < ids.size(); from += kIdPart) {
    const size_t to = std::min(ids.size(), from + kIdPart);
    Pipeline pipe;
    for (const MemberTest& t : tests) {
      std::vector<std::string> words{t.scored ? "ZMSCORE" : "SMISMEMBER", t.key};
      words.insert(words.end(), ids.begin() + static_cast<std::ptrdiff_t>(from),
                   ids.begin() + static_cast<std::ptrdiff_t>(to));
      pipe.add(words);
    }
    auto replies = conn.run(pipe);
    ORVANE_TRY(replies);
    ORVANE_TRY(first_error(*replies));
    for (size_t t = 0; t < tests.size(); ++t) {
      const Reply& r = (*replies)[t];
      if (r.kind != Reply::Kind::Array || r.elements.size() != to - from)
        return std::unexpected(CoreError::redis("unexpected reply to a membership test"));
      for (size_t i = from; i < to; ++i) {
        const Reply& e = r.elements[i - from];
        const bool member = tests[t].scored ? !e.is_nil() : e.as_integer() == 1;
        if (!member) keep[i] = false;
      }
    }
  }
  return keep;
}

// The scores of `ids` in `key` (none for a non-member), a part a command.
Result<std::vector<std::optional<int64_t>>> scores_of(Connection& conn, const std::string& key,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::optional<int64_t>> out;
  out.reserve(ids.size());
  for (size_t from = 0; from < ids.size(); from += kIdPart) {
    const size_t to = std::min(ids.size(), from + kIdPart);
    std::vector<std::string> words{"ZMSCORE", key};
    words.insert(words.end(), ids.begin() + static_cast<std::ptrdiff_t>(from),
                 ids.begin() + static_cast<std::ptrdiff_t>(to));
    auto r = conn.command(words);
    ORVANE_TRY(r);
    if (r->kind != Reply::Kind::Array || r->elements.size() != to - from)
      return std::unexpected(CoreError::redis("unexpected reply to ZMSCORE"));
    for (const Reply& e : r->elements) {
      auto text = e.as_text();
      out.push_back(text ? std::optional<int64_t>(order_score_ms(*text)) : std::nullopt);
    }
  }
  return out;
}

}  // namespace

// The archive's creation order (archived:by_created:<n>) holds the members
// of archived:status:<n>, scored by creation time. Every write of this build
// changes both in one transaction; a writer of the previous release changes
// the status set alone, archiving (a member missing from the order) or
// deleting (a member left in the order). repair_archive_order() finds either
// by the sizes of each pair and mends it: the newest ids of archived:all
// first (what a previous-release worker archived since the last page), and
// where the sizes still differ the pair whole: an id the set holds and the
// order lacks is scored from its document (an id without one is dropped
// from the set, as a dangling index entry), an id the order holds and the
// set lacks leaves the order.
//
// Sizes miss a deletion and an archiving of one status that fall between
// two pages. So a difference also marks the store mixed for an hour, and
// while it is, every page looks up the newest ids of archived:all (a walk
// meets what was archived while it pages) and every pair is compared whole
// (the cost of the archive) at most every five seconds. A store no such
// writer touches pays the sizes alone.
//
// KEYS[base + 1 .. base + 6]: the orders of statuses 0 to 5, then their
// sets, jobs:listing_order:mixed, jobs:listing_order:checked and
// archived:all;
// `doc_prefix` spells archived:<id> before the id.
constexpr std::string_view kArchiveOrderRepairLua = R"lua(
local function repair_archive_order(base, doc_prefix)
  local function score(order, id)
    local doc = redis.call('GET', doc_prefix .. id)
    if not doc then return false end
    local created = field_text(doc, '"created_at":', 1)
    if type(created) ~= 'number' then created = tonumber(cjson.decode(doc)['created_at']) end
    redis.call('ZADD', order, string.format('%.0f', created), id)
    return true
  end
  local function mend(n)
    local order, set = KEYS[base + 1 + n], KEYS[base + 7 + n]
    local gone = redis.call('ZDIFF', 2, order, set)
    for i = 1, #gone do redis.call('ZREM', order, gone[i]) end
    local missing = redis.call('ZDIFF', 2, set, order)
    for i = 1, #missing do
      if not score(order, missing[i]) then redis.call('SREM', set, missing[i]) end
    end
  end
  local function differs(n)
    return redis.call('ZCARD', KEYS[base + 1 + n]) ~= redis.call('SCARD', KEYS[base + 7 + n])
  end
  local mixed = false
  for n = 0, 5 do
    if differs(n) then mixed = true end
  end
  if mixed then
    redis.call('SET', KEYS[base + 13], '1', 'PX', 3600000)
  elseif redis.call('EXISTS', KEYS[base + 13]) == 0 then
    return
  end
  -- A job archived lately finished lately: the newest of archived:all are
  -- looked up first, then a pair whose sizes still differ is mended whole.
  local newest = redis.call('ZRANGE', KEYS[base + 15], -512, -1)
  for n = 0, 5 do
    local order, set = KEYS[base + 1 + n], KEYS[base + 7 + n]
    if #newest > 0 then
      local in_set = redis.call('SMISMEMBER', set, unpack(newest))
      local scored = redis.call('ZMSCORE', order, unpack(newest))
      for i = 1, #newest do
        if in_set[i] == 1 and not scored[i] then score(order, newest[i]) end
      end
    end
    if differs(n) then mend(n) end
  end
  if not mixed and redis.call('SET', KEYS[base + 14], '1', 'PX', 5000, 'NX') then
    for n = 0, 5 do mend(n) end
  end
end
)lua";

// KEYS: with ARGV[1] "1", the fifteen keys of repair_archive_order first;
// then per source its order index, scored by creation time or (its negated
// flag "1") by the negation, as jobs:all is, and the indexes a member must be
// in, each a set or (its letter "z") a sorted set. ARGV: 1 "1" to repair the
// archive's order first, 2 "1" with a position, 3 its creation time, 4 its
// id ("" for the position just before every job of that time), 5 how many
// members a source returns at most, 6 the oldest creation time wanted (""
// for no bound), 7 how many members one source may look at, 8 the number of
// sources, 9 the prefix of archived:<id>; then per source its negated flag,
// the kinds of its indexes ("s" or "z" each) and their number.
//
// Reply: {cut, ended, per source its members}: up to that many members of
// each source strictly after the position in the listing order (newest
// created first, a tie by the larger id first) that are in every index of
// the source, as id and creation time by turns; the cut {id, creation time},
// the last position every source was read to, members after it dropped (the
// next call starts there); and 1 when every source ran out or passed the
// oldest time. All sources are read in one call, so the members of a range
// are those stored at one instant: a job that moves from the live order to
// the archive's while a page is read is in exactly one of them, and ranges
// read by later calls start where this one's cut ends. The look budget
// bounds how long one call holds the server when the members asked for are
// few and far between.
//
// The server orders a tie by the member ascending, so by rank the order is
// the ranks descending when the scores are the times, and the groups of one
// score ascending, each walked down, when they are negated. A position
// inside a group is found by bisecting the group's ranks: the read costs its
// count and the logarithm of the group, however many jobs share the time (a
// batch enqueued in one millisecond). Ids compare byte by byte, as the server
// orders members (Lua's own comparison follows the server's locale).
const Script kOrderAfter{std::string(kDocumentTextLua) + std::string(kArchiveOrderRepairLua) + R"lua(
local has_position = ARGV[2] == '1'
local pos_created = tonumber(ARGV[3])
local pos_id = ARGV[4]
local count = tonumber(ARGV[5])
local oldest = nil
if ARGV[6] ~= '' then oldest = tonumber(ARGV[6]) end
local budget = tonumber(ARGV[7])
local nsources = tonumber(ARGV[8])
local k = 0
if ARGV[1] == '1' then
  repair_archive_order(0, ARGV[9])
  k = 15
end
local function less(a, b)
  local n = math.min(#a, #b)
  for i = 1, n do
    local x, y = string.byte(a, i), string.byte(b, i)
    if x ~= y then return x < y end
  end
  return #a < #b
end
-- One source: the members after the position, as walk() leaves them.
local function walk(key, negated, tests, kinds)
  local looked = 0
  local last_id, last_created = nil, nil
  local ended = false
  local out = {}
  local done = false
  -- Which of a page's ids are in every index: one membership read an index.
  local function in_every(ids)
    local keep = {}
    for i = 1, #ids do keep[i] = true end
    if #ids == 0 then return keep end
    for t = 1, #tests do
      if string.byte(kinds, t) == 122 then
        local scores = redis.call('ZMSCORE', tests[t], unpack(ids))
        for i = 1, #ids do
          if not scores[i] then keep[i] = false end
        end
      else
        local member = redis.call('SMISMEMBER', tests[t], unpack(ids))
        for i = 1, #ids do
          if member[i] == 0 then keep[i] = false end
        end
      end
    end
    return keep
  end
  -- Pages are the count still wanted, and larger when indexes are tested.
  local least = 16
  if #tests > 0 then least = 128 end
  local function created_of(score)
    local v = tonumber(score)
    if negated then v = -v end
    return v
  end
  -- Emits the members of ranks hi down to lo that are in every index; stops
  -- once the count is reached, the budget spent or the oldest time passed.
  local function emit_down(hi, lo)
    while hi >= lo and not done do
      local from = math.max(lo, hi - math.max(count - #out / 2, least) + 1)
      local page = redis.call('ZRANGE', key, from, hi, 'WITHSCORES')
      local ids = {}
      for i = #page - 1, 1, -2 do ids[#ids + 1] = page[i] end
      local keep = in_every(ids)
      local at = 0
      for i = #page - 1, 1, -2 do
        at = at + 1
        local created = created_of(page[i + 1])
        if oldest and created < oldest then
          done, ended = true, true
          return
        end
        local id = page[i]
        looked = looked + 1
        last_id, last_created = id, created
        if keep[at] then
          out[#out + 1] = id
          out[#out + 1] = string.format('%.0f', created)
          if #out / 2 >= count then
            done = true
            return
          end
        end
        if looked >= budget then
          done = true
          return
        end
      end
      hi = from - 1
    end
  end
  -- The group of creation time c: its first rank and its size; and the last
  -- rank in it whose member is below id (all of it when id is '').
  local function place(c, id)
    local s = c
    if negated then s = -c end
    local sc = string.format('%.0f', s)
    local first = redis.call('ZCOUNT', key, '-inf', '(' .. sc)
    local size = redis.call('ZCOUNT', key, sc, sc)
    local last = first + size - 1
    if id ~= '' then
      local lo, hi, p = first, last, first - 1
      while lo <= hi do
        local mid = math.floor((lo + hi) / 2)
        local m = redis.call('ZRANGE', key, mid, mid)[1]
        if less(m, id) then
          p = mid
          lo = mid + 1
        else
          hi = mid - 1
        end
      end
      last = p
    end
    return first, size, last
  end
  local total = redis.call('ZCARD', key)
  if not negated then
    local start = total - 1
    if has_position then
      local _, _, last = place(pos_created, pos_id)
      start = last
    end
    emit_down(start, 0)
  else
    local r = 0
    if has_position then
      local first, size, last = place(pos_created, pos_id)
      emit_down(last, first)
      r = first + size
    end
    while not done and r < total do
      local head = redis.call('ZRANGE', key, r, r, 'WITHSCORES')
      if #head == 0 then break end
      local size = redis.call('ZCOUNT', key, head[2], head[2])
      emit_down(r + size - 1, r)
      r = r + size
    end
  end
  return out, (done and not ended), last_id, last_created
end
-- Whether (c1, i1) lies after (c2, i2) in the listing order.
local function after(c1, i1, c2, i2)
  if c1 ~= c2 then return c1 < c2 end
  return less(i1, i2)
end
local results = {}
local cut_id, cut_created = nil, nil
local a = 10
for s = 1, nsources do
  local negated, kinds, ntests = ARGV[a] == '1', ARGV[a + 1], tonumber(ARGV[a + 2])
  a = a + 3
  local key = KEYS[k + 1]
  local tests = {}
  for t = 1, ntests do tests[t] = KEYS[k + 1 + t] end
  k = k + 1 + ntests
  local out, stopped, last_id, last_created = walk(key, negated, tests, kinds)
  results[s] = out
  if stopped and (not cut_id or after(cut_created, cut_id, last_created, last_id)) then
    cut_id, cut_created = last_id, last_created
  end
end
local reply = {}
if cut_id then
  reply[1] = {cut_id, string.format('%.0f', cut_created)}
  reply[2] = 0
else
  reply[1] = {}
  reply[2] = 1
end
for s = 1, nsources do
  local out, kept = results[s], {}
  for i = 1, #out, 2 do
    if not cut_id or not after(tonumber(out[i + 1]), out[i], cut_created, cut_id) then
      kept[#kept + 1] = out[i]
      kept[#kept + 1] = out[i + 1]
    end
  end
  reply[2 + s] = kept
end
return reply
)lua"};

// One ordered stream of candidates: a walk down an order index (scored by
// creation time, or by its negation as jobs:all is), tested by membership,
// its members read by the order's batches; or a list read and ordered whole
// (exhausted from the start).
struct ListingOrder::Source {
  bool archived = false;
  std::string order_key;
  bool negated = false;
  std::vector<MemberTest> tests;
  bool walked = false;
  std::deque<ListingCandidate> buffer;
};

namespace {

using Source = ListingOrder::Source;

// Whether `c` lies strictly after the position in the listing order.
bool after_position(const ListingCandidate& c, const KeysetCursor& p) {
  return c.created_at < p.key || (c.created_at == p.key && c.id < p.id);
}

std::unique_ptr<Source> fixed_source(std::vector<ListingCandidate> list, const std::optional<KeysetCursor>& cursor) {
  std::erase_if(list, [&](const ListingCandidate& c) { return !after_cursor(c, cursor); });
  std::sort(list.begin(), list.end(), listed_before);
  auto s = std::make_unique<Source>();
  s->buffer.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return s;
}

std::unique_ptr<Source> walk_source(std::string order_key, bool negated, bool archived, std::vector<MemberTest> tests) {
  auto s = std::make_unique<Source>();
  s->order_key = std::move(order_key);
  s->negated = negated;
  s->archived = archived;
  s->tests = std::move(tests);
  s->walked = true;
  return s;
}

// The smallest of `tests` when reading it whole costs less than walking
// `total` ordered ids to find `want` of its members (about want * total /
// its size): the index to read, its size, the other tests; none otherwise.
struct Narrowest {
  MemberTest index;
  int64_t size = 0;
  std::vector<MemberTest> rest;
};
Result<std::optional<Narrowest>> narrowest(Connection& conn, const std::vector<MemberTest>& tests, int64_t total,
                                           size_t want) {
  if (tests.empty()) return std::optional<Narrowest>{};
  size_t best = 0;
  int64_t best_size = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < tests.size(); ++i) {
    auto n = cardinality(conn, tests[i]);
    ORVANE_TRY(n);
    if (*n < best_size) {
      best = i;
      best_size = *n;
    }
  }
  const double whole = static_cast<double>(best_size);
  const double walked = static_cast<double>(std::max<size_t>(want, 1)) * static_cast<double>(total);
  if (best_size > 0 && whole * whole > walked) return std::optional<Narrowest>{};
  Narrowest out{tests[best], best_size, {}};
  for (size_t i = 0; i < tests.size(); ++i)
    if (i != best) out.rest.push_back(tests[i]);
  return std::optional<Narrowest>(std::move(out));
}

Result<std::vector<std::string>> index_members(Connection& conn, const MemberTest& t) {
  auto r = t.scored ? conn.command({"ZRANGE", t.key, "0", "-1"}) : conn.command({"SMEMBERS", t.key});
  ORVANE_TRY(r);
  return texts_reply(*r);
}

// The fifteen keys of repair_archive_order: the archive's creation orders
// of statuses 0 to 5, their status sets, the mixed mark and its check, and
// archived:all.
std::vector<std::string> archive_order_keys(const std::string& p) {
  std::vector<std::string> keys;
  for (int32_t s = 0; s <= kOrderLastStatus; ++s) keys.push_back(archived_by_created_key(p, static_cast<JobStatus>(s)));
  for (int32_t s = 0; s <= kOrderLastStatus; ++s) keys.push_back(archived_status_key(p, static_cast<JobStatus>(s)));
  keys.push_back(listing_order_mixed_key(p));
  keys.push_back(listing_order_checked_key(p));
  keys.push_back(archived_all_key(p));
  return keys;
}

// KEYS: those of archive_order_keys. ARGV: 1 the prefix of archived:<id>.
// Mends the archive's creation order where a writer of the previous release
// changed the status sets alone (repair_archive_order), before a listing
// reads a small index of the archive whole and scores it by that order.
const Script kRepairArchiveOrder{std::string(kDocumentTextLua) + std::string(kArchiveOrderRepairLua) + R"lua(
repair_archive_order(0, ARGV[1])
return 1
)lua"};

// The live half: jobs:all in creation order, or a small index read whole.
// Returns whether it walks.
Result<bool> add_live(Connection& conn, const std::string& p, const JobListFilter& f,
                      const std::optional<KeysetCursor>& cursor, size_t want,
                      std::vector<std::unique_ptr<Source>>& out) {
  std::vector<MemberTest> tests;
  if (f.status) tests.push_back({status_key(p, static_cast<JobStatus>(*f.status)), false});
  if (f.queue) tests.push_back({jobs_by_queue_key(p, *f.queue), false});
  if (f.task_name) tests.push_back({jobs_by_task_key(p, *f.task_name), false});
  if (f.namespace_) tests.push_back({by_ns_key(p, f.namespace_), false});
  const std::string all = jobs_all_key(p);
  auto total = conn.command({"ZCARD", all});
  ORVANE_TRY(total);
  auto live = integer_reply(*total);
  ORVANE_TRY(live);
  auto small = narrowest(conn, tests, *live, want);
  ORVANE_TRY(small);
  if (!*small) {
    out.push_back(walk_source(all, true, false, std::move(tests)));
    return true;
  }
  if ((*small)->size == 0) return false;
  auto ids = index_members(conn, (*small)->index);
  ORVANE_TRY(ids);
  auto keep = members_of_all(conn, (*small)->rest, *ids);
  ORVANE_TRY(keep);
  auto scores = scores_of(conn, all, *ids);
  ORVANE_TRY(scores);
  std::vector<ListingCandidate> list;
  for (size_t i = 0; i < ids->size(); ++i)
    if ((*keep)[i] && (*scores)[i]) list.push_back({std::move((*ids)[i]), -*(*scores)[i], false});
  out.push_back(fixed_source(std::move(list), cursor));
  return false;
}

// The archived half: archived:by_created:<status> for the status asked, or
// for every status merged; or a small index read whole. That is read after
// the live half, and only when the live half was read whole too (or is not
// listed): a job leaves the live keys for the archive and never goes back,
// so a job missing from a live read made earlier is in the archive's later
// one, while a live order walked batch by batch must meet the archive's in
// the same batches. `live_walks`: the live half walks.
Status add_archived(Connection& conn, const RedisStorage& store, const JobListFilter& f,
                    const std::optional<KeysetCursor>& cursor, size_t want, bool live_walks,
                    std::vector<std::unique_ptr<Source>>& out) {
  const std::string& p = store.prefix();
  std::vector<std::string> orders;
  if (f.status) {
    orders.push_back(archived_by_created_key(p, static_cast<JobStatus>(*f.status)));
  } else {
    for (int32_t s = 0; s <= kOrderLastStatus; ++s)
      orders.push_back(archived_by_created_key(p, static_cast<JobStatus>(s)));
  }
  std::vector<MemberTest> tests;
  if (f.queue) tests.push_back({archived_by_queue_key(p, *f.queue), false});
  if (f.namespace_) {
    // An older store fills the archive's namespace index by pages; until it
    // is whole the namespace is left to the documents.
    auto whole = conn.command({"EXISTS", ns_backfilled_key(p, IndexedFamily::Archived)});
    ORVANE_TRY(whole);
    if (whole->as_integer() == 1) tests.push_back({archived_by_ns_key(p, f.namespace_), true});
  }
  std::optional<Narrowest> small;
  if (!live_walks && !tests.empty()) {
    const std::vector<std::string> keys = archive_order_keys(p);
    const std::array<std::string, 1> args{archived_key(p, "")};
    auto repaired = conn.eval(kRepairArchiveOrder, keys, args);
    ORVANE_TRY(repaired);
    int64_t total = 0;
    Pipeline cards;
    for (const std::string& k : orders) cards.add({"ZCARD", k});
    auto replies = conn.run(cards);
    ORVANE_TRY(replies);
    for (const Reply& r : *replies) {
      auto n = integer_reply(r);
      ORVANE_TRY(n);
      total += *n;
    }
    auto found = narrowest(conn, tests, total, want);
    ORVANE_TRY(found);
    small = std::move(*found);
  }
  if (!small) {
    for (std::string& k : orders) out.push_back(walk_source(std::move(k), false, true, tests));
    return {};
  }
  if (small->size == 0) return {};
  auto ids = index_members(conn, small->index);
  ORVANE_TRY(ids);
  auto keep = members_of_all(conn, small->rest, *ids);
  ORVANE_TRY(keep);
  std::vector<ListingCandidate> list;
  for (const std::string& k : orders) {
    auto scores = scores_of(conn, k, *ids);
    ORVANE_TRY(scores);
    for (size_t i = 0; i < ids->size(); ++i)
      if ((*keep)[i] && (*scores)[i]) list.push_back({(*ids)[i], *(*scores)[i], true});
  }
  out.push_back(fixed_source(std::move(list), cursor));
  return {};
}

}  // namespace

ListingOrder::ListingOrder() = default;
ListingOrder::ListingOrder(ListingOrder&&) noexcept = default;
ListingOrder& ListingOrder::operator=(ListingOrder&&) noexcept = default;
ListingOrder::~ListingOrder() = default;

Result<ListingOrder> ListingOrder::open(Connection& conn, const RedisStorage& store, const JobListFilter& filter,
                                        const std::optional<KeysetCursor>& cursor, size_t want) {
  ListingOrder order;
  const std::string& p = store.prefix();
  order.prefix_ = p;
  order.oldest_ = filter.created_after;
  if (filter.created_before && (!cursor || *filter.created_before < cursor->key)) {
    order.position_ = KeysetCursor{*filter.created_before, std::string()};  // that time's whole group first
  } else {
    order.position_ = cursor;
  }
  if (filter.status && (*filter.status < 0 || *filter.status > kOrderLastStatus)) return order;
  const bool live = !filter.status || *filter.status < kOrderFirstArchived;
  const bool archived = !filter.status || *filter.status >= kOrderFirstArchived;
  bool live_walks = false;
  if (live) {
    auto walks = add_live(conn, p, filter, cursor, want, order.sources_);
    ORVANE_TRY(walks);
    live_walks = *walks;
  }
  if (archived) ORVANE_TRY(add_archived(conn, store, filter, cursor, want, live_walks, order.sources_));
  order.repairs_ = archived;
  order.walked_out_ =
      std::none_of(order.sources_.begin(), order.sources_.end(), [](const auto& s) { return s->walked; });
  return order;
}

Status ListingOrder::read_batch(Connection& conn, size_t count) {
  std::vector<Source*> walks;
  for (auto& s : sources_)
    if (s->walked) walks.push_back(s.get());
  std::vector<std::string> keys;
  if (repairs_) keys = archive_order_keys(prefix_);
  const size_t budget = std::max<size_t>(kLookBudget / std::max<size_t>(walks.size(), 1), 64);
  std::vector<std::string> args{repairs_ ? "1" : "0",
                                position_ ? "1" : "0",
                                position_ ? order_score_text(position_->key) : std::string(),
                                position_ ? position_->id : std::string(),
                                std::to_string(std::clamp<size_t>(count, 1, kLongestWalk)),
                                oldest_ ? order_score_text(*oldest_) : std::string(),
                                std::to_string(budget),
                                std::to_string(walks.size()),
                                archived_key(prefix_, "")};
  for (const Source* s : walks) {
    keys.push_back(s->order_key);
    std::string kinds;
    for (const MemberTest& t : s->tests) {
      keys.push_back(t.key);
      kinds.push_back(t.scored ? 'z' : 's');
    }
    args.push_back(s->negated ? "1" : "0");
    args.push_back(kinds);
    args.push_back(std::to_string(s->tests.size()));
  }
  auto r = conn.eval(kOrderAfter, keys, args);
  ORVANE_TRY(r);
  const auto bad = [] { return CoreError::redis("unexpected reply to the listing order script"); };
  if (r->kind != Reply::Kind::Array || r->elements.size() != 2 + walks.size()) return std::unexpected(bad());
  const Reply& cut = r->elements[0];
  const auto ended = r->elements[1].as_integer();
  if (!ended || cut.kind != Reply::Kind::Array) return std::unexpected(bad());
  for (size_t i = 0; i < walks.size(); ++i) {
    auto words = texts_reply(r->elements[2 + i]);
    ORVANE_TRY(words);
    if (words->size() % 2 != 0) return std::unexpected(bad());
    for (size_t w = 0; w < words->size(); w += 2)
      walks[i]->buffer.push_back({std::move((*words)[w]), order_score_ms((*words)[w + 1]), walks[i]->archived});
  }
  if (*ended == 1) {
    walked_out_ = true;
    return {};
  }
  auto cut_words = texts_reply(cut);
  ORVANE_TRY(cut_words);
  if (cut_words->size() != 2) return std::unexpected(bad());
  position_ = KeysetCursor{order_score_ms((*cut_words)[1]), std::move((*cut_words)[0])};
  read_to_ = position_;
  return {};
}

Result<std::vector<ListingCandidate>> ListingOrder::next(Connection& conn, size_t n) {
  std::vector<ListingCandidate> out;
  while (out.size() < n) {
    Source* best = nullptr;
    for (auto& s : sources_) {
      if (s->buffer.empty()) continue;
      if (!best || listed_before(s->buffer.front(), best->buffer.front())) best = s.get();
    }
    // A candidate beyond what the walks have read may yet be preceded by one
    // of theirs: read on first.
    const bool covered = best && (walked_out_ || (read_to_ && !after_position(best->buffer.front(), *read_to_)));
    if (!covered) {
      if (walked_out_) break;
      ORVANE_TRY(read_batch(conn, n - out.size()));
      continue;
    }
    ListingCandidate c = std::move(best->buffer.front());
    best->buffer.pop_front();
    if (last_id_ && *last_id_ == c.id) continue;  // the live copy of a job just listed archived
    last_id_ = c.id;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace orvane::storage::redis_backend

// The candidate order of the job listings; see listing_order.hpp.
#include "core/storage/redis_backend/listing_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>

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

// KEYS: an order index, scored by creation time or (ARGV[1] "1") by its
// negation, as jobs:all is; then the indexes a member must be in, each a set
// or (its letter in ARGV[7] "z") a sorted set. ARGV: 2 "1" with a position,
// 3 its creation time, 4 its id ("" for the position just before every job
// of that time), 5 how many, 6 the oldest creation time wanted ("" for no
// bound), 7 the kinds of the indexes ("s" or "z" each), 8 how many members
// one call may look at. Reply: {members, last id, its creation time, ended}:
// up to that many members strictly after the position in the listing order
// (newest created first, a tie by the larger id first) that are in every
// index, as id and creation time by turns; the last member looked at (where
// the next call starts), "" when none; and 1 when the order ran out or
// passed the oldest time, 0 when the count or the look budget stopped it.
// The budget bounds how long one call holds the server when the members
// asked for are few and far between.
//
// The server orders a tie by the member ascending, so by rank the order is
// the ranks descending when the scores are the times, and the groups of one
// score ascending, each walked down, when they are negated. A position
// inside a group is found by bisecting the group's ranks: the read costs its
// count and the logarithm of the group, however many jobs share the time (a
// batch enqueued in one millisecond). Ids compare byte by byte, as the server
// orders members (Lua's own comparison follows the server's locale).
const Script kOrderAfter{R"lua(
local key = KEYS[1]
local negated = ARGV[1] == '1'
local count = tonumber(ARGV[5])
local oldest = nil
if ARGV[6] ~= '' then oldest = tonumber(ARGV[6]) end
local kinds = ARGV[7]
local budget = tonumber(ARGV[8])
local looked = 0
local last_id, last_created = '', ''
local ended = false
-- Which of a page's ids are in every index: one membership read an index.
local function in_every(ids)
  local keep = {}
  for i = 1, #ids do keep[i] = true end
  if #ids == 0 then return keep end
  for t = 2, #KEYS do
    if string.byte(kinds, t - 1) == 122 then
      local scores = redis.call('ZMSCORE', KEYS[t], unpack(ids))
      for i = 1, #ids do
        if not scores[i] then keep[i] = false end
      end
    else
      local member = redis.call('SMISMEMBER', KEYS[t], unpack(ids))
      for i = 1, #ids do
        if member[i] == 0 then keep[i] = false end
      end
    end
  end
  return keep
end
-- Pages are the count still wanted, and larger when indexes are tested.
local least = 16
if #KEYS > 1 then least = 128 end
local function less(a, b)
  local n = math.min(#a, #b)
  for k = 1, n do
    local x, y = string.byte(a, k), string.byte(b, k)
    if x ~= y then return x < y end
  end
  return #a < #b
end
local function created_of(score)
  local v = tonumber(score)
  if negated then v = -v end
  return v
end
local out = {}
local done = false
-- Emits the members of ranks hi down to lo that are in every index; stops
-- once the count is reached, the budget spent or the oldest time passed.
local function emit_down(hi, lo)
  while hi >= lo and not done do
    local from = math.max(lo, hi - math.max(count - #out / 2, least) + 1)
    local page = redis.call('ZRANGE', key, from, hi, 'WITHSCORES')
    local ids = {}
    for k = #page - 1, 1, -2 do ids[#ids + 1] = page[k] end
    local keep = in_every(ids)
    local at = 0
    for k = #page - 1, 1, -2 do
      at = at + 1
      local created = created_of(page[k + 1])
      if oldest and created < oldest then
        done, ended = true, true
        return
      end
      local id = page[k]
      local text = string.format('%.0f', created)
      looked = looked + 1
      last_id, last_created = id, text
      if keep[at] then
        out[#out + 1] = id
        out[#out + 1] = text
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
  if ARGV[2] == '1' then
    local _, _, last = place(tonumber(ARGV[3]), ARGV[4])
    start = last
  end
  emit_down(start, 0)
  return {out, last_id, last_created, (done and not ended) and 0 or 1}
end
local r = 0
if ARGV[2] == '1' then
  local first, size, last = place(tonumber(ARGV[3]), ARGV[4])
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
return {out, last_id, last_created, (done and not ended) and 0 or 1}
)lua"};

// One ordered stream of candidates: either a walk down an order index
// (scored by creation time, or by its negation as jobs:all is), tested
// batch by batch, or a list read and ordered whole.
struct ListingOrder::Source {
  bool archived = false;
  std::string order_key;
  bool negated = false;
  std::vector<MemberTest> tests;
  // Where the walk stands: after this (creation time, id); an empty id
  // stands before every job of that time.
  std::optional<KeysetCursor> position;
  std::optional<int64_t> oldest;  // inclusive
  bool exhausted = false;
  std::deque<ListingCandidate> buffer;

  // The next members of the order that are in every tested index, up to
  // `count`; fewer when the order runs out or one call's look budget is
  // spent (the next call goes on from where it stopped).
  Status read(Connection& conn, size_t count) {
    std::vector<std::string> keys{order_key};
    std::string kinds;
    for (const MemberTest& t : tests) {
      keys.push_back(t.key);
      kinds.push_back(t.scored ? 'z' : 's');
    }
    const std::array<std::string, 8> args{negated ? "1" : "0",
                                          position ? "1" : "0",
                                          position ? order_score_text(position->key) : std::string(),
                                          position ? position->id : std::string(),
                                          std::to_string(count),
                                          oldest ? order_score_text(*oldest) : std::string(),
                                          kinds,
                                          std::to_string(kLookBudget)};
    auto r = conn.eval(kOrderAfter, keys, args);
    ORVANE_TRY(r);
    const auto bad = [] { return CoreError::redis("unexpected reply to the listing order script"); };
    if (r->kind != Reply::Kind::Array || r->elements.size() != 4) return std::unexpected(bad());
    auto words = texts_reply(r->elements[0]);
    ORVANE_TRY(words);
    const auto last_id = r->elements[1].as_text();
    const auto last_created = r->elements[2].as_text();
    const auto ended = r->elements[3].as_integer();
    if (words->size() % 2 != 0 || !last_id || !last_created || !ended) return std::unexpected(bad());
    for (size_t i = 0; i < words->size(); i += 2)
      buffer.push_back({std::move((*words)[i]), order_score_ms((*words)[i + 1]), archived});
    if (*ended == 1) exhausted = true;
    if (!last_id->empty()) position = KeysetCursor{order_score_ms(*last_created), std::string(*last_id)};
    return {};
  }

  // Refills the buffer with candidates that pass the tests: at least one
  // unless at the end.
  Status fill(Connection& conn, size_t want) {
    while (buffer.empty() && !exhausted) ORVANE_TRY(read(conn, std::clamp<size_t>(want, 1, kLongestWalk)));
    return {};
  }
};

namespace {

using Source = ListingOrder::Source;

std::unique_ptr<Source> fixed_source(std::vector<ListingCandidate> list, const std::optional<KeysetCursor>& cursor) {
  std::erase_if(list, [&](const ListingCandidate& c) { return !after_cursor(c, cursor); });
  std::sort(list.begin(), list.end(), listed_before);
  auto s = std::make_unique<Source>();
  s->exhausted = true;
  s->buffer.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return s;
}

std::unique_ptr<Source> walk_source(std::string order_key, bool negated, bool archived, std::vector<MemberTest> tests,
                                    const std::optional<KeysetCursor>& cursor, const JobListFilter& f) {
  auto s = std::make_unique<Source>();
  s->order_key = std::move(order_key);
  s->negated = negated;
  s->archived = archived;
  s->tests = std::move(tests);
  s->oldest = f.created_after;
  if (f.created_before && (!cursor || *f.created_before < cursor->key)) {
    s->position = KeysetCursor{*f.created_before, std::string()};  // that time's whole group first
  } else {
    s->position = cursor;
  }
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

// The live half: jobs:all in creation order, or a small index read whole.
Status add_live(Connection& conn, const std::string& p, const JobListFilter& f,
                const std::optional<KeysetCursor>& cursor, size_t want, std::vector<std::unique_ptr<Source>>& out) {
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
    out.push_back(walk_source(all, true, false, std::move(tests), cursor, f));
    return {};
  }
  if ((*small)->size == 0) return {};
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
  return {};
}

// The archived half: archived:by_created:<status> for the status asked, or
// for every status merged; or a small index read whole.
Status add_archived(Connection& conn, const std::string& p, const JobListFilter& f,
                    const std::optional<KeysetCursor>& cursor, size_t want, std::vector<std::unique_ptr<Source>>& out) {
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
  int64_t total = 0;
  if (!tests.empty()) {
    Pipeline cards;
    for (const std::string& k : orders) cards.add({"ZCARD", k});
    auto replies = conn.run(cards);
    ORVANE_TRY(replies);
    for (const Reply& r : *replies) {
      auto n = integer_reply(r);
      ORVANE_TRY(n);
      total += *n;
    }
  }
  auto small = narrowest(conn, tests, total, want);
  ORVANE_TRY(small);
  if (!*small) {
    for (std::string& k : orders) out.push_back(walk_source(std::move(k), false, true, tests, cursor, f));
    return {};
  }
  if ((*small)->size == 0) return {};
  auto ids = index_members(conn, (*small)->index);
  ORVANE_TRY(ids);
  auto keep = members_of_all(conn, (*small)->rest, *ids);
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
  if (filter.status && (*filter.status < 0 || *filter.status > kOrderLastStatus)) return order;
  const bool live = !filter.status || *filter.status < kOrderFirstArchived;
  const bool archived = !filter.status || *filter.status >= kOrderFirstArchived;
  if (live) ORVANE_TRY(add_live(conn, p, filter, cursor, want, order.sources_));
  if (archived) ORVANE_TRY(add_archived(conn, p, filter, cursor, want, order.sources_));
  return order;
}

Result<std::vector<ListingCandidate>> ListingOrder::next(Connection& conn, size_t n) {
  std::vector<ListingCandidate> out;
  while (out.size() < n) {
    Source* best = nullptr;
    for (auto& s : sources_) {
      ORVANE_TRY(s->fill(conn, n - out.size()));
      if (s->buffer.empty()) continue;
      if (!best || listed_before(s->buffer.front(), best->buffer.front())) best = s.get();
    }
    if (!best) break;
    ListingCandidate c = std::move(best->buffer.front());
    best->buffer.pop_front();
    if (last_id_ && *last_id_ == c.id) continue;  // the live copy of a job just listed archived
    last_id_ = c.id;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace orvane::storage::redis_backend

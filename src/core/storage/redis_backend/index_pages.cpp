// Paged reads of the document indices; see index_pages.hpp.
#include "core/storage/redis_backend/index_pages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/script.hpp"

namespace orvane::storage::redis_backend {
namespace {

// A score as Redis writes it back ("1700000000000", "1.5e+20", "inf") as
// whole milliseconds: NaN as 0, beyond the range clamped to its ends.
int64_t score_ms(std::string_view text) {
  const std::string owned(text);
  const double v = std::strtod(owned.c_str(), nullptr);
  if (std::isnan(v)) return 0;
  // The bound is 2^63, as the largest int64_t has no exact double. Clamping comes before the cast
  // because converting a double outside the integer's range is undefined.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A WITHSCORES reply: member and score alternately.
Result<std::vector<IndexMember>> scored(const Result<Reply>& reply) {
  ORVANE_TRY(reply);
  auto words = texts_reply(*reply);
  ORVANE_TRY(words);
  // An odd count is refused here, since the loop below reads the word after each member as its
  // score.
  if (words->size() % 2 != 0) return fail(CoreError::redis("unexpected reply: expected members with scores"));
  std::vector<IndexMember> out;
  out.reserve(words->size() / 2);
  for (size_t i = 0; i < words->size(); i += 2) out.push_back({std::move((*words)[i]), score_ms((*words)[i + 1])});
  return out;
}

// KEYS: the document, then the indices. ARGV: the member.
const Script kDropDangling{R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
for i = 2, #KEYS do redis.call('ZREM', KEYS[i], ARGV[1]) end
return 1
)lua"};

}  // namespace

Result<std::vector<IndexMember>> index_range_desc(Connection& conn, const std::string& key, int64_t start,
                                                  int64_t count) {
  // A count of 0 must not reach Redis: with start 0 the stop would be -1, which ZREVRANGE takes as
  // the last member, and the whole index would come back.
  if (count <= 0) return std::vector<IndexMember>{};
  // The stop rank is inclusive, hence the - 1: start 100 with count 50 reads ranks 100 to 149.
  return scored(
      conn.command({"ZREVRANGE", key, std::to_string(start), std::to_string(start + count - 1), "WITHSCORES"}));
}

Result<std::vector<IndexMember>> index_below_asc(Connection& conn, const std::string& key, int64_t below,
                                                 int64_t offset, int64_t count) {
  // ZRANGEBYSCORE treats a negative LIMIT count as no limit, so such a count ends here.
  if (count <= 0) return std::vector<IndexMember>{};
  return scored(conn.command({"ZRANGEBYSCORE", key, "-inf", "(" + std::to_string(below), "WITHSCORES", "LIMIT",
                              std::to_string(offset), std::to_string(count)}));
}

Result<std::vector<IndexMember>> index_page_after(Connection& conn, const std::string& key,
                                                  const std::optional<KeysetCursor>& cursor, int64_t limit) {
  if (limit <= 0) return std::vector<IndexMember>{};
  if (!cursor) return index_range_desc(conn, key, 0, limit);
  const std::string at = std::to_string(cursor->key);
  // The cursor's own score: the members with a smaller id, largest first.
  auto same = scored(conn.command({"ZRANGEBYSCORE", key, at, at, "WITHSCORES"}));
  ORVANE_TRY(same);
  std::vector<IndexMember> out;
  // Redis returns equal scores in ascending member order, so the walk runs backwards. With the
  // cursor at score 100 and id c, members a, b, c, d of that score and limit 3, it skips d and c,
  // takes b and a, and leaves one place for the lower scores.
  for (auto it = same->rbegin(); it != same->rend(); ++it) {
    if (it->id < cursor->id) out.push_back(std::move(*it));
    if (static_cast<int64_t>(out.size()) == limit) return out;
  }
  // The return inside the loop keeps the remaining count at 1 or more here. The opening bracket
  // excludes the cursor's score, whose members were handled above.
  auto lower = scored(conn.command({"ZREVRANGEBYSCORE", key, "(" + at, "-inf", "WITHSCORES", "LIMIT", "0",
                                    std::to_string(limit - static_cast<int64_t>(out.size()))}));
  ORVANE_TRY(lower);
  for (IndexMember& m : *lower) out.push_back(std::move(m));
  return out;
}

Status drop_dangling(Connection& conn, const std::string& document, const std::vector<std::string>& indices,
                     const std::string& id) {
  // The document goes first because the script tests KEYS[1] for existence and removes the member
  // from the keys after it.
  std::vector<std::string> keys{document};
  keys.insert(keys.end(), indices.begin(), indices.end());
  const std::array<std::string, 1> args{id};
  auto done = conn.eval(kDropDangling, keys, args);
  // A reply of 0, meaning the document exists again, counts as success just as 1 does; the caller
  // cannot tell them apart.
  ORVANE_TRY(done);
  return {};
}

Status backfill_ns_index_step(
    Connection& conn, std::string_view prefix, IndexedFamily family, const std::string& all_key,
    const std::function<Status(const std::vector<std::string>& ids, Pipeline& pipe)>& index_page) {
  const std::string done_key = ns_backfilled_key(prefix, family);
  const std::string cursor_key = ns_backfill_cursor_key(prefix, family);
  auto done = conn.command({"GET", done_key});
  ORVANE_TRY(done);
  // Once the marker exists, a call costs this single GET.
  if (!done->is_nil()) return {};
  auto stored = conn.command({"GET", cursor_key});
  ORVANE_TRY(stored);
  // Without a stored cursor the scan begins at 0, the value ZSCAN also returns when it has come
  // full circle.
  std::string cursor = stored->as_text() ? std::string(*stored->as_text()) : "0";
  auto scan = conn.command({"ZSCAN", all_key, cursor, "COUNT", "500"});
  ORVANE_TRY(scan);
  if (scan->kind != Reply::Kind::Array || scan->elements.size() != 2 || !scan->elements[0].as_text())
    return fail(CoreError::redis("unexpected reply to ZSCAN"));
  const std::string next(*scan->elements[0].as_text());
  auto words = texts_reply(scan->elements[1]);
  ORVANE_TRY(words);
  std::vector<std::string> ids;
  // The reply alternates member and score, so the step of 2 keeps the members. ZSCAN may return a
  // member more than once, or an empty page before the end, so the callback's writes have to bear
  // repeats and an empty list.
  for (size_t i = 0; i < words->size(); i += 2) ids.push_back((*words)[i]);
  Pipeline pipe;
  // A failure here returns before anything is sent: the stored cursor stays where it was and the
  // next call scans from the same place.
  ORVANE_TRY(index_page(ids, pipe));
  // Only a returned cursor of 0 ends the rebuild, not a short or empty page. The progress write is
  // queued behind the page's index writes, so the cursor does not move ahead of them.
  if (next != "0") {
    pipe.add({"SET", cursor_key, next});
  } else {
    pipe.add({"SET", done_key, "1"});
    pipe.add({"DEL", cursor_key});
  }
  auto ran = conn.run(pipe);
  ORVANE_TRY(ran);
  return first_error(*ran);
}

}  // namespace orvane::storage::redis_backend

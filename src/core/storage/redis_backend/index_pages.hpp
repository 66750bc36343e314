// Walking the sorted-set indices of the dead letters and the archive, whose
// members each name a document of their own (`dlq:<id>`, `archived:<id>`).
// A listing reads the index in pages, newest first, and loads each member's
// document; a member whose document is gone is dangling. The walkers page on
// past dangling members (a page is never cut short by them) and take each one
// out of the indices as they meet it, so the next read does not meet it again.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job_listing.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pipeline.hpp"

namespace orvane::storage::redis_backend {

struct IndexMember {
  std::string id;
  int64_t score = 0;
};

// Members `start` .. `start + count - 1` of `key` by rank, newest first
// (score descending, equal scores by member descending).
Result<std::vector<IndexMember>> index_range_desc(Connection& conn, const std::string& key, int64_t start,
                                                  int64_t count);
// Members of `key` scored below `below` (exclusive), oldest first, from
// `offset` on, at most `count`.
Result<std::vector<IndexMember>> index_below_asc(Connection& conn, const std::string& key, int64_t below,
                                                 int64_t offset, int64_t count);

// At most `limit` members of `key` that follow `cursor` newest first: the
// members of the cursor's score with a smaller id (largest first), then the
// members of lower scores. Without a cursor, the newest `limit`. The cursor's
// own member need not be in the index any more.
Result<std::vector<IndexMember>> index_page_after(Connection& conn, const std::string& key,
                                                  const std::optional<KeysetCursor>& cursor, int64_t limit);

// Takes `id` out of every key of `indices`, but only while `document` is
// still absent, so a document written again meanwhile keeps its members.
Status drop_dangling(Connection& conn, const std::string& document, const std::vector<std::string>& indices,
                     const std::string& id);

// One page of the one-time rebuild of a family's namespace index from its
// index of every entry (`all_key`), resumed from "<family>:by_ns:cursor" and
// ended for good by "<family>:by_ns:backfilled". `index_page` adds to `pipe`
// the index writes for the ids of the page; the cursor or the marker goes in
// the same pipeline.
Status backfill_ns_index_step(
    Connection& conn, std::string_view prefix, IndexedFamily family, const std::string& all_key,
    const std::function<Status(const std::vector<std::string>& ids, Pipeline& pipe)>& index_page);

}  // namespace orvane::storage::redis_backend

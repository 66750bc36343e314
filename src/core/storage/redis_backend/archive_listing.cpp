// The archive listings on Redis, by offset and by keyset, newest first. A
// listed job carries no payload and no result.
//
// Thread-safety: as RedisStorage.
#include "core/storage/redis_backend/archive_keys.hpp"
#include "core/storage/redis_backend/index_pages.hpp"
#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"
#include "core/storage/redis_backend/script.hpp"

namespace orvane::storage::redis_backend {

// Calls the overload that takes the prefix, so this is no recursion; the next function does the
// same.
std::string archived_all_key(const RedisStorage& store) { return archived_all_key(store.prefix()); }
std::string archived_expiry_key(const RedisStorage& store) { return archived_expiry_key(store.prefix()); }
std::string archived_walk_key(const RedisStorage& store, const std::optional<std::string>& ns) {
  return ns ? archived_by_ns_key(store.prefix(), ns) : archived_all_key(store);
}

Status drop_dangling_archived(Connection& conn, const RedisStorage& store, const std::string& walked,
                              const std::string& id) {
  std::vector<std::string> indices{archived_all_key(store), archived_expiry_key(store)};
  // A walk without a namespace goes over archived:all itself, which is already in the list and is
  // not added twice.
  if (walked != indices.front()) indices.push_back(walked);
  return drop_dangling(conn, archived_key(store.prefix(), id), indices, id);
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::IndexMember;

namespace {

constexpr int64_t kPage = 500;

// The archived job of the member, as a listing shows it; none when its
// document is gone (the member is dropped then).
Result<std::optional<Job>> listed(redis_backend::Connection& conn, const RedisStorage& store, const std::string& index,
                                  const IndexMember& m) {
  auto job = redis_backend::load_archived_job(conn, store, m.id);
  ORVANE_TRY(job);
  if (!*job) {
    ORVANE_TRY(redis_backend::drop_dangling_archived(conn, store, index, m.id));
    return job;
  }
  (*job)->payload.clear();
  (*job)->result.reset();
  return job;
}

}  // namespace

// The offset counts jobs visible to the namespace, not index positions, so each call walks from
// the newest member and loads the documents it skips too. With offset 2 and limit 3 it returns the
// third to fifth visible jobs. A negative offset counts as 0, and a limit below 1 gives an empty
// list without taking a connection.
Result<std::vector<Job>> RedisStorage::list_archived(int64_t limit, int64_t offset,
                                                     const std::optional<std::string>& ns) const {
  std::vector<Job> out;
  if (limit < 1) return out;
  offset = std::max<int64_t>(offset, 0);
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::archived_walk_key(*this, ns);
  int64_t skipped = 0;
  for (int64_t start = 0;;) {
    auto page = redis_backend::index_range_desc(*conn, index, start, kPage);
    ORVANE_TRY(page);
    int64_t dropped = 0;
    for (const IndexMember& m : *page) {
      auto job = listed(*conn, *this, index, m);
      ORVANE_TRY(job);
      if (!*job) {
        ++dropped;
        continue;
      }
      // A hidden job uses up neither offset nor limit, and it is not counted as dropped because it
      // stays in the index.
      if (!redis_backend::visible_in((*job)->namespace_, ns)) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      out.push_back(std::move(**job));
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<int64_t>(page->size()) < kPage) return out;
    // Dropped members have left the index and the later ones moved up. After a full page with 3
    // dropped the next starts 497 further on; a step of 500 would pass over three unseen jobs.
    start += kPage - dropped;
  }
}

Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t limit, const std::optional<KeysetCursor>& after,
                                                           const std::optional<std::string>& ns) const {
  std::vector<Job> out;
  if (limit < 1) return out;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::archived_walk_key(*this, ns);
  // A small limit reads small pages, so the end test below must compare with this size and not
  // with kPage.
  const int64_t page_size = std::min(limit, kPage);
  std::optional<KeysetCursor> cursor = after;
  for (;;) {
    auto page = redis_backend::index_page_after(*conn, index, cursor, page_size);
    ORVANE_TRY(page);
    for (const IndexMember& m : *page) {
      // Moves on before the job is checked, so hidden and dropped members are passed as well;
      // otherwise a full page of hidden jobs would be read again forever. The position is a score
      // and id, not a rank, so removals need no correction as in list_archived.
      cursor = KeysetCursor{m.score, m.id};
      auto job = listed(*conn, *this, index, m);
      ORVANE_TRY(job);
      if (!*job || !redis_backend::visible_in((*job)->namespace_, ns)) continue;
      out.push_back(std::move(**job));
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<int64_t>(page->size()) < page_size) return out;
  }
}

}  // namespace orvane::storage

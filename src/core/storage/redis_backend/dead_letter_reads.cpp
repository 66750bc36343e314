// The read side of the dead letters on Redis, and the passes that read before
// they delete: the listings by offset, by task and by keyset, the purge by
// task, and the retention count and purge.
//
// The listings without a namespace read `dlq:all`, with one the namespace's
// own `dlq:by_ns:<seg>`, newest first, page after page until they hold what
// was asked for or the index ends; a member whose document is gone is taken
// out of the index as it is met and never cuts a page short. The retention
// pair covers one namespace (none: the entries stored without one), each by
// its own windows: an entry with a time-to-live of its own is due once that
// ran out (at failed_at + ttl), one without it once it failed before the
// window's cutoff.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include <algorithm>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/dead_letter_docs.hpp"
#include "core/storage/redis_backend/dead_letter_keys.hpp"
#include "core/storage/redis_backend/dead_letter_walk.hpp"
#include "core/storage/redis_backend/index_pages.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::DeadLetterDoc;
using redis_backend::IndexMember;
using redis_backend::Pipeline;

namespace redis_backend {

Result<std::vector<std::optional<std::string>>> load_dead_docs(Connection& conn, const RedisStorage& store,
                                                               const std::vector<IndexMember>& members) {
  std::vector<std::optional<std::string>> out;
  if (members.empty()) return out;
  Pipeline gets;
  for (const IndexMember& m : members) gets.add({"GET", dlq_key(store, m.id)});
  auto docs = conn.run(gets);
  ORVANE_TRY(docs);
  out.reserve(docs->size());
  for (const Reply& r : *docs) {
    auto text = text_reply(r);
    ORVANE_TRY(text);
    out.push_back(std::move(*text));
  }
  return out;
}

Status drop_dangling_dead(Connection& conn, const RedisStorage& store, const std::string& walked,
                          const std::string& id) {
  std::vector<std::string> indices{dlq_all_key(store)};
  if (walked != indices.front()) indices.push_back(walked);
  return drop_dangling(conn, dlq_key(store, id), indices, id);
}

Status walk_dead_newest_first(Connection& conn, const RedisStorage& store, const std::string& index,
                              const DeadVisitor& visit) {
  constexpr int64_t kPage = 500;
  for (int64_t start = 0;;) {
    auto page = index_range_desc(conn, index, start, kPage);
    ORVANE_TRY(page);
    auto docs = load_dead_docs(conn, store, *page);
    ORVANE_TRY(docs);
    int64_t dropped = 0;
    for (size_t i = 0; i < page->size(); ++i) {
      if (!(*docs)[i]) {
        ORVANE_TRY(drop_dangling_dead(conn, store, index, (*page)[i].id));
        ++dropped;
        continue;
      }
      auto doc = DeadLetterDoc::parse(*(*docs)[i]);
      if (!doc) return fail(CoreError::json(doc.error().text()));
      if (!visit(*doc)) return {};
    }
    if (static_cast<int64_t>(page->size()) < kPage) return {};
    start += kPage - dropped;
  }
}

}  // namespace redis_backend

namespace {

// The retention rule of one entry at `now`.
bool due(const DeadLetterDoc& d, std::optional<int64_t> cutoff, int64_t now) {
  if (d.result_ttl_ms) {
    int64_t end = 0;
    return !__builtin_add_overflow(d.failed_at, *d.result_ttl_ms, &end) && now >= end;
  }
  return cutoff && d.failed_at < *cutoff;
}

// Newest first, the entries `keep` accepts, after skipping `offset` of them.
Result<std::vector<DeadJobEntry>> listing(const RedisStorage& store, int64_t limit, int64_t offset,
                                          const std::optional<std::string>& ns,
                                          const std::function<bool(const DeadLetterDoc&)>& keep) {
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  offset = std::max<int64_t>(offset, 0);
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  int64_t skipped = 0;
  ORVANE_TRY(redis_backend::walk_dead_newest_first(*conn, store, redis_backend::dlq_walk_key(store, ns),
                                                   [&](const DeadLetterDoc& d) {
                                                     if (!redis_backend::visible_in(d.namespace_, ns) || !keep(d))
                                                       return true;
                                                     if (skipped < offset) {
                                                       ++skipped;
                                                       return true;
                                                     }
                                                     out.push_back(d.entry());
                                                     return static_cast<int64_t>(out.size()) < limit;
                                                   }));
  return out;
}

// Walks the namespace's own index (none: the entries stored without one)
// oldest first and counts the readable entries of the namespace that `is_due`
// accepts; when `deleting`, they go too, each batch's deletions in one
// pipeline. Unreadable entries are passed over and stay.
Result<uint64_t> retention_walk(const RedisStorage& store, const std::optional<std::string>& ns,
                                const std::function<bool(const DeadLetterDoc&)>& is_due, bool deleting) {
  auto conn = store.pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::dlq_by_ns_key(store.prefix(), ns);
  constexpr int64_t kPage = 500;
  uint64_t total = 0;
  for (int64_t kept = 0;;) {
    auto r = conn->command({"ZRANGE", index, std::to_string(kept), std::to_string(kept + kPage - 1), "WITHSCORES"});
    ORVANE_TRY(r);
    auto words = redis_backend::texts_reply(*r);
    ORVANE_TRY(words);
    std::vector<IndexMember> page;
    for (size_t i = 0; i + 1 < words->size(); i += 2) page.push_back({(*words)[i], 0});
    auto docs = redis_backend::load_dead_docs(*conn, store, page);
    ORVANE_TRY(docs);
    Pipeline pipe;
    for (size_t i = 0; i < page.size(); ++i) {
      if (!(*docs)[i]) {
        ORVANE_TRY(redis_backend::drop_dangling_dead(*conn, store, index, page[i].id));
        continue;
      }
      auto doc = DeadLetterDoc::parse(*(*docs)[i]);
      if (doc && doc->namespace_ == ns && is_due(*doc)) {
        ++total;
        if (deleting) {
          redis_backend::pipe_delete_dead(store, pipe, doc->id, &*doc);
          continue;
        }
      }
      ++kept;
    }
    if (!pipe.empty()) {
      auto done = conn->run(pipe);
      ORVANE_TRY(done);
      ORVANE_TRY(redis_backend::first_error(*done));
    }
    if (static_cast<int64_t>(page.size()) < kPage) return total;
  }
}

}  // namespace

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(int64_t limit, int64_t offset,
                                                             const std::optional<std::string>& ns) const {
  return listing(*this, limit, offset, ns, [](const DeadLetterDoc&) { return true; });
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                                     int64_t offset,
                                                                     const std::optional<std::string>& ns) const {
  return listing(*this, limit, offset, ns, [&](const DeadLetterDoc& d) { return d.task_name == task_name; });
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(const std::optional<std::string>& queue,
                                                                   const std::optional<std::string>& task_name,
                                                                   int64_t limit,
                                                                   const std::optional<KeysetCursor>& after,
                                                                   const std::optional<std::string>& ns) const {
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string index = redis_backend::dlq_walk_key(*this, ns);
  const int64_t page_size = std::min<int64_t>(limit, 500);
  std::optional<KeysetCursor> cursor = after;
  for (;;) {
    auto page = redis_backend::index_page_after(*conn, index, cursor, page_size);
    ORVANE_TRY(page);
    auto docs = redis_backend::load_dead_docs(*conn, *this, *page);
    ORVANE_TRY(docs);
    for (size_t i = 0; i < page->size(); ++i) {
      const IndexMember& m = (*page)[i];
      cursor = KeysetCursor{m.score, m.id};
      if (!(*docs)[i]) {
        ORVANE_TRY(redis_backend::drop_dangling_dead(*conn, *this, index, m.id));
        continue;
      }
      auto doc = DeadLetterDoc::parse(*(*docs)[i]);
      if (!doc) return fail(CoreError::json(doc.error().text()));
      if (!redis_backend::visible_in(doc->namespace_, ns)) continue;
      if (queue && doc->queue != *queue) continue;
      if (task_name && doc->task_name != *task_name) continue;
      // The cursor the caller hands back is the entry's own failure time.
      cursor = KeysetCursor{doc->failed_at, doc->id};
      out.push_back(doc->entry());
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
    if (static_cast<int64_t>(page->size()) < page_size) return out;
  }
}

Result<uint64_t> RedisStorage::purge_dead_by_task(std::string_view task_name,
                                                  const std::optional<std::string>& ns) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  std::vector<DeadLetterDoc> doomed;
  // Everything is read (an unreadable entry fails the call) before anything goes.
  ORVANE_TRY(redis_backend::walk_dead_newest_first(
      *conn, *this, redis_backend::dlq_walk_key(*this, ns), [&](const DeadLetterDoc& d) {
        if (d.task_name == task_name && redis_backend::visible_in(d.namespace_, ns)) doomed.push_back(d);
        return true;
      }));
  if (doomed.empty()) return uint64_t{0};
  Pipeline pipe;
  for (const DeadLetterDoc& d : doomed) redis_backend::pipe_delete_dead(*this, pipe, d.id, &d);
  auto done = conn->run(pipe);
  ORVANE_TRY(done);
  ORVANE_TRY(redis_backend::first_error(*done));
  return static_cast<uint64_t>(doomed.size());
}

Result<uint64_t> RedisStorage::count_dead(std::optional<int64_t> cutoff, int64_t now,
                                          const std::optional<std::string>& ns) const {
  return retention_walk(*this, ns, [&](const DeadLetterDoc& d) { return due(d, cutoff, now); }, false);
}

Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff,
                                                   const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  return retention_walk(*this, ns, [&](const DeadLetterDoc& d) { return due(d, cutoff, now); }, true);
}

}  // namespace orvane::storage

// Job reads on Redis: one job by id (live, else archived) and the filtered
// listings by offset and by keyset cursor. A listing walks its candidates in
// the listing order (listing_order.hpp) and loads their documents a few at a
// time until the page is full, filtering each document, so its cost grows
// with the page (and the offset), not with the store.
//
// A listing is not a snapshot, but a walk by cursor is exact while jobs
// move: every batch of candidates is read from the live and the archive
// orders at one instant (listing_order.hpp), a candidate archived before its
// document is read is read from the archive, and a job keeps its created_at
// and id when it is archived, so each job stored before a walk began that
// keeps matching its filter is listed once, in order.
//
// Thread-safety: as RedisStorage.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/storage/redis_backend/job_store.hpp"
#include "core/storage/redis_backend/listing_order.hpp"
#include "core/storage/redis_backend/listing_reads.hpp"
#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage::redis_backend {
namespace {

constexpr int32_t kFirstArchivedStatus = 2;
constexpr int32_t kLastStatus = 5;

// Documents read per MGET by a listing: one round trip per document made a
// listing over tens of thousands of jobs take seconds.
constexpr size_t kListingReadPage = 500;

using KeyOf = std::string (*)(std::string_view, std::string_view);

Result<std::vector<Job>> load_for_listing(Connection& conn, const RedisStorage& store,
                                          const std::vector<std::string>& ids, KeyOf key_of, bool archived) {
  std::vector<Job> out;
  out.reserve(ids.size());
  for (size_t from = 0; from < ids.size(); from += kListingReadPage) {
    const size_t to = std::min(ids.size(), from + kListingReadPage);
    std::vector<std::string> mget{"MGET"};
    mget.reserve(1 + to - from);
    for (size_t i = from; i < to; ++i) mget.push_back(key_of(store.prefix(), ids[i]));
    auto docs = conn.command(mget);
    ORVANE_TRY(docs);
    if (docs->kind != Reply::Kind::Array || docs->elements.size() != to - from)
      return std::unexpected(CoreError::redis("unexpected reply to MGET of job documents"));
    for (const Reply& doc : docs->elements) {
      if (doc.is_nil()) continue;  // gone since the index was read
      auto text = doc.as_text();
      if (!text) return std::unexpected(CoreError::redis("unexpected reply to MGET of job documents"));
      auto job = decode_job_document(*text);
      ORVANE_TRY(job);
      Job j = std::move(*job);
      // Dropped at once: every candidate is held until the page is cut.
      j.payload.clear();
      j.payload.shrink_to_fit();
      j.result.reset();
      if (archived) j.debounce_key.reset();  // as load_archived_job reads it
      out.push_back(std::move(j));
    }
  }
  return out;
}

bool contains(const std::optional<std::string>& field, const std::optional<std::string>& pattern) {
  if (!pattern) return true;
  return field && field->find(*pattern) != std::string::npos;
}

bool passes(const Job& j, const JobListFilter& f) {
  if (f.status && job_status_number(j.status) != *f.status) return false;
  if (f.queue && j.queue != *f.queue) return false;
  if (f.task_name && j.task_name != *f.task_name) return false;
  if (f.namespace_ && !(j.namespace_ && *j.namespace_ == *f.namespace_)) return false;
  if (!contains(j.metadata, f.metadata_like) || !contains(j.error, f.error_like)) return false;
  if (f.created_after && j.created_at < *f.created_after) return false;
  if (f.created_before && j.created_at > *f.created_before) return false;
  return true;
}

}  // namespace

Result<std::vector<std::string>> member_texts(const Result<Reply>& reply) {
  ORVANE_TRY(reply);
  if (reply->is_nil()) return std::vector<std::string>{};
  if (reply->kind != Reply::Kind::Array) return std::unexpected(CoreError::redis("unexpected reply to a set read"));
  std::vector<std::string> out;
  out.reserve(reply->elements.size());
  for (const Reply& e : reply->elements) {
    auto text = e.as_text();
    if (!text) return std::unexpected(CoreError::redis("unexpected member in a set read"));
    out.emplace_back(*text);
  }
  return out;
}

Result<std::vector<Job>> load_jobs_for_listing(Connection& conn, const RedisStorage& store,
                                               const std::vector<std::string>& ids) {
  return load_for_listing(conn, store, ids, &job_key, false);
}

Result<std::vector<Job>> load_archived_jobs_for_listing(Connection& conn, const RedisStorage& store,
                                                        const std::vector<std::string>& ids) {
  return load_for_listing(conn, store, ids, &archived_key, true);
}

Result<std::vector<Job>> load_listing_candidates(Connection& conn, const RedisStorage& store,
                                                 std::optional<int32_t> status) {
  const std::string& prefix = store.prefix();
  if (status) {
    if (*status < 0 || *status > kLastStatus) return std::vector<Job>{};
    if (*status < kFirstArchivedStatus) {
      auto ids = member_texts(conn.command({"SMEMBERS", status_key(prefix, static_cast<JobStatus>(*status))}));
      ORVANE_TRY(ids);
      return load_jobs_for_listing(conn, store, *ids);
    }
    auto ids = member_texts(conn.command({"SMEMBERS", archived_status_key(prefix, static_cast<JobStatus>(*status))}));
    ORVANE_TRY(ids);
    return load_archived_jobs_for_listing(conn, store, *ids);
  }
  auto live_ids = member_texts(conn.command({"ZRANGE", jobs_all_key(prefix), "0", "-1"}));
  ORVANE_TRY(live_ids);
  auto live = load_jobs_for_listing(conn, store, *live_ids);
  ORVANE_TRY(live);
  auto archived_ids = member_texts(conn.command({"ZRANGE", archived_all_key(prefix), "0", "-1"}));
  ORVANE_TRY(archived_ids);
  auto archived = load_archived_jobs_for_listing(conn, store, *archived_ids);
  ORVANE_TRY(archived);
  // Archived while the live half was read: the archived copy is the newer.
  std::unordered_set<std::string_view> finished;
  for (const Job& j : *archived) finished.insert(j.id);
  std::erase_if(*live, [&](const Job& j) { return finished.contains(j.id); });
  live->insert(live->end(), std::make_move_iterator(archived->begin()), std::make_move_iterator(archived->end()));
  return live;
}

namespace {

// Documents read per MGET while a page fills: what the page still needs,
// doubled whenever the documents of a read mostly fail the filters.
constexpr size_t kFirstDocRead = 8;

// The documents of `keys` by MGET, nil where there is none.
Result<std::vector<Reply>> documents(Connection& conn, const std::vector<std::string>& keys) {
  std::vector<std::string> mget{"MGET"};
  mget.insert(mget.end(), keys.begin(), keys.end());
  auto docs = conn.command(mget);
  ORVANE_TRY(docs);
  if (docs->kind != Reply::Kind::Array || docs->elements.size() != keys.size())
    return std::unexpected(CoreError::redis("unexpected reply to MGET of job documents"));
  return std::move(docs->elements);
}

// The candidates' documents as listing copies, live or archived as each was
// found; a live candidate whose document has gone since its order was read
// was archived meanwhile (a job keeps its creation time and id there, so it
// still stands where it was found) and is read from the archive, once the
// live reads are done. A document gone from both was deleted: skipped.
Result<std::vector<Job>> load_candidates(Connection& conn, const RedisStorage& store,
                                         const std::vector<ListingCandidate>& candidates) {
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const ListingCandidate& c : candidates)
    keys.push_back(c.archived ? archived_key(store.prefix(), c.id) : job_key(store.prefix(), c.id));
  auto docs = documents(conn, keys);
  ORVANE_TRY(docs);
  std::vector<bool> archived(candidates.size());
  std::vector<size_t> moved;
  for (size_t i = 0; i < candidates.size(); ++i) {
    archived[i] = candidates[i].archived;
    if ((*docs)[i].is_nil() && !archived[i]) moved.push_back(i);
  }
  if (!moved.empty()) {
    std::vector<std::string> again;
    for (size_t i : moved) again.push_back(archived_key(store.prefix(), candidates[i].id));
    auto found = documents(conn, again);
    ORVANE_TRY(found);
    for (size_t m = 0; m < moved.size(); ++m) {
      (*docs)[moved[m]] = std::move((*found)[m]);
      archived[moved[m]] = true;
    }
  }
  std::vector<Job> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Reply& doc = (*docs)[i];
    if (doc.is_nil()) continue;  // deleted since the index was read
    auto text = doc.as_text();
    if (!text) return std::unexpected(CoreError::redis("unexpected reply to MGET of job documents"));
    auto job = decode_job_document(*text);
    ORVANE_TRY(job);
    Job j = std::move(*job);
    j.payload.clear();
    j.payload.shrink_to_fit();
    j.result.reset();
    if (archived[i]) j.debounce_key.reset();  // as load_archived_job reads it
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

Result<std::vector<Job>> listing_page(Connection& conn, const RedisStorage& store, const JobListFilter& filter,
                                      const std::optional<KeysetCursor>& cursor, int64_t skip, int64_t limit) {
  std::vector<Job> page;
  if (limit < 1) return page;
  const auto need_total = static_cast<uint64_t>(skip) + static_cast<uint64_t>(limit);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(need_total, std::numeric_limits<uint32_t>::max()));
  auto order = ListingOrder::open(conn, store, filter, cursor, want);
  ORVANE_TRY(order);
  int64_t skipped = 0;
  size_t read = 0;
  while (static_cast<int64_t>(page.size()) < limit) {
    const uint64_t need = static_cast<uint64_t>(skip - skipped) + static_cast<uint64_t>(limit) - page.size();
    const size_t n = static_cast<size_t>(std::clamp<uint64_t>(need, 1, kListingReadPage));
    auto candidates = order->next(conn, std::max(n, read));
    ORVANE_TRY(candidates);
    if (candidates->empty()) break;
    auto jobs = load_candidates(conn, store, *candidates);
    ORVANE_TRY(jobs);
    size_t passed = 0;
    for (Job& j : *jobs) {
      if (!passes(j, filter)) continue;
      ++passed;
      if (skipped < skip) {
        ++skipped;
      } else if (static_cast<int64_t>(page.size()) < limit) {
        page.push_back(std::move(j));
      }
    }
    if (passed * 2 < candidates->size())
      read = std::min(kListingReadPage, std::max(kFirstDocRead, candidates->size() * 2));
  }
  return page;
}

}  // namespace orvane::storage::redis_backend

namespace orvane::storage {

using redis_backend::Connection;

Result<std::optional<Job>> RedisStorage::get_job(std::string_view id, const std::optional<std::string>& ns) const {
  ORVANE_TRY(redis_backend::refuse_nul({id, ns}));
  if (!redis_backend::is_job_id(id)) return std::optional<Job>();
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto job = redis_backend::load_job(*conn, *this, id);
  ORVANE_TRY(job);
  if (!*job) {
    job = redis_backend::load_archived_job(*conn, *this, id);
    ORVANE_TRY(job);
  }
  if (*job && !redis_backend::visible_in((*job)->namespace_, ns)) return std::optional<Job>();
  return job;
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered(const JobListFilter& filter, int64_t limit,
                                                          int64_t offset) const {
  if (limit < 1) return std::vector<Job>{};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::listing_page(*conn, *this, filter, std::nullopt, std::max<int64_t>(offset, 0), limit);
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                                const std::optional<KeysetCursor>& cursor) const {
  if (limit < 1) return std::vector<Job>{};
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return redis_backend::listing_page(*conn, *this, filter, cursor, 0, limit);
}

}  // namespace orvane::storage

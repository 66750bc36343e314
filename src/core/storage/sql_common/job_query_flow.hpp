// Job reads, written once for both SQL backends over their session
// (sql_db.hpp): by id over live and archived rows, filtered listings by
// offset and by keyset cursor (both tables merged), the archive listings,
// dependency edges, the error history and the cancel flag.
//
// The merged listings read both tables inside one snapshot (db.snapshot), so
// a job that finishes meanwhile is seen in exactly one of them; its
// created_at and id do not change when it moves, so keyset pages stay exact
// while jobs move. Runs on the caller's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_error_entry.hpp"
#include "core/records/job_listing.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

namespace job_query_detail {

inline JobListFilters to_sql(const JobListFilter& f) {
  return JobListFilters{f.status,     f.queue,         f.task_name,      f.metadata_like,
                        f.error_like, f.created_after, f.created_before, f.namespace_};
}

inline std::optional<PageCursor> to_sql(const std::optional<KeysetCursor>& c) {
  if (!c) return std::nullopt;
  return PageCursor{c->key, c->id};
}

// Finished statuses live in the archive; every other number in `jobs`.
inline bool archived_status(int32_t status) { return status >= 2 && status <= 5; }

inline int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// The listing order: newest created first, a tie by the larger id first.
inline bool newer_first(const Job& a, const Job& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

template <class Db, class Conn>
Result<std::vector<Job>> read_both(Conn& conn, const Statement& live, const Statement& archived) {
  auto a = Db::jobs(conn, live);
  ORVANE_TRY(a);
  auto b = Db::archived_jobs(conn, archived);
  ORVANE_TRY(b);
  a->insert(a->end(), std::make_move_iterator(b->begin()), std::make_move_iterator(b->end()));
  return a;
}

}  // namespace job_query_detail

template <class Db>
Result<std::optional<Job>> get_job(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) -> Result<std::optional<Job>> {
    auto job = Db::job_by_id(conn, id);
    ORVANE_TRY(job);
    if (*job && !visible_in((*job)->namespace_, ns)) return std::optional<Job>();
    return job;
  });
}

template <class Db>
Result<std::vector<Job>> list_jobs_filtered(const Db& db, const JobListFilter& filter, int64_t limit, int64_t offset) {
  using namespace job_query_detail;
  constexpr Dialect kDialect = Db::kDialect;
  const JobListFilters f = to_sql(filter);
  if (filter.status) {
    return db.autocommit([&](auto& conn) {
      return archived_status(*filter.status) ? Db::archived_jobs(conn, archived_list_page(kDialect, f, limit, offset))
                                             : Db::jobs(conn, job_list_page(kDialect, f, limit, offset));
    });
  }
  if (limit < 1) return std::vector<Job>{};
  int64_t n = saturating_add(limit, offset);
  if (n < 1) n = 0;
  auto rows = db.snapshot([&](auto& conn) {
    return read_both<Db>(conn, job_list_page(kDialect, f, n, 0), archived_list_page(kDialect, f, n, 0));
  });
  ORVANE_TRY(rows);
  // The keyset pages' order, so that a job sharing its millisecond with
  // jobs of the other table sits where the cursor pages put it: each table's
  // first n rows in that order hold the merged first n.
  std::sort(rows->begin(), rows->end(), newer_first);
  const size_t skip =
      static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(offset, 0), static_cast<int64_t>(rows->size())));
  std::vector<Job> page;
  for (size_t i = skip; i < rows->size() && static_cast<int64_t>(page.size()) < limit; ++i) {
    page.push_back(std::move((*rows)[i]));
  }
  return page;
}

template <class Db>
Result<std::vector<Job>> list_jobs_filtered_after(const Db& db, const JobListFilter& filter, int64_t limit,
                                                  const std::optional<KeysetCursor>& cursor) {
  using namespace job_query_detail;
  constexpr Dialect kDialect = Db::kDialect;
  if (limit < 1) return std::vector<Job>{};
  const JobListFilters f = to_sql(filter);
  const auto c = to_sql(cursor);
  if (filter.status) {
    return db.autocommit([&](auto& conn) {
      return archived_status(*filter.status) ? Db::archived_jobs(conn, archived_list_page_after(kDialect, f, c, limit))
                                             : Db::jobs(conn, job_list_page_after(kDialect, f, c, limit));
    });
  }
  auto rows = db.snapshot([&](auto& conn) {
    return read_both<Db>(conn, job_list_page_after(kDialect, f, c, limit),
                         archived_list_page_after(kDialect, f, c, limit));
  });
  ORVANE_TRY(rows);
  std::sort(rows->begin(), rows->end(), newer_first);
  if (static_cast<int64_t>(rows->size()) > limit) rows->resize(static_cast<size_t>(limit));
  return rows;
}

template <class Db>
Result<std::vector<Job>> list_archived(const Db& db, int64_t limit, int64_t offset,
                                       const std::optional<std::string>& ns) {
  const Statement st = archived_by_completion(Db::kDialect, limit, offset, ns_view(ns));
  return db.autocommit([&](auto& conn) { return Db::archived_jobs(conn, st); });
}

template <class Db>
Result<std::vector<Job>> list_archived_after(const Db& db, int64_t limit, const std::optional<KeysetCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<Job>{};
  const Statement st = archived_by_completion_after(Db::kDialect, limit, job_query_detail::to_sql(cursor), ns_view(ns));
  return db.autocommit([&](auto& conn) { return Db::archived_jobs(conn, st); });
}

namespace job_query_detail {

// Whether a job asked for under `ns` lies outside it (or is gone); never
// without a namespace, which sees every job and needs no read.
template <class Db>
Result<bool> outside_scope(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  if (!ns) return false;
  auto job = get_job(db, id, ns);
  ORVANE_TRY(job);
  return !job->has_value();
}

// The ids of one side of a job's dependency edges; none for a job outside `ns`.
template <class Db>
Result<std::vector<std::string>> edge_ids(const Db& db, std::string_view id, const std::optional<std::string>& ns,
                                          Statement (*edges)(Dialect, std::string_view)) {
  auto outside = outside_scope(db, id, ns);
  ORVANE_TRY(outside);
  if (*outside) return std::vector<std::string>{};
  return db.autocommit([&](auto& conn) { return Db::texts(conn, edges(Db::kDialect, id)); });
}

}  // namespace job_query_detail

template <class Db>
Result<std::vector<std::string>> get_dependents(const Db& db, std::string_view id,
                                                const std::optional<std::string>& ns) {
  return job_query_detail::edge_ids(db, id, ns, &dependent_ids_of_job);
}

template <class Db>
Result<std::vector<std::string>> get_dependencies(const Db& db, std::string_view id,
                                                  const std::optional<std::string>& ns) {
  return job_query_detail::edge_ids(db, id, ns, &dependency_ids_of_job);
}

template <class Db>
Result<std::vector<JobErrorEntry>> get_job_errors(const Db& db, std::string_view id,
                                                  const std::optional<std::string>& ns) {
  auto outside = job_query_detail::outside_scope(db, id, ns);
  ORVANE_TRY(outside);
  if (*outside) return std::vector<JobErrorEntry>{};
  return db.autocommit([&](auto& conn) -> Result<std::vector<JobErrorEntry>> {
    auto rows = conn.query(job_errors_by_job(Db::kDialect, id));
    ORVANE_TRY(rows);
    std::vector<JobErrorEntry> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(job_error_from_row(r));
    return out;
  });
}

template <class Db>
Result<bool> is_cancel_requested(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) -> Result<bool> {
    auto row = conn.query_one(cancel_flag_of_job(Db::kDialect, id));
    ORVANE_TRY(row);
    if (!*row) return false;
    if (!visible_in((*row)->opt_text(1), ns)) return false;
    return (*row)->int64(0) != 0;
  });
}

template <class Db>
Result<std::vector<std::string>> cancel_requested_among(const Db& db, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  return db.autocommit([&](auto& conn) -> Result<std::vector<std::string>> {
    for (const Statement& st : cancel_requested_among_chunks(Db::kDialect, ids)) {
      auto rows = conn.query(st);
      ORVANE_TRY(rows);
      for (const auto& r : *rows) out.push_back(r.text(0));
    }
    return out;
  });
}

}  // namespace orvane::storage::sql_common

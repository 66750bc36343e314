// Job reads on SQLite: by id over live and archived rows, filtered listings by
// offset and by keyset cursor (both tables merged), the archive listings,
// dependency edges, the error history and the cancel flag.
//
// The merged listings read both tables inside one read transaction, so a job
// that finishes meanwhile is seen in exactly one of them; its created_at and
// id do not change when it moves, so keyset pages stay exact while jobs move.
// Thread-safety: as SqliteStorage.
#include <algorithm>
#include <limits>

#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// Reads jobs from the live and archive tables and returns them in the caller's order. A filter
// that names a status is settled by one table, so paging happens in SQL on a single statement.
// Without a status both tables are read in one deferred transaction through read_both, then sorted
// and cut to the page in memory. Reads hanging off a job id first ask get_job whether the job is
// visible in the namespace, while the cancel flag checks the namespace on its own row.
sc::JobListFilters to_sql(const JobListFilter& f) {
  return sc::JobListFilters{f.status,     f.queue,         f.task_name,      f.metadata_like,
                            f.error_like, f.created_after, f.created_before, f.namespace_};
}

std::optional<sc::PageCursor> to_sql(const std::optional<KeysetCursor>& c) {
  if (!c) return std::nullopt;
  return sc::PageCursor{c->key, c->id};
}

// Finished statuses live in the archive; every other number in `jobs`.
bool archived_status(int32_t status) { return status >= 2 && status <= 5; }

// Tests against the limit by subtracting, since signed overflow in a + b would be undefined. With
// a = 10 and b = INT64_MAX, max - b is 0, 10 is greater, and the result stays at INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// Needs an open transaction on conn, or the two statements could see different states and a moving
// job could show up twice or not at all. The result is live rows followed by archived rows, not
// merged by time, so each caller sorts it.
Result<std::vector<Job>> read_both(Connection& conn, const Statement& live, const Statement& archived) {
  auto a = sqlite::query_jobs(conn, live, &sqlite::job_from_summary_row);
  ORVANE_TRY(a);
  auto b = sqlite::query_jobs(conn, archived, &sqlite::archived_job_from_summary_row);
  ORVANE_TRY(b);
  a->insert(a->end(), std::make_move_iterator(b->begin()), std::make_move_iterator(b->end()));
  return a;
}

}  // namespace

// A job outside the namespace gives the same empty result as an unknown id, so callers cannot tell
// the two apart.
Result<std::optional<Job>> SqliteStorage::get_job(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::optional<Job>> {
    auto job = sqlite::live_or_archived_job(conn, id);
    ORVANE_TRY(job);
    if (*job && !sqlite::visible_in((*job)->namespace_, ns)) return std::optional<Job>();
    return job;
  });
}

Result<std::vector<Job>> SqliteStorage::list_jobs_filtered(const JobListFilter& filter, int64_t limit,
                                                           int64_t offset) const {
  const sc::JobListFilters f = to_sql(filter);
  // A status places every match in one table: 3 reads the archive, 1 or 6 reads the live jobs. The
  // statement can then apply limit and offset itself.
  if (filter.status) {
    return with_connection([&](Connection& conn) {
      return archived_status(*filter.status)
                 ? sqlite::query_jobs(conn, sc::archived_list_page(kDialect, f, limit, offset),
                                      &sqlite::archived_job_from_summary_row)
                 : sqlite::query_jobs(conn, sc::job_list_page(kDialect, f, limit, offset),
                                      &sqlite::job_from_summary_row);
    });
  }
  if (limit < 1) return std::vector<Job>{};
  // The offset cannot be given to either table, because the skipped rows may come from both. Each
  // table returns its first limit + offset rows instead: limit 10 with offset 20 reads up to 30
  // from each, and the page is rows 20 to 29 of the merged order.
  int64_t n = saturating_add(limit, offset);
  // A negative offset can pull the sum below zero, as limit 10 with offset -20 gives -10. SQLite
  // takes a negative LIMIT as no limit, so the count is raised to 0.
  if (n < 1) n = 0;
  auto rows = transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    return read_both(conn, sc::job_list_page(kDialect, f, n, 0), sc::archived_list_page(kDialect, f, n, 0));
  });
  ORVANE_TRY(rows);
  // Only created_at is compared, so the sort has to be stable: jobs with equal times keep the
  // order they were read in, live before archived, and do not shuffle between pages.
  std::stable_sort(rows->begin(), rows->end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  // Clamped to the rows at hand: a negative offset skips nothing, and offset 100 over 40 rows
  // skips 40, which leaves the page empty.
  const size_t skip =
      static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(offset, 0), static_cast<int64_t>(rows->size())));
  std::vector<Job> page;
  for (size_t i = skip; i < rows->size() && static_cast<int64_t>(page.size()) < limit; ++i) {
    page.push_back(std::move((*rows)[i]));
  }
  return page;
}

Result<std::vector<Job>> SqliteStorage::list_jobs_filtered_after(const JobListFilter& filter, int64_t limit,
                                                                 const std::optional<KeysetCursor>& cursor) const {
  if (limit < 1) return std::vector<Job>{};
  const sc::JobListFilters f = to_sql(filter);
  const auto c = to_sql(cursor);
  if (filter.status) {
    return with_connection([&](Connection& conn) {
      return archived_status(*filter.status)
                 ? sqlite::query_jobs(conn, sc::archived_list_page_after(kDialect, f, c, limit),
                                      &sqlite::archived_job_from_summary_row)
                 : sqlite::query_jobs(conn, sc::job_list_page_after(kDialect, f, c, limit),
                                      &sqlite::job_from_summary_row);
    });
  }
  // Each table is asked for a full page past the cursor, which is enough because a merged page can
  // take at most limit rows from one table.
  auto rows = transaction(sqlite::Begin::Deferred, [&](Connection& conn) {
    return read_both(conn, sc::job_list_page_after(kDialect, f, c, limit),
                     sc::archived_list_page_after(kDialect, f, c, limit));
  });
  ORVANE_TRY(rows);
  // Ties on created_at are broken by id, both descending, so the order is total and a cursor made
  // of the two marks one exact place in it. Changing this order without the statements' order
  // would make pages skip or repeat jobs.
  std::sort(rows->begin(), rows->end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  // With limit 50 up to 100 rows were merged. The ones cut here sort after the last row kept, so a
  // cursor taken from that row finds them again on the next page.
  if (static_cast<int64_t>(rows->size()) > limit) rows->resize(static_cast<size_t>(limit));
  return rows;
}

// Only the archive is read, so the statement's own order and paging are final and nothing is
// sorted here.
Result<std::vector<Job>> SqliteStorage::list_archived(int64_t limit, int64_t offset,
                                                      const std::optional<std::string>& ns) const {
  const Statement st = sc::archived_by_completion(kDialect, limit, offset, sqlite::ns_view(ns));
  return with_connection(
      [&](Connection& conn) { return sqlite::query_jobs(conn, st, &sqlite::archived_job_from_summary_row); });
}

Result<std::vector<Job>> SqliteStorage::list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                            const std::optional<std::string>& ns) const {
  if (limit < 1) return std::vector<Job>{};
  const Statement st = sc::archived_by_completion_after(kDialect, limit, to_sql(cursor), sqlite::ns_view(ns));
  return with_connection(
      [&](Connection& conn) { return sqlite::query_jobs(conn, st, &sqlite::archived_job_from_summary_row); });
}

Result<std::vector<std::string>> SqliteStorage::get_dependents(std::string_view id,
                                                               const std::optional<std::string>& ns) const {
  // The edge query takes no namespace, so visibility is checked on the job first. A hidden or
  // unknown job yields an empty list, just like a job without dependents.
  if (ns) {
    auto job = get_job(id, ns);
    ORVANE_TRY(job);
    if (!*job) return std::vector<std::string>{};
  }
  return with_connection(
      [&](Connection& conn) { return sqlite::query_texts(conn, sc::dependent_ids_of_job(kDialect, id)); });
}

Result<std::vector<std::string>> SqliteStorage::get_dependencies(std::string_view id,
                                                                 const std::optional<std::string>& ns) const {
  if (ns) {
    auto job = get_job(id, ns);
    ORVANE_TRY(job);
    if (!*job) return std::vector<std::string>{};
  }
  return with_connection(
      [&](Connection& conn) { return sqlite::query_texts(conn, sc::dependency_ids_of_job(kDialect, id)); });
}

Result<std::vector<JobErrorEntry>> SqliteStorage::get_job_errors(std::string_view id,
                                                                 const std::optional<std::string>& ns) const {
  // The error query is by job id alone, so the namespace is enforced here through the job itself.
  if (ns) {
    auto job = get_job(id, ns);
    ORVANE_TRY(job);
    if (!*job) return std::vector<JobErrorEntry>{};
  }
  return with_connection([&](Connection& conn) -> Result<std::vector<JobErrorEntry>> {
    auto rows = conn.query(sc::job_errors_by_job(kDialect, id));
    ORVANE_TRY(rows);
    std::vector<JobErrorEntry> out;
    out.reserve(rows->size());
    for (const sqlite::Row& r : *rows) {
      // Columns are read by position and fill JobErrorEntry in field order, so the select list,
      // these indexes and the struct must change together.
      out.push_back({r.text(0), r.text(1), r.int32(2), r.text(3), r.int64(4)});
    }
    return out;
  });
}

Result<bool> SqliteStorage::is_cancel_requested(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto row = conn.query_one(sc::cancel_flag_of_job(kDialect, id));
    ORVANE_TRY(row);
    // A missing job, or one outside the namespace, answers false and not an error, so a caller
    // polling the flag simply carries on.
    if (!*row) return false;
    if (!sqlite::visible_in((*row)->opt_text(1), ns)) return false;
    return (*row)->int64(0) != 0;
  });
}

}  // namespace orvane::storage

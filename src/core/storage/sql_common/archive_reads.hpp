// Reads of `archived_jobs`: single jobs, the dependency checks against the
// archive, the listing pages, the per-status counts and the id batches of the
// archive's retention purges and row quota. The column lists are the archive's
// own (no has_deps, no debounce_key). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/job_lists.hpp"

namespace orvane::storage::sql_common {

// The 24 archive columns (full) or the 22 listing ones (no payload, result).
std::vector<Expr> archived_job_columns();
std::vector<Expr> archived_job_summary_columns();

Statement archived_job_by_id(Dialect d, std::string_view id);
// (status, namespace) of an archived job, LIMIT 1: enough for a dependency check.
Statement archived_status_by_id(Dialect d, std::string_view id);
// (id, status) of one of the listed jobs archived as anything but Complete.
Statement archived_unfinished_among(Dialect d, std::span<const std::string> ids);
// (job_id, dependency id, its status) of every dependency of the listed jobs
// archived as anything but Complete; chunked on SQLite, one statement on
// PostgreSQL.
std::vector<Statement> ended_dependencies_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids);

// The listing pages over the archive with the filters of the live pages.
Statement archived_list_page(Dialect d, const JobListFilters& f, int64_t limit, int64_t offset);
Statement archived_list_page_after(Dialect d, const JobListFilters& f, const std::optional<PageCursor>& cursor,
                                   int64_t limit);
// Newest completed first; a namespace limits the rows to it.
Statement archived_by_completion(Dialect d, int64_t limit, int64_t offset, std::optional<std::string_view> ns);
// The same by keyset: after (completed_at, id).
Statement archived_by_completion_after(Dialect d, int64_t limit, const std::optional<PageCursor>& cursor,
                                       std::optional<std::string_view> ns);

// (status, count), or with `per_queue` (queue, status, count), grouped.
Statement archived_status_counts(Dialect d, bool per_queue, std::optional<std::string_view> queue,
                                 std::optional<std::string_view> ns);

// COUNT(*) of the namespace's rows (none: rows without one).
Statement archived_namespace_count(Dialect d, std::optional<std::string_view> ns);
// Ids of the namespace's oldest rows by completion, then id.
Statement archived_trim_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit);
// Ids of Complete rows completed before `cutoff` (of the namespace when one
// is given); Failed, Dead and Cancelled rows are not purged this way.
Statement archived_completed_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
// The retention selections are strict about the namespace (none: the rows
// without one), since each namespace's rows go by its own windows.
// Ids, and count, of rows without a time-to-live of their own completed
// before `cutoff`.
Statement archived_ttl_window_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
Statement archived_ttl_window_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
// Ids, and count, of rows whose own time-to-live ran out before `now`.
Statement archived_ttl_row_ids(Dialect d, int64_t now, std::optional<std::string_view> ns, int64_t limit);
Statement archived_ttl_row_count(Dialect d, int64_t now, std::optional<std::string_view> ns);

// The deletes of the rows that hang off archived jobs, for one list of ids
// (SQLite callers cut the list at kIdChunk): the links (dependency edges on
// either side, replay history) and the history (job errors, task logs, task
// metrics).
std::vector<Statement> archived_links_delete(Dialect d, std::span<const std::string> ids);
std::vector<Statement> archived_history_delete(Dialect d, std::span<const std::string> ids);

}  // namespace orvane::storage::sql_common

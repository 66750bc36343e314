// Writes of `archived_jobs`: the one-row archive insert of a finished job and
// the delete of archive rows by id. A row is written once and later deleted;
// nothing updates it. Pure functions over values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The 24 archive columns in table order.
extern const std::string_view kArchivedJobColumns[24];

// INSERT of the job's 24 archive values (its terminal fields already set).
// Absent optional values: DEFAULT on PostgreSQL, left out on SQLite. No
// conflict clause: an id already archived fails with a unique violation.
Statement archived_jobs_insert(Dialect d, const Job& job);

// The archive rows of several jobs in one INSERT (an absent optional value
// bound as NULL, its column's default on both backends). At most
// kArchiveInsertRows jobs: each count of rows is a text of its own and a
// session prepares a few hundred texts at most, so a larger batch goes in
// inserts of that many and one of the rest, and these inserts never take more
// than that many of a session's prepared texts.
Statement archived_jobs_insert_rows(Dialect d, std::span<const Job> jobs);
inline constexpr size_t kArchiveInsertRows = 32;

// A Running job as a batch completion archives it: Complete at `now`,
// holding the completion's result (none when it has none).
void set_completed(Job& job, const std::optional<std::string>& result, int64_t now);

// The move of one finished job to the archive as it stands: its archive row,
// then its jobs, job_steps and execution_claims rows deleted, in that order.
std::array<Statement, 4> archive_move(Dialect d, const Job& job);

// DELETE of the listed archive rows, in one statement.
Statement archived_jobs_delete_by_ids(Dialect d, std::vector<std::string> ids);

// The bulk archive of finished jobs (Complete, Dead, Cancelled) that
// completed before `cutoff`, of the namespace when one is given: copies them
// into the archive, skipping ids already archived, and returns the ids it
// copied. Raw text over the 24 archive columns on both sides.
Statement archive_finished_insert(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
// The moved jobs' job_steps, execution_claims and jobs rows, for one list of
// ids (SQLite callers cut the list at kIdChunk).
std::vector<Statement> archived_moves_delete(Dialect d, std::span<const std::string> ids);
// The first of those alone: the job_steps rows of the listed jobs.
Statement moved_job_steps_delete(Dialect d, std::span<const std::string> ids);

}  // namespace orvane::storage::sql_common

// Writes of `archived_jobs`: the one-row archive insert of a finished job and
// the delete of archive rows by id. A row is written once and later deleted;
// nothing updates it. Pure functions over values; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/job.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The 24 archive columns in table order.
extern const std::string_view kArchivedJobColumns[24];

// INSERT of the job's 24 archive values (its terminal fields already set).
// Absent optional values: DEFAULT on PostgreSQL, left out on SQLite. No
// conflict clause: an id already archived fails with a unique violation.
Statement archived_jobs_insert(Dialect d, const Job& job);

// DELETE of the listed archive rows, in one statement.
Statement archived_jobs_delete_by_ids(Dialect d, std::vector<std::string> ids);

// The raw bulk archive of finished jobs (Complete, Dead, Cancelled) that
// completed before ?1: insert (skipping ids already archived), then delete.
// With `in_namespace` only the jobs whose namespace equals ?2 are moved.
std::string archive_finished_insert_sql(Dialect d, bool in_namespace = false);
std::string archive_finished_delete_sql(Dialect d, bool in_namespace = false);

}  // namespace orvane::storage::sql_common

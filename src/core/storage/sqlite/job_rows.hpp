// Row routines shared by the SQLite operation bodies: reading a job from a
// selected row, writing a job with its dependency rows, the archive move of a
// finished job and the dead-letter writer (the dependency check and the
// unique-holder lookup are written once for both SQL backends, in
// sql_common/job_row_flow.hpp). Each runs on the connection (and inside the
// transaction) of its caller.
//
// Thread-safety: as the connection passed in (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/built_job.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace orvane::storage::sqlite {

inline constexpr sql_common::Dialect kDialect = sql_common::Dialect::Sqlite;

// A row selected with job_columns (26) or job_summary_columns (24: payload and
// result left empty).
Job job_from_row(const Row& row);
Job job_from_summary_row(const Row& row);

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids);
// job_insert, then insert_dependency_rows.
Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids);
// The rows of a batch in chunks of kJobInsertChunk, one chunk's statements at
// a time, then each job's dependency rows (enqueue.cpp).
Status insert_job_batch(Connection& conn, std::span<const sql_common::JobRow> rows,
                        std::span<const sql_common::BuiltJob> built);
Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id);

// archived_jobs insert of `job` as given, then the jobs, job_steps and
// execution_claims rows deleted.
Status archive_job(Connection& conn, const Job& job);

// One dead_letter row for `job`; then, when the job is still in `jobs`, it is
// archived as Dead with `error` and completed_at = failed_at.
Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at);

}  // namespace orvane::storage::sqlite

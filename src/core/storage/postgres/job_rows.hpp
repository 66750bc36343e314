// Row routines shared by the PostgreSQL operation bodies: reading jobs from
// selected rows, writing a job with its dependency rows, the archive move of
// finished jobs, the dead-letter writer, the dependency gate of claim
// candidates, the claim guard and the archive delete with its child rows (the
// dependency check and the unique-holder lookup are written once for both
// SQL backends, in sql_common/job_row_flow.hpp). Private to
// core/storage/postgres.
//
// Thread-safety: each routine runs on the connection (and inside the
// transaction) of its caller, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sql_common/dependency_gate.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::postgres {

// Live rows of job_columns (26) or job_summary_columns (24: payload and
// result left empty); archived rows of the archive's 24 or 22 columns.
Job job_from_row(const Row& row);
Job job_from_summary_row(const Row& row);
Job archived_job_from_row(const Row& row);
Job archived_job_from_summary_row(const Row& row);

Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id);
// The live jobs among `ids`, whatever their status (job_columns).
Statement jobs_by_ids(std::span<const std::string> ids);
// The ids of the live jobs among `ids`, read without a lock.
Statement live_job_ids(std::span<const std::string> ids);
// The listed jobs' rows deleted whatever their status, returning
// job_columns; by the primary key alone, as below. A row another
// transaction holds locked is left as it is, not waited for.
Statement delete_unheld_jobs_returning(std::span<const std::string> ids);
// Locks the job's row for the caller's transaction unless another
// transaction holds it, which is not waited for: then CoreError::row_held,
// nothing written. A job without a row passes (the caller finds it gone).
Status hold_job_row(Connection& conn, std::string_view id);
// The listed jobs' execution claims deleted, returning (job_id, worker_id,
// epoch) as claim_fences_of_jobs reads them.
Statement delete_claims_of_jobs_returning(std::span<const std::string> ids);
// The live jobs among `ids` in `status`, locked until the transaction ends
// when `locked` (see for_update). Found by the primary key alone: with the
// status in the condition the server may read the status index instead,
// whose entries hold every version of a row claimed or ended since the last
// vacuum, so each read walked thousands of them in a drain.
Result<std::vector<Job>> jobs_among_ids_in_status(Connection& conn, std::span<const std::string> ids, JobStatus status,
                                                  bool locked);
// Read by id from jobs, else from archived_jobs.
Result<std::optional<Job>> live_or_archived_job(Connection& conn, std::string_view id);

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids);
// The job's row, then its dependency rows.
Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids);

// For each job as given: the archived_jobs insert, then its jobs, job_steps
// and execution_claims rows deleted; sent together, answered together.
Status archive_jobs(Connection& conn, std::span<const Job> jobs);
inline Status archive_job(Connection& conn, const Job& job) { return archive_jobs(conn, {&job, 1}); }

// One dead_letter row for `job`; then, when the job is still in `jobs`, it is
// archived as Dead with `error` and completed_at = failed_at.
Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at);

// A uniformly random epoch in 0..2^63-1 (sql_common/execution_claims.hpp).
using sql_common::draw_epoch;

// The dependency gate of a claim candidate (sql_common/dependency_gate.hpp).
using sql_common::DependencyGate;
Result<DependencyGate> dependency_gate(Connection& conn, std::string_view job_id);

// Whether a claim row read as (worker_id, epoch) from column `first` admits
// the owner and epoch (sql_common/claim_guard.hpp).
bool claim_admits(const Row& claim, size_t first, std::string_view owner, std::optional<int64_t> epoch);
// Whether `fence` still holds `job`, a Running job the caller read and locked
// in its transaction: the same attempt, and a claim row (locked here until
// the transaction ends, so no reclaim slips in before the caller's write)
// that admits the fence, or none.
Result<bool> fence_holds(Connection& conn, const Job& job, const AttemptFence& fence);

// Child rows of archived jobs (dependency edges, replay history; with
// `with_logs` also errors, logs and metrics), then the archive rows; returns
// the archive rows deleted.
Result<uint64_t> delete_archived(Connection& conn, std::vector<std::string> ids, bool with_logs);

}  // namespace orvane::storage::postgres

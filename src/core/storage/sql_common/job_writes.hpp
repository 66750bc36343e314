// The row writes of a job, written once for both SQL backends, each on the
// caller's connection inside its transaction: a new job with its dependency
// rows, the archive move of a finished job, and the dead-letter writer.
//
// A group of statements goes through run_all: sent together where the
// connection pipelines them (PostgreSQL's execute_all, one round trip),
// else one at a time (SQLite runs them in this process, so sending them
// together would save nothing). Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_id.hpp"
#include "core/records/new_job_row.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// `statements` in order; the first failure ends the run.
template <class Conn>
Status run_all(Conn& conn, std::span<const Statement> statements) {
  if constexpr (requires { conn.execute_all(statements); }) {
    ORVANE_TRY(conn.execute_all(statements));
  } else {
    for (const Statement& st : statements) ORVANE_TRY(conn.execute(st));
  }
  return {};
}

// One job_dependencies row per dependency of `job_id`.
template <class Conn>
Status insert_dependency_rows_on(Conn& conn, Dialect d, std::string_view job_id,
                                 std::span<const std::string> dependency_ids) {
  std::vector<Statement> rows;
  rows.reserve(dependency_ids.size());
  for (const std::string& dep : dependency_ids) rows.push_back(dependency_insert(d, new_job_id(), job_id, dep));
  return run_all(conn, std::span<const Statement>(rows));
}

// The job's row, then its dependency rows.
template <class Conn>
Status insert_job_on(Conn& conn, Dialect d, const Job& job, std::span<const std::string> dependency_ids) {
  const auto topic = storage::metadata_topic_subscription(job.notes);
  ORVANE_TRY(conn.execute(job_insert(d, storage::new_job_row(job, topic))));
  return insert_dependency_rows_on(conn, d, job.id, dependency_ids);
}

// The archived_jobs insert of `job` as given, then its jobs, job_steps and
// execution_claims rows deleted.
template <class Conn>
Status archive_job_on(Conn& conn, Dialect d, const Job& job) {
  const auto moves = archive_move(d, job);
  return run_all(conn, std::span<const Statement>(moves));
}

// One dead_letter row for `job`; then, when the job is still in `jobs`, it is
// archived as Dead with `error` and completed_at = failed_at. The live row is
// read as Db::locked, like every other ending: on PostgreSQL a put-back and a
// new claim of the job wait for this transaction instead of being ended by
// it.
template <class Db, class Conn>
Status insert_dead_letter_on(Conn& conn, const Job& job, std::string_view error,
                             const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
  const DeadLetterRow row = dead_letter_row_of(job, error, reason, shed, failed_at);
  ORVANE_TRY(conn.execute(dead_letter_insert(Db::kDialect, row)));
  auto live = Db::job(conn, Db::locked(job_by_id(Db::kDialect, job.id)));
  ORVANE_TRY(live);
  if (!*live) return {};
  Job dead = std::move(**live);
  dead.status = JobStatus::Dead;
  dead.error = std::string(error);
  dead.completed_at = failed_at;
  return Db::archive_job(conn, dead);
}

}  // namespace orvane::storage::sql_common

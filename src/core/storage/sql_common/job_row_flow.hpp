// Row routines written once for both SQL backends over their session
// (sql_db.hpp), each on the caller's connection inside its transaction: the
// dependency check and unique-holder lookup of an enqueue, and jobs ended
// before they ran (taken out Pending with a reason, or expired at claim
// time) and archived. Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Read by id from jobs (full columns), else from archived_jobs.
template <class Conn, class Read>
Result<std::optional<Job>> live_or_archived_on(Conn& conn, Dialect d, std::string_view id, Read live, Read archived) {
  auto found = read_job(conn, job_by_id(d, id), live);
  if (!found || *found) return found;
  return read_job(conn, archived_job_by_id(d, id), archived);
}

// Passes when the dependency is live, neither Dead nor Cancelled, and of the
// same namespace, or archived Complete in it; otherwise fails with
// Db::abort_signal(), which rolls the enqueue back.
template <class Db, class Conn>
Status check_dependency_on(Conn& conn, std::string_view dependency_id, const std::optional<std::string>& ns) {
  auto live = Db::job(conn, job_by_id(Db::kDialect, dependency_id));
  ORVANE_TRY(live);
  if (*live) {
    const Job& dep = **live;
    if (dep.status == JobStatus::Dead || dep.status == JobStatus::Cancelled || dep.namespace_ != ns)
      return fail(Db::abort_signal());
    return {};
  }
  auto archived = conn.query_one(archived_status_by_id(Db::kDialect, dependency_id));
  ORVANE_TRY(archived);
  if (!*archived) return fail(Db::abort_signal());
  const auto& row = **archived;
  if (job_status_from_number(row.int64(0)) != JobStatus::Complete || row.opt_text(1) != ns)
    return fail(Db::abort_signal());
  return {};
}

// The live job holding `unique_key` in the namespace, if any.
template <class Db, class Conn>
Result<std::optional<Job>> find_unique_holder_on(Conn& conn, std::string_view unique_key,
                                                 const std::optional<std::string>& ns) {
  return Db::job(conn, unique_holder(Db::kDialect, unique_key, ns_view(ns)));
}

// Each job Cancelled with completed_at = now and error = reason, archived.
template <class Db, class Conn>
Result<std::vector<Job>> take_out_jobs_on(Conn& conn, std::vector<Job> jobs, int64_t now, std::string_view reason) {
  for (Job& j : jobs) {
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = std::string(reason);
  }
  ORVANE_TRY(Db::archive_jobs(conn, jobs));
  return jobs;
}

// The job becomes Cancelled "expired before execution" and is archived.
template <class Db, class Conn>
Result<Job> expire_candidate_on(Conn& conn, std::string_view job_id, int64_t now) {
  auto job = Db::job(conn, job_by_id(Db::kDialect, job_id));
  ORVANE_TRY(job);
  if (!*job) return fail(CoreError::database(fmt::format("no job row for {}", job_id)));
  Job j = std::move(**job);
  j.status = JobStatus::Cancelled;
  j.completed_at = now;
  j.error = std::string(kReasonExpiredBeforeExecution);
  ORVANE_TRY(Db::archive_job(conn, j));
  return j;
}

}  // namespace orvane::storage::sql_common

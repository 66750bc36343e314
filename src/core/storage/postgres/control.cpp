// Job control on request on PostgreSQL: cancel a Pending job, flag a Running
// one, set progress, take every Pending job of a task or queue out in
// bounded passes, and the retention purge of archived jobs.
//
//   Pending --cancel_job--> Cancelled (archived), then its dependents
//   Pending --revoke_task / purge_queue--> Cancelled "revoked" / "purged"
//           (archived, 500 per pass), then their dependents
//   Running --request_cancel--> Running with cancel_requested = 1
// Thread-safety: as PostgresStorage.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/storage/clock.hpp"
#include "core/storage/postgres/dependents.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/purge.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using sc::Statement;

Result<std::pair<bool, std::vector<Job>>> PostgresStorage::cancel_job(std::string_view id,
                                                                      const std::optional<std::string>& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  const int64_t now = now_ms();
  auto cancelled = transaction([&](Connection& conn) -> Result<bool> {
    auto job =
        postgres::query_job(conn, postgres::for_update(sc::pending_job_by_id(kDialect, id)), &postgres::job_from_row);
    ORVANE_TRY(job);
    if (!*job || !postgres::visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    ORVANE_TRY(postgres::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return Out{false, {}};
  // The cancel has committed: a failure to take the dependents out must not
  // report it as not done, or a caller would retry a cancel that happened.
  // The dependents stay pending behind a cancelled job until a later cascade.
  auto dependents = cascade_to_dependents(id, postgres::kReasonCancelled, ns);
  if (!dependents) {
    ORVANE_LOG_WARN(postgres::kLogTarget, "cancel_job({}): cancelling its dependents failed: {}", id,
                    dependents.error().message());
    return Out{true, {}};
  }
  return Out{true, std::move(*dependents)};
}

Result<bool> PostgresStorage::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::update_job_cancel_requested(kDialect, id, postgres::ns_view(ns)));
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Status PostgresStorage::update_progress(std::string_view id, int32_t progress,
                                        const std::optional<std::string>& ns) const {
  if (static_cast<uint32_t>(progress) > 100) return fail(CoreError::other("progress must be between 0 and 100"));
  return with_connection([&](Connection& conn) -> Status {
    auto n = conn.execute(sc::update_job_progress(kDialect, id, progress, postgres::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

Result<uint64_t> PostgresStorage::revoke_task(std::string_view task_name, const std::optional<std::string>& ns) const {
  return postgres::take_out_in_passes(
      *this, [&] { return sc::pending_batch_of_task(kDialect, task_name, postgres::ns_view(ns)); }, now_ms(), "revoked",
      "revoke_task", {});
}

Result<uint64_t> PostgresStorage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return postgres::take_out_in_passes(
      *this, [&] { return sc::pending_batch_of_queue(kDialect, queue, postgres::ns_view(ns)); }, now_ms(), "purged",
      "purge_queue", {});
}

}  // namespace orvane::storage

// Job control on request on SQLite: cancel a Pending job, flag a Running one,
// set progress, take every Pending job of a task or queue out in bounded
// passes, and the retention purge of archived jobs.
//
//   Pending --cancel_job--> Cancelled (archived), then its dependents
//   Pending --revoke_task / purge_queue--> Cancelled "revoked" / "purged"
//           (archived, 500 per pass), then their dependents
//   Running --request_cancel--> Running with cancel_requested = 1
// Thread-safety: as SqliteStorage.

#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sqlite/control_internal.hpp"
#include "core/storage/sqlite/dependents_internal.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace sqlite {

Result<uint64_t> take_out_in_passes(const SqliteStorage& storage, const std::function<Statement()>& select, int64_t now,
                                    std::string_view reason, std::string_view operation,
                                    const std::function<void(const std::vector<Job>&)>& observer) {
  uint64_t total = 0;
  for (;;) {
    auto pass = storage.write_tx([&](Connection& conn) -> Result<std::vector<Job>> {
      auto jobs = query_jobs(conn, select(), &job_from_row);
      ORVANE_TRY(jobs);
      return take_out_jobs(conn, std::move(*jobs), now, reason);
    });
    ORVANE_TRY(pass);
    total += pass->size();
    if (!pass->empty()) {
      if (observer) observer(*pass);
      cascade_logged(storage, *pass, kReasonCancelled, operation);
    }
    if (static_cast<int64_t>(pass->size()) < kPassSize) return total;
  }
}

}  // namespace sqlite

Result<std::pair<bool, std::vector<Job>>> SqliteStorage::cancel_job(std::string_view id,
                                                                    const std::optional<std::string>& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  const int64_t now = now_ms();
  auto cancelled = write_tx([&](Connection& conn) -> Result<bool> {
    auto job = sqlite::query_job(conn, sc::pending_job_by_id(kDialect, id), &sqlite::job_from_row);
    ORVANE_TRY(job);
    if (!*job || !sqlite::visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    ORVANE_TRY(sqlite::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return Out{false, {}};
  // The cancel has committed: a failure to take the dependents out must not
  // report it as not done, or a caller would retry a cancel that happened.
  // The dependents stay pending behind a cancelled job until a later cascade.
  auto dependents = cascade_to_dependents(id, sqlite::kReasonCancelled, ns);
  if (!dependents) {
    ORVANE_LOG_WARN(sqlite::kLogTarget, "cancel_job({}): cancelling its dependents failed: {}", id,
                    dependents.error().message());
    return Out{true, {}};
  }
  return Out{true, std::move(*dependents)};
}

Result<bool> SqliteStorage::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::update_job_cancel_requested(kDialect, id, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Status SqliteStorage::update_progress(std::string_view id, int32_t progress,
                                      const std::optional<std::string>& ns) const {
  if (static_cast<uint32_t>(progress) > 100) {
    return fail(CoreError::other("progress must be between 0 and 100"));
  }
  return with_connection([&](Connection& conn) -> Status {
    auto n = conn.execute(sc::update_job_progress(kDialect, id, progress, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

Result<uint64_t> SqliteStorage::revoke_task(std::string_view task_name, const std::optional<std::string>& ns) const {
  return sqlite::take_out_in_passes(*this,
                                    [&] { return sc::pending_batch_of_task(kDialect, task_name, sqlite::ns_view(ns)); },
                                    now_ms(), "revoked", "revoke_task", {});
}

Result<uint64_t> SqliteStorage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sqlite::take_out_in_passes(*this,
                                    [&] { return sc::pending_batch_of_queue(kDialect, queue, sqlite::ns_view(ns)); },
                                    now_ms(), "purged", "purge_queue", {});
}

}  // namespace orvane::storage

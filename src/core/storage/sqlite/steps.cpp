// Durable steps on SQLite: the load on a pooled connection, and each commit
// in one BEGIN IMMEDIATE transaction behind the claim guard, so a superseded
// attempt records nothing and two commits of one job never both find a
// position free. Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/step_flow.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

using sqlite::Connection;
using sqlite::kDialect;

Result<std::vector<StepRecord>> SqliteStorage::load_steps(std::string_view job_id,
                                                          const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<StepRecord>> {
    return sql_common::load_steps_on(conn, kDialect, job_id, ns);
  });
}

Result<bool> SqliteStorage::commit_run(const StepLease& lease, const StepCommit& step, const StepLimits& limits,
                                       const std::optional<std::string>& ns) const {
  auto cap = sql_common::run_caps(step, limits);
  ORVANE_TRY(cap);
  return write_tx([&](Connection& conn) -> Result<bool> {
    auto job_ns = sqlite::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return sql_common::commit_run_on(conn, kDialect, step, *cap, *job_ns);
  });
}

Result<SleepCommit> SqliteStorage::commit_sleep(const StepLease& lease, const StepCommit& step, int64_t wake_at,
                                                const StepLimits& limits, const std::optional<std::string>& ns) const {
  const StepLimits cap = limits.clamped();
  return write_tx([&](Connection& conn) -> Result<SleepCommit> {
    auto job_ns = sqlite::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return sql_common::commit_sleep_on(conn, kDialect, step, wake_at, cap, *job_ns);
  });
}

}  // namespace orvane::storage

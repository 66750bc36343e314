// Durable steps on PostgreSQL: the load on a pooled connection outside any
// transaction, and each commit in one transaction behind the claim guard,
// whose FOR UPDATE on the job row serialises the commits of one job: the
// second of two racing commits waits, then finds the first one's row at the
// position and answers already-committed. Thread-safety: as PostgresStorage.
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/step_flow.hpp"

namespace orvane::storage {

using postgres::Connection;
using postgres::kDialect;

Result<std::vector<StepRecord>> PostgresStorage::load_steps(std::string_view job_id,
                                                            const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::vector<StepRecord>> {
    return sql_common::load_steps_on(conn, kDialect, job_id, ns);
  });
}

Result<bool> PostgresStorage::commit_run(const StepLease& lease, const StepCommit& step, const StepLimits& limits,
                                         const std::optional<std::string>& ns) const {
  auto cap = sql_common::run_caps(step, limits);
  ORVANE_TRY(cap);
  return transaction([&](Connection& conn) -> Result<bool> {
    auto job_ns = postgres::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return sql_common::commit_run_on(conn, kDialect, step, *cap, *job_ns);
  });
}

Result<SleepCommit> PostgresStorage::commit_sleep(const StepLease& lease, const StepCommit& step, int64_t wake_at,
                                                  const StepLimits& limits,
                                                  const std::optional<std::string>& ns) const {
  const StepLimits cap = limits.clamped();
  return transaction([&](Connection& conn) -> Result<SleepCommit> {
    auto job_ns = postgres::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return sql_common::commit_sleep_on(conn, kDialect, step, wake_at, cap, *job_ns);
  });
}

}  // namespace orvane::storage

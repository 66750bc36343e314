// Durable steps on PostgreSQL: the bodies written once for both SQL backends
// (sql_common/step_flow.hpp) on PostgreSQL's session. The claim guard's FOR
// UPDATE on the job row serialises the commits of one job: the second of two
// racing commits waits, then finds the first one's row at the position and
// answers already-committed. Thread-safety: as PostgresStorage.
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/step_flow.hpp"

namespace orvane::storage {

using postgres::SqlDb;

Result<std::vector<StepRecord>> PostgresStorage::load_steps(std::string_view job_id,
                                                            const std::optional<std::string>& ns) const {
  return sql_common::load_steps(SqlDb{*this}, job_id, ns);
}

Result<bool> PostgresStorage::commit_run(const StepLease& lease, const StepCommit& step, const StepLimits& limits,
                                         const std::optional<std::string>& ns) const {
  return sql_common::commit_run(SqlDb{*this}, lease, step, limits, ns);
}

Result<SleepCommit> PostgresStorage::commit_sleep(const StepLease& lease, const StepCommit& step, int64_t wake_at,
                                                  const StepLimits& limits,
                                                  const std::optional<std::string>& ns) const {
  return sql_common::commit_sleep(SqlDb{*this}, lease, step, wake_at, limits, ns);
}

}  // namespace orvane::storage

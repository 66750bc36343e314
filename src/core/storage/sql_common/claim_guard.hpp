// The fence of a running attempt, written once for both SQL backends over
// their session (sql_db.hpp), on the caller's connection inside its
// transaction: the job must still be Running in the attempt and namespace
// asked, and its claim row, when there is one, held by the owner under the
// epoch. Runs on the caller's thread.
//
// The dialect's hook: Db::guard_state(id, hold), the (status, retry_count,
// namespace) read of the job, which with `hold` must keep the row from
// other writers until the transaction ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Whether a claim row held by `holder` under `stored` admits the owner and
// epoch: the owner must match, and the epochs when both exist (a claim taken
// before epochs, or a fence without one, is judged by its owner alone).
inline bool claim_admits(std::string_view holder, std::optional<int64_t> stored, std::string_view owner,
                         std::optional<int64_t> epoch) {
  return holder == owner && !(epoch && stored && *epoch != *stored);
}

// Returns the job's namespace, or ClaimLost. With `adopt` (the step commits)
// a job without a claim row gets one for the lease and passes. `adopt` or
// `hold` asks the state read to hold the job row, so that the fence still
// stands when the caller's writes commit.
template <class Db, class Conn>
Result<std::optional<std::string>> claim_guard_on(Conn& conn, std::string_view job_id, std::string_view owner,
                                                  int32_t attempt, std::optional<int64_t> epoch,
                                                  const std::optional<std::string>& ns, bool adopt, bool hold) {
  auto state = conn.query_one(Db::guard_state(job_id, adopt || hold));
  ORVANE_TRY(state);
  if (!*state) return fail(CoreError::claim_lost(std::string(job_id)));
  const auto& s = **state;
  std::optional<std::string> job_ns = s.opt_text(2);
  if (job_status_from_number(s.int64(0)) != JobStatus::Running || s.int32(1) != attempt || (ns && job_ns != ns)) {
    return fail(CoreError::claim_lost(std::string(job_id)));
  }
  auto fence = conn.query_one(claim_fence_of_job(Db::kDialect, job_id));
  ORVANE_TRY(fence);
  if (*fence) {
    if (!claim_admits((*fence)->text(0), (*fence)->opt_int64(1), owner, epoch)) {
      return fail(CoreError::claim_lost(std::string(job_id)));
    }
  } else if (adopt) {
    ClaimRow row{std::string(job_id), std::string(owner), now_ms(), epoch};
    ORVANE_TRY(conn.execute(claim_insert(Db::kDialect, row)));
  }
  return job_ns;
}

}  // namespace orvane::storage::sql_common

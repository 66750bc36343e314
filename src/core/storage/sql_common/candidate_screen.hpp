// The look each SQL backend's queue claim takes at a candidate of its window
// before starting it, written once over the backend's session (sql_db.hpp):
//
//   expires_at passed          --> Cancelled "expired before execution"
//   a dependency not finished  --> left Pending (Blocked)
//   a dependency that ended without completing, and no cascade reached the
//   job                        --> Cancelled "<reason>: <dependency id>"
//   otherwise                  --> the claim may start it
//
// A job ended here is archived in the claim's transaction and reported with
// the claim's expired jobs, whose dependents the walk over the queues then
// cancels. Runs on the claim's connection and thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/dependency_gate.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/job_reads.hpp"

namespace orvane::storage::sql_common {

// Whether the claim may start `cand` (a summary row of its window); a
// candidate it ends goes to `ended`.
template <class Db, class Conn>
Result<bool> screen_candidate(Conn& conn, const Job& cand, int64_t now, std::vector<Job>& ended) {
  if (cand.expires_at && *cand.expires_at < now) {
    auto gone = Db::expire_candidate(conn, cand.id, now);
    ORVANE_TRY(gone);
    ended.push_back(std::move(*gone));
    return false;
  }
  if (!cand.has_deps) return true;
  auto gate = Db::dependency_gate(conn, cand.id);
  ORVANE_TRY(gate);
  if (gate->verdict == DependencyGate::Verdict::Free) return true;
  if (gate->verdict == DependencyGate::Verdict::Blocked) return false;
  // Its dependency ended without completing and no cascade reached it: end
  // it here, so it cannot wait forever.
  const std::string_view reason = gate->dependency_status == JobStatus::Cancelled ? kReasonCancelled : kReasonFailed;
  auto job = Db::job(conn, job_by_id(Db::kDialect, cand.id));
  ORVANE_TRY(job);
  if (!*job) return false;
  auto taken = Db::take_out_jobs(conn, {std::move(**job)}, now, fmt::format("{}: {}", reason, gate->dependency_id));
  ORVANE_TRY(taken);
  ended.push_back(std::move(taken->front()));
  return false;
}

}  // namespace orvane::storage::sql_common

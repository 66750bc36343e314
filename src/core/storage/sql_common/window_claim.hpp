// One queue's claim by windows of candidates, written once for both SQL
// backends: the claim's own transaction reads the due Pending jobs of the
// queue in claim order, a window at a time, looks at each candidate
// (candidate_screen.hpp) and starts those that may run, until it has `want`
// jobs or the queue has no more. A window full of rows that cannot run yet
// (dependencies) must not hide the rows behind it: the next window starts
// after the last row seen (claim_windows.hpp).
//
// How a window's rows are read and how a candidate is moved to Running are
// the dialect's own steps, a `Steps` object the backend's claims.cpp makes
// for one claim:
//   Steps::Db                    the backend's session (sql_db.hpp)
//   steps.conn                   the claim's connection, in its transaction
//   steps.each_candidate(st, more, visit)
//                                reads the rows of the window `st` while
//                                more() holds, handing each to visit(job) as
//                                a candidate; answers the rows read
//   steps.start(cand, out)       moves `cand` to Running into `out`, or
//                                keeps it for end_window
//   steps.held()                 candidates start kept and not yet started
//   steps.end_window(out)        starts what start kept
// SQLite steps a cursor and starts each candidate as it comes; PostgreSQL
// reads the locked window whole and starts its runnable candidates together.
// Runs on the claim's connection and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/candidate_screen.hpp"
#include "core/storage/sql_common/claim_windows.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/queue_claim.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Up to `want` jobs of `queue` claimed on steps.conn, `window` candidates
// read at a time.
template <class Steps>
Result<QueueClaim> claim_by_windows(Steps& steps, const std::string& queue, int64_t now,
                                    const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want) {
  using Db = typename Steps::Db;
  QueueClaim out;
  std::optional<Job> last;
  auto more = [&] { return out.claimed.size() + steps.held() < want; };
  auto visit = [&](Job cand) -> Status {
    last = std::move(cand);
    auto may_start = screen_candidate<Db>(steps.conn, *last, now, out.expired);
    ORVANE_TRY(may_start);
    if (*may_start) ORVANE_TRY(steps.start(*last, out));
    return {};
  };
  while (out.claimed.size() < want) {
    const Statement st = last ? claim_candidates_after(Db::kDialect, queue, now, ns_view(ns), lifo, window, *last)
                              : claim_candidates(Db::kDialect, queue, now, ns_view(ns), lifo, window);
    auto seen = steps.each_candidate(st, more, visit);
    ORVANE_TRY(seen);
    ORVANE_TRY(steps.end_window(out));
    if (out.claimed.size() >= want || *seen < window || *seen == 0) break;
  }
  return out;
}

}  // namespace orvane::storage::sql_common

// The later windows of a claim and the read-back of what it claimed. A claim
// reads its candidates in windows (job_reads.hpp's claim_candidates first);
// a window full of jobs that cannot run yet (unfinished dependencies) must
// not hide the jobs behind it, so the next window starts strictly after the
// last candidate in claim order. On PostgreSQL every window locks its rows,
// skipping rows other claimers hold. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records/job.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// claim_candidate_columns of the due Pending jobs of the queue after `last`.
Statement claim_candidates_after(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns,
                                 bool lifo, int64_t limit, const Job& last);

}  // namespace orvane::storage::sql_common

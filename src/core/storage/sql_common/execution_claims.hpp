// Statements on `execution_claims`: the claim inserts, the owner move, the
// settle-deadline clear, the deletes and the four reads (debounce, timed-out
// scan, orphan scan, fence). Pure functions; safe from any thread.
//
// Claim row life: claim_insert* -> [update_claim_owner]* -> delete_claim or
// delete_stale_claims. update_claim_settle_deadline only ever clears.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/settle_mode.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// A uniformly random claim epoch in 0..2^63-1, from a per-thread generator.
int64_t draw_epoch();

struct ClaimRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;  // empty: column left to its default (NULL)
};

inline constexpr size_t kClaimInsertChunk = 5000;

Statement claim_insert(Dialect d, const ClaimRow& row);
// PostgreSQL only: ON CONFLICT (job_id) DO NOTHING; 1 changed row = written.
Statement claim_insert_if_absent(const ClaimRow& row);
// PostgreSQL only: chunks of at most 5000 rows, each returning the claims
// actually written (job_id, epoch). No rows: one statement that yields none.
std::vector<Statement> claim_insert_batch(std::span<const ClaimRow> rows);

// Moves a claim to a new owner only while `expected_owner` still holds it
// and, with an `expected_epoch`, only while the claim still carries that
// epoch (so a claim the same owner made again since is left alone).
Statement update_claim_owner(Dialect d, std::string_view new_owner, int64_t now_ms, std::optional<int64_t> epoch,
                             std::string_view job_id, std::string_view expected_owner,
                             std::optional<int64_t> expected_epoch = std::nullopt);

// Clears a set settle deadline. ExactEpoch: only under the mode's epoch;
// DeadlinePassed: only when the deadline is <= the mode's time; Unconditional
// clears any.
Statement update_claim_settle_deadline(Dialect d, std::string_view job_id, storage::SettleMode mode);

Statement delete_claim(Dialect d, std::string_view job_id);
// Claims taken before `cutoff` whose settle deadline is unset or before now,
// of jobs that are not Running (missing, or in any other status).
Statement delete_stale_claims(Dialect d, int64_t cutoff, int64_t now_ms);

// Which of the (at most 8) debounce candidates are claimed.
Statement claimed_job_ids(Dialect d, std::span<const std::string> job_ids);
// (job_id, settle_deadline_ms) of the listed claims that carry a deadline.
Statement settle_deadlines_of_jobs(Dialect d, std::span<const std::string> job_ids);
// Chunked form: run each chunk and concatenate the rows.
std::vector<Statement> settle_deadlines_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids);
// (job_id, worker_id) of every claim whose owner is not listed.
Statement claims_not_owned_by(Dialect d, std::span<const std::string> owners);
// Chunked form. Each chunk returns the claims whose owner is outside that
// chunk, so a claim is orphaned only when EVERY chunk returns it: intersect
// the job ids across chunks. PostgreSQL always gets one statement.
std::vector<Statement> claims_not_owned_by_chunks(Dialect d, std::span<const std::string> owners);
// (job_id, worker_id) of every claim held by `owner`.
Statement claims_owned_by(Dialect d, std::string_view owner);
// (job_id, worker_id, epoch) of the listed jobs' claims.
Statement claims_of_jobs(Dialect d, std::span<const std::string> job_ids);
// Chunked form: run each chunk and concatenate the rows.
std::vector<Statement> claims_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids);
// (worker_id, epoch) of the job's claim, LIMIT 1.
Statement claim_fence_of_job(Dialect d, std::string_view job_id);
// The job's row (job_columns) followed by its claim's worker_id and epoch
// (both NULL without a claim row), LIMIT 1: a settle's fence and the row it
// archives in one read.
Statement job_with_claim_by_id(Dialect d, std::string_view job_id);
// (job_id, worker_id, epoch) of the claims of the listed jobs; composed per
// call.
Statement claim_fences_of_jobs(Dialect d, std::span<const std::string> job_ids);

}  // namespace orvane::storage::sql_common

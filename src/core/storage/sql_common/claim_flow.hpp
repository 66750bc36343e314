// Claims of due jobs and the execution-claim rows, written once for both SQL
// backends over their session (sql_db.hpp). How one queue's jobs are taken
// is each backend's own (db.claim_queue): SQLite steps a cursor of
// candidates inside its write lock, PostgreSQL claims with one statement
// first and windows locked FOR UPDATE SKIP LOCKED after. What is shared is
// the walk over the queues in their order, and the rows beside a claim.
//
// What the session adds for claims:
//   db.claim_queue(queue, now, ns, lifo, window, want, owner)
//       up to `want` jobs of one queue, committed: a QueueClaim
//   db.note_claimed(n)       tells the backend's upkeep of `n` claims
//   Db::reclaim_state(id)    the job's status and attempt, read before a
//                            take-over of its claim
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/settle_mode.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/queue_claim.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// The first queue, in the order given, with a due job gives one.
template <class Db>
Result<DequeueOutcome> dequeue(const Db& db, const std::vector<std::string>& queues, int64_t now,
                               const std::optional<std::string>& ns, const LifoQueues& lifo,
                               std::optional<std::string_view> owner) {
  DequeueOutcome out;
  for (size_t rank = 0; rank < queues.size(); ++rank) {
    const std::string& queue = queues[rank];
    auto part = db.claim_queue(queue, now, ns, is_lifo(lifo, queue), kDequeueCandidateLimit, 1, owner);
    ORVANE_TRY(part);
    db.cascade_logged(part->expired, kReasonCancelled, "dequeue");
    out.expired.insert(out.expired.end(), std::make_move_iterator(part->expired.begin()),
                       std::make_move_iterator(part->expired.end()));
    if (!part->claimed.empty()) {
      db.note_claimed(part->claimed.size());
      out.claimed = std::move(part->claimed.front());
      if (!part->epochs.empty()) out.epoch = part->epochs.front();
      out.order = ClaimOrder::of(rank, is_lifo(lifo, queue), *out.claimed);
      return out;
    }
  }
  return out;
}

// Up to `limit` jobs, each queue claimed in its own transaction in the order
// given, so that a long batch holds no queue's rows across the others.
template <class Db>
Result<ClaimOutcome> claim_batch(const Db& db, const std::vector<std::string>& queues, int64_t now,
                                 const std::optional<std::string>& ns, uint32_t limit, const LifoQueues& lifo,
                                 std::optional<std::string_view> owner) {
  ClaimOutcome out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= limit) break;
    const size_t remaining = limit - out.claimed.size();
    const int64_t window = batch_claim_candidate_limit(static_cast<int64_t>(remaining));
    auto part = db.claim_queue(queue, now, ns, is_lifo(lifo, queue), window, remaining, owner);
    if (!part) {
      if (out.claimed.empty() && out.expired.empty()) return fail(std::move(part.error()));
      // Earlier queues committed: their jobs are Running (under the owner's
      // claims when one was given), so they are returned for the caller to
      // dispatch or put back, never left for nobody.
      ORVANE_LOG_WARN(Db::kLogTarget, "claim_batch: queue '{}' failed after {} jobs were claimed; returning them: {}",
                      queue, out.claimed.size(), part.error().message());
      return out;
    }
    db.cascade_logged(part->expired, kReasonCancelled, "claim_batch");
    db.note_claimed(part->claimed.size());
    std::move(part->claimed.begin(), part->claimed.end(), std::back_inserter(out.claimed));
    out.epochs.insert(out.epochs.end(), part->epochs.begin(), part->epochs.end());
    std::move(part->expired.begin(), part->expired.end(), std::back_inserter(out.expired));
  }
  return out;
}

template <class Db>
Status reschedule(const Db& db, std::string_view id, int64_t run_at, const std::optional<std::string>& ns) {
  return db.writer([&](auto& conn) -> Status {
    auto n = conn.execute(update_job_reschedule(Db::kDialect, id, run_at, ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

// With a namespace, only a job of that namespace has its claim cleared.
template <class Db>
Status clear_execution_claim(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  if (ns) {
    auto job = db.store.get_job(id, ns);
    ORVANE_TRY(job);
    if (!*job) return {};
  }
  return db.writer([&](auto& conn) { return run_on(conn, delete_claim(Db::kDialect, id)); });
}

// The claim handed to `new_owner` under a fresh epoch, when it is still
// `expected_owner`'s (and, given one, the attempt still runs).
template <class Db>
Result<ReclaimResult> reclaim_execution(const Db& db, std::string_view id, std::string_view expected_owner,
                                        std::string_view new_owner, std::optional<int64_t> expected_epoch,
                                        std::optional<int32_t> expected_attempt) {
  const int64_t epoch = draw_epoch();
  const int64_t now = now_ms();
  return db.write_tx([&](auto& conn) -> Result<ReclaimResult> {
    if (expected_attempt) {
      auto state = conn.query_one(Db::reclaim_state(id));
      ORVANE_TRY(state);
      if (!*state || job_status_from_number((*state)->int64(0)) != JobStatus::Running ||
          (*state)->int32(1) != *expected_attempt) {
        return ReclaimResult{false, epoch};
      }
    }
    auto n = conn.execute(update_claim_owner(Db::kDialect, new_owner, now, epoch, id, expected_owner, expected_epoch));
    ORVANE_TRY(n);
    return ReclaimResult{*n > 0, epoch};
  });
}

template <class Db>
Result<SettleOutcome> claim_settle(const Db& db, std::string_view id, SettleMode mode,
                                   const std::optional<std::string>& ns) {
  return db.write_tx([&](auto& conn) -> Result<SettleOutcome> {
    if (ns) {
      auto row = conn.query_one(job_namespace_by_id(Db::kDialect, id));
      ORVANE_TRY(row);
      if (!*row || (*row)->opt_text(0) != ns) return SettleOutcome::Kept;
    }
    auto n = conn.execute(update_claim_settle_deadline(Db::kDialect, id, mode));
    ORVANE_TRY(n);
    return *n == 0 ? SettleOutcome::Kept : SettleOutcome::Collected;
  });
}

template <class Db>
Result<uint64_t> purge_execution_claims(const Db& db, int64_t cutoff) {
  return db.writer([&](auto& conn) -> Result<uint64_t> {
    auto n = conn.execute(delete_stale_claims(Db::kDialect, cutoff, now_ms()));
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

template <class Db>
Result<FenceCheck> check_fence(const Db& db, std::string_view id, std::string_view owner, int32_t attempt,
                               std::optional<int64_t> epoch, const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) -> Result<FenceCheck> {
    auto guard = Db::claim_guard(conn, id, owner, attempt, epoch, ns, false);
    if (guard) return FenceCheck::Current;
    if (guard.error().code() == ErrorCode::ClaimLost) return FenceCheck::Superseded;
    return fail(std::move(guard.error()));
  });
}

}  // namespace orvane::storage::sql_common

// Claims of due jobs and the execution-claim rows on SQLite. Each queue is
// claimed in its own BEGIN IMMEDIATE transaction, so two claimers on one file
// never take the same job and a long batch does not hold the write lock
// across queues. A claim that names its owner writes the execution claims in
// that same transaction: there is no moment at which a job is Running and
// nobody's claim, so a claimer killed at any point leaves only jobs the orphan
// scan can see. Thread-safety: as SqliteStorage.
#include <algorithm>
#include <limits>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sqlite/dependents_internal.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

struct QueueClaim {
  std::vector<Job> claimed;
  std::vector<int64_t> epochs;  // with an owner, one per claimed job
  std::vector<Job> expired;
};

// The execution claim of a job just moved to Running. A row left from an
// earlier attempt (a put-back that could not clear it) is stale: replaced,
// with a fresh epoch, so that attempt's results stay fenced out.
// Nearly always there is none, so the insert is tried first and the row
// deleted only when the insert meets it.
Result<int64_t> write_claim(Connection& conn, const std::string& id, std::string_view owner, int64_t now) {
  const int64_t epoch = sqlite::draw_epoch();
  const sc::ClaimRow row{id, std::string(owner), now, epoch};
  auto inserted = conn.execute(sc::claim_insert(kDialect, row));
  if (inserted) return epoch;
  if (inserted.error().db_kind() != DbErrorKind::UniqueViolation) return fail(std::move(inserted.error()));
  ORVANE_TRY(conn.execute(sc::delete_claim(kDialect, id)));
  ORVANE_TRY(conn.execute(sc::claim_insert(kDialect, row)));
  return epoch;
}

// The next window of candidates after `last` in claim order. A window full of
// rows that cannot run yet (dependencies) must not hide the rows behind it.
Statement candidates_after(std::string_view queue, int64_t now, const std::optional<std::string>& ns, bool lifo,
                           int64_t limit, const Job& last) {
  auto c = [](std::string_view column) { return col("jobs", column); };
  std::optional<Cond> w;
  sc::and_into(w, sc::eq(c("queue"), val(Value::text(queue))));
  sc::and_into(w, sc::eq(c("status"), val(Value::int32(job_status_number(JobStatus::Pending)))));
  sc::and_into(w, Cond::cmp(c("scheduled_at"), CmpOp::Le, val(Value::int64(now))));
  sc::and_into(w, ns ? sc::eq(c("namespace"), val(Value::text(*ns))) : Cond::is_null(c("namespace")));
  CmpOp later = lifo ? CmpOp::Lt : CmpOp::Gt;
  Cond after = Cond::cmp(c("priority"), CmpOp::Lt, val(Value::int32(last.priority))) ||
               (sc::eq(c("priority"), val(Value::int32(last.priority))) &&
                Cond::cmp(c("scheduled_at"), later, val(Value::int64(last.scheduled_at)))) ||
               (sc::eq(c("priority"), val(Value::int32(last.priority))) &&
                sc::eq(c("scheduled_at"), val(Value::int64(last.scheduled_at))) &&
                Cond::cmp(c("id"), later, val(Value::text(last.id))));
  sc::and_into(w, std::move(after));
  return sc::Select("jobs", sc::job_summary_columns())
      .where(w)
      .order_by(sc::claim_order(lifo))
      .limit(limit)
      .render(kDialect);
}

// Claims up to `want` jobs of one queue on a connection inside its transaction.
// Candidates are stepped one at a time: a claim that is satisfied by its first
// rows never reads or decodes the rest of the window. Only the candidate in
// hand is ever changed while the cursor is open, and a change moves it out of
// the Pending range the cursor walks, so later rows are those an up-front read
// would have returned.
Result<QueueClaim> claim_in_queue(Connection& conn, const std::string& queue, int64_t now,
                                  const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                  std::optional<std::string_view> owner) {
  QueueClaim out;
  std::optional<Job> last;
  while (out.claimed.size() < want) {
    Statement st = last ? candidates_after(queue, now, ns, lifo, window, *last)
                        : sc::claim_candidates(kDialect, queue, now, sqlite::ns_view(ns), lifo, window);
    auto cursor = conn.cursor(st);
    ORVANE_TRY(cursor);
    int64_t seen = 0;
    for (;;) {
      if (out.claimed.size() >= want) break;
      auto row = cursor->next();
      ORVANE_TRY(row);
      if (!*row) break;
      ++seen;
      last = sqlite::job_from_summary_row(**row);
      const Job& cand = *last;
      if (cand.expires_at && *cand.expires_at < now) {
        auto gone = sqlite::expire_candidate(conn, cand.id, now);
        ORVANE_TRY(gone);
        out.expired.push_back(std::move(*gone));
        continue;
      }
      if (cand.has_deps) {
        auto gate = sqlite::dependency_gate(conn, cand.id);
        ORVANE_TRY(gate);
        if (gate->verdict == sqlite::DependencyGate::Verdict::Blocked) continue;
        if (gate->verdict == sqlite::DependencyGate::Verdict::Doomed) {
          // Its dependency ended without completing and no cascade reached
          // it: end it here, reported with the expired jobs, so it cannot
          // wait forever.
          std::string_view reason =
              gate->dependency_status == JobStatus::Cancelled ? sqlite::kReasonCancelled : sqlite::kReasonFailed;
          auto job = sqlite::query_job(conn, sc::job_by_id(kDialect, cand.id), &sqlite::job_from_row);
          ORVANE_TRY(job);
          if (!*job) continue;
          auto ended =
              sqlite::take_out_jobs(conn, {std::move(**job)}, now, fmt::format("{}: {}", reason, gate->dependency_id));
          ORVANE_TRY(ended);
          out.expired.push_back(std::move(ended->front()));
          continue;
        }
      }
      auto changed = conn.execute(sc::update_job_start(kDialect, cand.id, now));
      ORVANE_TRY(changed);
      if (*changed == 0) continue;
      auto job = sqlite::query_job(conn, sc::job_by_id(kDialect, cand.id), &sqlite::job_from_row);
      ORVANE_TRY(job);
      if (!*job) return fail(CoreError::database(fmt::format("claimed job {} vanished", cand.id)));
      if (owner) {
        auto epoch = write_claim(conn, cand.id, *owner, now);
        ORVANE_TRY(epoch);
        out.epochs.push_back(*epoch);
      }
      out.claimed.push_back(std::move(**job));
    }
    if (out.claimed.size() >= want || seen < window || seen == 0) break;
  }
  return out;
}

}  // namespace

Result<DequeueOutcome> SqliteStorage::dequeue(const std::vector<std::string>& queues, int64_t now,
                                              const std::optional<std::string>& ns, const LifoQueues& lifo,
                                              std::optional<std::string_view> owner) const {
  DequeueOutcome out;
  for (size_t rank = 0; rank < queues.size(); ++rank) {
    const std::string& queue = queues[rank];
    auto part = write_tx([&](Connection& conn) {
      return claim_in_queue(conn, queue, now, ns, is_lifo(lifo, queue), sc::kDequeueCandidateLimit, 1, owner);
    });
    ORVANE_TRY(part);
    sqlite::cascade_logged(*this, part->expired, sqlite::kReasonCancelled, "dequeue");
    out.expired.insert(out.expired.end(), std::make_move_iterator(part->expired.begin()),
                       std::make_move_iterator(part->expired.end()));
    if (!part->claimed.empty()) {
      out.claimed = std::move(part->claimed.front());
      if (!part->epochs.empty()) out.epoch = part->epochs.front();
      out.order = ClaimOrder::of(rank, is_lifo(lifo, queue), *out.claimed);
      return out;
    }
  }
  return out;
}

Result<ClaimOutcome> SqliteStorage::claim_batch(const std::vector<std::string>& queues, int64_t now,
                                                const std::optional<std::string>& ns, uint32_t limit,
                                                const LifoQueues& lifo, std::optional<std::string_view> owner) const {
  ClaimOutcome out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= limit) break;
    const size_t remaining = limit - out.claimed.size();
    const int64_t window = sc::batch_claim_candidate_limit(static_cast<int64_t>(remaining));
    auto part = write_tx([&](Connection& conn) {
      return claim_in_queue(conn, queue, now, ns, is_lifo(lifo, queue), window, remaining, owner);
    });
    if (!part) {
      if (out.claimed.empty() && out.expired.empty()) return fail(std::move(part.error()));
      // Earlier queues committed: their jobs are Running (under the owner's
      // claims when one was given), so they are returned for the caller to
      // dispatch or put back, never left for nobody.
      ORVANE_LOG_WARN(sqlite::kLogTarget,
                      "claim_batch: queue '{}' failed after {} jobs were claimed; returning them: {}", queue,
                      out.claimed.size(), part.error().message());
      return out;
    }
    sqlite::cascade_logged(*this, part->expired, sqlite::kReasonCancelled, "claim_batch");
    std::move(part->claimed.begin(), part->claimed.end(), std::back_inserter(out.claimed));
    out.epochs.insert(out.epochs.end(), part->epochs.begin(), part->epochs.end());
    std::move(part->expired.begin(), part->expired.end(), std::back_inserter(out.expired));
  }
  return out;
}

Result<std::vector<std::optional<int64_t>>> SqliteStorage::claim_executions(const std::vector<std::string>& ids,
                                                                            std::string_view owner) const {
  using Epochs = std::vector<std::optional<int64_t>>;
  if (ids.empty()) return Epochs{};
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<Epochs> {
    Epochs epochs;
    epochs.reserve(ids.size());
    for (const std::string& id : ids) {
      const int64_t epoch = sqlite::draw_epoch();
      auto r = conn.execute(sc::claim_insert(kDialect, {id, std::string(owner), now, epoch}));
      if (r) {
        epochs.emplace_back(epoch);
      } else if (r.error().db_kind() == DbErrorKind::UniqueViolation) {
        epochs.emplace_back(std::nullopt);
      } else {
        return fail(std::move(r.error()));
      }
    }
    return epochs;
  });
}

Result<std::optional<int64_t>> SqliteStorage::claim_execution(std::string_view id, std::string_view owner) const {
  return with_writer([&](Connection& conn) -> Result<std::optional<int64_t>> {
    const int64_t epoch = sqlite::draw_epoch();
    auto r = conn.execute(sc::claim_insert(kDialect, {std::string(id), std::string(owner), now_ms(), epoch}));
    if (r) return std::optional<int64_t>(epoch);
    if (r.error().db_kind() == DbErrorKind::UniqueViolation) return std::optional<int64_t>();
    return fail(std::move(r.error()));
  });
}

Status SqliteStorage::reschedule(std::string_view id, int64_t run_at, const std::optional<std::string>& ns) const {
  return with_writer([&](Connection& conn) -> Status {
    auto n = conn.execute(sc::update_job_reschedule(kDialect, id, run_at, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

Status SqliteStorage::clear_execution_claim(std::string_view id, const std::optional<std::string>& ns) const {
  if (ns) {
    auto job = get_job(id, ns);
    ORVANE_TRY(job);
    if (!*job) return {};
  }
  return with_writer([&](Connection& conn) -> Status {
    auto n = conn.execute(sc::delete_claim(kDialect, id));
    ORVANE_TRY(n);
    return {};
  });
}

Result<ReclaimResult> SqliteStorage::reclaim_execution(std::string_view id, std::string_view expected_owner,
                                                       std::string_view new_owner,
                                                       std::optional<int64_t> expected_epoch,
                                                       std::optional<int32_t> expected_attempt) const {
  const int64_t epoch = sqlite::draw_epoch();
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<ReclaimResult> {
    if (expected_attempt) {
      auto state = conn.query_one(sc::claim_state_of_job(kDialect, id));
      ORVANE_TRY(state);
      if (!*state || job_status_from_number((*state)->int64(0)) != JobStatus::Running ||
          (*state)->int32(1) != *expected_attempt) {
        return ReclaimResult{false, epoch};
      }
    }
    auto n = conn.execute(sc::update_claim_owner(kDialect, new_owner, now, epoch, id, expected_owner, expected_epoch));
    ORVANE_TRY(n);
    return ReclaimResult{*n > 0, epoch};
  });
}

Result<SettleOutcome> SqliteStorage::claim_settle(std::string_view id, SettleMode mode,
                                                  const std::optional<std::string>& ns) const {
  return write_tx([&](Connection& conn) -> Result<SettleOutcome> {
    if (ns) {
      auto row = conn.query_one(sc::job_namespace_by_id(kDialect, id));
      ORVANE_TRY(row);
      if (!*row || (*row)->opt_text(0) != ns) return SettleOutcome::Kept;
    }
    auto n = conn.execute(sc::update_claim_settle_deadline(kDialect, id, mode));
    ORVANE_TRY(n);
    return *n == 0 ? SettleOutcome::Kept : SettleOutcome::Collected;
  });
}

Result<uint64_t> SqliteStorage::purge_execution_claims(int64_t cutoff) const {
  return with_writer([&](Connection& conn) -> Result<uint64_t> {
    auto n = conn.execute(sc::delete_stale_claims(kDialect, cutoff, now_ms()));
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

Result<FenceCheck> SqliteStorage::check_fence(std::string_view id, std::string_view owner, int32_t attempt,
                                              std::optional<int64_t> epoch,
                                              const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<FenceCheck> {
    auto guard = sqlite::claim_guard(conn, id, owner, attempt, epoch, ns, false);
    if (guard) return FenceCheck::Current;
    if (guard.error().code() == ErrorCode::ClaimLost) return FenceCheck::Superseded;
    return fail(std::move(guard.error()));
  });
}

}  // namespace orvane::storage

// The step load and the two step commits, written once for both SQL
// backends (the step engine's StorageStepStore reaches them through the
// facade). Each commit runs on the caller's connection inside the caller's
// transaction, after the caller's claim guard (with adoption of a missing
// claim) passed and handed over the job's namespace. The reads run in one
// order on both dialects: the row at the position decides alone; otherwise
// the job's usage, the key and the turn, then the caps. On SQLite the
// immediate transaction, on PostgreSQL the guard's FOR UPDATE on the job
// row, keeps two commits of one job from both finding a position empty.
//
// `Conn` offers query(Statement) and query_one(Statement) returning rows with
// the readers of row_readers.hpp, and execute(Statement), each as Result.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/step_records.hpp"
#include "core/step/key.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/jobs_update.hpp"

namespace orvane::storage::sql_common {

// Bytes of a blob column; NULL reads as none.
template <class Row>
std::optional<std::string> opt_bytes(const Row& r, size_t i) {
  auto blob = r.opt_blob(i);
  if (!blob) return std::nullopt;
  return std::string(blob->begin(), blob->end());
}

// A stored kind reads as sleep only when it is exactly "sleep".
inline StepKind stored_kind(std::string_view text) { return text == "sleep" ? StepKind::Sleep : StepKind::Run; }

template <class Conn>
Result<std::vector<StepRecord>> load_steps_on(Conn& conn, Dialect d, std::string_view job_id,
                                              const std::optional<std::string>& ns) {
  auto rows = conn.query(
      steps_of_job(d, job_id, ns ? std::optional<std::string_view>(*ns) : std::optional<std::string_view>()));
  ORVANE_TRY(rows);
  std::vector<StepRecord> out;
  for (const auto& r : *rows) {
    out.push_back(StepRecord{r.text(1), r.int32(4), r.text(3), stored_kind(r.text(5)), opt_bytes(r, 6), r.opt_int64(8),
                             r.int64(9)});
  }
  return out;
}

struct StepUsage {
  uint64_t count = 0;
  uint64_t bytes = 0;
};

template <class Conn>
Result<StepUsage> step_usage(Conn& conn, Dialect d, std::string_view job_id) {
  auto count = conn.query_one(step_count_of_job(d, job_id));
  ORVANE_TRY(count);
  auto bytes = conn.query_one(step_bytes_of_job(d, job_id));
  ORVANE_TRY(bytes);
  StepUsage u;
  u.count = *count ? static_cast<uint64_t>((*count)->int64(0)) : 0;
  u.bytes = *bytes ? static_cast<uint64_t>((*bytes)->opt_int64(0).value_or(0)) : 0;
  return u;
}

// The key must be unused and the position the next free one.
template <class Conn>
Status check_step_key(Conn& conn, Dialect d, const StepCommit& step, uint64_t count) {
  auto at = conn.query_one(step_position_of_key(d, step.job_id, step.step_key));
  ORVANE_TRY(at);
  if (*at) {
    return fail(CoreError::step_divergence(
        step.job_id, step.seq, "an unused step key",
        fmt::format("'{}', already committed at position {}", step.step_key, (*at)->int32(0))));
  }
  if (static_cast<uint64_t>(step.seq) != count || step.seq < 0) {
    return fail(CoreError::step_divergence(step.job_id, step.seq, fmt::format("position {}", count),
                                           fmt::format("position {}", step.seq)));
  }
  return {};
}

inline Status check_step_count(uint64_t count, std::string_view step_key, const StepLimits& cap) {
  if (count + 1 > cap.max_steps) {
    return fail(CoreError::step_limit_exceeded(std::string(step_key), "step count", count + 1, cap.max_steps));
  }
  return {};
}

// The caps clamped; the one check made before any connection is taken.
inline Result<StepLimits> run_caps(const StepCommit& step, const StepLimits& limits) {
  const StepLimits cap = limits.clamped();
  const uint64_t length = step.result ? step.result->size() : 0;
  if (length > cap.max_result_bytes) {
    return fail(CoreError::step_limit_exceeded(step.step_key, "step bytes", length, cap.max_result_bytes));
  }
  return cap;
}

// The row found at the position must hold this step's key and kind.
inline Status same_step_at_position(const StepCommit& step, const std::string& stored_key,
                                    const std::string& stored_kind_text) {
  const std::string_view kind = step_kind_text(step.kind);
  if (stored_key == step.step_key && stored_kind_text == kind) return {};
  return fail(CoreError::step_divergence(step.job_id, step.seq,
                                         fmt::format("a {} step '{}'", stored_kind_text, stored_key),
                                         fmt::format("a {} step '{}'", kind, step.step_key)));
}

// True when the identical step was already recorded at the position.
template <class Conn>
Result<bool> commit_run_on(Conn& conn, Dialect d, const StepCommit& step, const StepLimits& cap,
                           const std::optional<std::string>& job_ns) {
  const std::string_view result = step.result ? std::string_view(*step.result) : std::string_view();
  auto at = conn.query_one(run_step_at_position(d, step.job_id, step.seq));
  ORVANE_TRY(at);
  if (*at) {
    const auto& r = **at;
    const std::string stored_key = r.text(0);
    ORVANE_TRY(same_step_at_position(step, stored_key, r.text(1)));
    // A NULL stored result and an absent or empty new one are the same.
    if (opt_bytes(r, 2).value_or(std::string()) != result) {
      return fail(CoreError::step_divergence(step.job_id, step.seq,
                                             fmt::format("the stored result of '{}'", stored_key),
                                             "a different result for the same step"));
    }
    return true;
  }
  auto usage = step_usage(conn, d, step.job_id);
  ORVANE_TRY(usage);
  ORVANE_TRY(check_step_key(conn, d, step, usage->count));
  ORVANE_TRY(check_step_count(usage->count, step.step_key, cap));
  if (usage->bytes + result.size() > cap.max_total_bytes) {
    return fail(CoreError::step_limit_exceeded(step.step_key, "total bytes", usage->bytes + result.size(),
                                               cap.max_total_bytes));
  }
  ORVANE_TRY(conn.execute(step_insert(
      d, new_step_row(step.job_id, job_ns, step.step_key, step.seq, StepKind::Run, step.result, std::nullopt))));
  return false;
}

// Records the sleep (or finds it recorded), then releases the claim and parks
// the job until the deadline in force, all in the caller's transaction.
template <class Conn>
Result<SleepCommit> commit_sleep_on(Conn& conn, Dialect d, const StepCommit& step, int64_t wake_at,
                                    const StepLimits& cap, const std::optional<std::string>& job_ns) {
  SleepCommit out{false, wake_at};
  auto at = conn.query_one(sleep_step_at_position(d, step.job_id, step.seq));
  ORVANE_TRY(at);
  if (*at) {
    const auto& r = **at;
    const std::string stored_key = r.text(0);
    ORVANE_TRY(same_step_at_position(step, stored_key, r.text(1)));
    auto stored = r.opt_int64(2);
    if (!stored) return fail(step::sleep_conflict_text(step.job_id, step.seq, step.step_key));
    // A repeated sleep keeps its first deadline, so a crash loop cannot push
    // the wake-up ever later.
    out = SleepCommit{true, *stored};
  } else {
    auto usage = step_usage(conn, d, step.job_id);
    ORVANE_TRY(usage);
    ORVANE_TRY(check_step_key(conn, d, step, usage->count));
    ORVANE_TRY(check_step_count(usage->count, step.step_key, cap));
    ORVANE_TRY(conn.execute(step_insert(
        d, new_step_row(step.job_id, job_ns, step.step_key, step.seq, StepKind::Sleep, std::nullopt, wake_at))));
  }
  ORVANE_TRY(conn.execute(delete_claim(d, step.job_id)));
  auto parked = conn.execute(update_job_pending_from_running(d, step.job_id, out.wake_at));
  ORVANE_TRY(parked);
  if (*parked == 0) return fail(CoreError::claim_lost(step.job_id));
  return out;
}

// The operations on the backend's session (sql_db.hpp): the load on a pooled
// connection outside any transaction, and each commit in one write
// transaction behind the claim guard, so a superseded attempt records
// nothing.
template <class Db>
Result<std::vector<StepRecord>> load_steps(const Db& db, std::string_view job_id,
                                           const std::optional<std::string>& ns) {
  return db.autocommit([&](auto& conn) { return load_steps_on(conn, Db::kDialect, job_id, ns); });
}

template <class Db>
Result<bool> commit_run(const Db& db, const StepLease& lease, const StepCommit& step, const StepLimits& limits,
                        const std::optional<std::string>& ns) {
  auto cap = run_caps(step, limits);
  ORVANE_TRY(cap);
  return db.write_tx([&](auto& conn) -> Result<bool> {
    auto job_ns = Db::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return commit_run_on(conn, Db::kDialect, step, *cap, *job_ns);
  });
}

template <class Db>
Result<SleepCommit> commit_sleep(const Db& db, const StepLease& lease, const StepCommit& step, int64_t wake_at,
                                 const StepLimits& limits, const std::optional<std::string>& ns) {
  const StepLimits cap = limits.clamped();
  return db.write_tx([&](auto& conn) -> Result<SleepCommit> {
    auto job_ns = Db::claim_guard(conn, step.job_id, lease.owner, lease.attempt, lease.epoch, ns, true);
    ORVANE_TRY(job_ns);
    return commit_sleep_on(conn, Db::kDialect, step, wake_at, cap, *job_ns);
  });
}

}  // namespace orvane::storage::sql_common

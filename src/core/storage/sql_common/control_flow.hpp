// Job control on request, written once for both SQL backends over their
// session (sql_db.hpp): cancel a Pending job, flag a Running one, set
// progress, and take Pending jobs out in bounded passes (revocation, queue
// purge, expiry).
//
//   Pending --cancel_job--> Cancelled (archived), then its dependents
//   Pending --revoke_task / purge_queue--> Cancelled "revoked" / "purged"
//           (archived, 500 per pass), with their dependents
//   Running --request_cancel--> Running with cancel_requested = 1
//   Pending, waiting on a job archived without completing
//           --cancel_doomed_dependents--> Cancelled "<reason>: <dependency
//           id>" (archived, 500 per pass), with its dependents
//
// The jobs a write transaction ends are read through Db::locked, so no
// claim takes one of them before the transaction commits.
// Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/records/unfinished_take_out.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Passes of at most 500 jobs, each its own write transaction: `select` names
// the Pending jobs, each becomes Cancelled with `reason` and is archived, and
// their Pending dependents are cancelled in the same transaction, so a pass
// that commits has ended them all and one that fails has ended none. After
// each committed pass the observer (when set) gets its jobs. Stops after a
// short pass and returns the jobs taken out; a failed pass fails the call,
// saying how many the committed passes took out (calling it again does the
// rest).
template <class Db, class Select>
Result<uint64_t> take_out_in_passes(const Db& db, const Select& select, int64_t now, std::string_view reason,
                                    std::string_view operation, const ExpiredObserver& observer) {
  uint64_t total = 0;
  for (;;) {
    auto pass = db.write_tx([&](auto& conn) -> Result<std::vector<Job>> {
      auto jobs = Db::full_jobs(conn, Db::locked(select()));
      ORVANE_TRY(jobs);
      auto taken = Db::take_out_jobs(conn, std::move(*jobs), now, reason);
      ORVANE_TRY(taken);
      // Taken-out jobs of every namespace: the walk follows edges, not
      // namespaces.
      ORVANE_TRY(cascade_on<Db>(conn, roots_of(*taken, kReasonCancelled), std::nullopt, now));
      return taken;
    });
    if (!pass) return fail(unfinished_take_out(std::move(pass.error()), operation, total, kJobBatchLimit));
    total += pass->size();
    if (!pass->empty() && observer) observer(*pass);
    if (static_cast<int64_t>(pass->size()) < kJobBatchLimit) return total;
  }
}

template <class Db>
Result<std::pair<bool, std::vector<Job>>> cancel_job(const Db& db, std::string_view id,
                                                     const std::optional<std::string>& ns) {
  using Out = std::pair<bool, std::vector<Job>>;
  const int64_t now = now_ms();
  auto cancelled = db.write_tx([&](auto& conn) -> Result<bool> {
    auto job = Db::job(conn, Db::locked(pending_job_by_id(Db::kDialect, id)));
    ORVANE_TRY(job);
    if (!*job || !visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    ORVANE_TRY(Db::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return Out{false, {}};
  // The cancel has committed: a failure to take the dependents out must not
  // report it as not done, or a caller would retry a cancel that happened.
  // The dependents stay pending behind a cancelled job until a later cascade.
  auto dependents = db.store.cascade_to_dependents(id, kReasonCancelled, ns);
  if (!dependents) {
    ORVANE_LOG_WARN(Db::kLogTarget, "cancel_job({}): cancelling its dependents failed: {}", id,
                    dependents.error().message());
    return Out{true, {}};
  }
  return Out{true, std::move(*dependents)};
}

template <class Db>
Result<bool> request_cancel(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  return db.autocommit(
      [&](auto& conn) { return changed_on(conn, update_job_cancel_requested(Db::kDialect, id, ns_view(ns))); });
}

template <class Db>
Status update_progress(const Db& db, std::string_view id, int32_t progress, const std::optional<std::string>& ns) {
  if (static_cast<uint32_t>(progress) > 100) return fail(CoreError::other("progress must be between 0 and 100"));
  return db.autocommit([&](auto& conn) -> Status {
    auto n = conn.execute(update_job_progress(Db::kDialect, id, progress, ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

template <class Db>
Result<uint64_t> revoke_task(const Db& db, std::string_view task_name, const std::optional<std::string>& ns) {
  return take_out_in_passes(db, [&] { return pending_batch_of_task(Db::kDialect, task_name, ns_view(ns)); }, now_ms(),
                            "revoked", "revoke_task", {});
}

template <class Db>
Result<uint64_t> purge_queue(const Db& db, std::string_view queue, const std::optional<std::string>& ns) {
  return take_out_in_passes(db, [&] { return pending_batch_of_queue(Db::kDialect, queue, ns_view(ns)); }, now_ms(),
                            "purged", "purge_queue", {});
}

// The error each of `jobs` ends with when one of its dependencies is
// archived without completing: "<reason>: <that dependency's id>"; no entry
// for a job without one.
template <class Db, class Conn>
Result<std::unordered_map<std::string, std::string>> doomed_errors_on(Conn& conn, const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const Job& j : jobs) ids.push_back(j.id);
  std::unordered_map<std::string, std::string> error_of;
  for (const Statement& st : ended_dependencies_of_jobs_chunks(Db::kDialect, ids)) {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    for (const auto& r : *rows) {
      const bool cancelled = job_status_from_number(r.int64(2)) == JobStatus::Cancelled;
      error_of.try_emplace(r.text(0), fmt::format("{}: {}", cancelled ? kReasonCancelled : kReasonFailed, r.text(1)));
    }
  }
  return error_of;
}

// Inside the caller's write transaction: those of `ids` still Pending and
// still waiting on a job archived without completing, Cancelled at `now`
// and archived with their own Pending dependents. A job that started or
// ended since it was found is no longer read; one whose dependency left the
// archive since has no error and is left.
template <class Db, class Conn>
Result<std::vector<Job>> cancel_doomed_on(Conn& conn, const std::vector<std::string>& ids, int64_t now) {
  std::vector<Job> jobs;
  for (Statement& st : pending_jobs_among_ids_chunks(Db::kDialect, ids, std::nullopt)) {
    auto part = Db::full_jobs(conn, Db::locked(std::move(st)));
    ORVANE_TRY(part);
    std::move(part->begin(), part->end(), std::back_inserter(jobs));
  }
  auto error_of = doomed_errors_on<Db>(conn, jobs);
  ORVANE_TRY(error_of);
  std::vector<Job> ended;
  for (Job& j : jobs) {
    auto error = error_of->find(j.id);
    if (error == error_of->end()) continue;
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    j.error = std::move(error->second);
    ended.push_back(std::move(j));
  }
  ORVANE_TRY(Db::archive_jobs(conn, ended));
  ORVANE_TRY(cascade_on<Db>(conn, roots_of(ended, kReasonCancelled), std::nullopt, now));
  return ended;
}

// Pending jobs that wait on a job archived without completing can never run:
// their dependency ended (Dead, Cancelled) and its cascade never reached
// them, as when a process stopped between the two, or a cascade that ran
// apart from its ending failed. Each is Cancelled with "<reason>:
// <dependency id>", with its own Pending dependents, up to 500 per write
// transaction; the claim that meets such a job ends it the same way. The
// search reads every waiting job, so it runs outside the write transaction
// (on SQLite it would hold the database from every writer). Answers the jobs
// it ended, their dependents left out.
template <class Db>
Result<uint64_t> cancel_doomed_dependents(const Db& db, int64_t now) {
  constexpr std::string_view kOperation = "cancel_doomed_dependents";
  uint64_t total = 0;
  for (;;) {
    auto found = db.autocommit([](auto& conn) { return Db::texts(conn, doomed_pending_ids(Db::kDialect)); });
    if (!found) return fail(unfinished_take_out(std::move(found.error()), kOperation, total, 0));
    if (found->empty()) return total;
    auto pass = db.write_tx([&](auto& conn) { return cancel_doomed_on<Db>(conn, *found, now); });
    if (!pass) return fail(unfinished_take_out(std::move(pass.error()), kOperation, total, found->size()));
    total += pass->size();
    if (static_cast<int64_t>(found->size()) < kJobBatchLimit || pass->empty()) return total;
  }
}

template <class Db>
Result<uint64_t> expire_pending_jobs(const Db& db, int64_t now, const ExpiredObserver& observer) {
  return take_out_in_passes(
      db, [now] { return expired_pending_batch(Db::kDialect, now); }, now, "expired", "expire_pending_jobs", observer);
}

}  // namespace orvane::storage::sql_common

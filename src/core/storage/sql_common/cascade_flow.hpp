// The dependents cascade, written once for both SQL backends over their
// session (sql_db.hpp): every operation that ends jobs without completing
// them cancels their Pending dependents through it.
//
//   roots --walk_dependents--> reachable ids, each charged to the root that
//         reached it first
//   Pending among them --in a write transaction--> Cancelled
//         "<reason>: <root id>" (archived)
//
// The bulk take-outs walk and cancel inside the transaction that ends the
// roots (cascade_on), so a piece commits with its dependents or not at all;
// a single root's cascade walks first and writes after (cascade_from_roots).
// Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

// Inside the caller's write transaction: the Pending jobs among the walked
// dependents (of `ns`, when given) Cancelled at `now`, each with the error
// "<reason>: <root id>". The reads are chunked (SQLite's bound-value limit;
// one statement on PostgreSQL) and locked through Db::locked, so no claim
// starts one of them before the commit.
template <class Db, class Conn>
Result<std::vector<Job>> cancel_walked_on(Conn& conn, const DependentWalk& walked,
                                          const std::vector<CascadeRoot>& roots, const std::optional<std::string>& ns,
                                          int64_t now) {
  std::vector<Job> cancelled;
  for (Statement& st : pending_jobs_among_ids_chunks(Db::kDialect, walked.found, ns_view(ns))) {
    auto jobs = Db::full_jobs(conn, Db::locked(std::move(st)));
    ORVANE_TRY(jobs);
    for (Job& j : *jobs) {
      const CascadeRoot& root = roots[walked.root_of.at(j.id)];
      j.status = JobStatus::Cancelled;
      j.completed_at = now;
      j.error = fmt::format("{}: {}", root.reason, root.id);
    }
    ORVANE_TRY(Db::archive_jobs(conn, *jobs));
    std::move(jobs->begin(), jobs->end(), std::back_inserter(cancelled));
  }
  return cancelled;
}

// The whole cascade inside the caller's write transaction.
template <class Db, class Conn>
Result<std::vector<Job>> cascade_on(Conn& conn, const std::vector<CascadeRoot>& roots,
                                    const std::optional<std::string>& ns, int64_t now) {
  if (roots.empty()) return std::vector<Job>{};
  auto walked = walk_dependents(conn, Db::kDialect, roots);
  ORVANE_TRY(walked);
  return cancel_walked_on<Db>(conn, *walked, roots, ns, now);
}

// The cascade from roots already ended: the walk on a connection of its own
// (autocommit), then one write transaction.
template <class Db>
Result<std::vector<Job>> cascade_from_roots(const Db& db, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns) {
  if (roots.empty()) return std::vector<Job>{};
  const int64_t now = now_ms();
  auto walked = db.autocommit([&](auto& conn) { return walk_dependents(conn, Db::kDialect, roots); });
  ORVANE_TRY(walked);
  if (walked->found.empty()) return std::vector<Job>{};
  return db.write_tx([&](auto& conn) { return cancel_walked_on<Db>(conn, *walked, roots, ns, now); });
}

// The cascade of one root, for the facade's cascade_to_dependents.
template <class Db>
Result<std::vector<Job>> cascade_to_dependents(const Db& db, std::string_view id, std::string_view reason,
                                               const std::optional<std::string>& ns) {
  // The reason text is the caller's; keep it alive for the roots' views.
  const std::string reason_text(reason);
  return cascade_from_roots(db, {{std::string(id), reason_text}}, ns);
}

// Each ended job as a root of the cascade with `reason`.
inline std::vector<CascadeRoot> roots_of(const std::vector<Job>& ended, std::string_view reason) {
  std::vector<CascadeRoot> roots;
  roots.reserve(ended.size());
  for (const Job& j : ended) roots.push_back({j.id, reason});
  return roots;
}

// The same, for jobs a claim has just ended: a failure is logged, not
// returned, since the claim has committed and its jobs are Running. A
// dependent it leaves Pending is ended by the next claim that meets it, or
// by the maintenance pass (cancel_doomed_dependents, control_flow.hpp).
template <class Db>
void cascade_logged(const Db& db, const std::vector<Job>& ended, std::string_view reason, std::string_view operation) {
  if (ended.empty()) return;
  // Ended jobs of every namespace: the walk follows edges, not namespaces.
  auto r = cascade_from_roots(db, roots_of(ended, reason), std::nullopt);
  if (!r) {
    ORVANE_LOG_WARN(Db::kLogTarget, "{}: cancelling dependents of {} ended jobs failed: {}", operation, ended.size(),
                    r.error().message());
  }
}

}  // namespace orvane::storage::sql_common

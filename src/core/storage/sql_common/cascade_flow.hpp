// The dependents cascade, written once for both SQL backends over their
// session (sql_db.hpp): every operation that ends jobs without completing
// them cancels their Pending dependents through it.
//
//   roots --walk_dependents (autocommit)--> reachable ids, each charged to
//         the first root that reaches it
//   Pending among them --write transaction--> Cancelled "<reason>: <root id>"
//         (archived)
//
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

// Walks the dependents of every root breadth first, then cancels the Pending
// ones in one write transaction, each with the error "<reason>: <root id>".
// The reads are chunked (SQLite's bound-value limit; one statement on
// PostgreSQL) and locked through Db::locked, so no claim starts one of them
// before the commit.
template <class Db>
Result<std::vector<Job>> cascade_from_roots(const Db& db, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns) {
  if (roots.empty()) return std::vector<Job>{};
  const int64_t now = now_ms();
  auto walked = db.autocommit([&](auto& conn) { return walk_dependents(conn, Db::kDialect, roots); });
  ORVANE_TRY(walked);
  if (walked->found.empty()) return std::vector<Job>{};

  return db.write_tx([&](auto& conn) -> Result<std::vector<Job>> {
    std::vector<Job> cancelled;
    for (Statement& st : pending_jobs_among_ids_chunks(Db::kDialect, walked->found, ns_view(ns))) {
      auto jobs = Db::full_jobs(conn, Db::locked(std::move(st)));
      ORVANE_TRY(jobs);
      for (Job& j : *jobs) {
        const CascadeRoot& root = roots[walked->root_of.at(j.id)];
        j.status = JobStatus::Cancelled;
        j.completed_at = now;
        j.error = fmt::format("{}: {}", root.reason, root.id);
      }
      ORVANE_TRY(Db::archive_jobs(conn, *jobs));
      std::move(jobs->begin(), jobs->end(), std::back_inserter(cancelled));
    }
    return cancelled;
  });
}

// The cascade of one root, for the facade's cascade_to_dependents.
template <class Db>
Result<std::vector<Job>> cascade_to_dependents(const Db& db, std::string_view id, std::string_view reason,
                                               const std::optional<std::string>& ns) {
  // The reason text is the caller's; keep it alive for the roots' views.
  const std::string reason_text(reason);
  return cascade_from_roots(db, {{std::string(id), reason_text}}, ns);
}

// The same, for jobs just taken out in a bulk pass or at claim time: a
// failure is logged, not returned, since the triggering change has committed.
template <class Db>
void cascade_logged(const Db& db, const std::vector<Job>& ended, std::string_view reason, std::string_view operation) {
  if (ended.empty()) return;
  std::vector<CascadeRoot> roots;
  roots.reserve(ended.size());
  for (const Job& j : ended) roots.push_back({j.id, reason});
  // Taken-out jobs of every namespace: the walk follows edges, not namespaces.
  auto r = cascade_from_roots(db, roots, std::nullopt);
  if (!r) {
    ORVANE_LOG_WARN(Db::kLogTarget, "{}: cancelling dependents of {} ended jobs failed: {}", operation, ended.size(),
                    r.error().message());
  }
}

}  // namespace orvane::storage::sql_common

// Dependents on PostgreSQL: the breadth-first cascade that cancels the
// Pending dependents of a job that ended without completing.
// Thread-safety: as PostgresStorage.
#include "core/storage/postgres/dependents.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/storage/clock.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/job_reads.hpp"

namespace orvane::storage::postgres {

namespace sc = sql_common;

Result<std::vector<Job>> cascade_from_roots(const PostgresStorage& storage, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns) {
  if (roots.empty()) return std::vector<Job>{};
  const int64_t now = now_ms();
  auto walked = storage.with_connection([&](Connection& conn) { return sc::walk_dependents(conn, kDialect, roots); });
  ORVANE_TRY(walked);
  const std::vector<std::string>& found = walked->found;
  const auto& root_of = walked->root_of;
  if (found.empty()) return std::vector<Job>{};

  return storage.transaction([&](Connection& conn) -> Result<std::vector<Job>> {
    auto jobs = query_jobs(conn, for_update(sc::pending_jobs_among_ids(kDialect, found, ns_view(ns))), &job_from_row);
    ORVANE_TRY(jobs);
    for (Job& j : *jobs) {
      const CascadeRoot& root = roots[root_of.at(j.id)];
      j.status = JobStatus::Cancelled;
      j.completed_at = now;
      j.error = fmt::format("{}: {}", root.reason, root.id);
    }
    ORVANE_TRY(archive_jobs(conn, *jobs));
    return std::move(*jobs);
  });
}

void cascade_logged(const PostgresStorage& storage, const std::vector<Job>& ended, std::string_view reason,
                    std::string_view operation) {
  if (ended.empty()) return;
  std::vector<CascadeRoot> roots;
  roots.reserve(ended.size());
  for (const Job& j : ended) roots.push_back({j.id, reason});
  // Taken-out jobs of every namespace: the walk follows edges, not namespaces.
  auto r = cascade_from_roots(storage, roots, std::nullopt);
  if (!r) {
    ORVANE_LOG_WARN(kLogTarget, "{}: cancelling dependents of {} ended jobs failed: {}", operation, ended.size(),
                    r.error().message());
  }
}

}  // namespace orvane::storage::postgres

namespace orvane::storage {

Result<std::vector<Job>> PostgresStorage::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                                const std::optional<std::string>& ns) const {
  // The reason text is the caller's; keep it alive for the roots' views.
  const std::string reason_text(reason);
  return postgres::cascade_from_roots(*this, {{std::string(id), reason_text}}, ns);
}

}  // namespace orvane::storage

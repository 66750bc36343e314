// Dependents on SQLite: the breadth-first cascade that cancels the Pending
// dependents of a job that ended without completing, and the push-dispatch
// wake-up after completions. Thread-safety: as SqliteStorage.

#include "core/storage/sql_common/dependent_walk.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sqlite/dependents_internal.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

Result<std::vector<Job>> cascade_from_roots(const SqliteStorage& storage, const std::vector<CascadeRoot>& roots,
                                            const std::optional<std::string>& ns) {
  if (roots.empty()) return std::vector<Job>{};
  const int64_t now = now_ms();
  auto walked = storage.with_connection([&](Connection& conn) { return sc::walk_dependents(conn, kDialect, roots); });
  ORVANE_TRY(walked);
  const std::vector<std::string>& found = walked->found;
  const auto& root_of = walked->root_of;
  if (found.empty()) return std::vector<Job>{};

  return storage.write_tx([&](Connection& conn) -> Result<std::vector<Job>> {
    std::vector<Job> cancelled;
    // Chunked: a deep graph must not exceed the bound-value limit.
    for (const Statement& st : sc::pending_jobs_among_ids_chunks(kDialect, found, ns_view(ns))) {
      auto jobs = query_jobs(conn, st, &job_from_row);
      ORVANE_TRY(jobs);
      for (Job& j : *jobs) {
        const CascadeRoot& root = roots[root_of.at(j.id)];
        j.status = JobStatus::Cancelled;
        j.completed_at = now;
        j.error = fmt::format("{}: {}", root.reason, root.id);
        ORVANE_TRY(archive_job(conn, j));
        cancelled.push_back(std::move(j));
      }
    }
    return cancelled;
  });
}

void cascade_logged(const SqliteStorage& storage, const std::vector<Job>& ended, std::string_view reason,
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

}  // namespace orvane::storage::sqlite

namespace orvane::storage {

Result<std::vector<Job>> SqliteStorage::cascade_to_dependents(std::string_view id, std::string_view reason,
                                                              const std::optional<std::string>& ns) const {
  // The reason text is the caller's; keep it alive for the roots' views.
  const std::string reason_text(reason);
  return sqlite::cascade_from_roots(*this, {{std::string(id), reason_text}}, ns);
}

void SqliteStorage::wake_dependents(const std::vector<std::string>& ids) const {
  if (ids.empty() || !wake_handle().listening()) return;
  auto found = with_connection([&](sqlite::Connection& conn) -> Result<bool> {
    for (const sql_common::Statement& st : sql_common::any_dependent_of_jobs_chunks(ids)) {
      auto row = conn.query_one(st);
      ORVANE_TRY(row);
      if (*row) return true;
    }
    return false;
  });
  if (!found) {
    ORVANE_LOG_WARN(sqlite::kLogTarget, "push-dispatch: dependents lookup after completion failed: {}",
                    found.error().message());
    return;
  }
  if (*found) {
    const int64_t now = now_ms();
    wake_handle().notify_or_defer(std::nullopt, std::string(), now, now);
  }
}

}  // namespace orvane::storage

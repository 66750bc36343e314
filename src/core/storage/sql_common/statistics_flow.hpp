// Status counts and admission counters, written once for both SQL backends
// over their session (sql_db.hpp). Live statuses are counted in `jobs`,
// finished ones in `archived_jobs`; both reads of one call share the
// session's snapshot, so a job archived meanwhile by another writer is
// counted once (before or after its move, never both halves). The counters
// are single statements in autocommit mode.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/queue_stats.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

namespace statistics_detail {

// Every row of each statement, read by `set`, in one snapshot.
template <class Db, class Set>
Status fold(const Db& db, std::initializer_list<const Statement*> statements, Set set) {
  return db.snapshot([&](auto& conn) -> Status {
    for (const Statement* st : statements) {
      auto rows = conn.query(*st);
      ORVANE_TRY(rows);
      for (const auto& r : *rows) set(r);
    }
    return {};
  });
}

template <class Db>
Result<int64_t> count(const Db& db, const Statement& st) {
  return db.autocommit([&](auto& conn) { return first_int(conn, st); });
}

}  // namespace statistics_detail

// Rows (status, count).
template <class Db>
Result<QueueStats> stats(const Db& db, const std::optional<std::string>& ns) {
  const Statement live = ns ? status_counts_in_namespace(Db::kDialect, *ns) : status_counts(Db::kDialect);
  const Statement archived = archived_status_counts(Db::kDialect, false, std::nullopt, ns_view(ns));
  QueueStats out;
  ORVANE_TRY(statistics_detail::fold(db, {&live, &archived}, [&](const auto& r) { out.set(r.int64(0), r.int64(1)); }));
  return out;
}

template <class Db>
Result<QueueStats> stats_by_queue(const Db& db, std::string_view queue, const std::optional<std::string>& ns) {
  const Statement live =
      ns ? status_counts_of_queue_in_namespace(Db::kDialect, queue, *ns) : status_counts_of_queue(Db::kDialect, queue);
  const Statement archived = archived_status_counts(Db::kDialect, false, queue, ns_view(ns));
  QueueStats out;
  ORVANE_TRY(statistics_detail::fold(db, {&live, &archived}, [&](const auto& r) { out.set(r.int64(0), r.int64(1)); }));
  return out;
}

// Rows (queue, status, count).
template <class Db>
Result<QueueStatsMap> stats_all_queues(const Db& db, const std::optional<std::string>& ns) {
  const Statement live = ns ? queue_status_counts_in_namespace(Db::kDialect, *ns) : queue_status_counts(Db::kDialect);
  const Statement archived = archived_status_counts(Db::kDialect, true, std::nullopt, ns_view(ns));
  QueueStatsMap out;
  ORVANE_TRY(statistics_detail::fold(db, {&live, &archived},
                                     [&](const auto& r) { out[r.text(0)].set(r.int64(1), r.int64(2)); }));
  return out;
}

template <class Db>
Result<int64_t> count_running_by_task(const Db& db, std::string_view task_name, const std::optional<std::string>& ns) {
  return statistics_detail::count(db, running_count_of_task(Db::kDialect, task_name, ns_view(ns)));
}

template <class Db>
Result<int64_t> count_pending_by_queue(const Db& db, std::string_view queue, const std::optional<std::string>& ns) {
  return statistics_detail::count(db, pending_count_in_queue(Db::kDialect, queue, ns_view(ns)));
}

// Jobs in `status` in the namespace; none counts the jobs without one.
template <class Db>
Result<int64_t> count_namespace_jobs(const Db& db, const std::optional<std::string>& ns, int32_t status) {
  return statistics_detail::count(db, namespace_status_count(Db::kDialect, status, ns_view(ns)));
}

}  // namespace orvane::storage::sql_common

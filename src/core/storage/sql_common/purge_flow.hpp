// The bulk deletions keyed by row id, written once for both SQL backends: the
// explicit purges of dead letters and of completed jobs, the two retention
// passes of dead letters and of archived jobs, the retention of job errors,
// task metrics and task logs, and the row quotas of both tables. Each is a sweep of the batched purge driver
// (purge.hpp) whose batch selects at most one batch of ids and deletes exactly those, inside one transaction of the
// backend's batch frame.
//
// `Tx` runs a body in one batch transaction on a connection of its own:
// tx(body) calls body(conn) and returns its Result<uint64_t>; SQLite opens it
// with BEGIN IMMEDIATE, PostgreSQL with a plain BEGIN. `Conn` offers
// query(Statement) (rows with text(0)) and execute(Statement) (the changed-row
// count). `Remove` deletes archived jobs with the rows that hang off them:
// remove(conn, ids, with_history) returns the archive rows deleted; the
// history (job errors, task logs, task metrics) goes only with the explicit
// purge of completed jobs. Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/maintenance_records.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sql_common/task_log_statements.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage::sql_common {

using SelectIds = std::function<Statement(int64_t batch_size)>;
using DeleteIds = std::function<Statement(std::vector<std::string> ids)>;

// A sweep (of at most `limit` rows when one is given) whose batches hand the
// ids `select` names for their size to act(conn, ids), which removes them and
// returns how many rows went.
template <class Tx, class Act>
Result<uint64_t> sweep_selected(const Tx& tx, std::optional<int64_t> limit, const SelectIds& select, const Act& act) {
  return purge::batched_delete(limit, [&](int64_t size) {
    return tx([&](auto& conn) -> Result<uint64_t> {
      auto rows = conn.query(select(size));
      ORVANE_TRY(rows);
      if (rows->empty()) return uint64_t{0};
      std::vector<std::string> ids;
      ids.reserve(rows->size());
      for (const auto& r : *rows) ids.push_back(r.text(0));
      return act(conn, std::move(ids));
    });
  });
}

// A sweep whose batches delete exactly the selected ids with `remove`.
template <class Tx>
Result<uint64_t> sweep_ids(const Tx& tx, std::optional<int64_t> limit, const SelectIds& select,
                           const DeleteIds& remove) {
  return sweep_selected(tx, limit, select, [&](auto& conn, std::vector<std::string> ids) -> Result<uint64_t> {
    auto n = conn.execute(remove(std::move(ids)));
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

template <class Tx>
Result<uint64_t> sweep_dead_letters(const Tx& tx, Dialect d, std::optional<int64_t> limit, const SelectIds& select) {
  return sweep_ids(tx, limit, select,
                   [d](std::vector<std::string> ids) { return dead_letter_delete_ids(d, std::move(ids)); });
}

// Dead letters failed before `cutoff`, of the namespace when one is given.
template <class Tx>
Result<uint64_t> purge_dead_on(const Tx& tx, Dialect d, int64_t cutoff, std::optional<std::string_view> ns) {
  return sweep_dead_letters(tx, d, std::nullopt, [&](int64_t n) { return dead_letter_purge_ids(d, cutoff, ns, n); });
}

// The retention passes below each cover one namespace (`ns` none: the rows
// stored without one): every namespace's history goes by its own windows.

// With a cutoff, the entries without a time-to-live of their own that failed
// before it; always, the entries whose own time-to-live ran out before `now`
// (whatever the window says). Returns the rows of both passes.
template <class Tx>
Result<uint64_t> purge_dead_with_ttl_on(const Tx& tx, Dialect d, std::optional<int64_t> cutoff, int64_t now,
                                        std::optional<std::string_view> ns) {
  uint64_t total = 0;
  if (cutoff) {
    auto first = sweep_dead_letters(tx, d, std::nullopt,
                                    [&](int64_t n) { return dead_letter_ttl_window_ids(d, *cutoff, ns, n); });
    if (!first) return first;
    total += *first;
  }
  auto second =
      sweep_dead_letters(tx, d, std::nullopt, [&](int64_t n) { return dead_letter_ttl_row_ids(d, now, ns, n); });
  if (!second) return second;
  return total + *second;
}

// The tables whose rows leave by their own age alone, each through its named
// statements.
enum class HistoryTable { JobErrors, TaskMetrics, TaskLogs };

inline Statement history_expired_ids(Dialect d, HistoryTable t, int64_t cutoff, std::optional<std::string_view> ns,
                                     int64_t limit) {
  switch (t) {
    case HistoryTable::JobErrors:
      return job_errors_expired_ids(d, cutoff, ns, limit);
    case HistoryTable::TaskMetrics:
      return task_metrics_expired_ids(d, cutoff, ns, limit);
    case HistoryTable::TaskLogs:
      break;
  }
  return task_logs_expired_ids(d, cutoff, ns, limit);
}

inline Statement history_delete_ids(Dialect d, HistoryTable t, std::vector<std::string> ids) {
  switch (t) {
    case HistoryTable::JobErrors:
      return job_errors_delete_ids(d, std::move(ids));
    case HistoryTable::TaskMetrics:
      return task_metrics_delete_ids(d, std::move(ids));
    case HistoryTable::TaskLogs:
      break;
  }
  return task_logs_delete_ids(d, std::move(ids));
}

inline Statement history_expired_count(Dialect d, HistoryTable t, int64_t cutoff, std::optional<std::string_view> ns) {
  switch (t) {
    case HistoryTable::JobErrors:
      return job_errors_expired_count(d, cutoff, ns);
    case HistoryTable::TaskMetrics:
      return task_metrics_expired_count(d, cutoff, ns);
    case HistoryTable::TaskLogs:
      break;
  }
  return task_logs_expired_count(d, cutoff, ns);
}

// The namespace's rows of the table older than `cutoff`.
template <class Tx>
Result<uint64_t> purge_history_on(const Tx& tx, Dialect d, HistoryTable t, int64_t cutoff,
                                  std::optional<std::string_view> ns) {
  return sweep_ids(
      tx, std::nullopt, [&](int64_t n) { return history_expired_ids(d, t, cutoff, ns, n); },
      [&](std::vector<std::string> ids) { return history_delete_ids(d, t, std::move(ids)); });
}

// The namespace's oldest dead letters beyond `max_rows`; `count` answers the
// namespace's row count. A negative quota is refused.
template <class Tx, class Count>
Result<uint64_t> trim_dead_over_on(const Tx& tx, const Count& count, Dialect d, std::optional<std::string_view> ns,
                                   int64_t max_rows) {
  if (max_rows < 0) {
    return fail(CoreError::config(fmt::format("max_dead_rows must not be negative, got {}", max_rows)));
  }
  // Counted outside the batch transactions: rows written meanwhile can make
  // one trim miss the exact excess; the next cleanup evens it out.
  Result<int64_t> rows = count(dead_letter_namespace_count(d, ns));
  ORVANE_TRY(rows);
  return sweep_dead_letters(tx, d, *rows - max_rows, [&](int64_t n) { return dead_letter_trim_ids(d, ns, n); });
}

// Archive sweeps: each batch removes the archived jobs `select` names.
template <class Tx, class Remove>
Result<uint64_t> sweep_archived(const Tx& tx, const Remove& remove, std::optional<int64_t> limit, bool with_history,
                                const SelectIds& select) {
  return sweep_selected(tx, limit, select, [&](auto& conn, std::vector<std::string> ids) {
    return remove(conn, std::move(ids), with_history);
  });
}

// Complete jobs completed before `cutoff` (of the namespace when one is
// given), with their links and their history.
template <class Tx, class Remove>
Result<uint64_t> purge_completed_on(const Tx& tx, const Remove& remove, Dialect d, int64_t cutoff,
                                    std::optional<std::string_view> ns) {
  return sweep_archived(tx, remove, std::nullopt, true,
                        [&](int64_t n) { return archived_completed_ids(d, cutoff, ns, n); });
}

// With a cutoff, the namespace's jobs without a time-to-live of their own
// completed before it; always, those whose own time-to-live ran out before
// `now`.
// A cutoff after `now` comes from a negative window and would take every
// archived job: it is refused.
template <class Tx, class Remove>
Result<uint64_t> purge_completed_with_ttl_on(const Tx& tx, const Remove& remove, Dialect d,
                                             std::optional<int64_t> cutoff, int64_t now,
                                             std::optional<std::string_view> ns) {
  if (cutoff && *cutoff > now) {
    return fail(CoreError::config(fmt::format(
        "purge cutoff {} lies after the current time {}; retention windows must not be negative", *cutoff, now)));
  }
  uint64_t total = 0;
  if (cutoff) {
    auto first = sweep_archived(tx, remove, std::nullopt, false,
                                [&](int64_t n) { return archived_ttl_window_ids(d, *cutoff, ns, n); });
    ORVANE_TRY(first);
    total += *first;
  }
  auto second =
      sweep_archived(tx, remove, std::nullopt, false, [&](int64_t n) { return archived_ttl_row_ids(d, now, ns, n); });
  ORVANE_TRY(second);
  return total + *second;
}

// The namespace's oldest archived jobs beyond `max_rows`, with their links;
// `count` answers the namespace's row count. A negative quota is refused.
template <class Tx, class Remove, class Count>
Result<uint64_t> trim_archived_over_on(const Tx& tx, const Remove& remove, const Count& count, Dialect d,
                                       std::optional<std::string_view> ns, int64_t max_rows) {
  if (max_rows < 0) {
    return fail(CoreError::config(fmt::format("max_archived_rows must not be negative, got {}", max_rows)));
  }
  Result<int64_t> rows = count(archived_namespace_count(d, ns));
  ORVANE_TRY(rows);
  return sweep_archived(tx, remove, *rows - max_rows, false, [&](int64_t n) { return archived_trim_ids(d, ns, n); });
}

// ---- The retention preview: the purges' conditions counted, not deleted ----

template <class Conn>
Result<uint64_t> count_on(Conn& conn, const Statement& st) {
  auto row = conn.query_one(st);
  ORVANE_TRY(row);
  return *row ? static_cast<uint64_t>((**row).int64(0)) : uint64_t{0};
}

// The namespace's dead letters the two retention passes would remove at `now`.
template <class Conn>
Result<uint64_t> count_dead_on(Conn& conn, Dialect d, std::optional<int64_t> cutoff, int64_t now,
                               std::optional<std::string_view> ns) {
  uint64_t n = 0;
  if (cutoff) {
    auto window = count_on(conn, dead_letter_ttl_window_count(d, *cutoff, ns));
    ORVANE_TRY(window);
    n += *window;
  }
  auto own = count_on(conn, dead_letter_ttl_row_count(d, now, ns));
  ORVANE_TRY(own);
  return n + *own;
}

// The namespace's rows each retention purge at `now` would remove, on one
// connection outside a transaction; counted in the order archived, dead,
// logs, metrics, errors.
template <class Conn>
Result<RetentionCounts> dry_run_retention_on(Conn& conn, Dialect d, const RetentionCutoffs& cutoffs, int64_t now,
                                             std::optional<std::string_view> ns) {
  RetentionCounts out;
  if (cutoffs.archived_jobs) {
    auto window = count_on(conn, archived_ttl_window_count(d, *cutoffs.archived_jobs, ns));
    ORVANE_TRY(window);
    out.archived_jobs += *window;
  }
  auto own = count_on(conn, archived_ttl_row_count(d, now, ns));
  ORVANE_TRY(own);
  out.archived_jobs += *own;
  auto dead = count_dead_on(conn, d, cutoffs.dead_letter, now, ns);
  ORVANE_TRY(dead);
  out.dead_letter = *dead;
  const std::pair<HistoryTable, const std::optional<int64_t>*> history[] = {
      {HistoryTable::TaskLogs, &cutoffs.task_logs},
      {HistoryTable::TaskMetrics, &cutoffs.task_metrics},
      {HistoryTable::JobErrors, &cutoffs.job_errors}};
  uint64_t* slots[] = {&out.task_logs, &out.task_metrics, &out.job_errors};
  for (size_t i = 0; i < 3; ++i) {
    if (!*history[i].second) continue;
    auto n = count_on(conn, history_expired_count(d, history[i].first, **history[i].second, ns));
    ORVANE_TRY(n);
    *slots[i] = *n;
  }
  return out;
}

}  // namespace orvane::storage::sql_common

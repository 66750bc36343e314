// The dead-letter reads and the retry, written once for both SQL backends.
//
// retry_dead_on runs inside the caller's transaction: it reads the entry,
// inserts its new job and deletes the entry, and fails with "job not found"
// when the entry is missing, of another namespace, or gone by the delete (a
// concurrent retry or delete won), so that the caller's rollback takes the new
// job back: an entry becomes at most one job.
//
// `Conn` offers query, query_one (rows with the readers of row_readers.hpp)
// and execute (the changed-row count), each as Result. Runs on the caller's
// connection and thread. The operations at the end take the backend's
// session (sql_db.hpp): the listings in autocommit, the deletes on its
// writer, retry_dead in one write transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/clock.hpp"
#include "core/records/core_error.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/sql_db.hpp"

namespace orvane::storage::sql_common {

template <class Conn>
Result<std::vector<DeadJobEntry>> dead_entries_on(Conn& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<DeadJobEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(dead_entry_from_row(r));
  return out;
}

// `insert_job(conn, job)` writes the new job's row and returns a Status.
template <class Conn, class InsertJob>
Result<std::string> retry_dead_on(Conn& conn, Dialect d, std::string_view id, const std::optional<std::string>& ns,
                                  int64_t now, const InsertJob& insert_job) {
  auto row = conn.query_one(dead_letter_by_id_first(d, id));
  ORVANE_TRY(row);
  if (!*row) return fail(CoreError::job_not_found(std::string(id)));
  NewJob n = dead_letter_retry_job(**row, now);
  if (ns && n.namespace_ != ns) return fail(CoreError::job_not_found(std::string(id)));
  const Job job = Job::create(std::move(n));
  ORVANE_TRY(insert_job(conn, job));
  auto gone = conn.execute(dead_letter_delete_by_id(d, id));
  ORVANE_TRY(gone);
  if (*gone == 0) return fail(CoreError::job_not_found(std::string(id)));
  return job.id;
}

// The changed-row count of a single delete, as rows removed.
template <class Conn>
Result<uint64_t> deleted_rows_on(Conn& conn, const Statement& st) {
  auto n = conn.execute(st);
  ORVANE_TRY(n);
  return static_cast<uint64_t>(*n);
}

template <class Db>
Result<std::vector<DeadJobEntry>> dead_entries(const Db& db, const Statement& st) {
  return db.autocommit([&](auto& conn) { return dead_entries_on(conn, st); });
}

template <class Db>
Result<uint64_t> deleted_rows(const Db& db, const Statement& st) {
  return db.writer([&](auto& conn) { return deleted_rows_on(conn, st); });
}

template <class Db>
Result<std::vector<DeadJobEntry>> dead_letters(const Db& db, int64_t limit, int64_t offset,
                                               const std::optional<std::string>& ns) {
  return dead_entries(db, dead_letters_page(Db::kDialect, limit, offset, ns_view(ns)));
}

template <class Db>
Result<std::vector<DeadJobEntry>> dead_letters_by_task(const Db& db, std::string_view task_name, int64_t limit,
                                                       int64_t offset, const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(
      db, dead_letters_by_task_page(Db::kDialect, task_name, limit, std::max<int64_t>(offset, 0), ns_view(ns)));
}

template <class Db>
Result<std::vector<DeadJobEntry>> dead_letters_after(const Db& db, const std::optional<std::string>& queue,
                                                     const std::optional<std::string>& task_name, int64_t limit,
                                                     const std::optional<KeysetCursor>& cursor,
                                                     const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  return dead_entries(
      db, dead_letters_after_page(Db::kDialect, cursor, ns_view(ns), ns_view(queue), ns_view(task_name), limit));
}

template <class Db>
Result<std::vector<DeadJobEntry>> dlq_retry_candidates(const Db& db, int64_t cutoff, uint32_t max_retries,
                                                       const std::optional<std::string>& ns,
                                                       const std::vector<std::string>& queues, int64_t limit) {
  return dead_entries(db, dlq_retry_candidates_select(Db::kDialect, cutoff, max_retries, ns_view(ns), queues, limit));
}

template <class Db>
Result<std::string> retry_dead(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  return db.write_tx([&](auto& conn) {
    return retry_dead_on(conn, Db::kDialect, id, ns, now_ms(),
                         [](auto& c, const Job& job) { return Db::insert_job(c, job); });
  });
}

template <class Db>
Result<bool> delete_dead(const Db& db, std::string_view id, const std::optional<std::string>& ns) {
  auto n = deleted_rows(db, dead_letter_delete_filtered(Db::kDialect, DeadLetterKey::Id, id, ns_view(ns)));
  ORVANE_TRY(n);
  return *n > 0;
}

template <class Db>
Result<uint64_t> purge_dead_by_task(const Db& db, std::string_view task_name, const std::optional<std::string>& ns) {
  return deleted_rows(db, dead_letter_delete_filtered(Db::kDialect, DeadLetterKey::TaskName, task_name, ns_view(ns)));
}

}  // namespace orvane::storage::sql_common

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
// connection and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/core_error.hpp"
#include "core/storage/dead_letter_entry.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/dead_letter_writes.hpp"
#include "core/storage/sql_common/row_readers.hpp"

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

}  // namespace orvane::storage::sql_common

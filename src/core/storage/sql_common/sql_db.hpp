// What an operation body written once for both SQL backends asks of its
// backend: a small session interface, met by sqlite::SqlDb and
// postgres::SqlDb (each backend's sql_db.hpp). The bodies are templates over
// it, so each runs on the backend's own connection and row types, with no
// cell copies between.
//
//   Db::kDialect                the dialect statements are rendered in
//   db.autocommit(body)         body(conn) on a pooled connection, each
//                               statement its own transaction
//   db.writer(body)             the same for a body that writes (SQLite: the
//                               pool's writer connection)
//   db.write_tx(body)           body(conn) inside a write transaction
//   db.snapshot(body)           body(conn) inside a read transaction whose
//                               statements all see one snapshot
//   db.claim_scan(body)         body(conn) for the maintenance scan of claims
//                               and their Running jobs (one snapshot where
//                               the dialect reads the jobs in chunks)
//   Db::jobs(conn, st)          live job rows of the summary columns
//   Db::archived_jobs(conn, st) archived job rows of the summary columns
//   Db::job_by_id(conn, id)     a job by id, live, else archived
//   Db::texts(conn, st)         the first column of every row, as text
//   Db::insert_job(conn, job)   a new job's row, without dependencies
//   Db::kLogTarget              the backend's log target
//   Db::job(conn, st)           the first job row of the full columns, if any
//   Db::full_jobs(conn, st)     job rows of the full columns
//   Db::locked(st)              `st`, a read of rows the write transaction is
//                               about to change, made to hold them until it
//                               ends (PostgreSQL: FOR UPDATE; SQLite's write
//                               transaction already holds the database)
//   Db::archive_job(conn, job)  the job moved to the archive as it stands
//   Db::archive_jobs(conn, jobs)
//                               the same for each job, in order
//   Db::take_out_jobs(conn, jobs, now, reason)
//                               each Cancelled with `reason` and archived
//   Db::claim_guard(conn, ...)  the fence of a running attempt
//                               (claim_guard.hpp, over Db::guard_state)
//   db.cascade_logged(ended, reason, operation)
//                               the Pending dependents of jobs just ended
//                               cancelled; a failure is logged
//   db.store                    the backend itself, for operations that
//                               take their own connections
//
// `conn` offers query(st), query_one(st) and execute(st), each a Result, with
// the row readers of row_readers.hpp. Bodies and sessions run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// Where enqueue_unique reads the holder of the key. InWriteTransaction: the
// write transaction holds the database from its begin (SQLite), so the
// lookup stands until the insert commits. BeforeWriteTransaction: a lookup
// inside the transaction would see no more than one just before it, since
// each statement reads its own snapshot and takes no lock (PostgreSQL at
// its default isolation); the unique index orders two writers either way,
// and the insert then needs no lookup ahead of it in its transaction.
enum class UniqueLookup { InWriteTransaction, BeforeWriteTransaction };

// First column of the first row of `st`; 0 when there is no row.
template <class Conn>
Result<int64_t> first_int(Conn& conn, const Statement& st) {
  auto row = conn.query_one(st);
  ORVANE_TRY(row);
  if (!*row || (*row)->size() == 0) return int64_t{0};
  return (*row)->int64(0);
}

// Every row of `st` as a job, through the backend's row reader `read`.
template <class Conn, class Read>
Result<std::vector<Job>> read_jobs(Conn& conn, const Statement& st, Read read) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<Job> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(read(r));
  return out;
}

// The first row of `st` as a job, if any.
template <class Conn, class Read>
Result<std::optional<Job>> read_job(Conn& conn, const Statement& st, Read read) {
  auto row = conn.query_one(st);
  ORVANE_TRY(row);
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(read(**row));
}

// First column of every row of `st`, as text.
template <class Conn>
Result<std::vector<std::string>> first_texts(Conn& conn, const Statement& st) {
  auto rows = conn.query(st);
  ORVANE_TRY(rows);
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.text(0));
  return out;
}

// Runs `st`, whose changed-row count does not matter.
template <class Conn>
Status run_on(Conn& conn, const Statement& st) {
  ORVANE_TRY(conn.execute(st));
  return {};
}

// Runs `st` and answers whether it changed a row.
template <class Conn>
Result<bool> changed_on(Conn& conn, const Statement& st) {
  auto n = conn.execute(st);
  ORVANE_TRY(n);
  return *n > 0;
}

// Runs the write `st` on the session's writer and answers how many rows it
// changed.
template <class Db>
Result<uint64_t> rows_written(const Db& db, const Statement& st) {
  return db.writer([&](auto& conn) -> Result<uint64_t> {
    auto n = conn.execute(st);
    ORVANE_TRY(n);
    return static_cast<uint64_t>(*n);
  });
}

// The same, answering whether it changed a row.
template <class Db>
Result<bool> wrote_a_row(const Db& db, const Statement& st) {
  return db.writer([&](auto& conn) { return changed_on(conn, st); });
}

// Namespace visibility: no namespace asked sees every job.
inline bool visible_in(const std::optional<std::string>& job_ns, const std::optional<std::string>& ns) {
  return !ns || (job_ns && *job_ns == *ns);
}

inline std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return std::string_view(*ns);
}

}  // namespace orvane::storage::sql_common

// SQLite's side of the operation bodies written once for both SQL backends
// (sql_common/sql_db.hpp): autocommit statements on a pooled connection,
// one-statement writes on the pool's writer connection, write transactions
// BEGIN IMMEDIATE (holding the write lock from their begin), snapshots in a
// deferred read transaction.
// Thread-safety: as SqliteStorage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sql_common/claim_guard.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/queue_claim.hpp"
#include "core/storage/sql_common/sql_db_base.hpp"
#include "core/storage/sql_session.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

// Up to `want` due jobs of one queue, committed (claims.cpp).
Result<sql_common::QueueClaim> claim_queue(const SqliteStorage& store, const std::string& queue, int64_t now,
                                           const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                           std::optional<std::string_view> owner);

struct SqlDb
    : sql_common::SqlDbBase<SqlDb, Connection, &job_from_summary_row, &archived_job_from_summary_row, &job_from_row> {
  static constexpr sql_common::Dialect kDialect = sqlite::kDialect;
  static constexpr std::string_view kLogTarget = sqlite::kLogTarget;

  const SqliteStorage& store;

  template <class F>
  auto autocommit(F&& body) const {
    return store.with_connection(std::forward<F>(body));
  }
  template <class F>
  auto writer(F&& body) const {
    return store.with_writer(std::forward<F>(body));
  }
  template <class F>
  auto write_tx(F&& body) const {
    return store.write_tx(std::forward<F>(body));
  }
  // The reads of a scan of claims and their jobs: in one read transaction,
  // since the jobs are read in id chunks (the bound-value limit) that must
  // see one snapshot.
  template <class F>
  auto claim_scan(F&& body) const {
    return store.transaction(Begin::Deferred, std::forward<F>(body));
  }
  template <class F>
  auto snapshot(F&& body) const {
    return store.transaction(Begin::Deferred, std::forward<F>(body));
  }

  // Archived jobs deleted with their children, a chunk of ids at a time.
  static Result<uint64_t> delete_archived(Connection& conn, std::vector<std::string> ids, bool with_history) {
    return delete_children_chunked(conn, ids, with_history);
  }
  static auto job_by_id(Connection& conn, std::string_view id) { return live_or_archived_job(conn, id); }
  // A read of rows the write transaction is about to change needs no row
  // lock here: BEGIN IMMEDIATE holds the database's write lock from the
  // begin, so no other writer changes them before the commit.
  static Statement locked(Statement st) { return st; }
  static Status archive_job(Connection& conn, const Job& job) { return sqlite::archive_job(conn, job); }
  // One job at a time: the statements run in this process, so sending them
  // together would save nothing.
  static Status archive_jobs(Connection& conn, std::span<const Job> jobs) {
    for (const Job& job : jobs) ORVANE_TRY(sqlite::archive_job(conn, job));
    return {};
  }
  // Never locked, whatever `hold` asks: a guard that must hold the job row
  // runs inside a write transaction, whose BEGIN IMMEDIATE already keeps
  // every other writer off it until the commit.
  static Statement guard_state(std::string_view id, bool) { return sql_common::claim_state_of_job(kDialect, id); }
  // ---- Claims (sql_common/claim_flow.hpp)
  auto claim_queue(const std::string& queue, int64_t now, const std::optional<std::string>& ns, bool lifo,
                   int64_t window, size_t want, std::optional<std::string_view> owner) const {
    return sqlite::claim_queue(store, queue, now, ns, lifo, window, want, owner);
  }
  static void note_claimed(size_t) {}
  static auto dependency_gate(Connection& conn, std::string_view id) { return sqlite::dependency_gate(conn, id); }
  // Unlocked: the write transaction already keeps a settle of the attempt out
  // until the take-over commits.
  static Statement reclaim_state(std::string_view id) { return sql_common::claim_state_of_job(kDialect, id); }

  // ---- Settles (sql_common/settle_flow.hpp)
  // No row lock: the write transaction already keeps other settlers out.
  static auto settle_guard(Connection& conn, std::string_view id, std::string_view owner, int32_t attempt,
                           std::optional<int64_t> epoch, const std::optional<std::string>& ns) {
    return claim_guard(conn, id, owner, attempt, epoch, ns, false);
  }
  static Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                                   const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
    return sqlite::insert_dead_letter(conn, job, error, reason, shed, failed_at);
  }

  // This backend's side of the facade's SQL session (sql_session.cpp,
  // sql_common/pooled_sessions.hpp).
  struct Session {
    using Lease = PooledConnection;
    static constexpr SqlDialect kDialect = SqlDialect::Sqlite;
    static Result<std::vector<SqlRow>> cells(const std::vector<Row>& rows);
    static Result<std::vector<std::string>> migrate(Connection& conn, std::string_view ledger,
                                                    std::span<const migrations::Migration* const> list);
    static void end_session(Connection& conn);
  };

  // ---- Enqueue (sql_common/enqueue_flow.hpp)
  // The facade wakes the scheduler after a successful return, so the
  // transaction announces nothing.
  static constexpr bool kAnnouncesEnqueues = false;
  static constexpr sql_common::UniqueLookup kUniqueLookup = sql_common::UniqueLookup::InWriteTransaction;
  static Status insert_job_rows(Connection& conn, const Job& job, std::span<const std::string> deps) {
    return sqlite::insert_job(conn, job, deps);
  }
  // The write transaction already keeps every other writer out.
  static Status debounce_lock(Connection&, const std::optional<std::string>&, std::string_view) { return {}; }
  Status insert_new(Connection& conn, const sql_common::BuiltJob& b) const {
    return sqlite::insert_job(conn, b.job, b.deps);
  }
  Status insert_batch(Connection& conn, std::span<const sql_common::JobRow> rows,
                      std::span<const sql_common::BuiltJob> built) const {
    return insert_job_batch(conn, rows, built);
  }
  static Status announce(Connection&, std::span<const Job>) { return {}; }
};

}  // namespace orvane::storage::sqlite

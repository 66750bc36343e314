// PostgreSQL's side of the operation bodies written once for both SQL
// backends (sql_common/sql_db.hpp): every statement on a pooled connection
// confined to the queue's schema; write transactions at the default
// isolation; snapshots in a transaction at REPEATABLE READ, since a plain
// BEGIN gives each statement its own.
// Thread-safety: as PostgresStorage.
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

#include "core/storage/postgres/claim_vacuum.hpp"
#include "core/storage/postgres/enqueue_writes.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/claim_guard.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/queue_claim.hpp"
#include "core/storage/sql_common/sql_db_base.hpp"
#include "core/storage/sql_session.hpp"

namespace orvane::storage::postgres {

// Up to `want` due jobs of one queue, committed (claims.cpp).
Result<sql_common::QueueClaim> claim_queue(const PostgresStorage& store, const std::string& queue, int64_t now,
                                           const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                           std::optional<std::string_view> owner);

struct SqlDb
    : sql_common::SqlDbBase<SqlDb, Connection, &job_from_summary_row, &archived_job_from_summary_row, &job_from_row> {
  static constexpr sql_common::Dialect kDialect = postgres::kDialect;
  static constexpr std::string_view kLogTarget = postgres::kLogTarget;

  const PostgresStorage& store;

  template <class F>
  auto autocommit(F&& body) const {
    return store.with_connection(std::forward<F>(body));
  }
  template <class F>
  auto writer(F&& body) const {
    return store.with_connection(std::forward<F>(body));
  }
  template <class F>
  auto write_tx(F&& body) const {
    return store.transaction(std::forward<F>(body));
  }
  // The reads of a scan of claims and their jobs: autocommit, each list is
  // one statement, and what changes between the two is tolerated by the
  // caller's later steps.
  template <class F>
  auto claim_scan(F&& body) const {
    return store.with_connection(std::forward<F>(body));
  }
  // The isolation level goes with the BEGIN: behind a connection pooler
  // the transaction's settings follow it, and the level must come before
  // any query.
  template <class F>
  auto snapshot(F&& body) const {
    return store.with_connection([&](Connection& conn) -> std::invoke_result_t<F&, Connection&> {
      return postgres::run_in_transaction(conn, body, "BEGIN ISOLATION LEVEL REPEATABLE READ");
    });
  }

  // Archived jobs deleted with their children.
  static Result<uint64_t> delete_archived(Connection& conn, std::vector<std::string> ids, bool with_history) {
    return postgres::delete_archived(conn, std::move(ids), with_history);
  }
  static auto job_by_id(Connection& conn, std::string_view id) { return live_or_archived_job(conn, id); }
  // A read of rows the write transaction is about to change locks them until
  // it ends (FOR UPDATE): other writers run beside it, and claimers skip a
  // locked row, so a job read here is not claimed or ended under it.
  static sql_common::Statement locked(sql_common::Statement st) { return for_update(std::move(st)); }
  static Status archive_job(Connection& conn, const Job& job) { return postgres::archive_job(conn, job); }
  // Every job's statements sent together, answered together.
  static Status archive_jobs(Connection& conn, std::span<const Job> jobs) { return postgres::archive_jobs(conn, jobs); }
  // Held, FOR UPDATE, when the guard asks: writers run beside each other
  // here, so adopting step commits of one job serialise on the job row
  // instead of meeting at the unique step indexes, and a settling write's
  // fence stands until it commits.
  static sql_common::Statement guard_state(std::string_view id, bool hold) {
    return hold ? sql_common::claim_state_of_job_locked(id) : sql_common::claim_state_of_job(kDialect, id);
  }
  // ---- Claims (sql_common/claim_flow.hpp)
  auto claim_queue(const std::string& queue, int64_t now, const std::optional<std::string>& ns, bool lifo,
                   int64_t window, size_t want, std::optional<std::string_view> owner) const {
    return postgres::claim_queue(store, queue, now, ns, lifo, window, want, owner);
  }
  void note_claimed(size_t n) const { store.claim_vacuum().note_claimed(n); }
  static auto dependency_gate(Connection& conn, std::string_view id) { return postgres::dependency_gate(conn, id); }
  // Locked: a settle of the attempt commits before this reads, or waits for
  // the take-over and then fails its own fence. A row another transaction
  // holds is not waited for (the maintenance that takes attempts over runs
  // on the scheduler's loop, whose claims would wait with it): the job reads
  // as gone, and is not taken over; a settle that held it has ended the
  // attempt, and a later scan looks again at one an operator held.
  static sql_common::Statement reclaim_state(std::string_view id) {
    return for_update_skipping_held(sql_common::claim_state_of_job(kDialect, id));
  }

  // ---- Settles (sql_common/settle_flow.hpp)
  // Locked: a concurrent settler of the same attempt fails the fence. A row
  // another transaction holds is not waited for (an operator's SELECT ...
  // FOR UPDATE may hold it for minutes, and the worker's result loop with
  // it): the settle fails as row_held, writing nothing, and is made again
  // later; a concurrent settler of the same attempt meets that too, and
  // fails the fence when it comes again.
  static Result<std::optional<std::string>> settle_guard(Connection& conn, std::string_view id, std::string_view owner,
                                                         int32_t attempt, std::optional<int64_t> epoch,
                                                         const std::optional<std::string>& ns) {
    ORVANE_TRY(hold_job_row(conn, id));
    return sql_common::claim_guard_on<SqlDb>(conn, id, owner, attempt, epoch, ns, false, true);
  }
  static Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                                   const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
    return postgres::insert_dead_letter(conn, job, error, reason, shed, failed_at);
  }

  // This backend's side of the facade's SQL session (sql_session.cpp,
  // sql_common/pooled_sessions.hpp).
  struct Session {
    using Lease = PooledConnection;
    static constexpr SqlDialect kDialect = SqlDialect::Postgres;
    static Result<std::vector<SqlRow>> cells(const Rows& rows);
    static Result<std::vector<std::string>> migrate(Connection& conn, std::string_view ledger,
                                                    std::span<const migrations::Migration* const> list);
    static void end_session(Connection& conn);
  };

  // ---- Enqueue (sql_common/enqueue_flow.hpp, enqueue_writes.hpp)
  static constexpr bool kAnnouncesEnqueues = true;
  static constexpr sql_common::UniqueLookup kUniqueLookup = sql_common::UniqueLookup::BeforeWriteTransaction;
  static Status insert_job_rows(Connection& conn, const Job& job, std::span<const std::string> deps) {
    return postgres::insert_job(conn, job, deps);
  }
  static Status debounce_lock(Connection& conn, const std::optional<std::string>& ns, std::string_view key) {
    return postgres::debounce_lock(conn, ns, key);
  }
  Status insert_new(Connection& conn, const sql_common::BuiltJob& b) const {
    return insert_and_notify(conn, store.wake_channel(), b);
  }
  Status insert_batch(Connection& conn, std::span<const sql_common::JobRow> rows,
                      std::span<const sql_common::BuiltJob> built) const {
    return insert_batch_and_notify(conn, store.wake_channel(), rows, built);
  }
  // With nothing to read first, the writes go with their commit: one round
  // trip for a lone job, where BEGIN and COMMIT would add two.
  Status insert_alone(const sql_common::BuiltJob& b) const {
    return store.with_connection(
        [&](Connection& conn) { return insert_alone_and_notify(conn, store.wake_channel(), b.job); });
  }
  Status insert_batch_alone(std::span<const sql_common::JobRow> rows,
                            std::span<const sql_common::BuiltJob> built) const {
    return store.with_connection(
        [&](Connection& conn) { return insert_batch_alone_and_notify(conn, store.wake_channel(), rows, built); });
  }
  Status announce(Connection& conn, std::span<const Job> jobs) const {
    return notify_jobs(conn, store.wake_channel(), jobs);
  }
};

}  // namespace orvane::storage::postgres

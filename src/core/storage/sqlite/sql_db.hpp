// SQLite's side of the operation bodies written once for both SQL backends
// (sql_common/sql_db.hpp): autocommit statements on a pooled connection,
// one-statement writes on the pool's writer connection, write transactions
// BEGIN IMMEDIATE (holding the write lock from their begin), snapshots in a
// deferred read transaction.
// Thread-safety: as SqliteStorage.
#pragma once

#include <string_view>
#include <utility>

#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

struct SqlDb {
  static constexpr sql_common::Dialect kDialect = sqlite::kDialect;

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
  template <class F>
  auto snapshot(F&& body) const {
    return store.transaction(Begin::Deferred, std::forward<F>(body));
  }

  static auto jobs(Connection& conn, const Statement& st) { return query_jobs(conn, st, &job_from_summary_row); }
  static auto archived_jobs(Connection& conn, const Statement& st) {
    return query_jobs(conn, st, &archived_job_from_summary_row);
  }
  static auto job_by_id(Connection& conn, std::string_view id) { return live_or_archived_job(conn, id); }
  static auto texts(Connection& conn, const Statement& st) { return query_texts(conn, st); }
  // A new job's row, without dependencies.
  static Status insert_job(Connection& conn, const Job& job) { return sqlite::insert_job(conn, job, {}); }
};

}  // namespace orvane::storage::sqlite

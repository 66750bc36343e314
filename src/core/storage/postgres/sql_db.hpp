// PostgreSQL's side of the operation bodies written once for both SQL
// backends (sql_common/sql_db.hpp): every statement on a pooled connection
// confined to the queue's schema; write transactions at the default
// isolation; snapshots in a transaction at REPEATABLE READ, since a plain
// BEGIN gives each statement its own.
// Thread-safety: as PostgresStorage.
#pragma once

#include <string_view>
#include <utility>

#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"

namespace orvane::storage::postgres {

struct SqlDb {
  static constexpr sql_common::Dialect kDialect = postgres::kDialect;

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
  template <class F>
  auto snapshot(F&& body) const {
    return store.transaction([&](Connection& conn) -> std::invoke_result_t<F&, Connection&> {
      ORVANE_TRY(run(conn, sql_common::Statement{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}}));
      return body(conn);
    });
  }

  static auto jobs(Connection& conn, const sql_common::Statement& st) {
    return query_jobs(conn, st, &job_from_summary_row);
  }
  static auto archived_jobs(Connection& conn, const sql_common::Statement& st) {
    return query_jobs(conn, st, &archived_job_from_summary_row);
  }
  static auto job_by_id(Connection& conn, std::string_view id) { return live_or_archived_job(conn, id); }
  static auto texts(Connection& conn, const sql_common::Statement& st) { return query_texts(conn, st); }
  // A new job's row, without dependencies.
  static Status insert_job(Connection& conn, const Job& job) { return postgres::insert_job(conn, job, {}); }
};

}  // namespace orvane::storage::postgres

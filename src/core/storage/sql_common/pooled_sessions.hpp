// The facade's SQL session (core/storage/sql_session.hpp) over a connection
// of either SQL backend, written once: each call's text and parameters
// become a Statement (typed values, never spliced into the text), run
// through the connection's own statement cache, binding, fault seam and
// (SQLite) write gate, so that the layer above keeps every rule the
// backend's own operations keep. `D`, the backend's side, gives what
// differs:
//
//   D::Lease                     the pooled checkout of a connection
//   D::kDialect                  the SqlDialect the session reports
//   D::cells(rows)               the rows a query of the connection
//                                returned, as cells
//   D::migrate(conn, ledger, list)
//                                the dialect's migration runner on `conn`
//   D::end_session(conn)         what a session dropped inside a
//                                transaction leaves for the pool
//
// A session's transaction is the connection's own (its begin, commit,
// rollback and savepoints, sql_common/transaction_depth.hpp): "BEGIN" opens
// it (a deferred transaction on SQLite).
//
// Thread-safety: one session per thread, as the pool hands out connections.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/lent_session.hpp"
#include "core/storage/sql_common/statement.hpp"
#include "core/storage/sql_session.hpp"

namespace orvane::storage::sql_common {

// The statement of one session call.
Statement session_statement(std::string_view sql, std::span<const SqlParam> params);

// Every row of `rows` as `width` cells, `cell(row, column)` reading one as a
// Result<SqlCell>; the first cell that fails fails the read.
template <class Rows, class Cell>
Result<std::vector<SqlRow>> cell_rows(const Rows& rows, size_t width, Cell cell) {
  std::vector<SqlRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    SqlRow row;
    row.reserve(width);
    for (size_t c = 0; c < width; ++c) {
      auto value = cell(r, c);
      ORVANE_TRY(value);
      row.push_back(std::move(*value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The connection type of a checkout.
template <class Lease>
using LeasedConnection = std::remove_reference_t<decltype(*std::declval<const Lease&>())>;

// A session's statements on `conn`, beside Base's transaction calls.
template <class D, class Base>
class SessionStatements : public Base {
 public:
  using Connection = LeasedConnection<typename D::Lease>;

  explicit SessionStatements(Connection& conn) : conn_(conn) {}

  SqlDialect dialect() const final { return D::kDialect; }
  Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) final {
    return conn_.execute(session_statement(sql, params));
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) final {
    auto rows = conn_.query(session_statement(sql, params));
    ORVANE_TRY(rows);
    return D::cells(*rows);
  }

 protected:
  Connection& conn_;
};

// A connection checked out of the queue's pool for the session alone, held
// until the session goes.
template <class D>
class PooledSession final : public SessionStatements<D, SqlSession> {
 public:
  // The connection stays where the checkout put it: `conn_` is the lease's
  // connection, whose address the move into `lease_` does not change.
  explicit PooledSession(typename D::Lease lease)
      : SessionStatements<D, SqlSession>(*lease), lease_(std::move(lease)) {}
  ~PooledSession() override { D::end_session(this->conn_); }

  Status begin() override { return this->conn_.begin("BEGIN"); }
  Status commit() override { return this->conn_.commit(); }
  Status rollback() override { return this->conn_.rollback(); }
  bool in_transaction() const override { return this->conn_.depth() > 0; }
  Status savepoint_open() override { return this->conn_.savepoint_open(); }
  Status savepoint_release() override { return this->conn_.savepoint_release(); }
  Status savepoint_rollback() override { return this->conn_.savepoint_rollback(); }

  Result<std::vector<std::string>> run_migrations(std::string_view ledger,
                                                  std::span<const migrations::Migration* const> list) override {
    return D::migrate(this->conn_, ledger, list);
  }

 private:
  typename D::Lease lease_;
};

// The connection of a transaction the backend opened, lent to a layer's
// statements inside it (lent_session.hpp): the transaction is the backend's
// to end, and an error it meets is the backend's to roll back.
template <class D>
class TxSession final : public SessionStatements<D, LentSqlSession> {
 public:
  using SessionStatements<D, LentSqlSession>::SessionStatements;
};

// A session over a checkout of the queue's pool, or the checkout's failure.
template <class D>
Result<std::unique_ptr<SqlSession>> pooled_session(Result<typename D::Lease> lease) {
  ORVANE_TRY(lease);
  return std::unique_ptr<SqlSession>(std::make_unique<PooledSession<D>>(std::move(*lease)));
}

}  // namespace orvane::storage::sql_common

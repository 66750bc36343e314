// The SQLite arm of the facade's SQL session (core/storage/sql_session.hpp):
// a pooled connection of the queue's pool, statements through the
// connection's own statement cache, binding and write gate, so that the
// layer above keeps every rule the backend's own operations keep.
//
// Thread-safety: one session per thread, as the pool hands out connections.
#include "core/storage/sql_session.hpp"

#include <utility>

#include "core/migrations/runner.hpp"
#include "core/storage/sql_common/lent_session.hpp"
#include "core/storage/sqlite/sql_db.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {
namespace {

Value to_value(const SqlParam& p) {
  using T = SqlParam::Type;
  if (p.is_null()) {
    switch (p.type()) {
      case T::Text:
        return Value::null(sc::ValueType::Text);
      case T::Bytes:
        return Value::null(sc::ValueType::Bytes);
      case T::Int32:
        return Value::null(sc::ValueType::Int32);
      case T::Int64:
        return Value::null(sc::ValueType::Int64);
    }
  }
  switch (p.type()) {
    case T::Text:
      return Value::text(p.bytes());
    case T::Bytes:
      return Value::bytes(std::string_view(p.bytes()));
    case T::Int32:
      return Value::int32(static_cast<int32_t>(p.integer()));
    case T::Int64:
      return Value::int64(p.integer());
  }
  return Value::null(sc::ValueType::Text);
}

Statement statement(std::string_view sql, std::span<const SqlParam> params) {
  Statement st{std::string(sql), {}};
  st.binds.reserve(params.size());
  for (const SqlParam& p : params) st.binds.push_back(to_value(p));
  return st;
}

SqlCell to_cell(const sqlite::Cell& c) {
  using K = sqlite::Cell::Kind;
  SqlCell out;
  switch (c.kind) {
    case K::Null:
      out.kind = SqlCell::Kind::Null;
      break;
    case K::Integer:
      out.kind = SqlCell::Kind::Integer;
      out.integer = c.integer;
      break;
    case K::Real:
      out.kind = SqlCell::Kind::Real;
      out.real = c.real;
      break;
    case K::Text:
      out.kind = SqlCell::Kind::Text;
      out.bytes = c.bytes;
      break;
    case K::Blob:
      out.kind = SqlCell::Kind::Blob;
      out.bytes = c.bytes;
      break;
  }
  return out;
}

Result<std::vector<SqlRow>> rows_of(sqlite::Connection& conn, std::string_view sql, std::span<const SqlParam> params) {
  auto rows = conn.query(statement(sql, params));
  ORVANE_TRY(rows);
  std::vector<SqlRow> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    SqlRow row;
    row.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) row.push_back(to_cell(r.cell(i)));
    out.push_back(std::move(row));
  }
  return out;
}

class SqliteSqlSession final : public SqlSession {
 public:
  explicit SqliteSqlSession(sqlite::PooledConnection conn) : conn_(std::move(conn)) {}

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }

  Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
    return conn_->execute(statement(sql, params));
  }

  Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) override {
    return rows_of(*conn_, sql, params);
  }

  Status begin() override { return conn_->begin(sqlite::begin_text(sqlite::Begin::Deferred)); }
  Status commit() override { return conn_->commit(); }
  Status rollback() override { return conn_->rollback(); }
  bool in_transaction() const override { return conn_->depth() > 0; }
  Status savepoint_open() override { return conn_->savepoint_open(); }
  Status savepoint_release() override { return conn_->savepoint_release(); }
  Status savepoint_rollback() override { return conn_->savepoint_rollback(); }

  Result<std::vector<std::string>> run_migrations(std::string_view ledger,
                                                  std::span<const migrations::Migration* const> list) override {
    return migrations::run_sqlite(conn_->raw(), ledger, list);
  }

 private:
  sqlite::PooledConnection conn_;
};

// The connection of a write transaction the backend opened, lent to a layer's
// statements inside it: the transaction is the backend's to end.
class SqliteTxSession final : public sql_common::LentSqlSession {
 public:
  explicit SqliteTxSession(sqlite::Connection& conn) : conn_(conn) {}

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
    return conn_.execute(statement(sql, params));
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) override {
    return rows_of(conn_, sql, params);
  }

 private:
  sqlite::Connection& conn_;
};

}  // namespace

std::unique_ptr<SqlSession> sqlite::SqlDb::session_over(Connection& conn) {
  return std::make_unique<SqliteTxSession>(conn);
}

Result<std::unique_ptr<SqlSession>> SqliteStorage::sql_session() const {
  auto conn = shared_->pool->get();
  ORVANE_TRY(conn);
  return std::unique_ptr<SqlSession>(std::make_unique<SqliteSqlSession>(std::move(*conn)));
}

}  // namespace orvane::storage

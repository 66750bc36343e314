// The PostgreSQL arm of the facade's SQL session (core/storage/sql_session.hpp):
// a pooled connection of the queue's pool, its search path on the queue's
// schema, so that the layer above runs its statements as the backend's own
// operations do: typed parameters (never spliced into the text), prepared
// once per connection, through the NUL refusal and the fault seam.
//
// Rows come back as cells by the column's server type: the integer types as
// integers, floating types as reals, bytea as its raw bytes, booleans as 1 or
// 0, and everything else as text, which must be UTF-8 (a cell that is not
// fails the read as CoreError::Database).
//
// Savepoints are numbered by depth ("orvane_sp_2" is the first inside the
// transaction), as on SQLite. A session dropped with its transaction still
// open rolls it back before the connection goes back; should that fail, the
// pool closes the connection.
//
// Thread-safety: one session per thread, as the pool hands out connections.
#include "core/storage/sql_session.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/lent_session.hpp"

namespace orvane::storage {
namespace {

using postgres::PooledConnection;
using sql_common::Statement;
using sql_common::Value;
using sql_common::ValueType;

// Server type identifiers of the result columns we tell apart.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

Value to_value(const SqlParam& p) {
  using T = SqlParam::Type;
  switch (p.type()) {
    case T::Text:
      return p.is_null() ? Value::null(ValueType::Text) : Value::text(p.bytes());
    case T::Bytes:
      return p.is_null() ? Value::null(ValueType::Bytes) : Value::bytes(std::string_view(p.bytes()));
    case T::Int32:
      return p.is_null() ? Value::null(ValueType::Int32) : Value::int32(static_cast<int32_t>(p.integer()));
    case T::Int64:
      return p.is_null() ? Value::null(ValueType::Int64) : Value::int64(p.integer());
  }
  return Value::null(ValueType::Text);
}

Statement statement(std::string_view sql, std::span<const SqlParam> params) {
  Statement st{std::string(sql), {}};
  st.binds.reserve(params.size());
  for (const SqlParam& p : params) st.binds.push_back(to_value(p));
  return st;
}

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

Result<SqlCell> to_cell(const postgres::Row& r, size_t col, Oid type, const char* name) {
  SqlCell out;
  if (r.is_null(col)) return out;
  const std::string_view v = r.view(col);
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      out.kind = SqlCell::Kind::Integer;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out.integer);
      if (ec != std::errc() || end != v.data() + v.size()) {
        return fail(CoreError::database(fmt::format("column {} holds {}, which is not an integer", name, v)));
      }
      return out;
    }
    case kBoolOid:
      out.kind = SqlCell::Kind::Integer;
      out.integer = r.boolean(col) ? 1 : 0;
      return out;
    case kFloat4Oid:
    case kFloat8Oid:
      out.kind = SqlCell::Kind::Real;
      out.real = r.float64(col);
      return out;
    case kByteaOid: {
      out.kind = SqlCell::Kind::Blob;
      const std::vector<uint8_t> raw = r.blob(col);
      out.bytes.assign(raw.begin(), raw.end());
      return out;
    }
    default:
      if (!valid_utf8(v)) return fail(CoreError::database(fmt::format("column {} holds text that is not UTF-8", name)));
      out.kind = SqlCell::Kind::Text;
      out.bytes = std::string(v);
      return out;
  }
}

Result<std::vector<SqlRow>> rows_of(postgres::Connection& conn, std::string_view sql,
                                    std::span<const SqlParam> params) {
  auto rows = conn.query(statement(sql, params));
  ORVANE_TRY(rows);
  std::vector<SqlRow> out;
  const PGresult* res = rows->raw();
  if (res == nullptr) return out;
  const size_t width = static_cast<size_t>(PQnfields(res));
  out.reserve(rows->size());
  for (const postgres::Row& r : *rows) {
    SqlRow row;
    row.reserve(width);
    for (size_t c = 0; c < width; ++c) {
      const int ci = static_cast<int>(c);
      auto cell = to_cell(r, c, PQftype(res, ci), PQfname(res, ci));
      ORVANE_TRY(cell);
      row.push_back(std::move(*cell));
    }
    out.push_back(std::move(row));
  }
  return out;
}

class PostgresSqlSession final : public SqlSession {
 public:
  explicit PostgresSqlSession(PooledConnection conn) : conn_(std::move(conn)) {}

  ~PostgresSqlSession() override {
    // Left open by a caller that returned early, or begun with a plain
    // statement the bookkeeping never saw: not for the next borrower.
    const bool open = depth_ > 0 || conn_->in_transaction() || PQtransactionStatus(conn_->raw()) != PQTRANS_IDLE;
    if (open && !conn_->rollback()) conn_->mark_broken();
  }

  SqlDialect dialect() const override { return SqlDialect::Postgres; }

  Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
    return conn_->execute(statement(sql, params));
  }

  Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) override {
    return rows_of(*conn_, sql, params);
  }

  Status begin() override {
    ORVANE_TRY(conn_->begin());
    depth_ = 1;
    return {};
  }
  Status commit() override {
    depth_ = 0;
    return conn_->commit();
  }
  Status rollback() override {
    depth_ = 0;
    return conn_->rollback();
  }
  bool in_transaction() const override { return depth_ > 0; }

  Status savepoint_open() override {
    if (depth_ < 1) return fail(CoreError::database("a savepoint needs an open transaction"));
    ORVANE_TRY(conn_->exec(fmt::format("SAVEPOINT orvane_sp_{}", depth_ + 1)));
    ++depth_;
    return {};
  }
  Status savepoint_release() override {
    const std::string name = fmt::format("orvane_sp_{}", depth_);
    --depth_;
    return conn_->exec("RELEASE SAVEPOINT " + name);
  }
  // Back to the state at the savepoint (an aborted transaction included: the
  // server accepts ROLLBACK TO there), then out of it.
  Status savepoint_rollback() override {
    const std::string name = fmt::format("orvane_sp_{}", depth_);
    --depth_;
    ORVANE_TRY(conn_->exec("ROLLBACK TO SAVEPOINT " + name));
    return conn_->exec("RELEASE SAVEPOINT " + name);
  }

  Result<std::vector<std::string>> run_migrations(std::string_view ledger,
                                                  std::span<const migrations::Migration* const> list) override {
    return migrations::run_postgres(conn_->raw(), ledger, list);
  }

 private:
  PooledConnection conn_;
  int depth_ = 0;  // 0 outside a transaction, 1 in it, +1 per open savepoint
};

// The connection of a transaction the backend opened, lent to a layer's
// statements inside it: the transaction is the backend's to end, and an
// error it meets is the backend's to roll back.
class PostgresTxSession final : public sql_common::LentSqlSession {
 public:
  explicit PostgresTxSession(postgres::Connection& conn) : conn_(conn) {}

  SqlDialect dialect() const override { return SqlDialect::Postgres; }
  Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) override {
    return conn_.execute(statement(sql, params));
  }
  Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) override {
    return rows_of(conn_, sql, params);
  }

 private:
  postgres::Connection& conn_;
};

}  // namespace

std::unique_ptr<SqlSession> postgres::SqlDb::session_over(Connection& conn) {
  return std::make_unique<PostgresTxSession>(conn);
}

Result<std::unique_ptr<SqlSession>> PostgresStorage::sql_session() const {
  auto conn = shared_->pool->get();
  ORVANE_TRY(conn);
  return std::unique_ptr<SqlSession>(std::make_unique<PostgresSqlSession>(std::move(*conn)));
}

}  // namespace orvane::storage

// One pooled connection of an SQL backend, lent through the facade to a layer
// above it that keeps tables of its own in the queue's database (the workflow
// stores). The layer writes its own statement texts; the session runs them
// with positional parameters, never splicing a value into the text, and
// returns rows as plain cells in the order of the statement's columns.
//
// The session holds its connection until it is destroyed, then the
// connection goes back to the queue's pool; so a caller that follows the
// backends' rule (never two connections at once) lets go of one session
// before it asks for the next. On PostgreSQL the connection resolves
// unqualified names in the queue's schema.
//
//   idle --begin()--> in transaction --commit()/rollback()--> idle
//   in transaction --savepoint_open()--> nested --savepoint_release()/
//                                                  savepoint_rollback()--> in transaction
//
// Thread-safety: a session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.hpp"
#include "core/records/core_error.hpp"

namespace orvane::storage {

enum class SqlDialect : uint8_t { Sqlite, Postgres };

// A bound parameter. The type is sent with it, so PostgreSQL learns the
// parameter type even when the value is NULL.
class SqlParam {
 public:
  enum class Type : uint8_t { Text, Bytes, Int32, Int64 };

  static SqlParam text(std::string_view v) { return SqlParam(Type::Text, false, 0, std::string(v)); }
  static SqlParam bytes(std::string_view v) { return SqlParam(Type::Bytes, false, 0, std::string(v)); }
  static SqlParam bytes(std::span<const uint8_t> v) {
    return SqlParam(Type::Bytes, false, 0, std::string(v.begin(), v.end()));
  }
  static SqlParam int32(int32_t v) { return SqlParam(Type::Int32, false, v, {}); }
  static SqlParam int64(int64_t v) { return SqlParam(Type::Int64, false, v, {}); }
  static SqlParam null(Type type) { return SqlParam(type, true, 0, {}); }
  // An absent value binds SQL NULL of the type.
  static SqlParam nullable_text(const std::optional<std::string>& v) { return v ? text(*v) : null(Type::Text); }
  static SqlParam nullable_int32(std::optional<int32_t> v) { return v ? int32(*v) : null(Type::Int32); }
  static SqlParam nullable_int64(std::optional<int64_t> v) { return v ? int64(*v) : null(Type::Int64); }

  Type type() const { return type_; }
  bool is_null() const { return null_; }
  int64_t integer() const { return integer_; }
  // Text and Bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  SqlParam(Type type, bool null, int64_t integer, std::string bytes)
      : type_(type), null_(null), integer_(integer), bytes_(std::move(bytes)) {}

  Type type_;
  bool null_;
  int64_t integer_;
  std::string bytes_;
};

// One column value of a result row, as the database gave it.
struct SqlCell {
  enum class Kind : uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text and Blob
};

using SqlRow = std::vector<SqlCell>;

// The refusal of a session lent inside a transaction the backend opened
// (job_tie.hpp's claims) when asked to begin, end or nest one.
inline constexpr std::string_view kBackendTransaction = "the transaction belongs to the backend";

class SqlSession {
 public:
  virtual ~SqlSession() = default;

  virtual SqlDialect dialect() const = 0;

  // One statement; returns the number of rows it changed.
  virtual Result<int64_t> execute(std::string_view sql, std::span<const SqlParam> params) = 0;
  // One statement's rows, every row as wide as its column list.
  virtual Result<std::vector<SqlRow>> query(std::string_view sql, std::span<const SqlParam> params) = 0;

  // A plain "BEGIN" (a deferred transaction on SQLite), and its end. A failed
  // ROLLBACK leaves the connection broken; the pool closes it on return.
  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  virtual bool in_transaction() const = 0;
  // A nested scope inside an open transaction.
  virtual Status savepoint_open() = 0;
  virtual Status savepoint_release() = 0;
  virtual Status savepoint_rollback() = 0;

  // The migration runner of this dialect over `ledger` and `list`, on this
  // connection; the versions this call applied, in order.
  virtual Result<std::vector<std::string>> run_migrations(std::string_view ledger,
                                                          std::span<const migrations::Migration* const> list) = 0;
};

}  // namespace orvane::storage

// A rendered SQL statement: the text for one dialect plus its bound values in
// placeholder order. Both SQL backends run these and nothing else: the SQLite
// backend binds each value with sqlite3_bind_*, the PostgreSQL backend sends
// each as a typed parameter (pg_type_oid). No value is ever written into text.
//
// Plain values: immutable once built, safe to copy and to move between threads.
//
// Adding statements for another table: create `<table>_statements.hpp/.cpp`
// in this directory (the CMake glob picks it up), declare one free function
// per named statement taking the Dialect first and the statement's values
// after it, and build it with builder.hpp:
//   - text fixed per dialect (and a few shape flags such as "namespace
//     given"): render it once from slots into a function-local
//     `static const detail::FixedText<Shapes>` (statement_internal.hpp) and
//     return `text.bind(d, shape, {values in placeholder order})`;
//   - text that depends on the values (lists, which SQLite spells out one ?
//     per element; optional INSERT values; multi-row INSERTs): build with
//     real values and return `....render(d)` on every call.
// Long id lists go through detail::chunked with kIdChunk (id_chunks.hpp).
// job_reads.cpp and queue_state.cpp show both forms. The statements are
// pinned by a table of (statement, dialect) -> (text, binds), as in
// tests/cpp/sql/statement_cases.cpp, and each is prepared on a migrated
// SQLite file and PostgreSQL schema (tests/cpp/sql/prepare_test.cpp).
// pg_params.hpp and sqlite/statement_bind.hpp hand the binds to libpq and to
// sqlite3_bind_*.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/core_error.hpp"

namespace orvane::storage::sql_common {

enum class Dialect : uint8_t { Postgres = 0, Sqlite = 1 };

// Logical type of a bound value. The two list types only ever reach the
// PostgreSQL backend (one array parameter); SQLite renderings expand a list
// into one value per element.
enum class ValueType : uint8_t { Text, Bytes, Int32, Int64, Bool, Double, TextList, Int32List };

// PostgreSQL type identifier to send with a parameter of this type.
uint32_t pg_type_oid(ValueType type);

class Value {
 public:
  static Value text(std::string_view v);
  static Value bytes(std::string_view v);
  static Value bytes(std::span<const uint8_t> v);
  static Value int32(int32_t v);
  static Value int64(int64_t v);
  static Value boolean(bool v);
  static Value float64(double v);
  static Value text_list(std::vector<std::string> v);
  static Value int32_list(std::vector<int32_t> v);
  static Value null(ValueType type);

  // A nullable value: empty binds SQL NULL of the type.
  static Value nullable_text(const std::optional<std::string>& v);
  static Value nullable_int32(std::optional<int32_t> v);
  static Value nullable_int64(std::optional<int64_t> v);

  ValueType type() const { return type_; }
  bool is_null() const { return null_; }
  // Valid for the type the value was built with (and not null).
  std::string_view as_text() const;  // Text and Bytes
  int32_t as_int32() const { return static_cast<int32_t>(std::get<int64_t>(data_)); }
  int64_t as_int64() const { return std::get<int64_t>(data_); }
  bool as_bool() const { return std::get<int64_t>(data_) != 0; }
  double as_double() const { return std::get<double>(data_); }
  const std::vector<std::string>& as_text_list() const;
  const std::vector<int32_t>& as_int32_list() const;

  // Readable form for test failures and logs, e.g. int64:5, text:"a", null:text.
  std::string describe() const;

  bool operator==(const Value&) const = default;

 private:
  Value(ValueType type, bool null) : type_(type), null_(null) {}

  ValueType type_;
  bool null_;
  std::variant<std::monostate, std::string, int64_t, double, std::vector<std::string>, std::vector<int32_t>> data_;
};

struct Statement {
  std::string sql;
  std::vector<Value> binds;

  bool operator==(const Statement&) const = default;
};

// Refuses the first text (or text-list element) among `binds` that holds NUL,
// with storage::nul_text_error: PostgreSQL would cut it, SQLite would keep
// it, so neither stores it (see core/records/stored_text.hpp). Both SQL
// backends ask this before binding a statement's values, so it holds for
// every statement, on every table.
Status refuse_nul_texts(std::span<const Value> binds);

// A write that SQLite cannot send as one statement (a multi-row INSERT with
// optional values): run `statements` in order; when `savepoint` is set, run
// them inside one SAVEPOINT so that the first failure rolls all of them back
// and fails the batch. The changed-row count is the sum over the statements.
// On PostgreSQL a batch always holds exactly one statement.
struct StatementBatch {
  std::vector<Statement> statements;
  bool savepoint = false;
};

}  // namespace orvane::storage::sql_common

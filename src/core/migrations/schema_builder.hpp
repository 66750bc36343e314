// A small schema builder: column kinds, identifiers, literals, table and index
// definitions rendered for the SQLite or PostgreSQL dialect. The core
// migrations build every statement with it except a few fixed texts.
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/migrations/migration.hpp"

namespace orvane::migrations {

enum class ColumnKind : uint8_t { Text, Blob, Integer, BigInteger, Double, Boolean, Binary };

// The dialect's type word; `binary_len` matters for Binary on SQLite only.
std::string column_type(ColumnKind kind, bool is_postgres, uint32_t binary_len = 1);

// An inline literal: integer, double, boolean, text or NULL.
struct Null {};
using Literal = std::variant<int64_t, double, bool, std::string, Null>;
std::string render_literal(const Literal& value, bool is_postgres);
std::string quote_ident(std::string_view name);
std::string sqlite_text_literal(std::string_view text);
std::string pg_text_literal(std::string_view text);

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  std::optional<bool> not_null;  // unset: neither NULL nor NOT NULL
  std::optional<Literal> default_value;
  bool primary_key = false;
  bool unique = false;
  uint32_t binary_len = 1;
};

// Shorthands for the tables of the migrations.
ColumnDef col(std::string name, ColumnKind kind);
ColumnDef col_nn(std::string name, ColumnKind kind);
ColumnDef col_nn(std::string name, ColumnKind kind, Literal default_value);
ColumnDef col_pk(std::string name, ColumnKind kind);  // NOT NULL PRIMARY KEY

std::string render_column(const ColumnDef& column, bool is_postgres);

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> primary_key;  // table-level key, after the columns
};
// CREATE TABLE IF NOT EXISTS.
std::string create_table(const TableDef& table, bool is_postgres);

struct IndexColumn {
  std::string name;
  bool descending = false;
};
struct IndexDef {
  std::string name;
  std::string table;
  std::vector<IndexColumn> columns;
  bool unique = false;
  std::string where;  // partial predicate, already rendered; empty: none
};
// CREATE [UNIQUE] INDEX IF NOT EXISTS; the same text on both dialects.
std::string create_index(const IndexDef& index);
std::string drop_index(std::string_view name);  // DROP INDEX IF EXISTS
std::string drop_table(std::string_view name);  // DROP TABLE IF EXISTS
std::string rename_table(std::string_view from, std::string_view to);
// INSERT INTO `into` (columns) SELECT columns FROM `from`.
std::string insert_select(std::string_view into, std::string_view from, const std::vector<std::string>& columns);
// UPDATE `table` SET `column` = value WHERE conditions joined by AND.
std::string update_statement(std::string_view table, std::string_view column, std::string_view value,
                             const std::vector<std::string>& conditions);

// Column statements: PostgreSQL writes IF [NOT] EXISTS; SQLite relies on the
// tolerance instead.
MigrationStatement add_column(bool is_postgres, std::string_view table, const ColumnDef& column);
MigrationStatement drop_column(bool is_postgres, std::string_view table, std::string_view column);

}  // namespace orvane::migrations

// The schema that the core migrations leave on an empty database, written
// out by hand: every table, column (type, nullability, default), primary key
// and index (columns, uniqueness, partial condition). Both engine tests compare
// the catalog with this one table.
#pragma once

#include <string>
#include <vector>

namespace orvane::migrations::testing {

// Kinds: T text, B blob, I integer, L 64-bit integer, D double, O boolean,
// X blob(1).
struct ExpectedColumn {
  std::string name;
  char kind;
  bool not_null;
  std::string default_value;  // as SQLite reports it; empty: none
};

struct ExpectedIndex {
  std::string name;
  std::vector<std::string> columns;  // an entry with "(" is an expression
  bool unique;
  std::string where;
  enum class On { Both, Sqlite, Postgres } on = On::Both;  // the engines that have it
};

struct ExpectedTable {
  std::string name;
  std::vector<ExpectedColumn> columns;
  std::vector<std::string> primary_key;
  std::vector<ExpectedIndex> indexes;
};

const std::vector<ExpectedTable>& expected_schema();

}  // namespace orvane::migrations::testing

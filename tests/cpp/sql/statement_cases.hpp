// The table of statement cases shared by the rendering test and the prepare
// test: each case is one named statement (or builder rule) in one dialect,
// with the text it must render and the values it must bind.
#pragma once

#include <string>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common::testing {

struct StatementCase {
  std::string name;
  Dialect dialect;
  Statement got;
  std::string want_sql;
  std::vector<Value> want_binds;
  // False for builder-rule cases on made-up tables: not prepared on the schema.
  bool on_schema = true;
};

// Canonical text (bare identifiers, $n placeholders) to the dialect's text:
// lower-case words are identifiers and get quoted, unless a "(" follows
// (function names); upper-case words are keywords; $n becomes ? on SQLite.
std::string render_canonical(Dialect d, std::string_view canonical);

const std::vector<StatementCase>& statement_cases();

}  // namespace orvane::storage::sql_common::testing

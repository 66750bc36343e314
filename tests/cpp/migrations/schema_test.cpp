// The catalog of a database migrated from empty, on each engine, against the
// one hand-written expected schema.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "migrations/expected_schema.hpp"
#include "migrations/test_db.hpp"

namespace orvane::migrations::testing {
namespace {

// Brings both engines' renderings of an expression to one form: no quotes,
// casts or parentheses, PostgreSQL's "= ANY (ARRAY[..])" as IN, lower case.
std::string norm(std::string s) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contained the searched
    // string could not loop forever.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  };
  replace_all("\"", "");
  replace_all("::text", "");
  // PostgreSQL prints an IN list as an array test. With the casts already gone, status = ANY
  // (ARRAY['a', 'b']) becomes status IN ('a', 'b') through this step and the next, and the loop
  // below leaves status in 'a', 'b'.
  replace_all("= ANY (ARRAY[", "IN (");
  replace_all("])", ")");
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')') continue;
    // Parentheses are skipped before this test, so the blanks on either side of a dropped one
    // merge: "a ( b" gives "a b". Leading blanks go too.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    // tolower is undefined for negative char values, hence the unsigned cast.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string sqlite_type(char k) {
  switch (k) {
    case 'T':
      return "text";
    case 'B':
      return "blob";
    case 'D':
      return "double";
    case 'O':
      return "boolean";
    case 'X':
      return "blob(1)";
    default:
      return "integer";
  }
}

// Uses the long names that information_schema reports in data_type, such as double precision.
// Kinds B and X meet in bytea, and O reaches the default.
std::string pg_type(char k) {
  switch (k) {
    case 'T':
      return "text";
    case 'B':
    case 'X':
      return "bytea";
    case 'I':
      return "integer";
    case 'L':
      return "bigint";
    case 'D':
      return "double precision";
    default:
      return "boolean";
  }
}

// Column defaults are compared without norm, so the expected text is rewritten to PostgreSQL's own
// printing: TRUE becomes true, and a quoted 'x' becomes 'x'::text. Other text passes unchanged,
// including the empty string that stands for no default.
std::string pg_default(const std::string& d) {
  if (d == "TRUE") return "true";
  if (d == "FALSE") return "false";
  if (!d.empty() && d.front() == '\'') return d + "::text";
  return d;
}

// The common form of one table. expected_for fills it from the hand-written schema and the
// describe functions from a live catalog, so equal tables must give equal strings.
struct Described {
  std::vector<std::string> columns;  // "name type NN default"
  std::string primary_key;
  std::vector<std::string> indexes;  // "name unique=.. (cols) where .."
};

std::string render(const Described& d) {
  std::string out;
  for (const auto& c : d.columns) out += c + "\n";
  out += "pk " + d.primary_key + "\n";
  // The catalog queries for indexes set no order, so a copy is sorted before printing. Columns are
  // left as they come, which makes their order part of the comparison.
  auto ix = d.indexes;
  std::sort(ix.begin(), ix.end());
  for (const auto& i : ix) out += i + "\n";
  return out;
}

std::string column_line(const std::string& name, const std::string& type, bool nn, const std::string& dflt) {
  return fmt::format("{} {}{}{}", name, type, nn ? " NOT NULL" : "", dflt.empty() ? "" : " DEFAULT " + dflt);
}

// Columns and predicate pass through norm, so a sort order ends up in lower case: a unique ix on a
// and b DESC where x = 1 gives "UNIQUE ix (a, b desc) WHERE x = 1".
std::string index_line(const std::string& name, bool unique, const std::vector<std::string>& cols,
                       const std::string& where) {
  std::vector<std::string> normed;
  for (const auto& c : cols) normed.push_back(norm(c));
  return fmt::format("{}{} ({}){}", unique ? "UNIQUE " : "", name, fmt::join(normed, ", "),
                     where.empty() ? "" : " WHERE " + norm(where));
}

Described expected_for(const ExpectedTable& t, bool pg) {
  Described d;
  for (const auto& c : t.columns) {
    d.columns.push_back(column_line(c.name, pg ? pg_type(c.kind) : sqlite_type(c.kind), c.not_null,
                                    pg ? pg_default(c.default_value) : c.default_value));
  }
  d.primary_key = fmt::format("{}", fmt::join(t.primary_key, ","));
  for (const auto& ix : t.indexes) {
    // Drops an index meant only for the other engine; one marked for neither engine alone is kept
    // for both.
    if (ix.on == (pg ? ExpectedIndex::On::Sqlite : ExpectedIndex::On::Postgres)) continue;
    std::vector<std::string> cols;
    for (const auto& c : ix.columns) {
      // SQLite's catalog names no expression, only its position.
      cols.push_back(!pg && c.find('(') != std::string::npos ? "<expr>" : c);
    }
    d.indexes.push_back(index_line(ix.name, ix.unique, cols, ix.where));
  }
  return d;
}

Described describe_sqlite(SqliteDb& db, const std::string& table) {
  Described d;
  std::vector<std::pair<int, std::string>> pk;
  // Each row holds name, type, notnull, default and key position, all as text.
  for (const auto& r :
       db.query(fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('{}')", table))) {
    // The pragma upper-cases well-known type words.
    std::string type = r[1];
    for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // query turns a null into the text "NULL", so that value means no default here and becomes the
    // empty string column_line expects.
    d.columns.push_back(column_line(r[0], type, r[2] == "1", r[3] == "NULL" ? "" : r[3]));
    // pk is the 1-based place within the key and 0 outside it. Sorting by it restores the key's
    // own order: PRIMARY KEY (b, a) on columns a, b gives "b,a".
    if (r[4] != "0") pk.emplace_back(std::stoi(r[4]), r[0]);
  }
  std::sort(pk.begin(), pk.end());
  std::vector<std::string> pk_names;
  for (const auto& p : pk) pk_names.push_back(p.second);
  d.primary_key = fmt::format("{}", fmt::join(pk_names, ","));
  // The index behind the primary key is left out, since primary_key already covers it.
  for (const auto& ix :
       db.query(fmt::format("SELECT name, \"unique\" FROM pragma_index_list('{}') WHERE origin <> 'pk'", table))) {
    std::vector<std::string> cols;
    // index_xinfo also lists the columns SQLite appends to reach the row; key = 1 keeps the
    // declared ones.
    for (const auto& c : db.query(fmt::format(
             "SELECT cid, name, \"desc\" FROM pragma_index_xinfo('{}') WHERE key = 1 ORDER BY seqno", ix[0]))) {
      // A cid of -2 marks an expression. The placeholder must equal the one in expected_for, and
      // neither side records a sort order for it.
      cols.push_back(c[0] == "-2" ? "<expr>" : c[1] + (c[2] == "1" ? " DESC" : ""));
    }
    const std::string sql = db.scalar(fmt::format("SELECT sql FROM sqlite_master WHERE name = '{}'", ix[0]));
    const size_t w = sql.find(" WHERE ");
    d.indexes.push_back(index_line(ix[0], ix[1] == "1", cols, w == std::string::npos ? "" : sql.substr(w + 7)));
  }
  return d;
}

Described describe_postgres(PostgresDb& db, const std::string& table) {
  Described d;
  const std::string& s = db.schema();
  for (const auto& r : db.query(fmt::format(
           "SELECT column_name, data_type, is_nullable, coalesce(column_default, '') FROM information_schema.columns "
           "WHERE table_schema = '{}' AND table_name = '{}' ORDER BY ordinal_position",
           s, table))) {
    // The query coalesces a missing default to '', because query would otherwise return "NULL" and
    // column_line would print it as a default.
    d.columns.push_back(column_line(r[0], r[1], r[2] == "NO", r[3]));
  }
  std::vector<std::string> pk;
  // indkey holds column numbers in key order; WITH ORDINALITY keeps that order through the join.
  for (const auto& r :
       db.query(fmt::format("SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                            "JOIN pg_namespace n ON n.oid = c.relnamespace "
                            "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) "
                            "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
                            "WHERE n.nspname = '{}' AND c.relname = '{}' AND i.indisprimary ORDER BY k.ord",
                            s, table))) {
    pk.push_back(r[0]);
  }
  d.primary_key = fmt::format("{}", fmt::join(pk, ","));
  for (const auto& ix : db.query(fmt::format(
           "SELECT ic.relname, i.indisunique, i.indnatts, coalesce(pg_get_expr(i.indpred, i.indrelid, true), ''), "
           "i.indexrelid FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_class ic ON ic.oid = "
           "i.indexrelid "
           "JOIN pg_namespace n ON n.oid = c.relnamespace "
           "WHERE n.nspname = '{}' AND c.relname = '{}' AND NOT i.indisprimary",
           s, table))) {
    std::vector<std::string> cols;
    const int n = std::stoi(ix[2]);
    // Column numbers start at 1; 0 would return the whole definition.
    for (int k = 1; k <= n; ++k)
      cols.push_back(db.scalar(fmt::format("SELECT pg_get_indexdef({}, {}, true)", ix[4], k)));
    // pg_get_indexdef with a column number leaves out the sort order.
    const std::string def = db.scalar(fmt::format("SELECT pg_get_indexdef({})", ix[4]));
    for (auto& c : cols) {
      if (def.find(c + " DESC") != std::string::npos) c += " DESC";
    }
    d.indexes.push_back(index_line(ix[0], ix[1] == "t", cols, ix[3]));
  }
  return d;
}

// std::sort compares bytes, which matches SQLite's default collation and the COLLATE "C" in the
// PostgreSQL query. Another collation could order names with underscores differently.
std::vector<std::string> expected_table_names() {
  std::vector<std::string> names;
  for (const auto& t : expected_schema()) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SchemaCatalog, FreshSqliteDatabaseMatchesTheExpectedSchema) {
  SqliteDb db;
  auto applied = db.run(core_migrations());
  ASSERT_TRUE(applied) << applied.error().message();
  // Adding or removing a core migration changes this count, here and in the PostgreSQL test.
  ASSERT_EQ(applied->size(), 35u);

  std::vector<std::string> tables;
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    tables.push_back(r[0]);
  // The whole list is compared, so a table the run leaves behind fails the test unless the
  // expected schema names it.
  EXPECT_EQ(tables, expected_table_names());
  for (const auto& t : expected_schema()) {
    EXPECT_EQ(render(describe_sqlite(db, t.name)), render(expected_for(t, false))) << "table " << t.name;
  }
}

TEST(SchemaCatalog, FreshPostgresSchemaMatchesTheExpectedSchema) {
  PostgresDb db;
  auto applied = db.run(core_migrations());
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->size(), 35u);

  std::vector<std::string> tables;
  for (const auto& r :
       db.query(fmt::format("SELECT table_name FROM information_schema.tables WHERE table_schema = '{}' "
                            "AND table_type = 'BASE TABLE' ORDER BY table_name COLLATE \"C\"",
                            db.schema()))) {
    tables.push_back(r[0]);
  }
  EXPECT_EQ(tables, expected_table_names());
  for (const auto& t : expected_schema()) {
    EXPECT_EQ(render(describe_postgres(db, t.name)), render(expected_for(t, true))) << "table " << t.name;
  }
}

TEST(SchemaCatalog, PostgresTuningSetsStorageParametersInTheConfiguredSchema) {
  PostgresDb db;
  ASSERT_TRUE(db.run(core_migrations()));
  const std::string av =
      "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_threshold=1000,autovacuum_analyze_scale_factor=0.02";
  // Options are compared as one joined string, so their stored order counts as well as their
  // values. The topics row checks that a table without options stays that way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // 0032 sets jobs' vacuum threshold and scale factor again (the server
      // lists them after what it kept) and adds its own.
      {"jobs",
       "fillfactor=85,autovacuum_analyze_scale_factor=0.02,autovacuum_vacuum_scale_factor=0,"
       "autovacuum_vacuum_threshold=2000,autovacuum_vacuum_cost_delay=0,vacuum_index_cleanup=on"},
      {"workers", "fillfactor=70"},
      {"archived_jobs", av},
      {"dead_letter", av},
      {"task_logs", av},
      {"task_metrics", av},
      {"job_errors", av},
      {"topics", "NULL"},
  };
  for (const auto& [table, options] : cases) {
    // Filtering by schema matters because other schemas on the same server may hold tables of the
    // same name.
    EXPECT_EQ(db.scalar(fmt::format(
                  "SELECT coalesce(array_to_string(c.reloptions, ','), 'NULL') FROM pg_class c "
                  "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{}' AND c.relname = '{}'",
                  db.schema(), table)),
              options)
        << table;
  }
}

}  // namespace
}  // namespace orvane::migrations::testing

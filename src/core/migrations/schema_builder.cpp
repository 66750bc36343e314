// Dialect rendering of the schema builder; see schema_builder.hpp.
#include "core/migrations/schema_builder.hpp"

#include <fmt/format.h>

namespace orvane::migrations {

// Turns plain definitions of columns, tables and indexes into SQL text for SQLite or PostgreSQL,
// without touching a database. Identifiers pass through quote_ident and column defaults through
// render_literal, while index predicates, update values and conditions are pasted in as given, so
// callers must render those first. One column renderer serves both table creation and column
// addition, which keeps the two in step. Adding or dropping a column also returns the tolerance
// the runner has to apply; the other statements are bare strings.
std::string column_type(ColumnKind kind, bool pg, uint32_t binary_len) {
  switch (kind) {
    case ColumnKind::Text:
      return "text";
    case ColumnKind::Blob:
      return pg ? "bytea" : "blob";
    case ColumnKind::Integer:
      return "integer";
    case ColumnKind::BigInteger:
      return pg ? "bigint" : "integer";
    case ColumnKind::Double:
      return pg ? "double precision" : "double";
    case ColumnKind::Boolean:
      return pg ? "bool" : "boolean";
    case ColumnKind::Binary:
      // A length of 16 gives blob(16) on SQLite; bytea takes no length, so binary_len is dropped
      // on PostgreSQL.
      return pg ? "bytea" : fmt::format("blob({})", binary_len);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "text";
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled so that it cannot end the identifier early: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sqlite_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling is enough here because SQLite gives backslashes no special meaning: it's becomes
    // 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string pg_text_literal(std::string_view text) {
  bool needs_escape = false;
  // Read as unsigned, because UTF-8 bytes from 128 up would be negative in a signed char and pass
  // the test for control characters.
  for (unsigned char c : text) {
    if (c < 32 || c == '\'' || c == '\\' || c == 127) needs_escape = true;
  }
  if (!needs_escape) return fmt::format("'{}'", text);
  // The E prefix makes PostgreSQL interpret backslash escapes, so quotes and backslashes in the
  // text must both be escaped: it's becomes E'it\'s'.
  std::string out = "E'";
  for (char c : text) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

std::string render_literal(const Literal& value, bool pg) {
  struct Visitor {
    bool pg;
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    // fmt's default is the shortest form that reads back exactly (0.8).
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
    // Text is the one alternative whose rendering depends on the dialect.
    std::string operator()(const std::string& v) const { return pg ? pg_text_literal(v) : sqlite_text_literal(v); }
    std::string operator()(Null) const { return "NULL"; }
  };
  return std::visit(Visitor{pg}, value);
}

ColumnDef col(std::string name, ColumnKind kind) {
  ColumnDef c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

ColumnDef col_nn(std::string name, ColumnKind kind) {
  ColumnDef c = col(std::move(name), kind);
  c.not_null = true;
  return c;
}

ColumnDef col_nn(std::string name, ColumnKind kind, Literal default_value) {
  ColumnDef c = col_nn(std::move(name), kind);
  c.default_value = std::move(default_value);
  return c;
}

// Built on col_nn because SQLite lets most primary key columns hold NULL unless NOT NULL is
// written out.
ColumnDef col_pk(std::string name, ColumnKind kind) {
  ColumnDef c = col_nn(std::move(name), kind);
  c.primary_key = true;
  return c;
}

std::string render_column(const ColumnDef& c, bool pg) {
  std::string out = fmt::format("{} {}", quote_ident(c.name), column_type(c.kind, pg, c.binary_len));
  // The outer test asks whether nullability was given, the inner one what it is: unset writes
  // nothing, false writes NULL.
  if (c.not_null) out += *c.not_null ? " NOT NULL" : " NULL";
  if (c.default_value) out += " DEFAULT " + render_literal(*c.default_value, pg);
  if (c.primary_key) out += " PRIMARY KEY";
  if (c.unique) out += " UNIQUE";
  return out;
}

namespace {
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // An empty result marks the first name reliably, since even an empty name is rendered as two
    // quotes.
    if (!out.empty()) out += ", ";
    out += quote_ident(n);
  }
  return out;
}
}  // namespace

std::string create_table(const TableDef& t, bool pg) {
  std::string body;
  for (const auto& c : t.columns) {
    if (!body.empty()) body += ", ";
    body += render_column(c, pg);
  }
  // The clause opens with a comma and so relies on at least one column before it.
  if (!t.primary_key.empty()) body += fmt::format(", PRIMARY KEY ({})", quoted_list(t.primary_key));
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ( {} )", quote_ident(t.name), body);
}

std::string create_index(const IndexDef& ix) {
  std::string cols;
  for (const auto& c : ix.columns) {
    if (!cols.empty()) cols += ", ";
    cols += quote_ident(c.name);
    if (c.descending) cols += " DESC";
  }
  std::string out = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", ix.unique ? "UNIQUE " : "",
                                quote_ident(ix.name), quote_ident(ix.table), cols);
  // The predicate goes in verbatim, so its identifiers and literals must already be quoted.
  if (!ix.where.empty()) out += " WHERE " + ix.where;
  return out;
}

std::string drop_index(std::string_view name) { return "DROP INDEX IF EXISTS " + quote_ident(name); }

std::string drop_table(std::string_view name) { return "DROP TABLE IF EXISTS " + quote_ident(name); }

std::string rename_table(std::string_view from, std::string_view to) {
  return fmt::format("ALTER TABLE {} RENAME TO {}", quote_ident(from), quote_ident(to));
}

std::string insert_select(std::string_view into, std::string_view from, const std::vector<std::string>& columns) {
  // One list serves both sides, so the insert and the select always name the
  // same columns.
  const std::string list = quoted_list(columns);
  // Target columns left out of the list get their defaults.
  return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", quote_ident(into), list, list, quote_ident(from));
}

std::string update_statement(std::string_view table, std::string_view column, std::string_view value,
                             const std::vector<std::string>& conditions) {
  std::string out = fmt::format("UPDATE {} SET {} = {}", quote_ident(table), quote_ident(column), value);
  // Without conditions no WHERE is written and every row is updated. A condition containing OR
  // needs its own parentheses, as AND binds tighter.
  for (size_t i = 0; i < conditions.size(); ++i) out += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  return out;
}

// PostgreSQL needs the clause because an error there aborts the whole transaction, too late for a
// tolerance to help. On SQLite execute_sqlite recognises the duplicate column message and reports
// success, with the transaction still usable.
MigrationStatement add_column(bool pg, std::string_view table, const ColumnDef& column) {
  return {fmt::format("ALTER TABLE {} ADD COLUMN {}{}", quote_ident(table), pg ? "IF NOT EXISTS " : "",
                      render_column(column, pg)),
          Tolerance::DuplicateColumn};
}

MigrationStatement drop_column(bool pg, std::string_view table, std::string_view column) {
  return {
      fmt::format("ALTER TABLE {} DROP COLUMN {}{}", quote_ident(table), pg ? "IF EXISTS " : "", quote_ident(column)),
      Tolerance::NoSuchColumn};
}

}  // namespace orvane::migrations

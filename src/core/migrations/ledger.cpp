// Statement texts of the ledger table that records applied versions.
#include <fmt/format.h>

#include "core/migrations/runner.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations {

// The version is the primary key, so the same version cannot be recorded twice.
std::string ledger_create_table(std::string_view ledger, bool is_postgres) {
  TableDef t{
      std::string(ledger), {col_pk("version", ColumnKind::Text), col_nn("applied_at", ColumnKind::BigInteger)}, {}};
  return create_table(t, is_postgres);
}

// Table and column names are quoted as identifiers and the version goes through render_literal.
// The time is an integer and is printed as it is.
std::string ledger_insert(std::string_view ledger, std::string_view version, int64_t applied_at, bool is_postgres) {
  return fmt::format("INSERT INTO {} ({}, {}) VALUES ({}, {})", quote_ident(ledger), quote_ident("version"),
                     quote_ident("applied_at"), render_literal(std::string(version), is_postgres), applied_at);
}

// There is no ORDER BY, so callers must not rely on the order of the rows.
std::string ledger_select_versions(std::string_view ledger, bool /*is_postgres*/) {
  return fmt::format("SELECT {} FROM {}", quote_ident("version"), quote_ident(ledger));
}

}  // namespace orvane::migrations

// PostgreSQL connection confined to a schema; see pg_connection.hpp.
#include "core/storage/postgres/pg_connection.hpp"

#include "core/migrations/runner.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::storage::postgres {

namespace {
// "relation already exists, skipping" and the like are expected on every
// re-runnable statement; keep them off stderr.
void ignore_notice(void*, const char*) {}
}  // namespace

std::string search_path_statement(std::string_view schema) {
  return "SET search_path TO " + migrations::quote_ident(schema);
}

Result<PgConnection> PgConnection::open(const std::string& conninfo, std::string_view schema) {
  PGconn* raw = PQconnectdb(conninfo.c_str());
  if (raw == nullptr) return fail(CoreError::connection_pool("out of memory creating a connection"));
  PgConnection conn(raw, std::string(schema));
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(raw);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return fail(CoreError::connection_pool(std::move(msg)));
  }
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  if (auto st = migrations::confine_postgres(raw, schema); !st) return std::unexpected(std::move(st.error()));
  return conn;
}

Status PgConnection::reconfine() { return migrations::execute_postgres(get(), search_path_statement(schema_)); }

}  // namespace orvane::storage::postgres

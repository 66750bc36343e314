// PostgreSQL connection confined to a schema; see pg_connection.hpp.
#include "core/storage/postgres/pg_connection.hpp"

#include "core/migrations/runner.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::storage::postgres {

Result<PgConnection> PgConnection::open(const std::string& conninfo, std::string_view schema) {
  auto opened = Connection::open(conninfo, nullptr);
  ORVANE_TRY(opened);
  PgConnection conn(std::move(*opened), std::string(schema));
  // Needs the wrapper built first, since it runs through its session; a failure here returns early
  // and drops the new connection.
  ORVANE_TRY(migrations::confine_postgres(conn.session(), schema));
  // Moving the wrapper is sound: the session refers to the heap-allocated Connection, whose
  // address stays put.
  return conn;
}

}  // namespace orvane::storage::postgres

// The runner on a libpq connection: simple-query execution of each text (no
// tolerance; the texts carry IF [NOT] EXISTS), BEGIN per migration with the
// ledger row first. Uses only the borrowed connection, on the caller's thread.
#include <libpq-fe.h>

#include <memory>

#include "core/migrations/db_error.hpp"
#include "core/migrations/runner.hpp"
#include "core/migrations/runner_internal.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations {

namespace {
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultPtr exec(PGconn* conn, std::string_view sql) {
  const std::string text(sql);
  return ResultPtr(PQexec(conn, text.c_str()), &PQclear);
}

// Concurrent CREATE ... IF NOT EXISTS of one name still collide in the
// catalog when both sessions pass the existence check before either commits
// (a unique violation on pg_type, or "type ... already exists"). Creations
// are rare, so every migrator of the database takes turns under one session
// advisory lock; the second then finds the object the first committed.
constexpr std::string_view kCreateLock = "SELECT pg_advisory_lock(7237053520115728237)";
constexpr std::string_view kCreateUnlock = "SELECT pg_advisory_unlock(7237053520115728237)";

Status execute_creating(PGconn* conn, std::string_view sql) {
  ORVANE_TRY(execute_postgres(conn, kCreateLock));
  Status st = execute_postgres(conn, sql);
  // A failed unlock leaves the lock to the session's end; the creation's own
  // outcome is what the caller needs.
  (void)execute_postgres(conn, kCreateUnlock);
  return st;
}

Result<bool> schema_exists(PGconn* conn, std::string_view schema) {
  const std::string name(schema);
  const char* values[] = {name.c_str()};
  ResultPtr res(
      PQexecParams(conn, "SELECT 1 FROM pg_namespace WHERE nspname = $1", 1, nullptr, values, nullptr, nullptr, 0),
      &PQclear);
  if (!res) return fail(pg_conn_error(conn));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return fail(pg_error(res.get()));
  return PQntuples(res.get()) > 0;
}
}  // namespace

Status execute_postgres(PGconn* conn, std::string_view sql) {
  ResultPtr res = exec(conn, sql);
  if (!res) return fail(pg_conn_error(conn));
  const auto status = PQresultStatus(res.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return {};
  return fail(pg_error(res.get()));
}

Result<std::vector<std::string>> load_versions_postgres(PGconn* conn, std::string_view select_sql) {
  ResultPtr res = exec(conn, select_sql);
  if (!res) return fail(pg_conn_error(conn));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return fail(pg_error(res.get()));
  std::vector<std::string> versions;
  const int rows = PQntuples(res.get());
  versions.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    versions.emplace_back(PQgetvalue(res.get(), i, 0), static_cast<size_t>(PQgetlength(res.get(), i, 0)));
  }
  return versions;
}

namespace {

internal::Engine engine(PGconn* conn) {
  return {true, [conn](std::string_view sql, Tolerance) { return execute_postgres(conn, sql); },
          [conn] { return PQtransactionStatus(conn) != PQTRANS_IDLE; },
          [conn](std::string_view select) { return load_versions_postgres(conn, select); },
          [conn](std::string_view sql) { return execute_creating(conn, sql); }};
}

}  // namespace

Status migration_txn_postgres(PGconn* conn, std::string_view ledger, const Migration& migration) {
  return internal::apply_in_transaction(engine(conn), ledger, migration);
}

Result<std::vector<std::string>> run_postgres(PGconn* conn, std::string_view ledger,
                                              std::span<const Migration* const> list) {
  return internal::run(engine(conn), ledger, list);
}

Status confine_postgres(PGconn* conn, std::string_view schema) {
  if (schema.empty()) return fail(CoreError::config("postgres schema name must not be empty"));
  // libpq reads the text up to the first NUL; such a name cannot be quoted.
  if (schema.find('\0') != std::string_view::npos) {
    return fail(CoreError::config("postgres schema name must not contain NUL"));
  }
  // The server cuts longer names to 63 bytes, so two long names would share
  // one schema.
  if (schema.size() > 63) return fail(CoreError::config("postgres schema name must be at most 63 bytes"));
  const std::string ident = quote_ident(schema);
  // An existing schema is used as it is: CREATE SCHEMA needs the CREATE
  // right on the database even when the schema is there.
  auto exists = schema_exists(conn, schema);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    ORVANE_TRY(execute_creating(conn, "CREATE SCHEMA IF NOT EXISTS " + ident));
  }
  return execute_postgres(conn, "SET search_path TO " + ident);
}

Result<MigrationReport> migrate_postgres(PGconn* conn, std::string_view schema, const ArchiveHook& archive) {
  if (auto st = confine_postgres(conn, schema); !st) return std::unexpected(std::move(st.error()));
  return internal::report_after(run_postgres(conn, kCoreLedger, core_migrations()), archive);
}

}  // namespace orvane::migrations

// The runner on a PostgreSQL session: simple-query execution of each text (no
// tolerance; the texts carry IF [NOT] EXISTS), BEGIN per migration with the
// ledger row first. Every wait on the server is the session's, bounded there;
// uses only the borrowed session, on the caller's thread.
#include <array>
#include <string>

#include "core/migrations/runner.hpp"
#include "core/migrations/runner_internal.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations {

namespace {

// Concurrent CREATE ... IF NOT EXISTS of one name still collide in the
// catalog when both sessions pass the existence check before either commits
// (a unique violation on pg_type, or "type ... already exists"). Creations
// are rare, so every migrator of the database takes turns under one advisory
// lock; the second then finds the object the first committed. The lock is
// the transaction's, taken in the creation's own implicit transaction (one
// simple query): a session lock does not hold across transactions behind a
// transaction pooler, whose server session it would stay on. Releases
// before this one take the session lock of the same key, which excludes a
// transaction's lock of it all the same.
constexpr std::string_view kCreateLock = "SELECT pg_advisory_xact_lock(7237053520115728237); ";

Status execute_creating(PgSession& session, std::string_view sql) {
  return session.execute(std::string(kCreateLock).append(sql));
}

Result<bool> schema_exists(PgSession& session, std::string_view schema) {
  const std::array<std::string, 1> params = {std::string(schema)};
  auto rows = session.first_column("SELECT 1 FROM pg_namespace WHERE nspname = $1", params);
  ORVANE_TRY(rows);
  return !rows->empty();
}

internal::Engine engine(PgSession& session) {
  return {true, [&session](std::string_view sql, Tolerance) { return session.execute(sql); },
          [&session] { return session.in_transaction(); },
          [&session](std::string_view select) { return load_versions_postgres(session, select); },
          [&session](std::string_view sql) { return execute_creating(session, sql); }};
}

}  // namespace

Result<std::vector<std::string>> load_versions_postgres(PgSession& session, std::string_view select_sql) {
  return session.first_column(select_sql, {});
}

Status migration_txn_postgres(PgSession& session, std::string_view ledger, const Migration& migration) {
  return internal::apply_in_transaction(engine(session), ledger, migration);
}

Result<std::vector<std::string>> run_postgres(PgSession& session, std::string_view ledger,
                                              std::span<const Migration* const> list) {
  return internal::run(engine(session), ledger, list);
}

Status confine_postgres(PgSession& session, std::string_view schema) {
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
  auto exists = schema_exists(session, schema);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    ORVANE_TRY(execute_creating(session, "CREATE SCHEMA IF NOT EXISTS " + ident));
  }
  return session.confine(schema);
}

Result<MigrationReport> migrate_postgres(PgSession& session, std::string_view schema, const ArchiveHook& archive) {
  if (auto st = confine_postgres(session, schema); !st) return std::unexpected(std::move(st.error()));
  return internal::report_after(run_postgres(session, kCoreLedger, core_migrations()), archive);
}

}  // namespace orvane::migrations

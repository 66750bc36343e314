// Runners that apply an ordered list of migrations on SQLite or PostgreSQL,
// each migration in a transaction of its own headed by its ledger row, plus the
// migrate entry points the SQL backends call on a borrowed connection.
// A runner uses only the connection it is given, on the caller's thread; the
// caller must not use that connection concurrently. Several processes or
// threads may migrate one database at once, each on its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The engine's handle type, declared as its own header declares it, so that
// including this header does not bring it in (only the runner's source does).
struct sqlite3;

#include "core/migrations/migration.hpp"
#include "core/records/core_error.hpp"

namespace orvane::migrations {

inline constexpr std::string_view kCoreLedger = "schema_migrations";
inline constexpr std::string_view kWorkflowLedger = "workflow_schema_migrations";
inline constexpr std::string_view kDefaultPostgresSchema = "orvane";

// The core migrations in version order.
const MigrationList& core_migrations();

// Ledger statement texts.
std::string ledger_create_table(std::string_view ledger, bool is_postgres);
std::string ledger_insert(std::string_view ledger, std::string_view version, int64_t applied_at, bool is_postgres);
std::string ledger_select_versions(std::string_view ledger, bool is_postgres);

// A PostgreSQL session as the runner drives it: the PostgreSQL backend's
// connection, whose waits on the server are all bounded as every other
// statement's are, so that a migration on a connection gone silent fails
// with that connection's error instead of waiting for ever. The runner adds
// no wait of its own.
class PgSession {
 public:
  virtual ~PgSession() = default;
  // One text through the simple query protocol (it may hold several
  // statements); the server's refusal keeps its SQLSTATE's kind.
  virtual Status execute(std::string_view sql) = 0;
  // The first column of every row of `select_sql`, in text form, with
  // `params` bound as $1, $2, ... (text).
  virtual Result<std::vector<std::string>> first_column(std::string_view select_sql,
                                                        std::span<const std::string> params) = 0;
  // Whether the server may still hold a transaction open on the session
  // (one whose statement went unanswered counts).
  virtual bool in_transaction() const = 0;
  // Resolves unqualified names in `schema` from here on (a search path the
  // session keeps, or, behind a connection pooler, one each transaction
  // sets for itself).
  virtual Status confine(std::string_view schema) = 0;
};

// One statement through the connection's simple batch execution.
Status execute_sqlite(sqlite3* db, std::string_view sql, Tolerance tolerance);

Result<std::vector<std::string>> load_versions_sqlite(sqlite3* db, std::string_view select_sql);
Result<std::vector<std::string>> load_versions_postgres(PgSession& session, std::string_view select_sql);

// Applies one migration in one transaction, ledger row first.
Status migration_txn_sqlite(sqlite3* db, std::string_view ledger, const Migration& migration);
Status migration_txn_postgres(PgSession& session, std::string_view ledger, const Migration& migration);

// Applies every migration of `list` missing from `ledger`, in ascending version
// order; returns the versions this call applied. Migrations applied before a
// failure stay committed.
Result<std::vector<std::string>> run_sqlite(sqlite3* db, std::string_view ledger,
                                            std::span<const Migration* const> list);
// `session` must already resolve unqualified names in the queue's schema
// (see confine_postgres).
Result<std::vector<std::string>> run_postgres(PgSession& session, std::string_view ledger,
                                              std::span<const Migration* const> list);

// Creates `schema` when missing and sets the connection's search path to it;
// the name is user input and is quoted as an identifier.
Status confine_postgres(PgSession& session, std::string_view schema);

// The step after migrating that moves every finished job into the archive;
// filled by the backends. Returns the number of archived jobs.
using ArchiveHook = std::function<Result<uint64_t>()>;

// The backends' migrate: the core list on "schema_migrations", then `archive`
// (when given). A failed archive is returned; the applied migrations stay.
Result<MigrationReport> migrate_sqlite(sqlite3* db, const ArchiveHook& archive = {});
// Confines the connection to `schema` first (created when missing).
Result<MigrationReport> migrate_postgres(PgSession& session, std::string_view schema = kDefaultPostgresSchema,
                                         const ArchiveHook& archive = {});

}  // namespace orvane::migrations

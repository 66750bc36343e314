// The runner on a SQLite connection: simple batch execution of each text under
// its tolerance, deferred BEGIN per migration with the ledger row first.
// Uses only the borrowed connection, on the caller's thread.
#include <sqlite3.h>

#include "core/migrations/db_error.hpp"
#include "core/migrations/runner.hpp"
#include "core/migrations/runner_internal.hpp"

namespace orvane::migrations {

Status execute_sqlite(sqlite3* db, std::string_view sql, Tolerance tolerance) {
  char* errmsg = nullptr;
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  const std::string message = errmsg ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  // SQLite undoes only the failed statement, so a tolerated error leaves the
  // transaction usable.
  if (tolerance == Tolerance::DuplicateColumn && message.find("duplicate column") != std::string::npos) {
    return {};
  }
  if (tolerance == Tolerance::NoSuchColumn && message.find("no such column") != std::string::npos) {
    return {};
  }
  CoreError err = sqlite_error(db, rc);
  return fail(CoreError::database(message, err.db_kind()));
}

Result<std::vector<std::string>> load_versions_sqlite(sqlite3* db, std::string_view select_sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, select_sql.data(), static_cast<int>(select_sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  std::vector<std::string> versions;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    versions.emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  if (rc != SQLITE_DONE) {
    CoreError err = sqlite_error(db, rc);
    sqlite3_finalize(stmt);
    return fail(std::move(err));
  }
  sqlite3_finalize(stmt);
  return versions;
}

namespace {

internal::Engine engine(sqlite3* db) {
  return {false, [db](std::string_view sql, Tolerance tolerance) { return execute_sqlite(db, sql, tolerance); },
          [db] { return sqlite3_get_autocommit(db) == 0; },
          [db](std::string_view select) { return load_versions_sqlite(db, select); },
          [db](std::string_view sql) { return execute_sqlite(db, sql, Tolerance::None); }};
}

// SQLite reads a double-quoted name that resolves to no column as a string
// literal, so an index predicate on a missing column would silently become a
// constant. The run turns that off and restores the connection's settings.
class StrictIdentifiers {
 public:
  explicit StrictIdentifiers(sqlite3* db) : db_(db) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, -1, &ddl_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, -1, &dml_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  }
  ~StrictIdentifiers() {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, ddl_, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, dml_, nullptr);
  }
  StrictIdentifiers(const StrictIdentifiers&) = delete;
  StrictIdentifiers& operator=(const StrictIdentifiers&) = delete;

 private:
  sqlite3* db_;
  int ddl_ = 1;
  int dml_ = 1;
};
}  // namespace

Result<std::vector<std::string>> run_sqlite(sqlite3* db, std::string_view ledger,
                                            std::span<const Migration* const> list) {
  const StrictIdentifiers strict(db);
  return internal::run(engine(db), ledger, list);
}

Status migration_txn_sqlite(sqlite3* db, std::string_view ledger, const Migration& migration) {
  return internal::apply_in_transaction(engine(db), ledger, migration);
}

Result<MigrationReport> migrate_sqlite(sqlite3* db, const ArchiveHook& archive) {
  return internal::report_after(run_sqlite(db, kCoreLedger, core_migrations()), archive);
}

}  // namespace orvane::migrations

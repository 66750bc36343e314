// What the backend handle asks of its schema after opening, written once for
// both SQL backends over their session (sql_db.hpp): whether the schema is
// there, and the bulk archive of finished jobs that follows a migration.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/storage/sql_common/archive_flow.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// How many migration ledgers the connection sees: 1 once the schema is
// migrated. SQLite lists the file's tables in sqlite_master; PostgreSQL asks
// for the one in the connection's schema (its search path).
inline Statement migration_ledger_count(Dialect d) {
  if (d == Dialect::Sqlite) {
    return Statement{"SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'",
                     {}};
  }
  return Statement{
      "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() "
      "AND table_name = 'schema_migrations'",
      {}};
}

template <class Db>
Result<bool> is_migrated(const Db& db) {
  return db.autocommit([](auto& conn) -> Result<bool> {
    auto n = first_int(conn, migration_ledger_count(Db::kDialect));
    ORVANE_TRY(n);
    return *n > 0;
  });
}

// In one write transaction: the jobs the copy names leave `jobs` with it.
template <class Db>
Result<uint64_t> archive_old_jobs(const Db& db, int64_t cutoff, const std::optional<std::string>& ns) {
  return db.write_tx([&](auto& conn) { return archive_old_jobs_on(conn, Db::kDialect, cutoff, ns_view(ns)); });
}

}  // namespace orvane::storage::sql_common

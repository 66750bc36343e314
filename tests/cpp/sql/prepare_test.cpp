// Every statement of the table prepares on a migrated SQLite file and on a
// migrated PostgreSQL schema, with as many parameters as it binds: this is
// what catches a misspelt table or column in either dialect.
#ifdef ORVANE_SQL_HAVE_MIGRATIONS

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "statement_cases.hpp"
#include "support/pg_server.hpp"

namespace orvane::storage::sql_common {
namespace {

using testing::statement_cases;

// Prepares the cases of statement_cases() that are marked for the schema on a throwaway database
// and compares the parameter count the engine reports with the number of binds. One test migrates
// a SQLite file, the other a fresh PostgreSQL schema, and the migration has to come first because
// preparing looks up tables and columns. The statements are prepared but not run. The suffix made
// here joins the process id and a random number to keep parallel runs apart.
std::string random_suffix() {
  std::random_device rd;
  return std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
}

TEST(PreparesOnMigratedSchema, EveryStatementPreparesOnSqlite) {
  const auto path = std::filesystem::temp_directory_path() / ("orvane_sql_" + random_suffix() + ".db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const auto migrated = migrations::migrate_sqlite(db);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
  for (const auto& c : statement_cases()) {
    if (c.dialect != Dialect::Sqlite || !c.on_schema) continue;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, c.got.sql.c_str(), -1, &stmt, nullptr);
    // The text of the case is printed with the error, as the message alone rarely says which
    // statement failed.
    EXPECT_EQ(rc, SQLITE_OK) << c.name << ": " << sqlite3_errmsg(db) << "\n" << c.got.sql;
    if (rc == SQLITE_OK) {
      EXPECT_EQ(static_cast<size_t>(sqlite3_bind_parameter_count(stmt)), c.got.binds.size()) << c.name;
    }
    // Finalizing a null statement does nothing, so the failed case needs no branch. A statement
    // left open would make sqlite3_close refuse to close.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  std::filesystem::remove(path);
}

TEST(PreparesOnMigratedSchema, EveryStatementPreparesOnPostgres) {
  const std::string schema = "orvane_sql_test_" + random_suffix();
  auto pg = storage::postgres::PgConnection::open(storage::testing::pg_url(), schema);
  ASSERT_TRUE(pg) << pg.error().message();
  PGconn* conn = pg->get();
  const auto migrated = migrations::migrate_postgres(pg->session(), schema);
  // EXPECT and not ASSERT, so that a failed migration still reaches the DROP SCHEMA below.
  EXPECT_TRUE(migrated.has_value()) << migrated.error().message();
  if (migrated) {
    for (const auto& c : statement_cases()) {
      if (c.dialect != Dialect::Postgres || !c.on_schema) continue;
      std::vector<Oid> types;
      for (const Value& v : c.got.binds) types.push_back(pg_type_oid(v.type()));
      // The empty name is the unnamed statement, which the next prepare replaces, so nothing has
      // to be deallocated between cases.
      PGresult* res = PQprepare(conn, "", c.got.sql.c_str(), static_cast<int>(types.size()), types.data());
      const bool prepared = PQresultStatus(res) == PGRES_COMMAND_OK;
      EXPECT_TRUE(prepared) << c.name << ": " << PQerrorMessage(conn) << "\n" << c.got.sql;
      PQclear(res);
      if (!prepared) continue;
      PGresult* desc = PQdescribePrepared(conn, "");
      EXPECT_EQ(static_cast<size_t>(PQnparams(desc)), types.size()) << c.name;
      PQclear(desc);
    }
  }
  // Keeps the notices about objects dropped by CASCADE out of the test output.
  PQclear(PQexec(conn, "SET client_min_messages TO warning"));
  PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE").c_str()));
}

}  // namespace
}  // namespace orvane::storage::sql_common

#endif  // ORVANE_SQL_HAVE_MIGRATIONS

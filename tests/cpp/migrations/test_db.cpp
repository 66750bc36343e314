// Test databases for the migration tests; see test_db.hpp.
#include "migrations/test_db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/migrations/schema_builder.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "support/pg_server.hpp"

namespace orvane::migrations::testing {

std::string pg_dsn() { return storage::testing::pg_url(); }

namespace {
// Yields a number below 10^12, so at most 12 digits, to keep the directories and schemas of
// parallel runs apart.
std::string random_suffix() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  return std::to_string(gen() % 1000000000000ULL);
}
}  // namespace

// Returns the first column of the first row. An empty result records a failure without ending the
// test, and the caller goes on with an empty string.
std::string TestDb::scalar(const std::string& sql) {
  auto rows = query(sql);
  if (rows.empty() || rows[0].empty()) {
    ADD_FAILURE() << "no row from: " << sql;
    return {};
  }
  return rows[0][0];
}

// PostgreSQL prints booleans as t and f while SQLite gives 1 and 0; other values pass unchanged.
std::string TestDb::flag(const std::string& sql) {
  std::string v = scalar(sql);
  if (v == "t") return "1";
  if (v == "f") return "0";
  return v;
}

SqliteDb::SqliteDb() : owns_dir_(true) {
  dir_ = (std::filesystem::temp_directory_path() / ("orvane-mig-" + random_suffix())).string();
  std::filesystem::create_directories(dir_);
  path_ = dir_ + "/orvane.db";
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not permit.
  EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  // Waits up to 20 seconds for a lock, so that a second connection does not fail at once with a
  // busy error.
  sqlite3_busy_timeout(db_, 20000);
  // The WAL mode is stored in the file, so connections opened later by path get it without asking.
  exec("PRAGMA journal_mode=WAL");
}

// Leaves owns_dir_ false: the file belongs to the object that made the directory, which has to
// outlive this one.
SqliteDb::SqliteDb(std::string path) : path_(std::move(path)) {
  EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  sqlite3_busy_timeout(db_, 20000);
}

SqliteDb::~SqliteDb() {
  // The handle is closed before the directory goes, as an open file can block removal on some
  // platforms. The error_code overload keeps the destructor from throwing.
  sqlite3_close(db_);
  if (owns_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::optional<std::string> SqliteDb::try_exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  // The message is copied before sqlite3_free releases SQLite's buffer.
  std::string msg = err ? err : "error";
  sqlite3_free(err);
  return msg;
}

void SqliteDb::exec(const std::string& sql) {
  auto err = try_exec(sql);
  // ASSERT leaves only this function; the calling test carries on after the failure is recorded.
  ASSERT_FALSE(err) << *err << "\n  in: " << sql;
}

std::vector<std::vector<std::string>> SqliteDb::query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << "\n  in: " << sql;
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The text belongs to the statement and is valid only until the next step, so it is copied.
      // A null pointer stands for SQL null.
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(t ? t : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

Result<std::vector<std::string>> SqliteDb::run_on(std::span<const Migration* const> list, std::string_view ledger) {
  return run_sqlite(db_, ledger, list);
}

std::unique_ptr<TestDb> SqliteDb::second_connection() { return std::make_unique<SqliteDb>(path_); }

PostgresDb::PostgresDb() : PostgresDb("orvane_test_" + random_suffix(), true) {}

PostgresDb::PostgresDb(std::string schema, bool owns_schema) : schema_(std::move(schema)), owns_schema_(owns_schema) {
  // The runner goes through the backend's connection; the tests' own
  // statements drive its libpq handle directly.
  auto conn = storage::postgres::PgConnection::open(pg_dsn(), schema_);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    // conn_ stays empty, so handle() returns null and the destructor skips the drop.
    return;
  }
  conn_.emplace(std::move(*conn));
}

PostgresDb::~PostgresDb() {
  if (conn_ && owns_schema_) {
    // Runs while conn_ is still open, since members are destroyed after this body. CASCADE takes
    // the schema's tables along.
    PQclear(PQexec(handle(), ("DROP SCHEMA IF EXISTS " + quote_ident(schema_) + " CASCADE").c_str()));
  }
}

std::optional<std::string> PostgresDb::try_exec(const std::string& sql) {
  PGresult* r = PQexec(handle(), sql.c_str());
  const auto st = PQresultStatus(r);
  std::optional<std::string> out;
  // Statements with and without rows both count as success. The message is copied before PQclear
  // frees the result that holds it.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = PQresultErrorMessage(r);
  PQclear(r);
  return out;
}

void PostgresDb::exec(const std::string& sql) {
  auto err = try_exec(sql);
  ASSERT_FALSE(err) << *err << "\n  in: " << sql;
}

std::vector<std::vector<std::string>> PostgresDb::query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGresult* r = PQexec(handle(), sql.c_str());
  // Only a statement that returns rows is accepted; a plain command fails here and belongs in
  // exec.
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQresultErrorMessage(r) << "\n  in: " << sql;
    PQclear(r);
    return rows;
  }
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    // PQgetvalue gives an empty string for null, so null has to be asked for separately.
    for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

Result<std::vector<std::string>> PostgresDb::run_on(std::span<const Migration* const> list, std::string_view ledger) {
  return run_postgres(session(), ledger, list);
}

// Passes false for ownership, so closing the second connection leaves the schema to the first.
std::unique_ptr<TestDb> PostgresDb::second_connection() { return std::make_unique<PostgresDb>(schema_, false); }

std::unique_ptr<TestDb> make_db(bool postgres) {
  if (postgres) return std::make_unique<PostgresDb>();
  return std::make_unique<SqliteDb>();
}

MigrationList first_core(size_t n) {
  const auto& all = core_migrations();
  // n is capped at the list's size, so a larger n yields the full list instead of running past its
  // end.
  return MigrationList(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
}

}  // namespace orvane::migrations::testing

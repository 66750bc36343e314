// Test databases for the migration tests: a SQLite file in a fresh temporary
// directory, or a PostgreSQL schema with a random name that is dropped at the
// end. One `TestDb` per test and thread; both engines behind one interface so
// that a case can run on each.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/pg_connection.hpp"

namespace orvane::migrations::testing {

std::string pg_dsn();

class TestDb {
 public:
  virtual ~TestDb() = default;
  virtual bool is_postgres() const = 0;
  // Runs a statement text; fails the test on error.
  virtual void exec(const std::string& sql) = 0;
  // Runs a statement text and returns its error message, or nullopt.
  virtual std::optional<std::string> try_exec(const std::string& sql) = 0;
  // The rows of a query, each column as text ("NULL" for null).
  virtual std::vector<std::vector<std::string>> query(const std::string& sql) = 0;
  Result<std::vector<std::string>> run(std::span<const Migration* const> list, std::string_view ledger = kCoreLedger) {
    return run_on(list, ledger);
  }
  virtual Result<std::vector<std::string>> run_on(std::span<const Migration* const> list, std::string_view ledger) = 0;
  // A second, independent connection to the same database.
  virtual std::unique_ptr<TestDb> second_connection() = 0;

  std::string scalar(const std::string& sql);
  // A boolean result as "1"/"0" on both engines.
  std::string flag(const std::string& sql);
};

class SqliteDb final : public TestDb {
 public:
  SqliteDb();  // a new file in a fresh temporary directory
  explicit SqliteDb(std::string path);
  ~SqliteDb() override;
  bool is_postgres() const override { return false; }
  void exec(const std::string& sql) override;
  std::optional<std::string> try_exec(const std::string& sql) override;
  std::vector<std::vector<std::string>> query(const std::string& sql) override;
  Result<std::vector<std::string>> run_on(std::span<const Migration* const> list, std::string_view ledger) override;
  std::unique_ptr<TestDb> second_connection() override;
  sqlite3* handle() const { return db_; }

 private:
  std::string dir_;  // removed by the owner that created it
  std::string path_;
  sqlite3* db_ = nullptr;
  bool owns_dir_ = false;
};

class PostgresDb final : public TestDb {
 public:
  PostgresDb();  // a new schema with a random name
  PostgresDb(std::string schema, bool owns_schema);
  ~PostgresDb() override;
  bool is_postgres() const override { return true; }
  void exec(const std::string& sql) override;
  std::optional<std::string> try_exec(const std::string& sql) override;
  std::vector<std::vector<std::string>> query(const std::string& sql) override;
  Result<std::vector<std::string>> run_on(std::span<const Migration* const> list, std::string_view ledger) override;
  std::unique_ptr<TestDb> second_connection() override;
  PGconn* handle() const { return conn_ ? conn_->get() : nullptr; }
  // The runner's session on the same connection.
  PgSession& session() const { return conn_->session(); }
  const std::string& schema() const { return schema_; }

 private:
  std::string schema_;
  std::optional<storage::postgres::PgConnection> conn_;
  bool owns_schema_ = false;
};

std::unique_ptr<TestDb> make_db(bool postgres);

// A migration made of fixed SQLite/PostgreSQL texts, for runner tests.
class FixedMigration final : public Migration {
 public:
  FixedMigration(std::string name, std::vector<std::string> statements)
      : name_(std::move(name)), statements_(std::move(statements)) {}
  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(bool) const override {
    std::vector<MigrationStatement> out;
    for (const auto& s : statements_) out.push_back({s, Tolerance::None});
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> statements_;
};

// The core list up to and including the first `n` migrations.
MigrationList first_core(size_t n);

}  // namespace orvane::migrations::testing

// A PostgreSQL schema of its own per test on the server at 127.0.0.1:5432
// (database `test`, or ORVANE_TEST_PG_DSN), migrated through the backend and
// dropped at the end; the backend handle and the facade over it, and plain
// SQL helpers that read rows back on the test's schema.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/storage.hpp"
#include "support/pg_server.hpp"

namespace orvane::storage::testing {

class PgTest : public ::testing::Test {
 public:
  static NewJob job(std::string queue = "default", std::string task = "task");

 protected:
  void SetUp() override;
  void TearDown() override;

  // Another handle (its own pool) on the same schema.
  PostgresStorage open_other(uint32_t pool_size = 4) const;

  const PostgresStorage& pg() const { return *pg_; }
  const Storage& st() const { return *storage_; }

  // Rows of `sql` (no values bound) on the test's schema, each cell as text
  // ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const;
  int64_t count(const std::string& sql) const;
  std::string text(const std::string& sql) const;
  void exec(const std::string& sql) const;

  Job enqueue(NewJob j) const;
  // A due job of `queue` in `ns`, waiting for `deps`.
  Job enqueue_in(std::string queue, std::optional<std::string> ns = std::nullopt,
                 std::vector<std::string> deps = {}) const;
  // Claims every due job of the queue and returns them.
  std::vector<Job> claim_all(const std::string& queue = "default",
                             const std::optional<std::string>& ns = std::nullopt) const;

  std::string schema_;
  std::optional<PostgresStorage> pg_;
  std::optional<Storage> storage_;
};

}  // namespace orvane::storage::testing

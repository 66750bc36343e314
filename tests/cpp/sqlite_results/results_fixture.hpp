// A migrated SQLite file per test, a storage handle over it, and a raw
// connection for reading rows back. Each test owns its directory.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/clock.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage::testing {

class ResultsTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Opens another handle (its own pool) on the same file.
  SqliteStorage open_other() const;

  // A due job of `queue`; `deps` are the ids it waits for.
  Job enqueue(std::string queue = "default", std::vector<std::string> deps = {},
              std::optional<std::string> ns = std::nullopt, int32_t priority = 0,
              std::optional<int64_t> scheduled_at = std::nullopt);
  // Claims every due job of the queue (through claim_batch) and returns them.
  std::vector<Job> claim_all(const std::string& queue = "default",
                             const std::optional<std::string>& ns = std::nullopt);

  // Raw reads of the file.
  int64_t count(const std::string& sql) const;
  std::optional<std::string> text(const std::string& sql) const;
  void exec(const std::string& sql) const;

  std::filesystem::path dir_;
  std::optional<SqliteStorage> sqlite_;
  std::optional<Storage> storage_;
  sqlite3* raw_ = nullptr;
};

}  // namespace orvane::storage::testing

// A fresh migrated SQLite file per test, the facade over it, and small
// helpers to read rows back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/records/clock.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"
#include "storage/sample_job.hpp"

namespace orvane::testing {

// The process id and a per-process counter make up the name, so test processes running side by
// side and repeated calls in one get separate directories: process 4711 gets orvane_sqlite_4711_0,
// then orvane_sqlite_4711_1.
inline std::filesystem::path fresh_dir() {
  static std::atomic<int> seq{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("orvane_sqlite_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
  // An earlier process with the same id may have left this directory behind; its database must not
  // be reopened as fresh.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir();
    path_ = (dir_ / "orvane.db").string();
    auto opened = storage::SqliteStorage::open(path_, 8, true);
    // A failure here returns with both optionals empty; GoogleTest then skips the test body but
    // still runs TearDown, whose resets accept that.
    ASSERT_TRUE(opened) << opened.error().message();
    sqlite_.emplace(std::move(*opened));
    storage_.emplace(*sqlite_);
  }
  void TearDown() override {
    // The facade was built over sqlite_, so it goes first; the files are removed only after both.
    storage_.reset();
    sqlite_.reset();
    std::filesystem::remove_all(dir_);
  }

  const storage::Storage& st() const { return *storage_; }
  const storage::SqliteStorage& sq() const { return *sqlite_; }

  // Rows of `sql` (no values bound), every cell as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    auto out = sq().with_connection([&](storage::sqlite::Connection& c) { return c.query({sql, {}}); });
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<std::vector<std::string>> text;
    if (!out) return text;
    for (const auto& r : *out) {
      std::vector<std::string> cells;
      for (size_t i = 0; i < r.size(); ++i) cells.push_back(r.is_null(i) ? "NULL" : r.text(i));
      text.push_back(std::move(cells));
    }
    return text;
  }
  // Reads the first cell only; -1, which no COUNT(*) yields, means the query failed or gave no
  // row.
  int64_t count(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? -1 : std::stoll(r[0][0]);
  }
  // Returns void because ASSERT_TRUE needs it; a failure ends this helper, not the calling test.
  void exec(const std::string& sql) const {
    auto out = sq().with_connection([&](storage::sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(out) << out.error().message();
  }

 public:
  // Public and static so that plain TESTs outside the fixture can call it too.
  static NewJob job(std::string queue = "default", std::string task = "task") {
    return storage::testing::sample_job(std::move(queue), std::move(task));
  }

 protected:
  std::filesystem::path dir_;
  std::string path_;
  std::optional<storage::SqliteStorage> sqlite_;
  std::optional<storage::Storage> storage_;
};

}  // namespace orvane::testing

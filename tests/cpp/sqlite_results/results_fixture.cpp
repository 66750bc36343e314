/*
 * Gives each test a fresh database file in its own temporary directory and opens it twice: as a
 * storage handle, shared by sqlite_ and storage_, and as the raw connection raw_. Tests create and
 * claim jobs through the handle, then check or prepare rows with count, text and exec on the raw
 * connection. SetUp opens the handle before the raw connection, and TearDown releases both before
 * it deletes the directory.
 */
#include "results_fixture.hpp"

#include <random>

#include <fmt/format.h>

namespace orvane::storage::testing {

void ResultsTest::SetUp() {
  std::random_device rd;
  // Two random values fill the low and high halves of a 64-bit number, so tests running in
  // parallel do not share a directory.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-results-{:x}", rd() ^ (uint64_t{rd()} << 32));
  std::filesystem::create_directories(dir_);
  auto s = SqliteStorage::open((dir_ / "orvane.db").string());
  ASSERT_TRUE(s) << s.error().message();
  sqlite_ = *s;
  storage_.emplace(*s);
  ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw_), SQLITE_OK);
  // Waits up to five seconds for a lock held by the storage handle instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(raw_, 5000);
}

void ResultsTest::TearDown() {
  // raw_ is still null when SetUp stopped at an earlier assertion, since GoogleTest runs TearDown
  // even then.
  if (raw_) sqlite3_close(raw_);
  storage_.reset();
  sqlite_.reset();
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(dir_, ec);
}

SqliteStorage ResultsTest::open_other() const {
  auto s = SqliteStorage::open((dir_ / "orvane.db").string(), SqliteStorage::kDefaultPoolSize, false);
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

Job ResultsTest::enqueue(std::string queue, std::vector<std::string> deps, std::optional<std::string> ns,
                         int32_t priority, std::optional<int64_t> scheduled_at) {
  NewJob nj;
  nj.queue = std::move(queue);
  nj.task_name = "task";
  nj.payload = {1, 2, 3};
  nj.priority = priority;
  // Without an explicit time the job is due one second ago, so a claim right after it already
  // finds it.
  nj.scheduled_at = scheduled_at.value_or(now_ms() - 1000);
  nj.max_retries = 3;
  nj.timeout_ms = 60000;
  nj.namespace_ = std::move(ns);
  nj.depends_on = std::move(deps);
  auto job = sqlite_->enqueue(std::move(nj));
  EXPECT_TRUE(job) << job.error().message();
  // A failed enqueue is recorded as a test failure and yields a default Job, so the test
  // continues.
  return job ? *job : Job{};
}

std::vector<Job> ResultsTest::claim_all(const std::string& queue, const std::optional<std::string>& ns) {
  // At most 1000 jobs are taken per call.
  auto out = sqlite_->claim_batch({queue}, now_ms(), ns, 1000, {});
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->claimed : std::vector<Job>{};
}

int64_t ResultsTest::count(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw_);
  // Stays -1 when the query yields no row, which no COUNT(*) can return. An SQL NULL is read as 0.
  int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

std::optional<std::string> ResultsTest::text(const std::string& sql) const {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw_);
  std::optional<std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    // The text belongs to the statement and is freed by the finalize below, so it is copied into a
    // string first.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

void ResultsTest::exec(const std::string& sql) const {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the error message and the caller must free it; freeing null is harmless.
  sqlite3_free(err);
}

}  // namespace orvane::storage::testing

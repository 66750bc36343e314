// The audit recorder over a real SQLite store: nothing recorded before start
// or after close, one writer per start, the namespace it records under, the
// prune at start, and a burst far above one batch stored whole by close.
#include "core/audit/recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"

namespace orvane::audit {
namespace {

using namespace std::chrono_literals;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-audit-{:x}{:x}", rd(), rd());
    std::filesystem::create_directories(dir_);
    auto opened = storage::Storage::open_sqlite((dir_ / "audit.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    storage_.emplace(std::move(*opened));
  }
  void TearDown() override {
    storage_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Rows of the namespace, read on a connection of the test's own.
  int64_t count(std::string_view ns, std::optional<std::string_view> access = std::nullopt) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ / "audit.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::string sql = fmt::format("SELECT COUNT(*) FROM audit_log WHERE namespace = '{}'{}", ns,
                                        access ? fmt::format(" AND access = '{}'", *access) : std::string());
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
};

TEST_F(RecorderTest, NothingIsRecordedBeforeStartOrAfterClose) {
  AuditRecorder rec;
  rec.record("POST", "/api/queues/q/pause", 200, std::nullopt);
  rec.close();  // not recording: returns at once
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::nullopt, std::chrono::hours(24)));
  EXPECT_TRUE(rec.recording());
  rec.record("POST", "/api/queues/q/pause", 200, std::nullopt);
  rec.record("GET", "/api/queues", 200, std::nullopt);  // not audited
  rec.close();
  EXPECT_FALSE(rec.recording());
  rec.record("POST", "/api/queues/q/pause", 200, std::nullopt);
  EXPECT_EQ(count("default"), 1) << "a queue without a namespace records under \"default\"";
}

TEST_F(RecorderTest, ASecondStartKeepsTheFirstAndStartAfterCloseBeginsAgain) {
  AuditRecorder rec;
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::string("first"), std::chrono::hours(24)));
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::string("second"), std::chrono::hours(24)));
  rec.record("POST", "/api/auth/login", 200, std::string("ann"));
  rec.close();
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::string("third"), std::chrono::hours(24)));
  rec.record("POST", "/api/auth/login", 200, std::string("ann"));
  rec.close();
  EXPECT_EQ(count("first"), 1);
  EXPECT_EQ(count("second"), 0);
  EXPECT_EQ(count("third"), 1);
}

TEST_F(RecorderTest, TheFirstPruneRunsAtStartAndTakesOnlyRowsPastTheRetention) {
  const int64_t day = 86'400'000;
  const int64_t now = now_ms();
  auto row = [&](std::string ns, int64_t at, std::string access) {
    AuditRecord r;
    r.id = new_job_id();
    r.namespace_ = std::move(ns);
    r.at_ms = at;
    r.operation = "op";
    r.outcome = "OK";
    r.access = std::move(access);
    return r;
  };
  ASSERT_TRUE(storage_->append_audit({row("ops", now - 3 * day, "write"), row("ops", now - 3 * day, "read"),
                                      row("ops", now - day / 2, "write"), row("other", now - 3 * day, "write")}));
  AuditRecorder rec;
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::string("ops"), std::chrono::hours(48)));
  rec.close();  // the writer pruned before its first wait, and has ended
  EXPECT_EQ(count("ops"), 1) << "only the row inside the two days stays";
  EXPECT_EQ(count("ops", "read"), 0);
  EXPECT_EQ(count("other"), 1) << "another namespace is never pruned";
}

// 10,000 records as fast as the channel takes them (the sender only yields
// when the channel is about full, which a dashboard never meets): every one
// is stored, in batches, by the time close returns, well within its wait.
TEST_F(RecorderTest, ABurstOfTenThousandRecordsIsStoredWholeByClose) {
  AuditRecorder rec;
  ASSERT_TRUE(rec.start(storage_->clone_handle(), std::string("burst"), std::chrono::hours(24)));
  constexpr int kRecords = 10'000;
  for (int i = 0; i < kRecords; ++i) {
    while (rec.queued() >= kChannelCapacity) std::this_thread::yield();
    rec.record("POST", fmt::format("/api/jobs/j{}/cancel", i), 200, std::string("ann"));
  }
  const auto before = std::chrono::steady_clock::now();
  rec.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kCloseWait);
  EXPECT_EQ(count("burst"), kRecords);
}

}  // namespace
}  // namespace orvane::audit

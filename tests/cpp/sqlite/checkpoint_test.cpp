// Checkpoints of the write-ahead log: the pool's checkpointer runs them on its
// own thread instead of inside the committing writer, finishes a short tail
// under the write turn, the log stays bounded under a stream of commits and is
// emptied once the pool goes quiet, and closing the store mid-checkpoint loses
// nothing.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/storage/sqlite/checkpointer.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "sqlite/fixture.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using storage::sqlite::Checkpointer;

class CheckpointTest : public SqliteTest {
 protected:
  static constexpr int kPagesPerCommit = 50;

  // A row that fills one page of the file, whatever its page size: a new
  // file's pages are smaller than a 4 KiB row, which would then take two
  // pages and write twice the log each loop below counts on. Read once: the
  // page size is the file's for good once its first table exists.
  const std::string& page_row() const {
    if (page_row_.empty()) {
      page_row_ = "randomblob(" + std::to_string(std::stoll(rows("PRAGMA page_size")[0][0]) - 200) + ")";
    }
    return page_row_;
  }
  // One commit of about kPagesPerCommit log pages.
  void write_pages() const {
    exec("INSERT INTO pad SELECT " + page_row() +
         " FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL "
         "SELECT x + 1 FROM n WHERE x < " +
         std::to_string(kPagesPerCommit) + ") SELECT x FROM n)");
  }
  int64_t log_bytes() const {
    struct stat s{};
    return ::stat((path_ + "-wal").c_str(), &s) == 0 ? s.st_size : 0;
  }

 private:
  mutable std::string page_row_;
};

TEST_F(CheckpointTest, TheCheckpointerThreadCheckpointsInPlaceOfTheCommittingWriter) {
  EXPECT_EQ(rows("PRAGMA wal_autocheckpoint"), (std::vector<std::vector<std::string>>{{"0"}}));
  exec("CREATE TABLE pad (b BLOB)");
  const auto& checkpointer = sq().pool().checkpointer();
  EXPECT_EQ(checkpointer.completed(), 0u);
  for (int pages = 0; pages < 2 * Checkpointer::kAutoFrames; pages += kPagesPerCommit) write_pages();
  EXPECT_TRUE(checkpointer.wait_completed(1, 10s));
}

TEST_F(CheckpointTest, UnderAStreamOfCommitsTheLogStaysBoundedAndClosingKeepsEveryRow) {
  exec("CREATE TABLE pad (b BLOB)");
  const int64_t page = std::stoll(rows("PRAGMA page_size")[0][0]);
  // The writer outruns any one checkpoint; what it writes while the thread's
  // checkpoint holds the log is the slack, and on a starved machine (two
  // cores under the sanitizers, or eight tests at once beside other work)
  // that checkpoint holds it for longer: nearly 5 inline marks were seen
  // there. Eight marks are written, and a log that never restarts holds all
  // of them, so the bound tells the two apart with room for a slow machine.
  const int64_t bound = 7 * int64_t{Checkpointer::kInlineFrames} * (page + 24);
  int commits = 0;
  int64_t largest = 0;
  for (int pages = 0; pages < 8 * Checkpointer::kInlineFrames; pages += kPagesPerCommit, ++commits) {
    write_pages();
    largest = std::max(largest, log_bytes());
  }
  EXPECT_LE(largest, bound);
  EXPECT_GT(sq().pool().checkpointer().completed(), 0u);

  // Closed at once, likely while a checkpoint runs: it is joined, and every
  // committed row is there after reopening.
  storage_.reset();
  sqlite_.reset();
  auto reopened = storage::SqliteStorage::open(path_, 8, false);
  ASSERT_TRUE(reopened) << reopened.error().message();
  sqlite_.emplace(std::move(*reopened));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), int64_t{commits} * kPagesPerCommit);
}

// Past half the inline mark, a passive checkpoint that leaves a short tail is
// finished by the thread holding the write turn, so the log restarts at the
// next commit without any writer checkpointing. Commits of one page go on
// while the thread works, at most one per 100 us, about a default drain's
// pace, so its passes end with a tail as a drain leaves them (a writer that
// outruns the copy is the case above, left to the inline checkpoint).
TEST_F(CheckpointTest, PastHalfTheInlineMarkTheThreadFinishesAShortTailAndTheNextCommitRestartsTheLog) {
  exec("CREATE TABLE pad (b BLOB)");
  const auto& checkpointer = sq().pool().checkpointer();
  int64_t rows_written = 0;
  for (int pages = 0; pages < Checkpointer::kGateFrames; pages += kPagesPerCommit) {
    write_pages();
    rows_written += kPagesPerCommit;
  }
  // A catch-up the thread finished while those commits went on is followed
  // by more of them, so only one after this point restarts the log for the
  // commit below. Bounded: a thread that never catches up lets the log pass
  // the inline mark many times over before this ends.
  const uint64_t earlier = checkpointer.caught_up();
  for (int i = 0; i < 8 * Checkpointer::kInlineFrames && checkpointer.caught_up() == earlier; ++i) {
    exec("INSERT INTO pad VALUES (" + page_row() + ")");
    ++rows_written;
    std::this_thread::sleep_for(100us);
  }
  ASSERT_GT(checkpointer.caught_up(), earlier);
  exec("INSERT INTO pad VALUES (x'01')");
  ++rows_written;
  // busy, log pages, pages copied: the log started over after the catch-up.
  const auto log = rows("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_LT(std::stoll(log.at(0).at(1)), int64_t{Checkpointer::kGateFrames});
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), rows_written);
}

// Regression: once space was freed after a full disk the log grew into it,
// since no checkpoint was asked for until another 1,000 pages, and the queue
// never recovered. Later, under a load of large rows, it still did: the log
// that readers kept from restarting held the whole disk itself, so no commit
// went through to ask for the checkpoint that would have freed it. The log
// is emptied after the failure whether or not a commit comes.
TEST_F(CheckpointTest, AfterAWriteFailsForWantOfSpaceTheLogIsTruncatedWithoutAnotherCommit) {
  exec("CREATE TABLE pad (b BLOB)");
  for (int pages = 0; pages < Checkpointer::kAutoFrames / 2; pages += kPagesPerCommit) write_pages();
  const auto& checkpointer = sq().pool().checkpointer();
  EXPECT_EQ(checkpointer.completed(), 0u);
  ASSERT_GT(log_bytes(), 0);
  // The disk is full for the next three writes.
  auto full = std::make_shared<std::atomic<int>>(3);
  sq().set_fault_hook([full](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("INSERT") && full->fetch_sub(1) > 0) return SQLITE_FULL;
    return std::nullopt;
  });
  for (int i = 0; i < 3; ++i) {
    auto failed =
        sq().with_connection([&](storage::sqlite::Connection& c) { return c.exec("INSERT INTO pad VALUES (x'00')"); });
    EXPECT_FALSE(failed);
  }
  sq().set_fault_hook({});
  for (int i = 0; i < 3000 && (log_bytes() != 0 || checkpointer.failing()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_bytes(), 0);
  EXPECT_FALSE(checkpointer.failing());
  exec("INSERT INTO pad VALUES (x'01')");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), int64_t{Checkpointer::kAutoFrames / 2} + 1);
}

// Regression: a truncation after a full disk that a reader's older snapshot
// kept from finishing (busy) was never tried again, so the log kept the space
// the full disk had left it.
TEST_F(CheckpointTest, AReaderHoldingASnapshotDelaysTheTruncationUntilItLetsGo) {
  exec("CREATE TABLE pad (b BLOB)");
  for (int pages = 0; pages < Checkpointer::kAutoFrames / 2; pages += kPagesPerCommit) write_pages();
  const auto& checkpointer = sq().pool().checkpointer();
  // A reader of the log's pages, before any of them are copied back.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM pad", nullptr, nullptr, nullptr), SQLITE_OK);
  sq().set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("INSERT")) return SQLITE_FULL;
    return std::nullopt;
  });
  auto failed =
      sq().with_connection([&](storage::sqlite::Connection& c) { return c.exec("INSERT INTO pad VALUES (x'00')"); });
  EXPECT_FALSE(failed);
  sq().set_fault_hook({});
  exec("INSERT INTO pad VALUES (x'01')");  // space again
  // Tried, found busy, and tried again on the thread's own timer, with no
  // further commit.
  ASSERT_TRUE(checkpointer.wait_completed(3, 30s));
  EXPECT_GT(log_bytes(), 0);
  EXPECT_TRUE(checkpointer.failing());
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  // The next try after the reader let go empties the log: within a few
  // back-offs of at most kMaxBusyDelay.
  for (int i = 0; i < 3000 && (log_bytes() != 0 || checkpointer.failing()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_bytes(), 0);
  EXPECT_FALSE(checkpointer.failing());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), int64_t{Checkpointer::kAutoFrames / 2} + 1);
}

// A drain left the log file at the size it last grew to, several MB beside
// the database, for as long as the queue stayed open. A quiet spell empties
// it; a reader still on the log's older pages keeps it until a commit after
// it has let go is followed by another quiet spell.
TEST_F(CheckpointTest, AQuietSpellEmptiesTheLogOnceNoReaderHoldsItsOlderPages) {
  exec("CREATE TABLE pad (b BLOB)");
  const auto& checkpointer = sq().pool().checkpointer();
  const auto wait_for_spells = [&](uint64_t n) {
    for (int i = 0; i < 3000 && checkpointer.quiet_spells() < n; ++i) std::this_thread::sleep_for(10ms);
    return checkpointer.quiet_spells() >= n;
  };
  int64_t rows_written = 0;
  for (int pages = 0; pages < 2 * Checkpointer::kAutoFrames; pages += kPagesPerCommit) {
    write_pages();
    rows_written += kPagesPerCommit;
  }
  ASSERT_TRUE(checkpointer.wait_completed(1, 10s));
  ASSERT_TRUE(wait_for_spells(1));
  EXPECT_EQ(log_bytes(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), rows_written);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  write_pages();
  rows_written += kPagesPerCommit;
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM pad", nullptr, nullptr, nullptr), SQLITE_OK);
  write_pages();
  rows_written += kPagesPerCommit;
  // Tried after the spell and found busy: the log is kept.
  ASSERT_TRUE(wait_for_spells(checkpointer.quiet_spells() + 1));
  EXPECT_GT(log_bytes(), 0);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  exec("INSERT INTO pad VALUES (x'01')");
  ++rows_written;
  for (int i = 0; i < 3000 && log_bytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_bytes(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pad"), rows_written);
  EXPECT_EQ(rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

}  // namespace
}  // namespace orvane::testing

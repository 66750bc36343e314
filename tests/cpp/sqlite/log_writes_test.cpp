// What the pool's connections commit must be in the log file, in the shape
// SQLite's own recovery accepts, the moment the commit returns, whatever the
// transaction's size; and what they roll back must never reach the file over
// what another connection committed since. The connections write through
// the frame-write VFS (frame_write_vfs.hpp), so every case here runs on it,
// beside connections of SQLite's own VFS and in other processes.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sqlite/connection.hpp"
#include "core/storage/sqlite/frame_write_vfs.hpp"
#include "fixture.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A plain connection of SQLite's own, outside the pool, as another process would open it.
struct Plain {
  explicit Plain(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~Plain() { sqlite3_close_v2(db); }
  std::string one(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db = nullptr;
};

// Inserts `rows` rows of ~1 KiB into the test's table.
std::string insert_rows(int rows) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO t (body) SELECT randomblob(1000) FROM n";
}

// A connection as the pool opens it, through the frame-write VFS, with a
// page cache of `cache_kib` (a small one spills frames before the commit).
std::unique_ptr<storage::sqlite::Connection> pooled(const std::string& path, int cache_kib) {
  auto conn = storage::sqlite::Connection::open(path, nullptr);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  sqlite3_vfs* vfs = nullptr;
  sqlite3_file_control((*conn)->raw(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
  EXPECT_NE(storage::sqlite::frame_write_vfs(), nullptr);
  EXPECT_TRUE(vfs && storage::sqlite::frame_write_vfs() &&
              std::string(vfs->zName) == storage::sqlite::frame_write_vfs());
  EXPECT_TRUE((*conn)->exec("PRAGMA cache_size = -" + std::to_string(cache_kib)));
  return std::move(*conn);
}

// The same, on a file it gives the test's table.
std::unique_ptr<storage::sqlite::Connection> writer(const std::string& path, int cache_kib) {
  auto conn = pooled(path, cache_kib);
  if (conn) {
    EXPECT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
  }
  return conn;
}

int64_t count_rows(storage::sqlite::Connection& db) {
  auto count = db.query_one({"SELECT count(*) FROM t", {}});
  EXPECT_TRUE(count) << count.error().message();
  return count && *count ? (*count)->int64(0) : -1;
}

struct Case {
  const char* name;
  int rows;       // rows of ~1 KiB inserted in one transaction
  int rewrites;   // updates of every row afterwards, in the same transaction
  int cache_kib;  // the writer's page cache: a small one spills frames before the commit
};

TEST(SqliteLogWritesTest, ACommitIsInTheLogAsSqliteRecoversItWhenItReturns) {
  const Case cases[] = {
      {"one row", 1, 0, 2000},
      // Regression: a commit of more than 128 KiB of frames failed with "database or disk is full", as the
      // unix VFS writes at most 128 KiB less a byte per call.
      {"frames past 128 KiB", 200, 0, 2000},
      {"frames past 1 MiB", 2000, 0, 2000},
      // Spilled frames rewritten before the commit: SQLite overwrites them in place and then rewrites
      // the checksums of the frame headers that follow, header by header.
      {"spilled and rewritten", 600, 2, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_dir();
    const std::string path = (dir / "log.db").string();
    auto conn = writer(path, c.cache_kib);
    ASSERT_TRUE(conn);
    auto& db = *conn;
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.exec(insert_rows(c.rows)));
    for (int i = 0; i < c.rewrites; ++i) ASSERT_TRUE(db.exec("UPDATE t SET body = randomblob(1000)"));
    ASSERT_TRUE(db.exec("COMMIT"));

    // Seen at once by a reader of another VFS.
    EXPECT_EQ(Plain(path).one("SELECT count(*) FROM t"), std::to_string(c.rows));
    // The files as a crash right now would leave them, without the log
    // index: opening the copy recovers the log from its frames, checking
    // each frame's checksum.
    const fs::path copy = dir / "copy.db";
    fs::copy_file(path, copy);
    fs::copy_file(path + "-wal", copy.string() + "-wal");
    {
      Plain recovered(copy.string());
      EXPECT_EQ(recovered.one("SELECT count(*) FROM t"), std::to_string(c.rows));
      EXPECT_EQ(recovered.one("PRAGMA integrity_check"), "ok");
    }
    conn.reset();
    fs::remove_all(dir);
  }
}

// Regression: the frames of a transaction that spilled and then rolled back stayed in the writer's buffer past
// its write lock, and went to the log file at its next read, over the frames another connection had committed
// at the same place meanwhile.
TEST(SqliteLogWritesTest, ARolledBackTransactionWritesNothingOverTheNextWritersFrames) {
  const fs::path dir = fresh_dir();
  const std::string path = (dir / "log.db").string();
  auto conn = writer(path, 40);
  ASSERT_TRUE(conn);
  auto& db = *conn;
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  // Pages that are new to the file: the writer spills them to the log without reading any back.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(db.exec("INSERT INTO t (body) VALUES (randomblob(600000))"));
  ASSERT_TRUE(db.exec("ROLLBACK"));
  {
    Plain other(path);
    EXPECT_EQ(other.one(insert_rows(300) + " RETURNING 'done'"), "done");
  }
  // The first connection reads the table again, from the log.
  EXPECT_EQ(count_rows(db), 300);
  EXPECT_EQ(Plain(path).one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Plain(path).one("SELECT count(*) FROM t"), "300");
  conn.reset();
  fs::remove_all(dir);
}

// Two pooled connections and one of SQLite's own take turns on one file:
// commits of one to many frames, transactions that spill and roll back, each
// followed by a read on another connection, which must see exactly what was
// committed, and the file whole at every tenth turn.
TEST(SqliteLogWritesTest, ConnectionsTakingTurnsOnOneFileSeeEachCommitAndNoRollback) {
  const fs::path dir = fresh_dir();
  const std::string path = (dir / "log.db").string();
  auto a = writer(path, 2000);
  ASSERT_TRUE(a);
  auto b = pooled(path, 40);  // spills every large transaction
  ASSERT_TRUE(b);
  Plain plain(path);
  int64_t committed = 0;
  for (int turn = 0; turn < 120; ++turn) {
    SCOPED_TRACE(turn);
    auto& db = turn % 2 == 0 ? *a : *b;
    auto& other = turn % 2 == 0 ? *b : *a;
    const int rows = 1 + (turn * 37) % 90;
    const bool roll_back = turn % 5 == 3;
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db.exec(insert_rows(rows)));
    if (turn % 3 == 0) {
      ASSERT_TRUE(db.exec("UPDATE t SET body = randomblob(1000) WHERE id % 7 = 0"));
    }
    ASSERT_TRUE(db.exec(roll_back ? "ROLLBACK" : "COMMIT"));
    if (!roll_back) committed += rows;
    EXPECT_EQ(count_rows(other), committed);
    EXPECT_EQ(plain.one("SELECT count(*) FROM t"), std::to_string(committed));
    if (turn % 10 == 9) {
      EXPECT_EQ(plain.one("PRAGMA integrity_check"), "ok");
    }
  }
  EXPECT_EQ(count_rows(*a), committed);
  a.reset();
  b.reset();
  EXPECT_EQ(Plain(path).one("PRAGMA integrity_check"), "ok");
  fs::remove_all(dir);
}

// One pooled connection commits, and now and then spills and rolls back, on
// a thread of its own while another runs checkpoints of every mode through
// the same VFS; a reader of SQLite's own never sees the count go back, and
// the file ends whole with every commit in it.
TEST(SqliteLogWritesTest, CheckpointsOfEveryModeBesideAWriterLeaveEveryCommit) {
  const fs::path dir = fresh_dir();
  const std::string path = (dir / "log.db").string();
  auto w = writer(path, 40);
  ASSERT_TRUE(w);
  auto c = pooled(path, 2000);
  ASSERT_TRUE(c);
  std::atomic<int64_t> committed{0};
  std::atomic<bool> done{false};
  std::thread writing([&] {
    for (int i = 0; i < 400; ++i) {
      const int rows = 1 + (i * 13) % 60;
      const bool roll_back = i % 9 == 4;
      if (!w->exec("BEGIN IMMEDIATE") || !w->exec(insert_rows(rows)) || !w->exec(roll_back ? "ROLLBACK" : "COMMIT")) {
        ADD_FAILURE() << "the writer's transaction " << i << " failed";
        break;
      }
      if (!roll_back) committed += rows;
    }
    done = true;
  });
  const char* modes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
  Plain reader(path);
  int64_t seen = 0;
  int checkpoints = 0;
  // At least one checkpoint of each mode, however quick the writer is.
  while (!done || checkpoints < 4) {
    const std::string mode = modes[checkpoints++ % 4];
    auto got = c->query_one({"PRAGMA wal_checkpoint(" + mode + ")", {}});
    EXPECT_TRUE(got) << mode << ": " << got.error().message();
    const int64_t before = committed;
    const int64_t now = std::stoll(reader.one("SELECT count(*) FROM t"));
    EXPECT_GE(now, seen);
    EXPECT_GE(now, before);
    seen = now;
  }
  writing.join();
  EXPECT_EQ(count_rows(*c), committed.load());
  EXPECT_EQ(reader.one("PRAGMA integrity_check"), "ok");
  w.reset();
  c.reset();
  EXPECT_EQ(Plain(path).one("PRAGMA integrity_check"), "ok");
  fs::remove_all(dir);
}

// A process that writes transactions of known shape through the pool's
// connection until it is killed: transaction k inserts rows_of(k) rows of
// its own key, a ninth of the transactions spill a large row and roll back,
// and now and then it checkpoints. After each commit returns it sends k on
// `ack`.
int rows_of(int64_t k) { return 1 + static_cast<int>((k * 7919) % 40); }

[[noreturn]] void write_until_killed(const std::string& path, int first, int step, int ack) {
  auto conn = storage::sqlite::Connection::open(path, nullptr);
  if (!conn) _exit(2);
  auto& db = **conn;
  if (!db.exec("PRAGMA cache_size = -40")) _exit(3);
  for (int64_t k = first, i = 0;; k += step, ++i) {
    if (i % 9 == 4) {
      if (!db.exec("BEGIN IMMEDIATE") || !db.exec("INSERT INTO t (k, body) VALUES (-1, randomblob(300000))") ||
          !db.exec("ROLLBACK")) {
        _exit(4);
      }
    }
    const std::string insert = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(rows_of(k)) + ") INSERT INTO t (k, body) SELECT " + std::to_string(k) +
                               ", randomblob(700) FROM n";
    if (!db.exec("BEGIN IMMEDIATE") || !db.exec(insert) || !db.exec("COMMIT")) _exit(5);
    if (::write(ack, &k, sizeof k) != static_cast<ssize_t>(sizeof k)) _exit(6);
    if (i % 25 == 24) {
      auto got =
          db.query_one({i % 100 == 99 ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)", {}});
      if (!got) _exit(7);
    }
  }
}

// Two processes write one file through the frame-write VFS; at random points
// both are frozen and the database and its log copied, as a crash there would
// leave them (without the log index: opening the copy recovers the log from
// its frames). Every copy passes SQLite's integrity check, holds every
// transaction it holds whole, holds each transaction acknowledged before the
// freeze, and holds no row of a rolled-back one.
TEST(SqliteLogWritesTest, CrashCopiesTakenAtRandomPointsOfTwoWritingProcessesAreWhole) {
  const fs::path dir = fresh_dir();
  const std::string path = (dir / "log.db").string();
  {
    auto setup = pooled(path, 2000);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(setup->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, body BLOB NOT NULL)"));
  }
  std::array<int, 2> ack{};
  ASSERT_EQ(::pipe(ack.data()), 0);
  ASSERT_EQ(::fcntl(ack[0], F_SETFL, O_NONBLOCK), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ack[0]);
      write_until_killed(path, 1 + w, 2, ack[1]);
    }
    writers.push_back(pid);
  }
  ::close(ack[1]);
  std::set<int64_t> acked;
  auto drain_acks = [&] {
    int64_t k = 0;
    while (::read(ack[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k)) acked.insert(k);
  };
  std::mt19937 rng(20261219);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // Wait for a few more commits, then freeze at a random moment after them.
    const size_t want = acked.size() + 3 + rng() % 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (acked.size() < want && std::chrono::steady_clock::now() < deadline) {
      drain_acks();
      std::this_thread::yield();
    }
    ASSERT_GE(acked.size(), want) << "the writers stopped committing";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    for (pid_t pid : writers) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (pid_t pid : writers) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(status));
    }
    drain_acks();  // every commit acknowledged up to the freeze
    const std::set<int64_t> before_freeze = acked;
    const fs::path copy = dir / ("copy" + std::to_string(round) + ".db");
    fs::copy_file(path, copy);
    if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", copy.string() + "-wal");
    for (pid_t pid : writers) ASSERT_EQ(::kill(pid, SIGCONT), 0);
    {
      Plain recovered(copy.string());
      EXPECT_EQ(recovered.one("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(recovered.one("SELECT count(*) FROM t WHERE k < 0"), "0");
      std::map<int64_t, int> rows;
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(recovered.db, "SELECT k, count(*) FROM t GROUP BY k", -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) rows[sqlite3_column_int64(st, 0)] = sqlite3_column_int(st, 1);
      sqlite3_finalize(st);
      for (const auto& [k, n] : rows) EXPECT_EQ(n, rows_of(k)) << "transaction " << k << " is not whole";
      for (int64_t k : before_freeze) EXPECT_TRUE(rows.contains(k)) << "acknowledged " << k << " is lost";
    }
    fs::remove(copy);
    fs::remove(copy.string() + "-wal");
  }
  for (pid_t pid : writers) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer ended by itself with status " << WEXITSTATUS(status);
  }
  drain_acks();
  ::close(ack[0]);
  // The file the killed writers left: whole, with every acknowledged commit.
  EXPECT_EQ(Plain(path).one("PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoll(Plain(path).one("SELECT count(DISTINCT k) FROM t")), static_cast<long long>(acked.size()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::testing

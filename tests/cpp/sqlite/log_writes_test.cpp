// What the pool's connections commit must be in the log file, in the shape
// SQLite's own recovery accepts, the moment the commit returns, whatever the
// transaction's size; and what they roll back must never reach the file over
// what another connection committed since.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/storage/sqlite/connection.hpp"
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

// A connection as the pool opens it, on a file with the test's table, with a
// page cache of `cache_kib` (a small one spills frames before the commit).
std::unique_ptr<storage::sqlite::Connection> writer(const std::string& path, int cache_kib) {
  auto conn = storage::sqlite::Connection::open(path, nullptr);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  EXPECT_TRUE((*conn)->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
  EXPECT_TRUE((*conn)->exec("PRAGMA cache_size = -" + std::to_string(cache_kib)));
  return std::move(*conn);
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
  auto count = db.query_one({"SELECT count(*) FROM t", {}});
  ASSERT_TRUE(count) << count.error().message();
  ASSERT_TRUE(*count);
  EXPECT_EQ((*count)->int64(0), 300);
  EXPECT_EQ(Plain(path).one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Plain(path).one("SELECT count(*) FROM t"), "300");
  conn.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::testing

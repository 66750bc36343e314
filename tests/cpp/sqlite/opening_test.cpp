// Opening a database file, the pool's limits, the operation frame's rollback
// paths and the replacement of a connection whose ROLLBACK failed.
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "core/storage/sqlite/db_target.hpp"
#include "fixture.hpp"

namespace orvane::testing {
namespace {

storage::SqliteOptions quick_pool() {
  storage::SqliteOptions o;
  o.pool.connection_timeout = std::chrono::milliseconds(300);
  return o;
}

TEST(SqliteOpenTest, MigratingAFreshFileCreatesTheSchemaAndNotMigratingLeavesItEmpty) {
  auto dir = fresh_dir();
  auto bare = storage::SqliteStorage::open((dir / "bare.db").string(), 8, false);
  ASSERT_TRUE(bare) << bare.error().message();
  auto migrated = bare->is_migrated();
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(*migrated);

  // "sqlite://" names the same file as a URI.
  auto uri = storage::SqliteStorage::open("sqlite://" + (dir / "bare.db").string(), 8, true);
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_TRUE(*bare->is_migrated());
  auto mode =
      bare->with_connection([](storage::sqlite::Connection& c) { return c.query_one({"PRAGMA journal_mode", {}}); });
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((*mode)->text(0), "wal");
  std::filesystem::remove_all(dir);
}

// A new file gets small pages (a commit logs whole pages); a file made with
// another page size keeps it, and its rows stay where they were.
TEST(SqliteOpenTest, ANewFileGetsTwoKibPagesAndAnExistingFileKeepsItsOwn) {
  auto dir = fresh_dir();
  auto page_size = [](storage::SqliteStorage& s) {
    auto row = s.with_connection([](storage::sqlite::Connection& c) { return c.query_one({"PRAGMA page_size", {}}); });
    return row && *row ? (*row)->int64(0) : -1;
  };
  auto fresh = storage::SqliteStorage::open((dir / "fresh.db").string(), 8, true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(page_size(*fresh), 2048);

  const std::string old_path = (dir / "old.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "PRAGMA page_size = 4096; CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  auto old = storage::SqliteStorage::open(old_path, 8, true);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(page_size(*old), 4096);
  auto body =
      old->with_connection([](storage::sqlite::Connection& c) { return c.query_one({"SELECT body FROM notes", {}}); });
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->text(0), "kept");
  storage::Storage st(*old);
  auto jobs = st.enqueue_batch({SqliteTest::job()});
  ASSERT_TRUE(jobs) << jobs.error().message();
  std::filesystem::remove_all(dir);
}

// Regression: a missing directory was retried for the pool's whole 30 s
// timeout and then reported only as "unable to open database file".
TEST(SqliteOpenTest, AMissingDirectoryFailsAtOnceWithAPoolErrorNamingIt) {
  auto dir = fresh_dir();
  const std::string file = (dir / "missing" / "orvane.db").string();
  // The default pool options: no shortened timeout hides a wait.
  auto out = storage::SqliteStorage::open(file, 8, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::ConnectionPool);
  EXPECT_EQ(out.error().message(), "connection pool error: cannot open database file " + file + ": directory " +
                                       (dir / "missing").string() + " does not exist");

  // The same for the URI forms, and for a file standing where the directory should be.
  auto uri = storage::SqliteStorage::open("sqlite://" + file + "?mode=rwc", 8, true);
  ASSERT_FALSE(uri);
  EXPECT_EQ(uri.error().message(), out.error().message());
  {
    std::ofstream(dir / "plain") << "x";
  }
  auto blocked = storage::SqliteStorage::open((dir / "plain" / "orvane.db").string(), 8, true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "connection pool error: cannot open database file " +
                                           (dir / "plain" / "orvane.db").string() + ": " + (dir / "plain").string() +
                                           " is not a directory");
  std::filesystem::remove_all(dir);
}

// Regression: a pool size of zero was reported as a pool error, which reads as
// the store being out of reach (and is waited out as an outage), not as the
// bad setting it is.
TEST(SqliteOpenTest, APoolSizeOfZeroIsASettingErrorNotAnOutage) {
  auto dir = fresh_dir();
  auto out = storage::SqliteStorage::open((dir / "orvane.db").string(), 0, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Config);
  EXPECT_FALSE(out.error().store_unavailable());
  EXPECT_EQ(out.error().message(), "config error: max_size must be positive");
  std::filesystem::remove_all(dir);
}

// Regression: a path SQLite can never open as a database was retried for the
// pool's whole 30 s timeout although no retry could succeed.
TEST(SqliteOpenTest, AFileThatCanNeverBeOpenedAsADatabaseFailsAtOnceNamingWhy) {
  auto dir = fresh_dir();
  {
    std::ofstream(dir / "notes.txt") << "not a database, just some text that is long enough to hold a header\n";
  }
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string d = dir.string();
  for (const Case& c : {
           Case{d, "connection pool error: cannot open database file " + d + ": unable to open database file"},
           Case{d + "/notes.txt", "connection pool error: PRAGMA journal_mode = WAL failed on " + d +
                                      "/notes.txt: file is not a database"},
           Case{"/proc/version",
                "connection pool error: PRAGMA journal_mode = WAL failed on /proc/version: unable to open database "
                "file"},
       }) {
    SCOPED_TRACE(c.path);
    // The default pool options: no shortened timeout hides a wait.
    auto out = storage::SqliteStorage::open(c.path, 8, true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::ConnectionPool);
    EXPECT_EQ(out.error().message(), c.message);
  }
  std::filesystem::remove_all(dir);
}

// Regression: "" and ":memory:" were opened, giving each of the pool's
// connections a database of its own, so writes vanished between calls.
TEST(SqliteOpenTest, InMemoryAndTemporaryDatabasesAreRefused) {
  for (const char* path : {"", ":memory:", "file::memory:?cache=shared", "sqlite://:memory:", "file:x.db?mode=memory",
                           "file:", "file:?cache=shared"}) {
    auto out = storage::SqliteStorage::open(path, 8, true);
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().code(), ErrorCode::Config) << path;
    EXPECT_EQ(out.error().message(),
              "config error: db_path '" + std::string(path) +
                  "' names an in-memory or temporary database, which each pooled connection would open as a "
                  "database of its own; give the path of a database file");
  }
}

struct TargetCase {
  std::string db_path;
  std::string open_name;
  std::string file;  // empty: private
};

class DbTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(DbTargetTest, ReadsThePathAsSqliteWill) {
  const TargetCase& c = GetParam();
  auto t = storage::sqlite::parse_db_target(c.db_path);
  EXPECT_EQ(t.open_name, c.open_name);
  EXPECT_EQ(t.file, c.file);
  EXPECT_EQ(t.private_database, c.file.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DbTargetTest,
    ::testing::Values(TargetCase{"q.db", "q.db", "q.db"}, TargetCase{"/tmp/a b/q.db", "/tmp/a b/q.db", "/tmp/a b/q.db"},
                      TargetCase{"sqlite:///tmp/q.db", "file:/tmp/q.db", "/tmp/q.db"},
                      TargetCase{"sqlite://q.db", "file:q.db", "q.db"},
                      TargetCase{"file:/tmp/q%20x.db?mode=rwc#frag", "file:/tmp/q%20x.db?mode=rwc#frag", "/tmp/q x.db"},
                      TargetCase{"file:///tmp/q.db", "file:///tmp/q.db", "/tmp/q.db"},
                      TargetCase{"file://localhost/tmp/q.db", "file://localhost/tmp/q.db", "/tmp/q.db"},
                      TargetCase{"file:q.db?cache=shared&mode=ro", "file:q.db?cache=shared&mode=ro", "q.db"},
                      TargetCase{"", "", ""}, TargetCase{":memory:", ":memory:", ""},
                      TargetCase{"file::memory:", "file::memory:", ""},
                      TargetCase{"file:q.db?cache=shared&mode=memory", "file:q.db?cache=shared&mode=memory", ""},
                      TargetCase{"file:?x=1", "file:?x=1", ""}));

TEST(SqliteOpenTest, MigrationArchivesEveryFinishedJob) {
  auto dir = fresh_dir();
  std::string path = (dir / "o.db").string();
  {
    auto s = storage::SqliteStorage::open(path, 8, true);
    ASSERT_TRUE(s);
    storage::Storage st(*s);
    auto jobs = st.enqueue_batch({SqliteTest::job(), SqliteTest::job(), SqliteTest::job()});
    ASSERT_TRUE(jobs);
    auto done = s->with_connection([&](storage::sqlite::Connection& c) {
      return c.exec("UPDATE jobs SET status = 2, completed_at = 5 WHERE id IN ('" + (*jobs)[0].id + "', '" +
                    (*jobs)[1].id + "')");
    });
    ASSERT_TRUE(done);
  }
  auto s = storage::SqliteStorage::open(path, 8, false);
  ASSERT_TRUE(s);
  auto report = storage::Storage(*s).migrate();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->archived_jobs, 2u);
  EXPECT_FALSE(report->schemaless);
  std::filesystem::remove_all(dir);
}

class FrameTest : public SqliteTest {};

TEST_F(FrameTest, AnExhaustedPoolFailsTheOperationAndWritesNothing) {
  auto dir = fresh_dir();
  auto s = storage::SqliteStorage::open((dir / "p.db").string(), 2, true, quick_pool());
  ASSERT_TRUE(s);
  {
    auto a = s->pool().get();
    auto b = s->pool().get();
    ASSERT_TRUE(a && b);
    auto out = storage::Storage(*s).enqueue({job()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "connection pool error: timed out waiting for connection: the enqueue's write was not committed; no "
              "job was stored, and the enqueue is safe to repeat");
  }
  auto count = s->count_namespace_jobs(std::nullopt, 0);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(FrameTest, AFailureAtEveryStatementOfABatchLeavesNoneOfItsRows) {
  // Fail the Nth statement for every N the batch runs; each run must leave the
  // file as it was and the pool serving.
  std::vector<NewJob> batch;
  for (int i = 0; i < 3; ++i) {
    NewJob j = job();
    batch.push_back(j);
  }
  auto base = st().enqueue({job()});
  ASSERT_TRUE(base);
  batch[1].depends_on = {base->front().id};
  for (int n = 1;; ++n) {
    std::atomic<int> seen{0};
    sq().set_fault_hook([&](std::string_view) -> std::optional<int> {
      return ++seen == n ? std::optional<int>(SQLITE_IOERR) : std::nullopt;
    });
    auto out = st().enqueue_batch(batch);
    sq().set_fault_hook(nullptr);
    if (out) {
      EXPECT_GT(n, 3);
      EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 4);
      break;
    }
    EXPECT_EQ(out.error().code(), ErrorCode::Database) << n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1) << n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_dependencies"), 0) << n;
    ASSERT_LT(n, 50);
  }
}

TEST_F(FrameTest, AConnectionWhoseRollbackFailedIsClosedAndReplaced) {
  auto before = sq().pool().stats();
  // The body's insert fails, then so does its ROLLBACK.
  sq().set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("INSERT INTO `jobs`") || sql == "ROLLBACK") return SQLITE_IOERR;
    return std::nullopt;
  });
  auto out = st().enqueue({job()});
  sq().set_fault_hook(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Database);
  auto after = sq().pool().stats();
  EXPECT_EQ(after.discarded, before.discarded + 1);
  EXPECT_EQ(after.live, before.live - 1);

  // Every connection the pool hands out next begins cleanly: the one left
  // inside its open transaction is gone.
  std::vector<storage::sqlite::PooledConnection> held;
  for (int i = 0; i < 8; ++i) {
    auto c = sq().pool().get();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE((**c).broken());
    EXPECT_EQ(sqlite3_get_autocommit((**c).raw()), 1);
    held.push_back(std::move(*c));
  }
  held.clear();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(st().enqueue({job()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 10);
}

TEST_F(FrameTest, AFailedCommitIsReportedAndKeepsNothing) {
  sq().set_fault_hook([](std::string_view sql) -> std::optional<int> {
    return sql == "COMMIT" ? std::optional<int>(SQLITE_BUSY) : std::nullopt;
  });
  auto out = st().enqueue({job()});
  sq().set_fault_hook(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().db_kind(), DbErrorKind::Busy);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_TRUE(st().enqueue({job()}));
}

TEST_F(FrameTest, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  auto holder = sq().pool().get();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((**holder).begin("BEGIN IMMEDIATE"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto out = st().enqueue({job()});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE((**holder).commit());
  writer.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
}

}  // namespace
}  // namespace orvane::testing

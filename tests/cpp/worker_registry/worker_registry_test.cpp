// The SQLite worker registry on a migrated temporary file: registration,
// heartbeats and drain answers, namespace scoping, the liveness boundary and
// the reap, with a raw connection to age rows and a fault-hook seam to slip a
// heartbeat in between the reap's scan and its delete.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/storage/clock.hpp"
#include "core/storage/sql_common/worker_statements.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage {
namespace {

namespace sc = sql_common;
using Ns = std::optional<std::string>;

// Exercises the registry calls of the storage against a real SQLite file through two connections.
// storage_ makes the calls under test, while raw_ writes states directly, such as old heartbeat
// times or an odd status text. The fault hook set on sqlite_ sees a statement before it runs,
// which lets tests watch, interrupt or fail the reap's delete. The closing test needs no database:
// it compares rendered SQL and bind counts for both dialects.
class WorkerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("orvane-workers-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = SqliteStorage::open((dir_ / "orvane.db").string());
    ASSERT_TRUE(s) << s.error().message();
    sqlite_ = *s;
    storage_.emplace(*s);
    // Opened after the storage, so the workers table that exec() writes to already exists.
    ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
  void TearDown() override {
    // raw_ is still null if SetUp stopped before opening it. It is closed first so that no
    // connection is left when the directory is removed.
    if (raw_) sqlite3_close(raw_);
    storage_.reset();
    sqlite_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Leaves tags and resource_health unset on purpose: tests check that absent values are stored as
  // absent.
  WorkerRegistration reg(std::string id, Ns ns = std::nullopt) {
    WorkerRegistration r;
    r.worker_id = std::move(id);
    r.queues = "default,mail";
    r.threads = 8;
    r.pid = 4242;
    r.hostname = "host-a";
    r.pool_type = "thread";
    r.sdk = "python";
    r.sdk_version = "0.1.0";
    r.registry_fingerprint = "fp";
    r.ns = std::move(ns);
    return r;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own checks.
  void add(std::string id, Ns ns = std::nullopt) { ASSERT_TRUE(storage_->register_worker(reg(std::move(id), ns))); }

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Takes an absolute time in milliseconds, not an age: 1000 is far in the past, and a recent
  // value is given relative to now_ms().
  void age(const std::string& id, int64_t last_heartbeat) {
    exec(fmt::format("UPDATE workers SET last_heartbeat = {} WHERE worker_id = '{}'", last_heartbeat, id));
  }
  // Looks in one namespace only. Without ns it sees just the rows that have none, so a worker of a
  // tenant is not found unless its namespace is passed.
  std::optional<WorkerRecord> find(const std::string& id, Ns ns = std::nullopt) {
    auto all = storage_->list_workers(ns);
    EXPECT_TRUE(all) << all.error().message();
    for (auto& w : *all)
      if (w.worker_id == id) return w;
    return std::nullopt;
  }

  std::filesystem::path dir_;
  std::optional<SqliteStorage> sqlite_;
  std::optional<Storage> storage_;
  sqlite3* raw_ = nullptr;
};

TEST_F(WorkerRegistryTest, RegistrationStoresTheRowActiveWithOneClockReading) {
  // Read before registering, so the stored time can only be equal or later.
  const int64_t before = now_ms();
  add("w1");
  auto w = find("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "active");
  EXPECT_EQ(w->queues, "default,mail");
  EXPECT_EQ(w->threads, 8);
  EXPECT_EQ(w->pid, 4242);
  EXPECT_EQ(w->sdk, "python");
  // Equal values show that one clock reading fills both columns; two readings could differ by a
  // millisecond.
  EXPECT_EQ(w->started_at, w->last_heartbeat);
  EXPECT_GE(w->last_heartbeat, before);
  EXPECT_FALSE(w->tags);
  EXPECT_FALSE(w->resource_health);
  EXPECT_FALSE(w->ns);
}

TEST_F(WorkerRegistryTest, ReRegistrationResetsStatusAndClearsAbsentValues) {
  WorkerRegistration first = reg("w1");
  first.tags = "gpu";
  ASSERT_TRUE(storage_->register_worker(first));
  ASSERT_TRUE(storage_->set_worker_status("w1", true));
  // Sets the heartbeat far back, so the check below can tell that registering again renewed it.
  age("w1", 1000);
  add("w1");  // no tags this time
  auto w = find("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "active");
  EXPECT_GT(w->last_heartbeat, 1000);
  EXPECT_FALSE(w->tags);
}

TEST_F(WorkerRegistryTest, HeartbeatAnswersDrainingNotDrainingOrNotRegistered) {
  add("w1");
  // The answer has three states: true for draining, false for a row that is not, and an empty
  // optional for no row at all. Comparing with a whole optional keeps the last two apart.
  auto hb = [&] {
    auto r = storage_->worker_heartbeat("w1", std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  };
  EXPECT_EQ(hb(), std::optional<bool>(false));
  ASSERT_TRUE(storage_->set_worker_status("w1", true));
  EXPECT_EQ(hb(), std::optional<bool>(true));
  ASSERT_TRUE(storage_->set_worker_status("w1", false));
  EXPECT_EQ(hb(), std::optional<bool>(false));
  // Written through raw_ because set_worker_status takes a bool and cannot store such a text.
  exec("UPDATE workers SET status = 'Draining' WHERE worker_id = 'w1'");
  EXPECT_EQ(hb(), std::optional<bool>(false));  // only the exact text drains

  auto unknown = storage_->worker_heartbeat("ghost", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::nullopt);
  // Setting the status of an unknown worker succeeds as an update of no rows and creates nothing.
  ASSERT_TRUE(storage_->set_worker_status("ghost", true));
  EXPECT_FALSE(find("ghost"));
}

TEST_F(WorkerRegistryTest, HeartbeatWritesAndClearsTheResourceReport) {
  add("w1");
  age("w1", 1000);
  ASSERT_TRUE(storage_->worker_heartbeat("w1", std::string("{\"cpu\":0.5}")));
  auto w = find("w1");
  EXPECT_EQ(w->resource_health, "{\"cpu\":0.5}");
  EXPECT_GT(w->last_heartbeat, 1000);
  // No report means clear the column, not keep the old value; a caller that wants to keep it must
  // send it again.
  ASSERT_TRUE(storage_->worker_heartbeat("w1", std::nullopt));
  EXPECT_FALSE(find("w1")->resource_health);
}

TEST_F(WorkerRegistryTest, ListingAndDrainAreScopedToTheNamespace) {
  add("plain");
  add("tenant-w", std::string("tenant"));
  // Quotes of both kinds in the id and one in the namespace must come back unchanged.
  add("it's \"quoted\"", std::string("o'ther"));

  // No namespace means rows without one, not rows of all namespaces: one of the three is listed.
  auto plain = storage_->list_workers(std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].worker_id, "plain");
  EXPECT_EQ(find("it's \"quoted\"", std::string("o'ther"))->ns, "o'ther");

  struct Case {
    std::string id;
    Ns ns;
    // Whether the request matched a row in that namespace; a miss is an answer of false, not an
    // error.
    bool changed;
  };
  // The misses come first, while both workers are still active, so their false answers come from
  // the scope and not from an earlier drain.
  for (const Case& c : std::vector<Case>{{"tenant-w", std::nullopt, false},
                                         {"tenant-w", std::string("other"), false},
                                         {"plain", std::string("tenant"), false},
                                         {"ghost", std::nullopt, false},
                                         {"tenant-w", std::string("tenant"), true},
                                         {"plain", std::nullopt, true}}) {
    auto r = storage_->request_worker_drain(c.id, c.ns);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.id << " from " << c.ns.value_or("<none>");
  }
  EXPECT_EQ(find("tenant-w", std::string("tenant"))->status, "draining");
  EXPECT_EQ(find("plain")->status, "draining");
  EXPECT_EQ(find("it's \"quoted\"", std::string("o'ther"))->status, "active");
}

TEST_F(WorkerRegistryTest, LiveListIncludesTheCutoffItself) {
  add("at");
  add("before");
  age("at", 50'000);
  age("before", 49'999);
  // The cutoff is inclusive: 50'000 is still live and 49'999 is not.
  auto live = storage_->list_live_workers(50'000);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, std::vector<std::string>{"at"});
}

TEST_F(WorkerRegistryTest, ReapRemovesOnlyWorkersSilentForMoreThanThirtySeconds) {
  auto empty = storage_->reap_dead_workers();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  add("fresh");
  add("quiet");
  add("dead");
  // One reading serves both ages, so they lie exactly 10 seconds apart, 5 on either side of the
  // threshold. The margin keeps a slow run from pushing "quiet" over it.
  const int64_t now = now_ms();
  age("quiet", now - kWorkerLivenessMs + 5'000);
  age("dead", now - kWorkerLivenessMs - 5'000);
  auto reaped = storage_->reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, std::vector<std::string>{"dead"});
  EXPECT_TRUE(find("fresh"));
  EXPECT_TRUE(find("quiet"));
  EXPECT_FALSE(find("dead"));
  // An empty answer is how a reaped worker that is still running learns that its row is gone.
  auto hb = storage_->worker_heartbeat("dead", std::nullopt);
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, std::nullopt);
}

TEST_F(WorkerRegistryTest, ReapIssuesNoDeleteWhenNobodyIsSilent) {
  add("fresh");
  bool deleted = false;
  // Used only to watch: returning no code lets the statement run as usual.
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("DELETE FROM `workers`")) deleted = true;
    return std::nullopt;
  });
  ASSERT_TRUE(storage_->reap_dead_workers());
  EXPECT_FALSE(deleted);
}

TEST_F(WorkerRegistryTest, HeartbeatBetweenReapScanAndDeleteKeepsTheRowButIsReported) {
  add("racer");
  age("racer", 1000);
  // Renews the heartbeat after the scan has chosen the row and just before the delete runs. That
  // needs the storage to hold no write lock between the two, or raw_ would wait out its timeout
  // and the update would fail.
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("DELETE FROM `workers`"))
      sqlite3_exec(raw_, fmt::format("UPDATE workers SET last_heartbeat = {}", now_ms()).c_str(), nullptr,
                   nullptr, nullptr);
    return std::nullopt;
  });
  auto reaped = storage_->reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  // The ids come from the scan, while the delete checks last_heartbeat again and spares the row. A
  // reported id is therefore no proof that the row is gone.
  EXPECT_EQ(*reaped, std::vector<std::string>{"racer"});
  EXPECT_TRUE(find("racer"));
}

TEST_F(WorkerRegistryTest, FailingReapDeleteReportsTheErrorNotTheIds) {
  add("dead");
  age("dead", 1000);
  // The scan succeeds and finds "dead"; only the delete fails, so returning the ids would claim a
  // removal that did not happen.
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("DELETE FROM `workers`")) return SQLITE_IOERR;
    return std::nullopt;
  });
  auto reaped = storage_->reap_dead_workers();
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().code(), ErrorCode::Database);
}

TEST_F(WorkerRegistryTest, UnregisterRemovesTheRowAndToleratesAMissingOne) {
  add("w1");
  ASSERT_TRUE(storage_->unregister_worker("w1"));
  EXPECT_FALSE(find("w1"));
  // Removing a row that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(storage_->unregister_worker("w1"));
}

// Texts of the statements whose shape varies, in both dialects.
TEST(WorkerStatements, RenderWithBoundValuesOnly) {
  struct Case {
    sc::Statement st;
    std::string sql;
    size_t binds;
  };
  // The quote in the second id must not appear in the SQL text, since values travel only as binds.
  const std::vector<std::string> ids{"a", "b'c"};
  // SQLite gets one placeholder per id, so two ids and the cutoff make 3 binds; Postgres takes the
  // ids as one array, which makes 2. A missing namespace becomes IS NULL and binds nothing,
  // because = NULL would match no row.
  for (const Case& c : std::vector<Case>{
           {sc::worker_drain_request(sc::Dialect::Sqlite, "w", std::string_view("ns")),
            "UPDATE `workers` SET `status` = ? WHERE ((`workers`.`worker_id` = ?) AND (`workers`.`namespace` = ?))", 3},
           {sc::worker_drain_request(sc::Dialect::Postgres, "w", std::nullopt),
            "UPDATE \"workers\" SET \"status\" = $1 WHERE ((\"workers\".\"worker_id\" = $2) AND "
            "(\"workers\".\"namespace\" IS NULL))",
            2},
           {sc::workers_delete_stale(sc::Dialect::Sqlite, ids, 7),
            "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?)) AND (`workers`.`last_heartbeat` < ?))", 3},
           {sc::workers_delete_stale(sc::Dialect::Postgres, ids, 7),
            "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = ANY($1)) AND "
            "(\"workers\".\"last_heartbeat\" < $2))",
            2},
           {sc::worker_status_read(sc::Dialect::Postgres, "w"),
            "SELECT \"workers\".\"status\" FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1) LIMIT $2", 2},
       }) {
    EXPECT_EQ(c.st.sql, c.sql);
    // The count catches a value that is bound without a placeholder, or the reverse, which the
    // text alone would not show.
    EXPECT_EQ(c.st.binds.size(), c.binds) << c.sql;
  }
}

}  // namespace
}  // namespace orvane::storage

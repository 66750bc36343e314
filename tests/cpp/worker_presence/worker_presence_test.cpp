// Keeping a worker's registry row alive: registration retried through
// injected storage failures, heartbeats that write a lost row back, and the
// reaper lock that lets one worker sweep at a time.
#include "core/worker_presence/worker_presence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "core/records/clock.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_presence {
namespace {

using storage::SqliteStorage;
using storage::Storage;
using storage::WorkerRegistration;

// Runs WorkerPresence on a real SQLite file in a fresh temporary directory and compares its
// answers with the rows the storage then lists. SetUp keeps two handles from one open: storage_
// serves the calls under test, and sqlite_ takes the fault hook, which reaches the statements
// storage_ issues. Faults are chosen by the start of the SQL text, so they follow the exact
// wording of the rendered statements. Where a peer must look dead, a test opens its own raw
// connection and sets last_heartbeat to 1.
class WorkerPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two 32-bit draws, one shifted up, make a 64-bit suffix, so test processes running side by
    // side do not share a directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-presence-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = SqliteStorage::open((dir_ / "orvane.db").string());
    // A failed open ends SetUp here, before the result is dereferenced, and the test body is
    // skipped; TearDown still runs.
    ASSERT_TRUE(s) << s.error().message();
    sqlite_ = *s;
    storage_.emplace(*s);
  }
  void TearDown() override {
    // Both handles go before the directory does, so the database is not held open by them while
    // its files are removed.
    storage_.reset();
    sqlite_.reset();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static WorkerRegistration reg(std::string id) {
    WorkerRegistration r;
    r.worker_id = std::move(id);
    r.queues = "default";
    r.threads = 2;
    r.tags = "blue";
    return r;
  }
  // Fails the first `n` registry writes with SQLITE_BUSY.
  void fail_registrations(int n) {
    // The hook outlives this function and may be copied, so the count lives on the heap and copies
    // share it.
    auto left = std::make_shared<std::atomic<int>>(n);
    sqlite_->set_fault_hook([left](std::string_view sql) -> std::optional<int> {
      // Only registry writes count down, because the prefix is tested first. fetch_sub gives the
      // value before the subtraction: with n = 3 the writes see 3, 2 and 1 and fail, and the
      // fourth sees 0 and runs.
      if (sql.starts_with("REPLACE INTO `workers`") && left->fetch_sub(1) > 0) return SQLITE_BUSY;
      return std::nullopt;
    });
  }
  // Lists workers without a namespace, which is where reg() puts them, as it sets none. EXPECT is
  // used because ASSERT needs a function returning void.
  std::optional<storage::WorkerRecord> row(const std::string& id) {
    auto all = storage_->list_workers(std::nullopt);
    EXPECT_TRUE(all);
    for (auto& w : *all)
      if (w.worker_id == id) return w;
    return std::nullopt;
  }

  // The leading 4 is the number of attempts: three injected failures leave one try that succeeds,
  // four leave none.
  static constexpr RetryPlan kQuick{4, std::chrono::milliseconds(1), std::chrono::milliseconds(4)};
  std::filesystem::path dir_;
  std::optional<SqliteStorage> sqlite_;
  std::optional<Storage> storage_;
};

TEST_F(WorkerPresenceTest, RegistrationIsRetriedUntilAWriteSucceeds) {
  // Regression: one failed registration left the worker running without a
  // row, so other schedulers recovered its running jobs and ran them twice.
  WorkerPresence presence(*storage_);
  fail_registrations(3);
  ASSERT_TRUE(presence.register_worker(reg("w1"), kQuick));
  EXPECT_TRUE(row("w1"));
  EXPECT_TRUE(presence.knows("w1"));
}

TEST_F(WorkerPresenceTest, RegistrationGivesUpWithTheLastErrorWhenAttemptsRunOut) {
  WorkerPresence presence(*storage_);
  // As many failures as kQuick has attempts, so no write gets through.
  fail_registrations(4);
  auto st = presence.register_worker(reg("w1"), kQuick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::Database);
  EXPECT_FALSE(row("w1"));
  // A registration that failed is not remembered either, so a later heartbeat has nothing to write
  // a row from.
  EXPECT_FALSE(presence.knows("w1"));
}

TEST_F(WorkerPresenceTest, StopEndsRegistrationRetriesEarly) {
  WorkerPresence presence(*storage_);
  fail_registrations(100);
  // The plan would run out by itself after 50 attempts and also return an error, so the count of
  // questions is what proves the early stop.
  int asked = 0;
  const RetryPlan many{50, std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  // Answers no the first time and yes the second; a third question would mean the yes was ignored.
  auto st = presence.register_worker(reg("w1"), many, [&] { return ++asked >= 2; });
  EXPECT_FALSE(st);
  EXPECT_EQ(asked, 2);
}

TEST_F(WorkerPresenceTest, HeartbeatWritesALostRowBackFromTheRegistration) {
  // Regression: a heartbeat that found no row only answered "not registered",
  // leaving a live worker invisible to orphan recovery.
  WorkerPresence presence(*storage_);
  ASSERT_TRUE(presence.register_worker(reg("w1"), kQuick));
  ASSERT_TRUE(storage_->unregister_worker("w1"));  // as a reaper or an operator would

  // The row was removed behind presence's back, through the storage, so the registration is still
  // remembered. The tags below come from it, the resource health from this beat.
  auto beat = presence.heartbeat("w1", std::string("ok"));
  ASSERT_TRUE(beat) << beat.error().message();
  EXPECT_TRUE(beat->re_registered);
  EXPECT_FALSE(beat->draining);
  auto w = row("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, "active");
  EXPECT_EQ(w->tags, "blue");
  EXPECT_EQ(w->resource_health, "ok");

  // The row is there again, so this beat is an ordinary one.
  auto again = presence.heartbeat("w1", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->re_registered);
}

TEST_F(WorkerPresenceTest, HeartbeatReportsDrainAndLeavesUnknownWorkersAlone) {
  WorkerPresence presence(*storage_);
  ASSERT_TRUE(presence.register_worker(reg("w1"), kQuick));
  ASSERT_TRUE(storage_->set_worker_status("w1", true));
  auto beat = presence.heartbeat("w1", std::nullopt);
  ASSERT_TRUE(beat);
  EXPECT_TRUE(beat->draining);

  // With no registration remembered under this id, the missing row is no error and none is made
  // up.
  auto stranger = presence.heartbeat("elsewhere", std::nullopt);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->re_registered);
  EXPECT_FALSE(row("elsewhere"));
}

TEST_F(WorkerPresenceTest, TheRunsOwnBeatKeepsTheLastReportedResourceHealth) {
  WorkerPresence presence(*storage_);
  WorkerRegistration r = reg("w1");
  r.resource_health = "initial";
  ASSERT_TRUE(presence.register_worker(r, kQuick));
  // beat takes no report of its own. A storage heartbeat without one clears the column, so beat
  // has to send the last known value again, at first the one given at registration.
  ASSERT_TRUE(presence.beat("w1"));
  EXPECT_EQ(row("w1")->resource_health, "initial");
  ASSERT_TRUE(presence.heartbeat("w1", std::string(R"({"gpu":"ok"})")));
  ASSERT_TRUE(presence.beat("w1"));
  EXPECT_EQ(row("w1")->resource_health, R"({"gpu":"ok"})");
  ASSERT_TRUE(presence.heartbeat("w1", std::nullopt));  // the application cleared it
  ASSERT_TRUE(presence.beat("w1"));
  EXPECT_EQ(row("w1")->resource_health, std::nullopt);
  // A worker this process never registered: beat as heartbeat, no report.
  auto stranger = presence.beat("nobody");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(row("nobody"));
}

TEST_F(WorkerPresenceTest, UnregisteredWorkersAreNotWrittenBackByALateHeartbeat) {
  WorkerPresence presence(*storage_);
  ASSERT_TRUE(presence.register_worker(reg("w1"), kQuick));
  // Unlike the direct storage call in the lost-row test, this also drops the remembered
  // registration, so the late beat cannot bring the row back.
  ASSERT_TRUE(presence.unregister_worker("w1"));
  auto beat = presence.heartbeat("w1", std::nullopt);
  ASSERT_TRUE(beat);
  EXPECT_FALSE(beat->re_registered);
  EXPECT_FALSE(row("w1"));
}

TEST_F(WorkerPresenceTest, OnlyTheReaperLockHolderSweepsDeadWorkers) {
  WorkerPresence presence(*storage_);
  ASSERT_TRUE(presence.register_worker(reg("alive"), kQuick));
  ASSERT_TRUE(presence.register_worker(reg("silent"), kQuick));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw), SQLITE_OK);
  // Waits up to five seconds for a lock held by the storage's connection instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  ASSERT_EQ(
      sqlite3_exec(raw, "UPDATE workers SET last_heartbeat = 1 WHERE worker_id = 'silent'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);

  // The lock is held for 60 seconds under another owner, so the beat below succeeds but its sweep
  // is refused.
  ASSERT_TRUE(storage_->acquire_lock(std::nullopt, kReaperLock, "someone-else", 60'000));
  auto beat = presence.heartbeat("alive", std::nullopt);
  ASSERT_TRUE(beat);
  EXPECT_TRUE(beat->reaped.empty());
  EXPECT_TRUE(row("silent"));

  // The holder's own sweep extends its lock rather than being refused it.
  auto other = Storage(*sqlite_);
  EXPECT_EQ(reap_dead_workers_as_leader(other, "someone-else"), std::vector<std::string>{"silent"});
  EXPECT_FALSE(row("silent"));
  auto again = presence.heartbeat("alive", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reaped.empty());  // still someone else's

  // A reaper lock that has run out is taken by the next heartbeat.
  ASSERT_TRUE(presence.register_worker(reg("silent"), kQuick));
  std::filesystem::path db = dir_ / "orvane.db";
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  // Expiring the locks directly stands for the holder's 60 seconds running out; both statements go
  // through the one call.
  ASSERT_EQ(sqlite3_exec(raw,
                         "UPDATE workers SET last_heartbeat = 1 WHERE worker_id = 'silent';"
                         "UPDATE distributed_locks SET expires_at = 0",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto leader = presence.heartbeat("alive", std::nullopt);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->reaped, std::vector<std::string>{"silent"});
  EXPECT_FALSE(row("silent"));
}

// Regression: after an outage the first beat that got through reaped every
// peer, whose heartbeats nobody could have written meanwhile.
TEST_F(WorkerPresenceTest, AfterAFailedBeatTheReaperWaitsAWholeThresholdOfWorkingAccess) {
  // The gate reads its time through this shared value, so the test moves the clock by hand and
  // never sleeps.
  auto now = std::make_shared<OutageGate::Clock::time_point>(std::chrono::hours(1));
  auto gate = std::make_shared<OutageGate>([now] { return *now; });
  WorkerPresence presence(*storage_, gate);
  EXPECT_EQ(presence.outage_gate(), gate);
  ASSERT_TRUE(presence.register_worker(reg("alive"), kQuick));
  ASSERT_TRUE(presence.register_worker(reg("silent"), kQuick));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  ASSERT_EQ(
      sqlite3_exec(raw, "UPDATE workers SET last_heartbeat = 1 WHERE worker_id = 'silent'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(raw);

  auto down = std::make_shared<std::atomic<bool>>(true);
  sqlite_->set_fault_hook([down](std::string_view sql) -> std::optional<int> {
    // Only updates of the workers table fail, which hits the heartbeat's write; registrations use
    // REPLACE and would pass.
    if (down->load() && sql.starts_with("UPDATE `workers`")) return SQLITE_IOERR;
    return std::nullopt;
  });
  EXPECT_FALSE(presence.heartbeat("alive", std::nullopt));
  down->store(false);
  *now += std::chrono::milliseconds(storage::kWorkerLivenessMs - 1);
  // One millisecond short of the threshold since the failed beat: access works again and the
  // silent row is long overdue, yet nobody is reaped.
  auto back = presence.heartbeat("alive", std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->reaped.empty());
  EXPECT_TRUE(row("silent"));
  // The same gate also holds back a sweep asked for directly, not just the one inside heartbeat.
  EXPECT_TRUE(reap_dead_workers_as_leader(*storage_, "alive", gate.get()).empty());

  *now += std::chrono::milliseconds(1);
  // The last millisecond completes the threshold, so the same overdue row is now swept.
  auto judged = presence.heartbeat("alive", std::nullopt);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->reaped, std::vector<std::string>{"silent"});
  sqlite_->set_fault_hook({});
}

}  // namespace
}  // namespace orvane::worker_presence

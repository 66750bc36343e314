// Worker runs end to end on a SQLite file, with C++ executors in place of the
// interpreter: every job settled, stop and drain, a signal error that still
// stops and unregisters, and a shutdown whose result channel is full.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/storage/clock.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_run/worker_run.hpp"

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSuccess;
using scheduler::OutcomeKind;
using scheduler::ResultOutcome;

class WorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("orvane-run-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = storage::SqliteStorage::open((dir_ / "orvane.db").string());
    ASSERT_TRUE(s) << s.error().message();
    sqlite_ = *s;
    storage_.emplace(*s);
    presence_.emplace(*storage_);
    ASSERT_EQ(sqlite3_open((dir_ / "orvane.db").string().c_str(), &raw_), SQLITE_OK);
    sqlite3_busy_timeout(raw_, 5000);
  }
  void TearDown() override {
    if (raw_) sqlite3_close(raw_);
    presence_.reset();
    storage_.reset();
    sqlite_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Job enqueue(const std::string& task, int32_t max_retries = 0) {
    NewJob n;
    n.queue = "default";
    n.task_name = task;
    n.payload = {1};
    n.scheduled_at = now_ms();
    n.max_retries = max_retries;
    n.timeout_ms = 60'000;
    auto jobs = storage_->enqueue({std::move(n)});
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs->front();
  }
  int64_t count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  RunOptions options(uint32_t threads = 4) {
    RunOptions o;
    o.registration.worker_id = "w-run";
    o.registration.queues = "default";
    o.registration.threads = static_cast<int32_t>(threads);
    o.threads = threads;
    o.drain_timeout = 10s;
    o.config.poll_interval = 10ms;
    o.config.max_in_flight = 64;
    o.registration_retries = {4, 1ms, 4ms};
    return o;
  }
  static JobResult by_task(const Job& j) {
    if (j.task_name == "fails")
      return JobResult{JobFailure{j.id, "RuntimeError: nope", j.task_name, 1, j.retry_count, j.max_retries, true,
                                  false}};
    return JobResult{JobSuccess{j.id, j.task_name, std::vector<uint8_t>{7}, 1}};
  }

  std::filesystem::path dir_;
  std::optional<storage::SqliteStorage> sqlite_;
  std::optional<storage::Storage> storage_;
  std::optional<worker_presence::WorkerPresence> presence_;
  sqlite3* raw_ = nullptr;
};

// Stops the run once `target` outcomes of the given kinds were seen.
struct Until {
  size_t target;
  std::mutex m;
  std::vector<ResultOutcome> seen;
  std::atomic<bool> stop{false};
  void add(const ResultOutcome& o) {
    std::lock_guard lock(m);
    seen.push_back(o);
    if (seen.size() >= target) stop = true;
  }
};

TEST_F(WorkerRunTest, EveryJobIsSettledAndTheWorkerLeavesTheRegistry) {
  for (int i = 0; i < 40; ++i) enqueue("ok");
  enqueue("fails", 1);  // one retry, then the dead letters
  Until until{42};
  RunHooks hooks;
  hooks.execute = by_task;
  hooks.on_outcome = [&](const ResultOutcome& o) { until.add(o); };
  hooks.stop_requested = [&] { return until.stop.load(); };
  std::atomic<bool> saw_row{false};
  hooks.check_signals = [&]() -> Status {
    if (count("SELECT COUNT(*) FROM workers WHERE worker_id = 'w-run'") == 1) saw_row = true;
    return {};
  };

  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->drained_in_time);
  EXPECT_EQ(report->late, 0u);
  EXPECT_TRUE(saw_row);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);  // none left Running
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  size_t retrying = 0, dead = 0, completed = 0;
  for (const auto& o : until.seen) {
    retrying += o.kind == OutcomeKind::Retrying;
    dead += o.kind == OutcomeKind::Dead;
    completed += o.kind == OutcomeKind::Completed;
  }
  EXPECT_EQ(completed, 40u);
  EXPECT_EQ(retrying, 1u);
  EXPECT_EQ(dead, 1u);
}

TEST_F(WorkerRunTest, ASignalErrorStopsClaimingDrainsAndUnregistersBeforeItIsReturned) {
  // Regression: the signal error left the scheduler claiming jobs that no
  // result loop would ever settle, and the worker registered.
  for (int i = 0; i < 200; ++i) enqueue("ok");
  std::atomic<int> turns{0};
  RunHooks hooks;
  hooks.execute = by_task;
  hooks.stop_requested = [] { return false; };
  hooks.check_signals = [&]() -> Status {
    if (++turns == 3) return fail(CoreError::other("KeyboardInterrupt"));
    return {};
  };
  auto report = run_worker(*storage_, *presence_, options(2), hooks);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "KeyboardInterrupt");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
  // Claiming stopped: what was not run is still there for the next worker.
  const int64_t settled = count("SELECT COUNT(*) FROM jobs WHERE status = 2") +
                          count("SELECT COUNT(*) FROM archived_jobs");
  EXPECT_EQ(settled + count("SELECT COUNT(*) FROM jobs WHERE status = 0"), 200);
}

TEST_F(WorkerRunTest, ShutdownPastTheDrainDeadlineNeitherDeadlocksNorLeavesJobsRunning) {
  // Regression: the runtime was joined while an executor waited to send on a
  // result channel that nobody drained any more; its job stayed Running.
  for (int i = 0; i < 30; ++i) enqueue("slow");
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool ended = false;
  RunHooks hooks;
  hooks.execute = [&](const Job& j) {
    std::unique_lock lock(m);
    stop = true;
    // Hold the attempt until the run has given up draining and is joining.
    cv.wait_for(lock, 30s, [&] { return ended; });
    return by_task(j);
  };
  bool loop_saw_stop = false;
  hooks.stop_requested = [&] {
    std::lock_guard lock(m);
    loop_saw_stop = loop_saw_stop || stop;
    return stop;
  };
  hooks.without_lock = [&](const std::function<void()>& wait) {
    {
      // With a zero drain, the first release after the loop saw the stop is
      // the one around the joins: the result channel is closed by then.
      std::lock_guard lock(m);
      if (loop_saw_stop) ended = true;
    }
    cv.notify_all();
    wait();
  };
  RunOptions o = options(1);
  o.drain_timeout = 0ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->drained_in_time);
  EXPECT_GE(report->late, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 0") + count("SELECT COUNT(*) FROM archived_jobs") +
                count("SELECT COUNT(*) FROM jobs WHERE status = 2"),
            30);
}

TEST_F(WorkerRunTest, ARunStartedWhileStopIsRequestedStillRegistersAndUnregisters) {
  enqueue("ok");
  RunHooks hooks;
  hooks.execute = by_task;
  hooks.stop_requested = [] { return true; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
}

TEST_F(WorkerRunTest, ARegistrationThatKeepsFailingEndsTheRunBeforeAnyClaim) {
  enqueue("ok");
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("REPLACE INTO `workers`")) return SQLITE_BUSY;
    return std::nullopt;
  });
  std::atomic<int> executed{0};
  RunHooks hooks;
  hooks.execute = [&](const Job& j) {
    ++executed;
    return by_task(j);
  };
  hooks.stop_requested = [] { return false; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code(), ErrorCode::Database);
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 0"), 1);
}

}  // namespace
}  // namespace orvane::worker_run

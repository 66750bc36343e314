// Worker runs end to end on a SQLite file, with C++ pools in place of the
// interpreter: every job settled, stop and drain, a signal error that still
// stops and unregisters, a shutdown whose result channel is full, and the
// pool contract (jobs given back unrun, attempts that outlive run(), join).
#include "core/worker_run/worker_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/records/clock.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_run/blocking_pool.hpp"
#include "core/worker_run/run_result_sink.hpp"
#include "support/eventually.hpp"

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
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-run-{:x}", rd() ^ (uint64_t{rd()} << 32));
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
  static std::function<Result<std::shared_ptr<WorkerPool>>(const PoolSetup&)> blocking(BlockingPool::Execute execute) {
    return [execute](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
      return std::make_shared<BlockingPool>(setup.threads, execute);
    };
  }
  static JobResult by_task(const Job& j) {
    if (j.task_name == "fails")
      return JobResult{
          JobFailure{j.id, "RuntimeError: nope", j.task_name, 1, j.retry_count, j.max_retries, true, false}};
    return JobResult{JobSuccess{j.id, j.task_name, std::vector<uint8_t>{7}, 1}};
  }

  // Runs a 2-thread worker (poll interval 50 ms) with the given push_dispatch,
  // enqueues one job from another thread once the loop has ended `waits`
  // waits, and stops when it settled. Returns the loop's observations and how
  // many came before the enqueue.
  std::pair<std::vector<scheduler::LoopObservation>, size_t> run_enqueuing_after(std::optional<bool> push,
                                                                                 size_t waits);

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

// Forwards a pool's results to the run's sink and tells `sent` of each once
// it is in the result channel.
class ReportingPool final : public WorkerPool {
 public:
  ReportingPool(std::shared_ptr<WorkerPool> inner, std::function<void(const JobResult&)> sent)
      : inner_(std::move(inner)), sent_(std::move(sent)) {}
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) override {
    inner_->run(std::move(jobs), std::make_shared<Sink>(std::move(results), sent_));
  }
  bool stop() override { return inner_->stop(); }
  void cancel(const std::string& id) override { inner_->cancel(id); }
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> t) override { inner_->set_lease_table(std::move(t)); }
  bool join(std::chrono::steady_clock::time_point deadline) override { return inner_->join(deadline); }

 private:
  struct Sink final : ResultSink {
    Sink(std::shared_ptr<ResultSink> inner, std::function<void(const JobResult&)> sent)
        : inner(std::move(inner)), sent(std::move(sent)) {}
    bool send(JobResult r) override {
      const JobResult copy = r;
      const bool ok = inner->send(std::move(r));
      sent(copy);
      return ok;
    }
    std::shared_ptr<ResultSink> inner;
    std::function<void(const JobResult&)> sent;
  };
  std::shared_ptr<WorkerPool> inner_;
  std::function<void(const JobResult&)> sent_;
};

// Regression: the result loop ran the hooks of a whole settled batch before
// it looked for results again, so a result that came meanwhile waited for
// all of them unstored (a workflow's tracker makes store calls for every
// outcome: a kill -9 then ran every such child again).
TEST_F(WorkerRunTest, AResultThatComesWhileHooksRunIsStoredBeforeTheRestOfTheirBacklog) {
  const Job gate = enqueue("gate");
  std::mutex m;
  std::condition_variable cv;
  size_t batch_sent = 0;      // guarded by m
  bool late_sent = false;     // guarded by m
  bool release_late = false;  // guarded by m
  std::string late_id;        // guarded by m
  auto wait_for = [&](const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, done);
  };
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
    auto inner = std::make_shared<BlockingPool>(setup.threads, [&](const Job& j) {
      // The late job ends only once the batch ahead of it is being hooked.
      if (j.task_name == "late") {
        EXPECT_TRUE(wait_for([&] { return release_late; }));
      }
      return by_task(j);
    });
    return std::make_shared<ReportingPool>(inner, [&](const JobResult& r) {
      {
        std::lock_guard lock(m);
        if (r.job_id() == late_id) late_sent = true;
        if (r.job_id() != late_id && r.job_id() != gate.id) ++batch_sent;
      }
      cv.notify_all();
    });
  };
  Until until{6};
  std::vector<bool> late_stored_at_hook;  // the batch's hooks after the first
  bool first_of_batch = true;
  hooks.on_outcome = [&](const ResultOutcome& o) {
    if (o.job_id == gate.id) {
      // Four results that settle together, beside a late job that runs on.
      const Job late = enqueue("late");
      {
        std::lock_guard lock(m);
        late_id = late.id;
      }
      for (int i = 0; i < 4; ++i) enqueue("batch");
      EXPECT_TRUE(wait_for([&] { return batch_sent == 4; }));
    } else if (o.task_name == "batch" && first_of_batch) {
      first_of_batch = false;
      {
        std::lock_guard lock(m);
        release_late = true;
      }
      cv.notify_all();
      EXPECT_TRUE(wait_for([&] { return late_sent; }));
      std::this_thread::sleep_for(kHookSlice);  // this hook outlasts its slice
    } else if (o.task_name == "batch") {
      std::string id;
      {
        std::lock_guard lock(m);
        id = late_id;
      }
      auto late = storage_->get_job(id, std::nullopt);
      late_stored_at_hook.push_back(late && *late && (*late)->status == JobStatus::Complete);
    }
    until.add(o);
  };
  hooks.stop_requested = [&] { return until.stop.load(); };
  auto report = run_worker(*storage_, *presence_, options(2), hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(late_stored_at_hook, (std::vector<bool>{true, true, true}))
      << "the late result waited for the hooks of the batch ahead of it";
}

// One result batch settling at a time, and two side by side, each in its own
// transaction (the store's write lock makes the second wait on SQLite).
class WorkerRunBatchesTest : public WorkerRunTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WorkerRunBatchesTest, EveryJobIsSettledAndTheWorkerLeavesTheRegistry) {
  for (int i = 0; i < 40; ++i) enqueue("ok");
  enqueue("fails", 1);  // one retry, then the dead letters
  Until until{42};
  RunHooks hooks;
  // The first outcome holds the result loop until the result channel has
  // filled, so the next turn finds more than a batch waiting: with two in
  // flight, one settles beside the loop.
  std::mutex ran_m;
  std::condition_variable ran_cv;
  size_t ran = 0;
  hooks.make_pool = blocking([&](const Job& j) {
    {
      std::lock_guard lock(ran_m);
      ++ran;
    }
    ran_cv.notify_all();
    return by_task(j);
  });
  const size_t channel = 2 * 4 * GetParam();
  hooks.on_outcome = [&](const ResultOutcome& o) {
    if (until.seen.empty()) {
      std::unique_lock lock(ran_m);
      ran_cv.wait(lock, [&] { return ran >= channel; });
    }
    until.add(o);
  };
  hooks.stop_requested = [&] { return until.stop.load(); };
  std::atomic<bool> saw_row{false};
  hooks.check_signals = [&]() -> Status {
    if (count("SELECT COUNT(*) FROM workers WHERE worker_id = 'w-run'") == 1) saw_row = true;
    return {};
  };

  RunOptions opts = options();
  opts.result_batches_in_flight = GetParam();
  auto report = run_worker(*storage_, *presence_, opts, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->drained_in_time);
  EXPECT_EQ(report->late, 0u);
  EXPECT_EQ(report->handled, 42u);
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

INSTANTIATE_TEST_SUITE_P(InFlight, WorkerRunBatchesTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 1 ? std::string("OneAtATime") : std::string("TwoSideBySide");
                         });

// Two executors that hold their jobs until released, and the run loop's
// cycles seen meanwhile: released (on a thread of its own) once the loop
// went idle twice while both held a job, that is once it found nothing more
// it could dispatch; `at_hold` runs just before the release.
struct HeldExecutors {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;                          // guarded by m
  size_t blocked = 0;                             // guarded by m
  size_t idle_while_blocked = 0;                  // guarded by m
  std::vector<scheduler::LoopObservation> after;  // guarded by m: cycles after the release
  std::thread releaser;

  void watch(RunOptions& o) {
    o.configure = [this](scheduler::Scheduler& s) {
      s.loop_observer = [this](const scheduler::LoopObservation& seen) {
        std::lock_guard lock(m);
        if (released) {
          after.push_back(seen);
        } else if (blocked == 2 && !seen.did_work) {
          ++idle_while_blocked;
          cv.notify_all();
        }
      };
    };
  }
  BlockingPool::Execute execute(std::function<JobResult(const Job&)> outcome) {
    return [this, outcome = std::move(outcome)](const Job& j) {
      std::unique_lock lock(m);
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return outcome(j);
    };
  }
  void release_when_held(std::function<void()> at_hold = {}) {
    releaser = std::thread([this, at_hold = std::move(at_hold)] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return idle_while_blocked >= 2; });
      if (at_hold) at_hold();
      released = true;
      cv.notify_all();
    });
  }
  ~HeldExecutors() {
    if (releaser.joinable()) releaser.join();
  }
};

// The job channel holds twice the executors whatever the batch: a batch
// larger than that claims no more than the free places, so a worker whose
// executors are all busy holds (Running) only the jobs they run and the
// channel's places, with its claims one at a time or side by side.
class WorkerRunChannelTest : public WorkerRunTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WorkerRunChannelTest, ABatchLargerThanTheJobChannelClaimsNoMoreJobsThanItsPlaces) {
  constexpr size_t kJobs = 60;
  for (size_t i = 0; i < kJobs; ++i) enqueue("ok");
  RunOptions o = options(2);
  o.config.batch_size = 16;
  o.config.claim_concurrency = GetParam();
  HeldExecutors held;
  held.watch(o);
  Until until{kJobs};
  RunHooks hooks;
  hooks.make_pool = blocking(held.execute(by_task));
  hooks.on_outcome = [&](const ResultOutcome& oc) { until.add(oc); };
  hooks.stop_requested = [&] { return until.stop.load(); };
  int64_t running = -1;
  // Both executors hold a job and the loop found no place left to claim for.
  held.release_when_held([&] { running = count("SELECT COUNT(*) FROM jobs WHERE status = 1"); });
  auto report = run_worker(*storage_, *presence_, o, hooks);
  held.releaser.join();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(job_channel_places(o), 4u);
  EXPECT_EQ(running, 2 + 4);  // the executors' two jobs and the channel's four
  EXPECT_EQ(until.seen.size(), kJobs);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
}

INSTANTIATE_TEST_SUITE_P(Claims, WorkerRunChannelTest, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 1 ? std::string("OneAtATime") : std::string("SideBySide");
                         });

// Regression: in timer mode a pass that stopped because the job channel had
// no free place slept its whole interval; only a place freed under the
// in-flight cap woke it, and with the default cap the channel (2 x workers)
// fills long before, so executors sat idle while due jobs waited.
TEST_F(WorkerRunTest, APlaceFreedInAFullJobChannelWakesTheLoopSoNoJobWaitsForAPollInterval) {
  constexpr size_t kJobs = 200;
  for (size_t i = 0; i < kJobs; ++i) enqueue("ok");
  RunOptions o = options(2);
  o.config = scheduler::SchedulerConfig{};  // default settings: 50 ms, per-job claims
  o.config.max_in_flight = 2 + 100;         // the cap a 2-thread run gets
  HeldExecutors held;
  held.watch(o);
  Until until{kJobs};
  RunHooks hooks;
  hooks.make_pool = blocking(held.execute(by_task));
  hooks.on_outcome = [&](const ResultOutcome& oc) { until.add(oc); };
  hooks.stop_requested = [&] { return until.stop.load(); };
  // Both threads hold a job and the loop has found the channel full.
  held.release_when_held();
  auto report = run_worker(*storage_, *presence_, o, hooks);
  held.releaser.join();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(until.seen.size(), kJobs);
  size_t woken = 0, by_delay = 0;
  for (const auto& seen : held.after) {
    if (!seen.did_work) continue;
    woken += seen.woke == scheduler::LoopObservation::Woke::WakeSignal;
    by_delay += seen.woke == scheduler::LoopObservation::Woke::Delay;
  }
  // One delay may end just as the release frees the first places; after
  // that every dispatch follows a freed place, never the timer.
  EXPECT_LE(by_delay, 1u);
  EXPECT_GT(woken, 0u);
}

// The run loop's observations, collected from its thread.
struct LoopLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<scheduler::LoopObservation> seen;  // guarded by m

  std::function<void(scheduler::Scheduler&)> attach() {
    return [this](scheduler::Scheduler& s) {
      s.loop_observer = [this](const scheduler::LoopObservation& o) {
        std::lock_guard lock(m);
        seen.push_back(o);
        cv.notify_all();
      };
    };
  }
  // Waits until `n` more waits have ended than `from`; returns the count.
  size_t wait_past(size_t from, size_t n = 1) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return seen.size() >= from + n; });
    return seen.size();
  }
  std::vector<scheduler::LoopObservation> since(size_t from) {
    std::lock_guard lock(m);
    return {seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())), seen.end()};
  }
};

using Woke = scheduler::LoopObservation::Woke;

// The one cycle that did work among `seen` (the test feeds one job).
std::optional<scheduler::LoopObservation> working_cycle(const std::vector<scheduler::LoopObservation>& seen) {
  for (const auto& o : seen)
    if (o.did_work) return o;
  return std::nullopt;
}

std::pair<std::vector<scheduler::LoopObservation>, size_t> WorkerRunTest::run_enqueuing_after(std::optional<bool> push,
                                                                                              size_t waits) {
  RunOptions o = options(2);
  o.config.poll_interval = 50ms;
  o.push_dispatch = push;
  LoopLog loop;
  o.configure = loop.attach();
  Until until{1};
  RunHooks hooks;
  hooks.make_pool = blocking(by_task);
  hooks.on_outcome = [&](const ResultOutcome& oc) { until.add(oc); };
  hooks.stop_requested = [&] { return until.stop.load(); };
  size_t before = 0;
  std::thread producer([&] {
    before = loop.wait_past(0, waits);
    enqueue("ok");
  });
  auto report = run_worker(*storage_, *presence_, o, hooks);
  producer.join();
  EXPECT_TRUE(report) << report.error().message();
  EXPECT_EQ(until.seen.size(), 1u);
  return {loop.since(0), before};
}

TEST_F(WorkerRunTest, InPushModeAnEnqueueInTheWorkersProcessStartsTheJobWithoutAPoll) {
  // Two maintenance ticks: the loop is waiting on its source by then.
  auto [seen, before] = run_enqueuing_after(true, 2);
  auto cycle = working_cycle({seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()});
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->woke, Woke::Source);
}

// Without a wake source the loop stays on its timer, and the store's own
// wake-up of a job its process enqueued ends the timer's wait.
TEST_F(WorkerRunTest, WithoutPushDispatchTheLoopStaysOnItsTimerAndAnEnqueueOfItsProcessWakesIt) {
  for (std::optional<bool> push : {std::optional<bool>(false), std::optional<bool>()}) {
    SCOPED_TRACE(push ? "push_dispatch false" : "push_dispatch unset");
    auto [seen, before] = run_enqueuing_after(push, 3);  // backed off to 200 ms by then
    for (const auto& o : seen) {
      EXPECT_TRUE(o.woke == Woke::Delay || o.woke == Woke::WakeSignal || o.woke == Woke::Stop);
    }
    auto cycle = working_cycle({seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()});
    ASSERT_TRUE(cycle);
    EXPECT_EQ(cycle->woke, Woke::WakeSignal);
    EXPECT_EQ(cycle->delay, 200ms);  // the idle back-off ran its course, and the wake cut it short
  }
}

TEST_F(WorkerRunTest, InPushModeARetrysRunTimeWakesTheLoopWhenItComes) {
  const Job first = enqueue("flaky", 1);
  RunOptions o = options(2);
  o.push_dispatch = true;
  LoopLog loop;
  o.configure = [&](scheduler::Scheduler& s) {
    loop.attach()(s);
    scheduler::TaskConfig c;
    c.retry_policy.retry_delays = std::vector<int64_t>{600};
    s.task_configs["flaky"] = c;
  };
  Until until{2};
  RunHooks hooks;
  hooks.make_pool = blocking([](const Job& j) {
    if (j.retry_count == 0)
      return JobResult{
          JobFailure{j.id, "RuntimeError: once", j.task_name, 1, j.retry_count, j.max_retries, true, false}};
    return JobResult{JobSuccess{j.id, j.task_name, std::nullopt, 1}};
  });
  hooks.on_outcome = [&](const ResultOutcome& oc) { until.add(oc); };
  hooks.stop_requested = [&] { return until.stop.load(); };
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(until.seen.size(), 2u);
  EXPECT_EQ(until.seen[0].kind, OutcomeKind::Retrying);
  EXPECT_EQ(until.seen[1].kind, OutcomeKind::Completed);
  std::vector<scheduler::LoopObservation> cycles;
  bool ticked = false;  // push mode keeps its maintenance on a 200 ms interval
  for (const auto& seen : loop.since(0)) {
    if (seen.did_work) cycles.push_back(seen);
    ticked |= seen.woke == Woke::Tick;
  }
  EXPECT_TRUE(ticked);
  // The first attempt goes in the loop's opening poll, unobserved; the retry
  // is claimed when the deadline the loop took from the wake set ends, well
  // before the 2 s a push-mode loop otherwise waits.
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].woke, Woke::Delay);
  EXPECT_LE(cycles[0].delay, 700ms);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM archived_jobs WHERE id = '{}' AND status = 2", first.id)), 1);
}

TEST_F(WorkerRunTest, ASignalErrorStopsClaimingDrainsAndUnregistersBeforeItIsReturned) {
  // Regression: the signal error left the scheduler claiming jobs that no
  // result loop would ever settle, and the worker registered.
  for (int i = 0; i < 200; ++i) enqueue("ok");
  std::atomic<int> turns{0};
  RunHooks hooks;
  hooks.make_pool = blocking(by_task);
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
  const int64_t settled =
      count("SELECT COUNT(*) FROM jobs WHERE status = 2") + count("SELECT COUNT(*) FROM archived_jobs");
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
  hooks.make_pool = blocking([&](const Job& j) {
    std::unique_lock lock(m);
    stop = true;
    // Hold the attempt until the run has given up draining and is joining.
    cv.wait_for(lock, 30s, [&] { return ended; });
    return by_task(j);
  });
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
  hooks.make_pool = blocking(by_task);
  hooks.stop_requested = [] { return true; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
}

// Regression: nothing beat during a run, so once the registration's
// heartbeat aged past the threshold every other scheduler took the worker for
// dead and ran its jobs again while the first attempt was still running.
TEST_F(WorkerRunTest, ARunKeepsItsHeartbeatFreshUntilItHasUnregistered) {
  const Job slow = enqueue("slow", 3);
  std::atomic<int> attempts{0};
  std::atomic<bool> running{false}, stop{false};
  RunHooks hooks;
  hooks.make_pool = blocking([&](const Job& j) {
    ++attempts;
    running = true;
    // Outlives the threshold twice over, and the stop below: the end
    // sequence joins it.
    std::this_thread::sleep_for(3000ms);
    return by_task(j);
  });
  hooks.stop_requested = [&] { return stop.load(); };
  // Another worker's scheduler whose threshold is 24 of our beats: a live
  // worker's beat on a loaded machine (the reaper below writing every 20 ms
  // beside it) can be a few hundred ms late, and a peer would be right to
  // take it for dead past a threshold of a few beats.
  scheduler::SchedulerConfig strict;
  strict.heartbeat_age_ms = 1200;
  scheduler::Scheduler other(*storage_, {"default"}, strict, std::nullopt, "w-other");
  std::atomic<bool> reaping{true};
  std::thread reaper([&] {
    while (reaping) {
      scheduler::maintenance::reap(other, *storage_);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread stopper([&] {
    while (!running) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  RunOptions o = options(1);
  o.heartbeat_interval = 50ms;
  o.drain_timeout = 0ms;  // the attempt is still running when the end sequence starts
  // The end sequence waits for it however late a loaded machine runs it: with
  // the default grace of 1 s it would give it up about when it ends.
  o.join_grace = 20s;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  reaping = false;
  reaper.join();
  stopper.join();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM archived_jobs WHERE id = '{}' AND status = 2 AND retry_count = 0",
                              slow.id)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
}

TEST_F(WorkerRunTest, AHeartbeatThatReadsBackDrainingReachesTheRunWithoutTheResultLoop) {
  enqueue("ok");
  std::atomic<bool> drained{false};
  std::atomic<int> drain_calls{0};
  std::thread::id beat_thread;
  RunHooks hooks;
  hooks.make_pool = blocking([&](const Job& j) {
    // An operator's drain, stored while the job runs.
    EXPECT_TRUE(storage_->set_worker_status("w-run", true));
    return by_task(j);
  });
  const std::thread::id loop_thread = std::this_thread::get_id();
  hooks.on_draining = [&] {
    beat_thread = std::this_thread::get_id();
    ++drain_calls;
    drained = true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  hooks.stop_requested = [&] { return drained.load() || std::chrono::steady_clock::now() > deadline; };
  RunOptions o = options(1);
  o.heartbeat_interval = 20ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GE(drain_calls.load(), 1);
  EXPECT_NE(beat_thread, loop_thread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"), 1);
}

// Regression: a worker restarted under the id of its dead predecessor never
// recovered the predecessor's Running jobs: its own claims are never orphans
// to itself, and its fresh row kept every other worker from taking them.
TEST_F(WorkerRunTest, ARunRecoversTheRunningJobsOfADeadPredecessorUnderItsId) {
  const Job lost = enqueue("ok", 1);
  const Job spent = enqueue("ok", 0);
  const Job elsewhere = enqueue("ok", 0);
  // The predecessor claimed all three and was killed; one is another
  // worker's by now.
  auto claimed = storage_->claim_batch({"default"}, now_ms(), std::nullopt, 10, {}, "w-run");
  ASSERT_TRUE(claimed && claimed->claimed.size() == 3);
  ASSERT_TRUE(storage_->reclaim_execution(elsewhere.id, "w-run", "w-other"));
  storage::WorkerRegistration other;
  other.worker_id = "w-other";
  other.queues = "default";
  ASSERT_TRUE(storage_->register_worker(other));
  Until until{1};
  RunHooks hooks;
  hooks.make_pool = blocking(by_task);
  hooks.on_outcome = [&](const ResultOutcome& o) { until.add(o); };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  hooks.stop_requested = [&] { return until.stop.load() || std::chrono::steady_clock::now() > deadline; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_TRUE(report) << report.error().message();

  const std::string died = "worker w-run died; recovering in-flight job";
  // Retried once and then run to completion by the new run.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM archived_jobs WHERE id = '{}' AND status = 2 AND retry_count = 1",
                              lost.id)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}' AND error = '{}'", lost.id, died)),
            1);
  // No attempt left: dead-lettered with the same text.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '{}' AND error = '{}'",
                              spent.id, died)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}' AND status = 1", elsewhere.id)), 1);
}

TEST_F(WorkerRunTest, ARunLeavesTheJobsOfALiveRunOfThisProcessUnderTheSameIdAlone) {
  const Job held = enqueue("ok", 1);
  auto claimed = storage_->claim_batch({"default"}, now_ms(), std::nullopt, 10, {}, "w-run");
  ASSERT_TRUE(claimed && claimed->claimed.size() == 1);
  // The other run's registration, as this process's presence knows it.
  ASSERT_TRUE(presence_->register_worker(options().registration));
  RunHooks hooks;
  hooks.make_pool = blocking(by_task);
  hooks.stop_requested = [] { return true; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}' AND status = 1", held.id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
}

TEST_F(WorkerRunTest, ARegistrationThatKeepsFailingEndsTheRunBeforeAnyClaim) {
  enqueue("ok");
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("REPLACE INTO `workers`")) return SQLITE_BUSY;
    return std::nullopt;
  });
  std::atomic<int> executed{0};
  RunHooks hooks;
  hooks.make_pool = blocking([&](const Job& j) {
    ++executed;
    return by_task(j);
  });
  hooks.stop_requested = [] { return false; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code(), ErrorCode::Database);
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 0"), 1);
}

// Regression: a registration the store refused for its input (a worker id,
// queue or tag it cannot keep) was retried as an outage for seconds before
// the run failed with the refusal; only an outage is waited out.
TEST_F(WorkerRunTest, OnlyAnOutageOfTheRegistrationIsTriedAgain) {
  struct Case {
    const char* name;
    int fault;
    int attempts;  // of the plan's 4
  };
  for (const Case& c : {Case{"busy", SQLITE_BUSY, 4}, Case{"refused", SQLITE_CONSTRAINT, 1}}) {
    SCOPED_TRACE(c.name);
    auto tried = std::make_shared<std::atomic<int>>(0);
    sqlite_->set_fault_hook([tried, fault = c.fault](std::string_view sql) -> std::optional<int> {
      if (!sql.starts_with("REPLACE INTO `workers`")) return std::nullopt;
      ++*tried;
      return fault;
    });
    RunHooks hooks;
    hooks.make_pool = blocking(by_task);
    hooks.stop_requested = [] { return false; };
    auto report = run_worker(*storage_, *presence_, options(), hooks);
    sqlite_->set_fault_hook(nullptr);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), ErrorCode::Database);
    EXPECT_EQ(tried->load(), c.attempts);
  }
}

// ---- The pool contract -----------------------------------------------------

// A sink that records what a pool reports, for driving a pool by hand.
struct RunRecordingSink : ResultSink {
  std::mutex m;
  std::vector<JobResult> sent;
  std::vector<Job> given_back;
  bool send(JobResult r) override {
    std::lock_guard lock(m);
    sent.push_back(std::move(r));
    return true;
  }
  void give_back(Job j) override {
    std::lock_guard lock(m);
    given_back.push_back(std::move(j));
  }
};

TEST(BlockingPoolTest, AfterStopTheNextJobIsGivenBackUnrunAndRunReturns) {
  std::atomic<int> executed{0};
  BlockingPool pool(1, [&](const Job& j) {
    ++executed;
    return JobResult{JobSuccess{j.id, j.task_name, std::nullopt, 1}};
  });
  auto [tx, rx] = runtime::make_channel<Job>(4);
  auto sink = std::make_shared<RunRecordingSink>();
  Job first;
  first.id = "first";
  ASSERT_EQ(tx.try_send(first), runtime::SendStatus::Sent);
  std::thread runner([&, rx = rx]() mutable { pool.run(std::move(rx), sink); });
  // The job sent before stop() runs; the one after it does not.
  orvane::testing::eventually([&] { return executed.load() != 0; });
  ASSERT_EQ(executed.load(), 1);
  EXPECT_FALSE(pool.stop());
  EXPECT_TRUE(pool.stop());  // answers the previous value
  Job second;
  second.id = "second";
  tx.try_send(second);
  runner.join();  // returns although the channel is still open
  EXPECT_TRUE(pool.join(std::chrono::steady_clock::now()));
  EXPECT_EQ(executed.load(), 1);
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].job_id(), "first");
  // Given back at most once; a job the pool never took stays in the channel.
  Job left;
  const bool still_queued = rx.try_recv(left) == runtime::RecvStatus::Received;
  EXPECT_EQ(sink->given_back.size() + (still_queued ? 1u : 0u), 1u);
}

// Takes every job it is sent and runs none: each goes back once stop() comes.
class HoardingPool final : public WorkerPool {
 public:
  std::atomic<int> taken{0};
  std::vector<std::string> calls;  // stop / join, in order; written on the result loop's thread
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) override {
    std::vector<Job> held;
    Job j;
    for (;;) {
      const auto got = jobs.recv_for(j, 5ms);
      if (got == runtime::RecvStatus::Received) {
        held.push_back(std::move(j));
        ++taken;
      }
      if (got == runtime::RecvStatus::Closed || stopped_) break;
    }
    for (auto& h : held) results->give_back(std::move(h));
  }
  bool stop() override {
    calls.push_back("stop");
    return stopped_.exchange(true);
  }
  void cancel(const std::string&) override {}
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> t) override { lease_table = std::move(t); }
  bool join(std::chrono::steady_clock::time_point) override {
    calls.push_back("join");
    return true;
  }
  std::shared_ptr<scheduler::ClaimEpochs> lease_table;

 private:
  std::atomic<bool> stopped_{false};
};

TEST_F(WorkerRunTest, JobsThePoolNeverRanAreBackToPendingWithoutAnAttemptOrAClaim) {
  // Regression: a job taken off the channel after stop was dropped, and stayed
  // Running until the claim reaper found it.
  for (int i = 0; i < 5; ++i) enqueue("ok");
  auto pool = std::make_shared<HoardingPool>();
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup&) -> Result<std::shared_ptr<WorkerPool>> { return pool; };
  hooks.stop_requested = [&] { return pool->taken.load() == 5; };
  hooks.before_join = [&](std::chrono::steady_clock::time_point) { pool->calls.push_back("before_join"); };
  RunOptions o = options(4);
  o.drain_timeout = 100ms;  // the hoarded jobs never settle: the drain runs out
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->given_back, 5u);
  EXPECT_EQ(report->handled, 0u);
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"stop", "before_join", "join"}));
  EXPECT_NE(pool->lease_table, nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 0 AND retry_count = 0"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
}

// run() returns as soon as the channel closes; its attempts finish on threads
// of their own, after the run has closed the result channel, and join() waits
// for them.
class DetachedPool final : public WorkerPool {
 public:
  std::atomic<bool> release{false};
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) override {
    Job j;
    for (;;) {
      const auto got = jobs.recv_for(j, 5ms);
      if (got == runtime::RecvStatus::Closed) return;
      if (got != runtime::RecvStatus::Received) continue;
      std::lock_guard lock(m_);
      attempts_.emplace_back([this, results, job = std::move(j)] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        results->send(JobResult{JobSuccess{job.id, job.task_name, std::vector<uint8_t>{9}, 1}});
      });
    }
  }
  bool stop() override { return false; }
  void cancel(const std::string&) override {}
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs>) override {}
  bool join(std::chrono::steady_clock::time_point) override {
    release = true;
    std::lock_guard lock(m_);
    for (auto& t : attempts_) t.join();
    return true;
  }

 private:
  std::mutex m_;
  std::vector<std::thread> attempts_;  // guarded by m_
};

TEST_F(WorkerRunTest, AttemptsThatOutliveThePoolRunAreJoinedAndSettledBeforeUnregistering) {
  for (int i = 0; i < 3; ++i) enqueue("ok");
  auto pool = std::make_shared<DetachedPool>();
  std::atomic<int> in_flight_seen{0};
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup&) -> Result<std::shared_ptr<WorkerPool>> { return pool; };
  hooks.check_signals = [&]() -> Status {
    in_flight_seen = static_cast<int>(count("SELECT COUNT(*) FROM jobs WHERE status = 1"));
    return {};
  };
  hooks.stop_requested = [&] { return in_flight_seen.load() == 3; };
  RunOptions o = options(2);
  o.drain_timeout = 0ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->late, 3u);
  EXPECT_EQ(report->handled, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 2") +
                count("SELECT COUNT(*) FROM jobs WHERE status = 2"),
            3);
}

TEST_F(WorkerRunTest, AnAttemptThatNeverEndsIsAbandonedAtTheDrainDeadlineAndNamed) {
  // Regression: the end of a run joined its pool without a bound, so one hung
  // task kept run_worker (and with it request_shutdown and Ctrl-C) from
  // ever returning.
  const Job hung = enqueue("hang");
  struct Shared {
    std::atomic<bool> started{false}, release{false}, ended{false};
  };
  auto shared = std::make_shared<Shared>();
  RunHooks hooks;
  hooks.make_pool = [shared](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
    return std::make_shared<BlockingPool>(setup.threads, [shared](const Job& j) {
      shared->started = true;
      while (!shared->release.load()) std::this_thread::sleep_for(1ms);
      shared->ended = true;
      return JobResult{JobSuccess{j.id, j.task_name, std::nullopt, 1}};
    });
  };
  hooks.stop_requested = [shared] { return shared->started.load(); };
  RunOptions o = options(1);
  o.drain_timeout = 200ms;
  o.join_grace = 100ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->drained_in_time);
  EXPECT_EQ(report->abandoned, std::vector<std::string>{hung.id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  // Regression: the abandoned attempt's job was left Running, to be settled
  // as a failed attempt later; it goes back to Pending with no retry charged.
  EXPECT_EQ(report->released, std::vector<std::string>{hung.id});
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}' AND status = 0 AND retry_count = 0", hung.id)),
            1);
  // The abandoned thread ends on its own; what it reports is dropped.
  shared->release = true;
  for (int i = 0; i < 10'000 && !shared->ended.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(shared->ended.load());
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}' AND status = 0", hung.id)), 1);
}

// Ends the attempt it runs itself once the drain deadline has passed, the
// way a prefork pool kills its children, but only `late` after the run's own
// grace is over (a loaded machine); the attempt reports nothing, as a child
// killed while the pool winds down. join() waits for that ending, bounded.
class LateKillPool final : public WorkerPool {
 public:
  explicit LateKillPool(std::chrono::milliseconds grace, std::chrono::milliseconds late) : grace_(grace), late_(late) {}
  std::atomic<bool> started{false};
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink>) override {
    Job j;
    while (jobs.recv_for(j, 5ms) != runtime::RecvStatus::Closed) {
      started = started.load() || !j.id.empty();
    }
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return deadline_.has_value(); });
    const auto kill_at = *deadline_ + grace_ + late_;
    lk.unlock();
    std::this_thread::sleep_until(kill_at);
    lk.lock();
    ended_ = true;
    cv_.notify_all();
  }
  bool stop() override { return false; }
  void cancel(const std::string&) override {}
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs>) override {}
  void set_drain_deadline(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lk(m_);
    deadline_ = deadline;
    cv_.notify_all();
  }
  bool join(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, deadline + late_ + 10s, [&] { return ended_; });
  }

 private:
  const std::chrono::milliseconds grace_, late_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by m_
  bool ended_ = false;                                             // guarded by m_
};

TEST_F(WorkerRunTest, APoolThatEndsItsAttemptAfterTheGraceIsWaitedForAndTheJobPutBackUncharged) {
  // Regression: the run's end gave up on the runtime at the drain deadline plus
  // its grace, before the pool had ended (killed) the attempt it ran, so the
  // run logged it abandoned while the pool was about to end it.
  const Job hung = enqueue("hang");
  RunOptions o = options(1);
  o.drain_timeout = 100ms;
  o.join_grace = 50ms;
  auto pool = std::make_shared<LateKillPool>(o.join_grace, 300ms);
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup&) -> Result<std::shared_ptr<WorkerPool>> { return pool; };
  hooks.stop_requested = [&] { return pool->started.load(); };
  auto report = run_worker(*storage_, *presence_, o, hooks);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->abandoned.empty()) << fmt::format("{}", fmt::join(report->abandoned, ", "));
  EXPECT_EQ(report->released, std::vector<std::string>{hung.id});
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}' AND status = 0 AND retry_count = 0", hung.id)),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
}

// Regression: a result that could not be written was logged and thrown
// away; its job stayed Running until its time-out and then ran again.
TEST_F(WorkerRunTest, ResultsTheStoreDoesNotTakeAreKeptAndWrittenOnceWhenItAnswers) {
  for (int i = 0; i < 20; ++i) enqueue("ok");
  enqueue("fails", 1);
  // The store refuses the result loop's first 40 statements: settles fail
  // until it answers again.
  // (armed as the pool is built, once the run is registered).
  const auto loop_thread = std::this_thread::get_id();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto refusals = std::make_shared<std::atomic<int>>(40);
  sqlite_->set_fault_hook([loop_thread, armed, refusals](std::string_view) -> std::optional<int> {
    if (armed->load() && std::this_thread::get_id() == loop_thread && refusals->fetch_sub(1) > 0) return SQLITE_IOERR;
    return std::nullopt;
  });
  Until until{22};
  RunHooks hooks;
  hooks.make_pool = [armed](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
    armed->store(true);
    return std::make_shared<BlockingPool>(setup.threads, by_task);
  };
  hooks.on_outcome = [&](const ResultOutcome& o) { until.add(o); };
  // Bounded, so that results lost for good fail the test instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  hooks.stop_requested = [&] { return until.stop.load() || std::chrono::steady_clock::now() > give_up; };
  RunOptions o = options();
  o.result_retries.first_delay = 5ms;
  o.result_retries.max_delay = 20ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_LE(refusals->load(), 0);
  EXPECT_TRUE(report->unwritten.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
  size_t completed = 0;
  for (const auto& seen : until.seen) completed += seen.kind == OutcomeKind::Completed;
  EXPECT_EQ(completed, 20u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  // Each attempt counted once: 20 successes and the failing job's two tries.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 22);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT job_id || ':' || attempt) FROM job_errors"), 2);
}

// Regression: after an outage longer than a job's time-out, the run's own
// time-out scan found the attempt Running past its deadline while its result
// (the body had ended in time) waited for the store, failed it for a retry
// and dispatched it again; the kept result was dropped as stale and the body
// ran a second time.
TEST_F(WorkerRunTest, AResultKeptPastItsJobsTimeOutSettlesItsAttemptAndTheBodyRunsOnce) {
  const Job j = enqueue("ok", 3);
  // The store refuses the result loop's statements from the attempt's end
  // on; the scheduler's own (the time-out scan's) go through.
  const auto loop_thread = std::this_thread::get_id();
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  sqlite_->set_fault_hook([loop_thread, refusing](std::string_view) -> std::optional<int> {
    if (refusing->load() && std::this_thread::get_id() == loop_thread) return SQLITE_IOERR;
    return std::nullopt;
  });
  std::atomic<int> ran{0};
  RunHooks hooks;
  hooks.make_pool = blocking([&](const Job& job) {
    ++ran;
    refusing->store(true);
    // The outage outlasts the time-out: the attempt reads overdue as it ends.
    EXPECT_EQ(
        sqlite3_exec(raw_,
                     fmt::format("UPDATE jobs SET started_at = {} WHERE id = '{}'", now_ms() - 120'000, job.id).c_str(),
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    return by_task(job);
  });
  // The store answers once several scans have run with the result in hand.
  scheduler::Scheduler* sched = nullptr;
  std::atomic<int> scans_in_hand{0};
  RunOptions o = options(1);
  o.config.reap_interval = 1;
  o.result_retries.first_delay = 5ms;
  o.result_retries.max_delay = 20ms;
  o.configure = [&](scheduler::Scheduler& s) {
    sched = &s;
    s.tick_observer = [&] {
      if (ran.load() > 0 && sched->results_in_hand->holds(j.id, std::nullopt) && ++scans_in_hand == 5)
        refusing->store(false);
    };
  };
  std::atomic<bool> completed{false};
  hooks.on_outcome = [&](const ResultOutcome& out) {
    if (out.kind == OutcomeKind::Completed) completed = true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  hooks.stop_requested = [&] { return completed.load() || std::chrono::steady_clock::now() > give_up; };
  auto report = run_worker(*storage_, *presence_, o, hooks);
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(completed.load());
  EXPECT_GE(scans_in_hand.load(), 5);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(
      count(fmt::format("SELECT COUNT(*) FROM archived_jobs WHERE id = '{}' AND status = 2 AND retry_count = 0", j.id)),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 1);
  EXPECT_TRUE(report->unwritten.empty());
}

TEST_F(WorkerRunTest, ResultsStillUnwrittenWhenTheRunEndsAreNamedAndTheirJobsLeftRunning) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(enqueue("ok").id);
  std::sort(ids.begin(), ids.end());
  const auto loop_thread = std::this_thread::get_id();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  sqlite_->set_fault_hook([loop_thread, armed](std::string_view) -> std::optional<int> {
    if (armed->load() && std::this_thread::get_id() == loop_thread) return SQLITE_IOERR;
    return std::nullopt;
  });
  std::atomic<int> ran{0};
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
    armed->store(true);
    return std::make_shared<BlockingPool>(setup.threads, [&](const Job& j) {
      ++ran;
      return by_task(j);
    });
  };
  hooks.stop_requested = [&] { return ran.load() == 3; };
  RunOptions o = options();
  o.drain_timeout = 300ms;
  o.result_retries.first_delay = 5ms;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(report) << report.error().message();
  std::vector<std::string> unwritten = report->unwritten;
  std::sort(unwritten.begin(), unwritten.end());
  EXPECT_EQ(unwritten, ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 0);
}

// Regression: a stop while results were kept gave them all up after the
// first write that failed, and left their jobs to the store's recovery,
// though the store took the next tries.
TEST_F(WorkerRunTest, AtAStopKeptResultsAreWrittenAgainUntilTheStoreTakesThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(enqueue("ok").id);
  // The store refuses the result loop's statements from the pool's start
  // until 1.5 s after the stop: the kept results' first try in the drain
  // (1 s after they were kept) fails, and the back-off (2 s) puts the next
  // at the drain's end (3 s).
  const auto loop_thread = std::this_thread::get_id();
  auto refusing = std::make_shared<std::atomic<bool>>(false);
  using Clock = std::chrono::steady_clock;
  auto answers_from = std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point::max());
  sqlite_->set_fault_hook([loop_thread, refusing, answers_from](std::string_view) -> std::optional<int> {
    if (std::this_thread::get_id() != loop_thread || !refusing->load()) return std::nullopt;
    if (Clock::now() < answers_from->load()) return SQLITE_IOERR;
    return std::nullopt;
  });
  std::atomic<int> ran{0};
  RunHooks hooks;
  hooks.make_pool = [&](const PoolSetup& setup) -> Result<std::shared_ptr<WorkerPool>> {
    refusing->store(true);
    return std::make_shared<BlockingPool>(setup.threads, [&](const Job& j) {
      ++ran;
      return by_task(j);
    });
  };
  hooks.stop_requested = [&] {
    if (ran.load() < 3) return false;
    auto never = Clock::time_point::max();
    answers_from->compare_exchange_strong(never, Clock::now() + 1500ms);
    return true;
  };
  RunOptions o = options();
  o.drain_timeout = 3s;
  o.result_retries.first_delay = 1s;
  auto report = run_worker(*storage_, *presence_, o, hooks);
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->unwritten, std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
}

TEST_F(WorkerRunTest, APoolThatCannotBeBuiltEndsTheRunUnregisteredWithItsError) {
  enqueue("ok");
  RunHooks hooks;
  hooks.make_pool = [](const PoolSetup&) -> Result<std::shared_ptr<WorkerPool>> {
    return fail(CoreError::other("no children"));
  };
  hooks.stop_requested = [] { return false; };
  auto report = run_worker(*storage_, *presence_, options(), hooks);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "no children");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 0"), 1);
}

// What the sink took (sent or kept) is in hand until the run writes it; what
// it did not take (full, dropped) is not.
TEST(RunResultSinkTest, FullLeavesTheResultClosedKeepsItFinishedDropsIt) {
  auto [tx, rx] = runtime::make_channel<JobResult>(1);
  auto in_hand = std::make_shared<scheduler::ResultsInHand>();
  RunResultSink sink(std::move(tx), in_hand);
  auto result = [](const char* id) { return JobResult{JobSuccess{id, "t", std::nullopt, 1}}; };
  auto held = [&](const char* id) { return in_hand->holds(id, std::nullopt); };

  JobResult a = result("a");
  EXPECT_EQ(sink.try_send(a), ResultSink::Offer::Sent);
  EXPECT_TRUE(held("a"));
  JobResult b = result("b");
  EXPECT_EQ(sink.try_send(b), ResultSink::Offer::Full);
  EXPECT_EQ(b.job_id(), "b");  // untouched, for a later offer
  EXPECT_FALSE(held("b"));

  sink.close();
  EXPECT_EQ(sink.try_send(b), ResultSink::Offer::Kept);
  EXPECT_TRUE(held("b"));
  EXPECT_FALSE(sink.send(result("c")));  // does not wait on the full, closed channel
  EXPECT_TRUE(held("c"));
  Job j;
  j.id = "j";
  sink.give_back(j);
  const auto kept = sink.take_kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].job_id(), "b");
  EXPECT_EQ(kept[1].job_id(), "c");
  ASSERT_EQ(sink.take_given_back().size(), 1u);
  JobResult first;
  EXPECT_EQ(rx.try_recv(first), runtime::RecvStatus::Received);  // what was sent stays receivable
  EXPECT_EQ(first.job_id(), "a");

  sink.finish();
  JobResult d = result("d");
  EXPECT_EQ(sink.try_send(d), ResultSink::Offer::Dropped);
  EXPECT_FALSE(sink.send(result("e")));
  EXPECT_FALSE(held("d") || held("e"));
  sink.give_back(j);
  EXPECT_TRUE(sink.take_kept().empty());
  EXPECT_TRUE(sink.take_given_back().empty());
}

}  // namespace
}  // namespace orvane::worker_run

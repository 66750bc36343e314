// The maintenance tick over a real SQLite file: which calls run which stage,
// timed-out and orphaned jobs settled through the result handler, the cleaner
// election, the retention purges with their summary line, and dead-letter
// auto-retry with its shed prefixes and attempt ceiling.
#include "core/scheduler/maintenance.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/retention.hpp"
#include "scheduler/log_capture.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

namespace mt = maintenance;

class MaintenanceTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    logs().take();
  }

  // A job dispatched by the scheduler under test whose run started long
  // enough ago to be past its 300000 ms timeout.
  Job overdue_running_job(int32_t max_retries) {
    Job j = enqueue("slow.task", max_retries);
    exec(fmt::format("UPDATE jobs SET timeout_ms = 300000 WHERE id = '{}'", j.id));
    auto taken = poll_and_take();
    EXPECT_TRUE(taken);
    exec(fmt::format("UPDATE jobs SET started_at = {} WHERE id = '{}'", now_ms() - 400000, j.id));
    return *taken;
  }

  // A Running job whose execution claim names `owner` (not this scheduler).
  Job claimed_elsewhere(const std::string& owner, int32_t max_retries) {
    Job j = enqueue("lost.task", max_retries);
    auto claimed = storage_->claim_batch({"default"}, now_ms(), std::nullopt, 1, {});
    EXPECT_TRUE(claimed && claimed->claimed.size() == 1);
    auto epoch = storage_->claim_execution(j.id, owner);
    EXPECT_TRUE(epoch && *epoch);
    return *job(j.id);
  }

  // A Running job with no execution claim: dispatched by a claim that named
  // no owner, or read by a scan after its claim row was deleted.
  Job unclaimed_running(int32_t max_retries) {
    Job j = enqueue("lost.task", max_retries);
    auto claimed = storage_->claim_batch({"default"}, now_ms(), std::nullopt, 1, {});
    EXPECT_TRUE(claimed && claimed->claimed.size() == 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", j.id)), 0);
    return *job(j.id);
  }

  std::string status_of(const std::string& id) { return std::string(job_status_name(job(id)->status)); }
  std::optional<std::string> last_error_row(const std::string& id) {
    return text(fmt::format("SELECT error FROM job_errors WHERE job_id = '{}' ORDER BY attempt DESC LIMIT 1", id));
  }

  void reap() { mt::reap(*sched_, *storage_); }
  void cleanup() { mt::cleanup(*sched_, *storage_); }
  void dlq_retry() { mt::dlq_auto_retry(*sched_, *storage_); }
};

// ---- Stage selection ---------------------------------------------------------

struct DueCase {
  uint32_t counter;
  uint32_t interval;
  bool due;
};

TEST(MaintenanceStageSelection, ACounterIsDueOnMultiplesAndIntervalZeroOnlyAtWrap) {
  const DueCase cases[] = {
      {1, 100, false},  {99, 100, false}, {100, 100, true},
      {200, 100, true}, {60, 60, true},   {1, 1, true},
      {7, 1, true},     {1, 0, false},    {std::numeric_limits<uint32_t>::max(), 0, false},
      {0, 0, true},     {0, 60, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mt::is_due(c.counter, c.interval), c.due) << c.counter << " % " << c.interval;
  }
}

TEST_F(MaintenanceTest, ReapRunsOnEveryNthCallAndNeverOnIntervalZeroUntilTheCounterWraps) {
  SchedulerConfig config;
  config.reap_interval = 3;
  start(config);
  Job j = overdue_running_job(0);
  mt::MaintenanceCounters counters;
  EXPECT_FALSE(mt::tick(*sched_, counters));
  EXPECT_FALSE(mt::tick(*sched_, counters));
  EXPECT_EQ(status_of(j.id), "Running");
  EXPECT_FALSE(mt::tick(*sched_, counters));  // the third call reaps
  EXPECT_EQ(status_of(j.id), "Dead");
  EXPECT_EQ(counters.reap, 3u);
  EXPECT_EQ(counters.dlq_retry, 3u);

  config.reap_interval = 0;
  start(config);
  Job k = overdue_running_job(0);
  mt::MaintenanceCounters zero;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(mt::tick(*sched_, zero));
  EXPECT_EQ(status_of(k.id), "Running");
  zero.reap = std::numeric_limits<uint32_t>::max();
  EXPECT_FALSE(mt::tick(*sched_, zero));  // wraps to 0
  EXPECT_EQ(zero.reap, 0u);
  EXPECT_EQ(status_of(k.id), "Dead");
}

// Fault: a run reaped first on call reap_interval, 20 s into a push-mode run,
// so under worker churn most workers died before they ever reaped and the jobs
// of dead workers waited past the documented 50 s for an older survivor.
TEST_F(MaintenanceTest, ARunReapsFirstAThirdOfTheDeadWorkerThresholdAfterItsFirstTickThenOnTheIntervalsGrid) {
  using namespace std::chrono_literals;
  SchedulerConfig config;
  config.reap_interval = 1'000'000;
  config.heartbeat_age_ms = 30'000;
  EXPECT_EQ(mt::first_reap_within(config), 10'000ms);

  const auto t0 = std::chrono::steady_clock::now();
  mt::MaintenanceCounters c;
  c.started = t0;
  c.reap = 1;
  struct Case {
    std::chrono::milliseconds since_start;
    bool reaped_before;
    uint32_t interval;
    bool due;
  };
  const Case cases[] = {
      {0ms, false, 1'000'000, false},
      {9'999ms, false, 1'000'000, false},
      {10'000ms, false, 1'000'000, true},
      {60'000ms, false, 1'000'000, true},
      {60'000ms, true, 1'000'000, false},
      {60'000ms, false, 0, false},
      {0ms, false, 1, true},
  };
  for (const Case& k : cases) {
    c.reaped = k.reaped_before;
    config.reap_interval = k.interval;
    EXPECT_EQ(mt::reap_due(c, config, t0 + k.since_start), k.due)
        << k.since_start.count() << " ms, reaped " << k.reaped_before << ", interval " << k.interval;
  }

  // Through the tick: a run started that long ago reaps on its next call,
  // once, and then waits for the interval's multiples.
  config.reap_interval = 1'000'000;
  start(config);
  mt::MaintenanceCounters run;
  run.started = std::chrono::steady_clock::now() - 10'000ms;
  Job first = overdue_running_job(0);
  EXPECT_FALSE(mt::tick(*sched_, run));
  EXPECT_EQ(status_of(first.id), "Dead");
  EXPECT_TRUE(run.reaped);
  Job second = overdue_running_job(0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(mt::tick(*sched_, run));
  EXPECT_EQ(status_of(second.id), "Running");
  run.reap = 999'999;
  EXPECT_FALSE(mt::tick(*sched_, run));
  EXPECT_EQ(status_of(second.id), "Dead");

  // A run's first tick starts its clock.
  mt::MaintenanceCounters fresh;
  EXPECT_FALSE(mt::tick(*sched_, fresh));
  EXPECT_TRUE(fresh.started.has_value());
  EXPECT_FALSE(fresh.reaped);
}

// ---- Stage A: timed-out jobs -----------------------------------------------

struct TimeoutCase {
  int32_t max_retries;
  const char* status;
  const char* second_event;
};

class TimedOut : public MaintenanceTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimedOut, AnOverdueJobFailsAsTimedOutAndRetriesOrDiesPerItsRetries) {
  const auto& c = GetParam();
  start();
  Job j = overdue_running_job(c.max_retries);
  drain_events();
  reap();
  EXPECT_EQ(status_of(j.id), c.status);
  EXPECT_EQ(last_error_row(j.id), "job timed out after 300000ms");
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events::event_kind_name(events[0].kind), "job.failed");
  EXPECT_EQ(events[0].timed_out, true);
  EXPECT_EQ(events[0].error, "job timed out after 300000ms");
  EXPECT_EQ(events::event_kind_name(events[1].kind), c.second_event);

  // The attempt's own late success no longer counts.
  auto late = report(success_of(j));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, OutcomeKind::Superseded);
  EXPECT_EQ(status_of(j.id), c.status);
}

INSTANTIATE_TEST_SUITE_P(Retries, TimedOut,
                         ::testing::Values(TimeoutCase{0, "Dead", "job.dead"},
                                           TimeoutCase{1, "Pending", "job.retrying"}));

// Regression: the time-out scan took a time-out of 0 for one already passed,
// so a job that has none was failed at the first reap after it started.
TEST_F(MaintenanceTest, AJobWithoutATimeoutIsNeverTimedOut) {
  start();
  Job j = overdue_running_job(1);
  exec(fmt::format("UPDATE jobs SET timeout_ms = 0 WHERE id = '{}'", j.id));
  reap();
  EXPECT_EQ(status_of(j.id), "Running");
  EXPECT_EQ(sched_->in_flight_count(), 1u);
  EXPECT_FALSE(last_error_row(j.id));
}

// Regression: after an outage longer than a job's time-out the scan failed
// for a retry an attempt whose body had ended in time, its result kept by
// the result loop until the store answered; the job was dispatched again, the
// kept result dropped as stale, and the body ran twice.
struct InHandCase {
  const char* name;
  bool same_epoch;  // the held result is the overdue attempt's (else an older attempt's)
  bool released;    // the result loop gave the result up before the scan
  const char* status;
};

class ResultInHand : public MaintenanceTest, public ::testing::WithParamInterface<InHandCase> {};

TEST_P(ResultInHand, TheScanLeavesAnOverdueAttemptWhoseResultIsInHandToThatResult) {
  const auto& c = GetParam();
  start();
  Job j = overdue_running_job(3);
  auto lease = sched_->claim_epochs()->get(j.id);
  ASSERT_TRUE(lease);
  const std::optional<uint64_t> epoch = decode_epoch(*lease);
  ASSERT_TRUE(epoch);
  JobResult result = success_of(j);
  result.epoch = c.same_epoch ? *epoch : *epoch + 1;
  const auto held = ResultsInHand::keys({result});
  sched_->results_in_hand->hold(held);
  if (c.released) sched_->results_in_hand->release(held);

  reap();
  EXPECT_EQ(status_of(j.id), c.status);
  if (std::string_view(c.status) == "Running") {
    EXPECT_FALSE(last_error_row(j.id));
    // The store answers: the result is the attempt's outcome.
    auto settled = report(std::move(result));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->kind, OutcomeKind::Completed);
    EXPECT_EQ(status_of(j.id), "Complete");
    EXPECT_EQ(job(j.id)->retry_count, 0);
  } else {
    EXPECT_EQ(last_error_row(j.id), "job timed out after 300000ms");
    EXPECT_EQ(job(j.id)->retry_count, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Held, ResultInHand,
                         ::testing::Values(InHandCase{"ItsOwnResult", true, false, "Running"},
                                           InHandCase{"AnOlderAttemptsResult", false, false, "Pending"},
                                           InHandCase{"AResultGivenUp", true, true, "Pending"}),
                         [](const ::testing::TestParamInfo<InHandCase>& info) { return std::string(info.param.name); });

TEST_F(MaintenanceTest, ASettleMarkerNotYetDueKeepsTheJobRunningUntilALaterReapCollectsIt) {
  start();
  Job j = overdue_running_job(0);
  exec(fmt::format("UPDATE execution_claims SET settle_deadline_ms = {} WHERE job_id = '{}'", now_ms() + 600000, j.id));
  reap();
  EXPECT_EQ(status_of(j.id), "Running");
  EXPECT_EQ(last_error_row(j.id), std::nullopt);

  exec(fmt::format("UPDATE execution_claims SET settle_deadline_ms = {} WHERE job_id = '{}'", now_ms() - 1, j.id));
  reap();
  EXPECT_EQ(status_of(j.id), "Dead");
  EXPECT_EQ(job(j.id)->error,
            "push.accepted_not_settled: the target accepted this job and never settled it within 300000ms");
}

TEST_F(MaintenanceTest, AFailingTimedOutScanIsLoggedAndSkipsTheRestOfTheStage) {
  start();
  Job orphan = claimed_elsewhere("gone-worker", 0);
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.find("`started_at` + `jobs`.`timeout_ms`") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  reap();
  sqlite_->set_fault_hook({});
  const auto lines = logs().take();
  ASSERT_EQ(containing(lines, "reap error: ").size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(containing(lines, "reap error: ")[0].starts_with("1|orvane_core::scheduler|reap error: storage error:"));
  EXPECT_EQ(status_of(orphan.id), "Running");  // orphan recovery did not run
}

// Regression: the time-out scan failed the attempt it had read without taking
// its claim over, so when the owner settled the same time-out in between, the
// attempt was failed twice (retries spent twice, its error recorded twice),
// and an attempt the owner had claimed next was failed without having run
// out of time.
// Regression (the Unclaimed cases): a job the scan found with no claim (on
// PostgreSQL its claim is read apart from the job, so one its owner's settle
// had just deleted reads as none) was failed with no fence at all, charging
// the owner's settled time-out a second retry and skipping an attempt.
struct ScanRace {
  const char* name;
  bool claimed;              // the job runs under another worker's claim, or under none
  const char* owner_writes;  // what the owner does between the scan and the reap's writes ({} is the job id)
  const char* status;
  int64_t claims;  // claim rows of the job afterwards
};

class TimedOutScanRace : public MaintenanceTest, public ::testing::WithParamInterface<ScanRace> {};

TEST_P(TimedOutScanRace, AnAttemptItsOwnerSettledAfterTheScanIsLeftToTheOwner) {
  const auto& c = GetParam();
  start();
  storage::WorkerRegistration reg;
  reg.worker_id = "busy-worker";  // live, so the orphan scan leaves its claims alone
  reg.queues = "default";
  ASSERT_TRUE(storage_->register_worker(reg));
  Job j = c.claimed ? claimed_elsewhere("busy-worker", 3) : unclaimed_running(3);
  exec(fmt::format("UPDATE jobs SET timeout_ms = 300000, started_at = {} WHERE id = '{}'", now_ms() - 400000, j.id));
  sqlite3* side = raw_;
  bool scanned = false;
  bool raced = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    if (sql.find("`started_at` + `jobs`.`timeout_ms`") != std::string_view::npos) scanned = true;
    if (scanned && !raced &&
        (sql.starts_with("BEGIN IMMEDIATE") || sql.starts_with("UPDATE") || sql.starts_with("INSERT"))) {
      raced = true;
      const std::string writes = fmt::format(fmt::runtime(c.owner_writes), j.id);
      EXPECT_EQ(sqlite3_exec(side, writes.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return std::nullopt;
  });
  reap();
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(raced);
  EXPECT_EQ(status_of(j.id), c.status);
  EXPECT_EQ(job(j.id)->retry_count, 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", j.id)), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}' AND worker_id = 'busy-worker'",
                              j.id)),
            c.claims);
  EXPECT_EQ(sched_->in_flight_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    OwnerMovedOn, TimedOutScanRace,
    ::testing::Values(
        ScanRace{"RetryScheduled", true,
                 "UPDATE jobs SET status = 0, retry_count = retry_count + 1, started_at = NULL WHERE id = '{0}';"
                 "DELETE FROM execution_claims WHERE job_id = '{0}';",
                 "Pending", 0},
        ScanRace{"NextAttemptClaimed", true,
                 "UPDATE jobs SET retry_count = retry_count + 1 WHERE id = '{0}';"
                 "UPDATE execution_claims SET epoch = epoch + 1 WHERE job_id = '{0}';",
                 "Running", 1},
        ScanRace{"UnclaimedRetryScheduled", false,
                 "UPDATE jobs SET status = 0, retry_count = retry_count + 1, started_at = NULL WHERE id = '{0}';",
                 "Pending", 0},
        ScanRace{"UnclaimedNextAttemptRunning", false,
                 "UPDATE jobs SET retry_count = retry_count + 1 WHERE id = '{0}';", "Running", 0}),
    [](const ::testing::TestParamInfo<ScanRace>& info) { return std::string(info.param.name); });

TEST_F(MaintenanceTest, TheReapRemovesTheEphemeralSubscriptionsOfDeadWorkersOnly) {
  start();
  SubEntry gone;
  gone.topic = "t";
  gone.subscription_name = "gone";
  gone.task_name = "x";
  gone.queue = "default";
  gone.active = true;
  gone.durable = false;
  gone.owner_worker_id = "dead-worker";
  gone.created_at = now_ms() - 120'000;
  ASSERT_TRUE(storage_->register_subscription(std::nullopt, gone));
  SubEntry durable = gone;
  durable.subscription_name = "durable";
  durable.durable = true;
  ASSERT_TRUE(storage_->register_subscription(std::nullopt, durable));
  reap();
  EXPECT_EQ(text("SELECT group_concat(subscription_name) FROM topic_subscriptions"), "durable");
  EXPECT_EQ(text("SELECT owner_id FROM distributed_locks WHERE lock_name = 'orvane:reaper'"), kWorker);
}

// ---- Stage A: orphans ---------------------------------------------------------

TEST_F(MaintenanceTest, AnOrphanOfADeadOwnerIsReclaimedAndFailedButOwnClaimsAreNot) {
  start();
  Job orphan = claimed_elsewhere("dead-worker", 0);
  Job retried = claimed_elsewhere("dead-worker", 2);
  Job own = enqueue("mine.task");
  ASSERT_TRUE(poll_and_take());  // claimed by this scheduler; no worker row is live
  drain_events();
  reap();

  EXPECT_EQ(status_of(orphan.id), "Dead");
  EXPECT_EQ(job(orphan.id)->error, "worker dead-worker died; recovering in-flight job");
  EXPECT_EQ(status_of(retried.id), "Pending");
  EXPECT_EQ(last_error_row(retried.id), "worker dead-worker died; recovering in-flight job");
  EXPECT_EQ(status_of(own.id), "Running");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", own.id)), 1);
  // Only the own dispatch is still in flight: the recovered ones were retired.
  EXPECT_EQ(sched_->in_flight_count(), 1u);
  auto kinds = drain_event_kinds();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"job.dead", "job.failed", "job.failed", "job.retrying"}));
}

// A cancel answered while the attempt ran holds when the scan ends the
// attempt (its time is up, or its worker died): the job ends cancelled, with
// retries left, instead of being retried.
TEST_F(MaintenanceTest, AnAttemptTheScanEndsOfAJobWhoseCancelWasAnsweredEndsItCancelled) {
  start();
  Job overdue = overdue_running_job(3);
  Job orphan = claimed_elsewhere("dead-worker", 3);
  for (const Job* j : {&overdue, &orphan}) ASSERT_TRUE(storage_->request_cancel(j->id, std::nullopt).value_or(false));
  drain_events();
  reap();
  for (const Job* j : {&overdue, &orphan}) {
    EXPECT_EQ(status_of(j->id), "Cancelled") << j->task_name;
    EXPECT_EQ(job(j->id)->retry_count, 0) << j->task_name;
  }
  // How each attempt ended stays on record.
  EXPECT_EQ(last_error_row(overdue.id), "job timed out after 300000ms");
  EXPECT_EQ(last_error_row(orphan.id), "worker dead-worker died; recovering in-flight job");
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  EXPECT_EQ(drain_event_kinds(), (std::vector<std::string>{"job.cancelled", "job.cancelled"}));
  EXPECT_FALSE(poll_and_take());
}

// A disk that fills once `after` has gone through: every later write
// statement fails with SQLITE_FULL, reads go on.
storage::sqlite::FaultHook disk_fills_after(std::string after) {
  auto full = std::make_shared<std::atomic<bool>>(false);
  return [full, after = std::move(after)](std::string_view sql) -> std::optional<int> {
    if (!full->load()) {
      if (sql.find(after) != std::string_view::npos) full->store(true);
      return std::nullopt;
    }
    for (std::string_view write : {"INSERT", "UPDATE", "DELETE"})
      if (sql.starts_with(write)) return SQLITE_FULL;
    return std::nullopt;
  };
}

// Regression: a put-back or the settle of a recovered attempt that failed for
// want of space was never written again: the job stayed Running under this
// scheduler's own claim, which no orphan scan takes over, for as long as the
// worker lived.
TEST_F(MaintenanceTest, SettlingWritesTheStoreDidNotTakeForWantOfSpaceAreWrittenOnceItAnswers) {
  struct Case {
    const char* name;
    std::function<std::string()> strand;  // leaves one job Running; its id
  };
  const Case cases[] = {
      {"the settle of an orphan taken over",
       [&] {
         Job orphan = claimed_elsewhere("dead-worker", 2);
         sqlite_->set_fault_hook(disk_fills_after("UPDATE `execution_claims`"));
         reap();
         return orphan.id;
       }},
      {"the put-back of a claimed job its gate failed",
       [&] {
         sched_->queue_configs["default"].rate_limit = RateLimit{10, 10};
         Job queued = enqueue("t");
         auto fills = disk_fills_after("rate_limits");
         sqlite_->set_fault_hook([fills](std::string_view sql) -> std::optional<int> {
           if (auto rc = fills(sql)) return rc;
           return sql.find("rate_limits") != std::string_view::npos ? std::optional<int>(SQLITE_IOERR) : std::nullopt;
         });
         poller::poll_once(*sched_, *tx_);
         sched_->queue_configs["default"].rate_limit.reset();
         return queued.id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(SchedulerConfig{.batch_size = 4});
    const std::string id = c.strand();
    sqlite_->set_fault_hook(nullptr);
    ASSERT_EQ(status_of(id), "Running");
    mt::MaintenanceCounters counters;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_of(id) == "Running" && std::chrono::steady_clock::now() < until) {
      mt::tick(*sched_, counters);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status_of(id), "Pending");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", id)), 0);
    EXPECT_EQ(sched_->settle_backlog.size(), 0u);
    exec(fmt::format("DELETE FROM jobs WHERE id = '{}'", id));
  }
}

// Regression: the time-out scan's dead letter landed, then the disk filled
// before the move took the job's dependents out, so the settle failed and was
// kept; written again, it found the job no longer Running and was dropped in
// silence: no job.failed or job.dead event and no metric for a job that had
// ended dead on that very attempt.
TEST_F(MaintenanceTest, ARecoveredSettleThatLandedBeforeItFailedIsCountedOnceWhenWrittenAgain) {
  start();
  Job overdue = overdue_running_job(0);
  enqueue("t", 0, {overdue.id});
  auto stage = std::make_shared<int>(0);
  sqlite_->set_fault_hook([stage](std::string_view sql) -> std::optional<int> {
    if (*stage == 0 && sql.starts_with("INSERT") && sql.find("dead_letter") != std::string_view::npos) *stage = 1;
    if (*stage == 1 && sql.starts_with("COMMIT")) {
      *stage = 2;
      return std::nullopt;
    }
    if (*stage == 2) {
      for (std::string_view write : {"INSERT", "UPDATE", "DELETE"})
        if (sql.starts_with(write)) return SQLITE_FULL;
    }
    return std::nullopt;
  });
  drain_events();
  reap();
  sqlite_->set_fault_hook(nullptr);
  ASSERT_EQ(*stage, 2);
  ASSERT_EQ(status_of(overdue.id), "Dead");
  ASSERT_EQ(sched_->settle_backlog.size(), 1u);
  EXPECT_TRUE(drain_events().empty());
  mt::MaintenanceCounters counters;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sched_->settle_backlog.size() > 0 && std::chrono::steady_clock::now() < until) {
    mt::tick(*sched_, counters);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sched_->settle_backlog.size(), 0u);
  auto events = drain_events();
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    kinds.emplace_back(events::event_kind_name(e.kind));
    EXPECT_EQ(e.error, std::optional<std::string>("job timed out after 300000ms")) << kinds.back();
    EXPECT_EQ(e.timed_out, std::optional<bool>(true)) << kinds.back();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"job.failed", "job.dead"}));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}'", overdue.id)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", overdue.id)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '{}'", overdue.id)), 1);
}

TEST_F(MaintenanceTest, AnOrphanWhoseClaimChangedOwnerBeforeTheReclaimIsLeftAlone) {
  start();
  Job orphan = claimed_elsewhere("dead-worker", 0);
  sqlite3* side = raw_;
  const std::string id = orphan.id;
  bool scanned = false;
  bool moved = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    // Once the orphan scan has read the claims of owners not alive, and just
    // before the reclaim's transaction, another scheduler takes the claim over.
    if (sql.starts_with("SELECT") && sql.find("FROM `execution_claims`") != std::string_view::npos &&
        sql.find("NOT") != std::string_view::npos) {
      scanned = true;
    }
    if (scanned && !moved && sql.starts_with("BEGIN IMMEDIATE")) {
      moved = true;
      sqlite3_exec(
          side,
          fmt::format("UPDATE execution_claims SET worker_id = 'other-scheduler' WHERE job_id = '{}'", id).c_str(),
          nullptr, nullptr, nullptr);
    }
    return std::nullopt;
  });
  reap();
  sqlite_->set_fault_hook({});
  EXPECT_TRUE(moved);
  EXPECT_EQ(status_of(orphan.id), "Running");
  EXPECT_EQ(text(fmt::format("SELECT worker_id FROM execution_claims WHERE job_id = '{}'", id)), "other-scheduler");
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(MaintenanceTest, AWorkerWithAFreshHeartbeatKeepsItsJobs) {
  start();
  Job held = claimed_elsewhere("busy-worker", 0);
  storage::WorkerRegistration reg;
  reg.worker_id = "busy-worker";
  reg.queues = "default";
  ASSERT_TRUE(storage_->register_worker(reg));
  reap();
  EXPECT_EQ(status_of(held.id), "Running");
  exec(fmt::format("UPDATE workers SET last_heartbeat = {} WHERE worker_id = 'busy-worker'", now_ms() - 31000));
  reap();
  EXPECT_EQ(status_of(held.id), "Dead");
}

// Regression: after a 45 s outage a scheduler took live peers for dead at its
// first working access (nobody could write a heartbeat meanwhile) and re-ran
// jobs whose bodies had finished.
TEST_F(MaintenanceTest, AfterItsOwnStoreFailureASchedulerRecoversNoOrphanForAWholeThreshold) {
  SchedulerConfig config;
  config.heartbeat_age_ms = 10'000;
  start(config);
  auto now = std::make_shared<OutageGate::Clock::time_point>(std::chrono::hours(1));
  sched_->outage_gate = std::make_shared<OutageGate>([now] { return *now; });
  Job held = claimed_elsewhere("peer", 0);
  storage::WorkerRegistration reg;
  reg.worker_id = "peer";
  reg.queues = "default";
  ASSERT_TRUE(storage_->register_worker(reg));
  exec(fmt::format("UPDATE workers SET last_heartbeat = {} WHERE worker_id = 'peer'", now_ms() - 60'000));

  // The store fails this scheduler's stage A once, then answers again.
  bool failed = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    if (!failed && sql.starts_with("SELECT")) {
      failed = true;
      return SQLITE_IOERR;
    }
    return std::nullopt;
  });
  reap();
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(failed);
  *now += std::chrono::milliseconds(9'999);
  reap();
  EXPECT_EQ(status_of(held.id), "Running");
  *now += std::chrono::milliseconds(1);
  reap();
  EXPECT_EQ(status_of(held.id), "Dead");
  EXPECT_EQ(job(held.id)->error, "worker peer died; recovering in-flight job");
}

// Regression: right after an outage longer than a job's time-out, the
// time-out scan failed for a retry a claimed attempt that read overdue only
// because nobody could write (its body had ended in time, its result kept
// until the store answered, or it had waited in its worker for a slot), and
// the job ran again. An attempt of no claim is still timed out.
TEST_F(MaintenanceTest, AfterItsOwnStoreFailureASchedulerTimesOutNoClaimedAttemptForAWholeThreshold) {
  SchedulerConfig config;
  config.heartbeat_age_ms = 10'000;
  start(config);
  auto now = std::make_shared<OutageGate::Clock::time_point>(std::chrono::hours(1));
  sched_->outage_gate = std::make_shared<OutageGate>([now] { return *now; });
  storage::WorkerRegistration reg;
  reg.worker_id = "peer";  // live: the orphan scan leaves its claims alone
  reg.queues = "default";
  ASSERT_TRUE(storage_->register_worker(reg));
  Job peers = claimed_elsewhere("peer", 3);
  Job unclaimed = unclaimed_running(3);
  Job own = overdue_running_job(3);
  for (const Job* j : {&peers, &unclaimed})
    exec(fmt::format("UPDATE jobs SET timeout_ms = 300000, started_at = {} WHERE id = '{}'", now_ms() - 400000, j->id));

  sched_->outage_gate->note_failure();
  *now += std::chrono::milliseconds(9'999);
  reap();
  for (const Job* j : {&peers, &own}) {
    EXPECT_EQ(status_of(j->id), "Running");
    EXPECT_FALSE(last_error_row(j->id));
  }
  EXPECT_EQ(status_of(unclaimed.id), "Pending");

  *now += std::chrono::milliseconds(1);
  reap();
  for (const Job* j : {&peers, &own}) {
    EXPECT_EQ(status_of(j->id), "Pending");
    EXPECT_EQ(last_error_row(j->id), "job timed out after 300000ms");
  }
}

// Regression: a worker killed between its claim transaction and its
// execution-claim write left the job Running without a claim row, which the
// orphan scan never sees, so the job waited for its timeout.
TEST_F(MaintenanceTest, AJobClaimedByAWorkerThatDiesRightAfterTheClaimIsRecoveredAsAnOrphan) {
  struct Case {
    const char* path;
    std::optional<uint32_t> batch_size;
  };
  for (const Case& c : {Case{"per job", std::nullopt}, Case{"batch", 8}}) {
    SCOPED_TRACE(c.path);
    SchedulerConfig config;
    config.batch_size = c.batch_size;
    start(config);
    Job j = enqueue("lost.task", 2);
    // The worker dies once its claim transaction has committed: nothing it
    // sends afterwards reaches the file.
    bool claimed = false, dead = false;
    sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
      if (dead) return SQLITE_IOERR;
      if (sql.starts_with("UPDATE `jobs` SET `status` = ?, `started_at` = ?")) claimed = true;
      if (claimed && sql.starts_with("COMMIT")) dead = true;
      return std::nullopt;
    });
    poll_and_take();
    sqlite_->set_fault_hook({});
    ASSERT_TRUE(dead);
    ASSERT_EQ(status_of(j.id), "Running");

    // Another worker's reap, with the dead worker's row long gone.
    Scheduler survivor(*storage_, {"default"}, SchedulerConfig{}, std::nullopt, "worker-2");
    mt::reap(survivor, *storage_);
    EXPECT_EQ(status_of(j.id), "Pending");
    EXPECT_EQ(last_error_row(j.id), fmt::format("worker {} died; recovering in-flight job", kWorker));
    exec(fmt::format("DELETE FROM jobs WHERE id = '{}'", j.id));
  }
}

// ---- Stage C: cleanup ----------------------------------------------------------

class CleanupTest : public MaintenanceTest {
 public:
  // Old history in every purged table, plus dead letters over a row quota.
  void old_history() {
    const int64_t long_ago = now_ms() - 40LL * 86'400'000;
    Job done = enqueue("done.task");
    auto taken = poll_and_take();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(report(success_of(*taken)));
    exec(fmt::format("UPDATE archived_jobs SET completed_at = {}", long_ago));
    for (int i = 0; i < 3; ++i) {
      Job d = enqueue("dead.task");
      ASSERT_TRUE(storage_->record_job_error(d.id, 0, "boom", std::nullopt));
      ASSERT_TRUE(storage_->move_to_dead_letter(*job(d.id), "boom", std::nullopt, false));
    }
    // One dead letter old enough for the window; the quota trims the rest.
    exec(fmt::format("UPDATE dead_letter SET failed_at = {} WHERE id = (SELECT MIN(id) FROM dead_letter)", long_ago));
    exec(fmt::format("UPDATE job_errors SET failed_at = {}", long_ago));
    ASSERT_TRUE(storage_->set_setting("quota:default", R"({"max_dead_rows": 1})"));
  }
  int64_t history_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM archived_jobs) + (SELECT COUNT(*) FROM dead_letter) + "
        "(SELECT COUNT(*) FROM job_errors)");
  }
};

TEST_F(CleanupTest, ALockHeldElsewhereMeansNothingIsRemovedButTheWindowsArePublished) {
  SchedulerConfig config;
  config.retention = retention::RetentionConfig{};
  start(config);
  old_history();
  ASSERT_TRUE(storage_->acquire_lock(std::nullopt, "orvane:retention", "other-scheduler", 300000));
  const int64_t before = history_rows();
  logs().take();
  cleanup();
  EXPECT_EQ(history_rows(), before);
  // The cleaner elsewhere purges this namespace by what it published here.
  auto published = storage_->get_setting("retention:effective:default");
  ASSERT_TRUE(published && *published);
  EXPECT_TRUE(published->value().starts_with(R"({"enabled":false,"defaulted":false,"namespace":"default",)"));
  EXPECT_TRUE(logs().take().empty());
}

// Fault: the elected cleaner purged every namespace with its own windows. It
// now purges each by the windows that namespace's schedulers published, and
// leaves a namespace that published none alone.
TEST_F(CleanupTest, TheCleanerPurgesEachNamespaceByItsOwnPublishedWindows) {
  start();
  constexpr int64_t kDay = 86'400'000;
  auto scheduler_of = [&](const std::string& ns, int64_t days, const std::string& owner) {
    SchedulerConfig config;
    const int64_t w = days * kDay;
    config.retention = retention::RetentionConfig{w, w, w, w, w};
    return std::make_shared<Scheduler>(*storage_, std::vector<std::string>{"default"}, config, ns, owner);
  };
  auto strict = scheduler_of("strict", 1, "cleaner");   // one-day windows, and the cleaner
  auto lenient = scheduler_of("lenient", 30, "other");  // thirty-day windows
  // History ten days old in three namespaces, one of which never publishes.
  const int64_t ten_days_ago = now_ms() - 10 * kDay;
  for (const std::string ns : {"strict", "lenient", "silent"}) {
    NewJob n;
    n.task_name = "t";
    n.namespace_ = ns;
    n.scheduled_at = now_ms();
    auto failed = storage_->enqueue({n});
    auto done = storage_->enqueue({n});
    ASSERT_TRUE(failed && done);
    const Job& f = failed->front();
    ASSERT_TRUE(storage_->record_job_error(f.id, 0, "boom", std::nullopt));
    ASSERT_TRUE(storage_->write_task_log(f.id, "t", "info", "m", std::nullopt, ns));
    ASSERT_TRUE(storage_->record_metric("t", f.id, 1, std::nullopt, false, ns));
    ASSERT_TRUE(storage_->move_to_dead_letter(f, "boom", std::nullopt, false));
    exec(fmt::format("UPDATE jobs SET status = 2, completed_at = {} WHERE id = '{}'", ten_days_ago, done->front().id));
  }
  ASSERT_TRUE(storage_->archive_old_jobs(now_ms()));
  for (const char* table_time :
       {"archived_jobs SET completed_at", "dead_letter SET failed_at", "job_errors SET failed_at",
        "task_logs SET logged_at", "task_metrics SET recorded_at"}) {
    exec(fmt::format("UPDATE {} = {}", table_time, ten_days_ago));
  }
  auto rows_of = [&](const std::string& ns) {
    return count(fmt::format(
        "SELECT (SELECT COUNT(*) FROM archived_jobs WHERE namespace = '{0}') + (SELECT COUNT(*) FROM dead_letter "
        "WHERE namespace = '{0}') + (SELECT COUNT(*) FROM job_errors WHERE namespace = '{0}') + (SELECT COUNT(*) "
        "FROM task_logs WHERE namespace = '{0}') + (SELECT COUNT(*) FROM task_metrics WHERE namespace = '{0}')",
        ns));
  };
  for (const char* ns : {"strict", "lenient", "silent"}) ASSERT_EQ(rows_of(ns), 6) << ns;

  mt::cleanup(*strict, *storage_);  // elected; "lenient" has not published yet
  EXPECT_EQ(rows_of("strict"), 0);
  EXPECT_EQ(rows_of("lenient"), 6);
  mt::cleanup(*lenient, *storage_);  // publishes thirty days, but is not the cleaner
  mt::cleanup(*strict, *storage_);
  EXPECT_EQ(rows_of("lenient"), 6) << "the cleaner's one-day windows reached another namespace";
  EXPECT_EQ(rows_of("silent"), 6) << "a namespace that published nothing lost history";

  // Once "lenient" publishes one-day windows too, the cleaner applies them.
  lenient = scheduler_of("lenient", 1, "other");
  mt::cleanup(*lenient, *storage_);
  mt::cleanup(*strict, *storage_);
  EXPECT_EQ(rows_of("lenient"), 0);
  EXPECT_EQ(rows_of("silent"), 6);
}

TEST_F(CleanupTest, TheCleanerPurgesOnTheDefaultWindowsTrimsQuotasAndLogsTheSummaryOnlyWhenSomethingWent) {
  start();
  old_history();
  cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE task_name = 'done.task'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
  EXPECT_EQ(text("SELECT owner_id FROM distributed_locks WHERE lock_name = 'orvane:retention'"), kWorker);
  auto published = storage_->get_setting("retention:effective:default");
  ASSERT_TRUE(published && *published);
  EXPECT_TRUE(
      published->value().starts_with(R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":)"))
      << **published;
  EXPECT_TRUE(published->value().ends_with(
      R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,"task_logs_ttl_ms":259200000,)"
      R"("task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})"));

  auto lines = logs().take();
  EXPECT_EQ(containing(lines, "auto-cleanup: "),
            (std::vector<std::string>{"3|orvane_core::scheduler::maintenance|auto-cleanup: purged 1 completed, 1 dead, "
                                      "3 errors, 0 metrics, 0 logs, 0 topic messages, 1 over namespace row quotas"}));
  EXPECT_EQ(containing(lines, "retention is ON by default for namespace 'default'").size(), 1u);
  EXPECT_TRUE(containing(lines, " failed: ").empty()) << fmt::format("{}", fmt::join(lines, "\n"));

  // Nothing left to remove: no summary, and the notice is not repeated.
  cleanup();
  lines = logs().take();
  EXPECT_TRUE(containing(lines, "auto-cleanup: ").empty());
  EXPECT_TRUE(containing(lines, "retention is ON").empty());
}

// Fault: a stopped cleaner kept the lock until its lease ran out. Its run
// loop's end releases the lock it won, and only that: a lock another
// scheduler took meanwhile stays that scheduler's.
TEST_F(CleanupTest, TheCleanersStepDownReleasesOnlyTheLockItHolds) {
  start();
  auto holder = [&] { return storage_->get_lock_info(std::nullopt, "orvane:retention").value(); };
  cleanup();
  ASSERT_TRUE(holder());
  EXPECT_EQ(holder()->owner_id, kWorker);
  mt::step_down(*sched_, *storage_);
  EXPECT_FALSE(holder());

  ASSERT_TRUE(storage_->acquire_lock(std::nullopt, "orvane:retention", "other-scheduler", 300000));
  cleanup();  // not elected
  mt::step_down(*sched_, *storage_);
  ASSERT_TRUE(holder());
  EXPECT_EQ(holder()->owner_id, "other-scheduler");
}

TEST_F(CleanupTest, AFailingPurgeCountsZeroAndTheNextPurgeStillRuns) {
  start();
  old_history();
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("SELECT `archived_jobs`.`id`")) return SQLITE_IOERR;
    return std::nullopt;
  });
  cleanup();
  sqlite_->set_fault_hook({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE task_name = 'done.task'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
  const auto lines = logs().take();
  ASSERT_EQ(containing(lines, "purge_completed_with_ttl failed: storage error:").size(), 1u)
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(containing(lines, "auto-cleanup: purged 0 completed, 1 dead, 3 errors").size(), 1u);
}

// ---- Stage D: dead-letter auto-retry ------------------------------------------

class DlqRetryTest : public MaintenanceTest {
 public:
  void SetUp() override {
    MaintenanceTest::SetUp();
    SchedulerConfig config;
    config.dlq_auto_retry_delay_ms = 60000;
    start(config);
  }
  // A dead letter of `job`'s attempt with `error`, failed long enough ago.
  std::string dead_letter_of(const Job& j, const std::string& error) {
    EXPECT_TRUE(storage_->move_to_dead_letter(*job(j.id), error, std::nullopt, false));
    exec(fmt::format("UPDATE dead_letter SET failed_at = {} WHERE original_job_id = '{}'", now_ms() - 120000, j.id));
    return *text(fmt::format("SELECT id FROM dead_letter WHERE original_job_id = '{}'", j.id));
  }
};

TEST_F(DlqRetryTest, AnEntryIsRetriedOnceUnderTheDefaultCeilingAndShedEntriesNever) {
  const std::string entry = dead_letter_of(enqueue("flaky.task"), "ValueError: boom");
  const std::string shed = dead_letter_of(enqueue("limited.task"), "rate_limit: task limited.task over its rate");
  const std::string young = dead_letter_of(enqueue("fresh.task"), "ValueError: too soon");
  exec(fmt::format("UPDATE dead_letter SET failed_at = {} WHERE id = '{}'", now_ms(), young));
  drain_events();
  logs().take();

  dlq_retry();
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE id = '{}'", entry)), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE id IN ('{}', '{}')", shed, young)), 2);
  const auto new_id = text("SELECT id FROM jobs WHERE task_name = 'flaky.task'");
  ASSERT_TRUE(new_id);
  EXPECT_EQ(status_of(*new_id), "Pending");
  auto lines = logs().take();
  EXPECT_EQ(
      containing(lines, "dlq auto-retry: "),
      (std::vector<std::string>{
          fmt::format("3|orvane_core::scheduler::maintenance|dlq auto-retry: {} -> {} (attempt 1/1)", entry, *new_id),
          "3|orvane_core::scheduler::maintenance|dlq auto-retry: retried 1 entries"}));
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events::event_kind_name(events[0].kind), "job.enqueued");
  EXPECT_EQ(events[0].job_id, *new_id);
  EXPECT_EQ(events[0].task_name, "flaky.task");
  EXPECT_EQ(events[0].attempt, 0);

  // The retried job dies again: its entry has used the one auto-retry allowed.
  const std::string again = dead_letter_of(*job(*new_id), "ValueError: boom");
  EXPECT_EQ(count(fmt::format("SELECT dlq_retry_count FROM dead_letter WHERE id = '{}'", again)), 1);
  dlq_retry();
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE id = '{}'", again)), 1);
  EXPECT_TRUE(containing(logs().take(), "dlq auto-retry: ").empty());
}

TEST_F(DlqRetryTest, ShedPrefixesAreRecognisedOnlyAtTheStart) {
  EXPECT_TRUE(mt::is_shed_error("codel: queue default over target"));
  EXPECT_TRUE(mt::is_shed_error("rate_limit: x"));
  EXPECT_TRUE(mt::is_shed_error("quota: namespace full"));
  EXPECT_FALSE(mt::is_shed_error("ValueError: rate_limit: inside"));
  EXPECT_FALSE(mt::is_shed_error("Codel: capitalised"));
}

TEST_F(DlqRetryTest, ACandidateListingFailureEndsTheStageWithAnError) {
  dead_letter_of(enqueue("flaky.task"), "ValueError: boom");
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.starts_with("SELECT `dead_letter`.`id`, `dead_letter`.`original_job_id`")) return SQLITE_IOERR;
    return std::nullopt;
  });
  dlq_retry();
  sqlite_->set_fault_hook({});
  const auto lines = containing(logs().take(), "dlq auto-retry error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("1|orvane_core::scheduler|dlq auto-retry error: storage error:"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 1);
}

// ---- Retention windows -----------------------------------------------------------

struct WindowsCase {
  const char* name;
  std::optional<retention::RetentionConfig> configured;
  std::optional<int64_t> result_ttl_ms;
  retention::RetentionConfig windows;
  bool defaulted;
};

TEST(RetentionWindows, ConfigurationThenSingleWindowThenTheRecommendedDefaults) {
  using RC = retention::RetentionConfig;
  RC dead_only;
  dead_only.dead_letter_ttl_ms = 86'400'000;
  RC negative = dead_only;
  negative.task_logs_ttl_ms = -1;
  const WindowsCase cases[] = {
      {"nothing", std::nullopt, std::nullopt, {604800000, 2592000000, 259200000, 604800000, 604800000}, true},
      {"empty config", RC{}, std::nullopt, RC{}, false},
      {"one window", dead_only, std::nullopt, dead_only, false},
      {"negative reads absent", negative, std::nullopt, dead_only, false},
      {"config beats ttl", dead_only, 5000, dead_only, false},
      {"single ttl", std::nullopt, 3'600'000, {3600000, 3600000, 3600000, 3600000, 3600000}, false},
      {"negative ttl", std::nullopt, -1, RC{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retention::default_windows(c.configured, c.result_ttl_ms), c.windows) << c.name;
    EXPECT_EQ(retention::is_defaulted(c.configured, c.result_ttl_ms), c.defaulted) << c.name;
  }
}

TEST(RetentionWindows, WindowAndCutoffTextsOfTheNotice) {
  const std::pair<int64_t, const char*> windows[] = {{604'800'000, "7d"}, {7'200'000, "2h"}, {5'400'000, "90m"},
                                                     {90'000, "90s"},     {1'500, "1500ms"}, {0, "0d"}};
  for (const auto& [ms, text] : windows) EXPECT_EQ(retention::window_text(ms), text) << ms;
  EXPECT_EQ(retention::cutoff_text(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(retention::cutoff_text(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(retention::cutoff_text(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(retention::cutoff_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808ms");

  const auto windows_in_force = retention::default_windows(std::nullopt, std::nullopt);
  EXPECT_EQ(retention::notice_text("default", windows_in_force, 30LL * 86'400'000),
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended "
            "windows below. Set explicit windows, or pass an empty retention config to disable.\n"
            "  archived_jobs: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)\n"
            "  dead_letter: delete after 30d (cutoff 1970-01-01T00:00:00+00:00)\n"
            "  task_metrics: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)\n"
            "  job_errors: delete after 7d (cutoff 1970-01-24T00:00:00+00:00)\n"
            "  task_logs: delete after 3d (cutoff 1970-01-28T00:00:00+00:00)");
}

TEST(RetentionWindows, ThePublishedDocumentOfTheDefaults) {
  const auto defaults = retention::default_windows(std::nullopt, std::nullopt);
  retention::EffectiveRetention doc{true, true, "default", 1000, defaults};
  EXPECT_EQ(retention::serialize(doc),
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1000,"windows":{)"
            R"("archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,"task_logs_ttl_ms":259200000,)"
            R"("task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000}})");
  retention::RetentionConfig one;
  one.dead_letter_ttl_ms = 5;
  EXPECT_EQ(retention::serialize({true, false, "acme", 7, one}),
            R"({"enabled":true,"defaulted":false,"namespace":"acme","reported_at":7,"windows":{)"
            R"("archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":5,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  EXPECT_EQ(retention::effective_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(retention::effective_key(std::string("acme")), "retention:effective:acme");
}

struct ReadCase {
  const char* text;
  const char* outcome;  // the normalised document, or the start of the error
};

TEST(RetentionWindows, ThePublishedDocumentReadsAsAnObjectInAnyOrderOrAsAnArray) {
  const ReadCase cases[] = {
      {R"({"windows":{"dead_letter_ttl_ms":5},"reported_at":7,"namespace":"acme","defaulted":false,"enabled":true,)"
       R"("extra":1})",
       R"({"enabled":true,"defaulted":false,"namespace":"acme","reported_at":7,"windows":{)"
       R"("archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":5,"task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,)"
       R"("job_errors_ttl_ms":null}})"},
      {R"([true,false,"acme",7,[null,5]])",
       R"({"enabled":true,"defaulted":false,"namespace":"acme","reported_at":7,"windows":{)"
       R"("archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":5,"task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,)"
       R"("job_errors_ttl_ms":null}})"},
      {R"({"enabled":true,"defaulted":true,"namespace":"a","windows":{}})", "missing field `reported_at`"},
      {R"({"enabled":true,"enabled":true,"defaulted":true,"namespace":"a","reported_at":1,"windows":{}})",
       "duplicate field `enabled`"},
      {R"("text")", "invalid type: string \"text\", expected struct EffectiveRetention"},
      {R"({"enabled":true,"defaulted":true,"namespace":"a","reported_at":1,"windows":3})",
       "invalid type: integer `3`, expected struct RetentionConfig"},
  };
  for (const ReadCase& c : cases) {
    auto doc = retention::EffectiveRetention::parse(c.text);
    const std::string got = doc ? retention::serialize(*doc) : doc.error().text();
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.text << "\n  got: " << got;
  }
  using Named = std::optional<std::optional<std::string>>;
  EXPECT_EQ(retention::namespace_of_key("retention:effective:default"), Named(std::optional<std::string>{}));
  EXPECT_EQ(retention::namespace_of_key("retention:effective:acme"), Named(std::string("acme")));
  EXPECT_EQ(retention::namespace_of_key("quota:default"), std::nullopt);
}

class EffectiveForTest : public MaintenanceTest {};

TEST_F(EffectiveForTest, ReadsBackNormalisedAndAnUnreadableDocumentAsNoneWithAWarning) {
  EXPECT_EQ(retention::effective_for(*storage_, std::string("acme")).value(), std::nullopt) << "nothing published";
  ASSERT_TRUE(storage_->set_setting("retention:effective:acme",
                                    R"({ "reported_at": 7, "windows": {}, "namespace": "acme", "defaulted": false,)"
                                    R"( "enabled": false, "other": [1] })"));
  EXPECT_EQ(retention::effective_for(*storage_, std::string("acme")).value(),
            R"({"enabled":false,"defaulted":false,"namespace":"acme","reported_at":7,"windows":{)"
            R"("archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  ASSERT_TRUE(storage_->set_setting("retention:effective:default", R"({"enabled":true})"));
  logs().take();
  EXPECT_EQ(retention::effective_for(*storage_, std::nullopt).value(), std::nullopt);
  const auto lines = logs().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("2|orvane_core::scheduler::retention|published retention document for default is "
                           "unparseable: missing field `defaulted`"))
      << lines[0];
}

class RetentionReportTest : public MaintenanceTest {};

TEST_F(RetentionReportTest, TheDryRunReportNamesTheWindowsCountsAndTotal) {
  const int64_t now = 10LL * 86'400'000;
  exec(
      fmt::format("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES "
                  "('l1', 'j', 't', 'info', 'm', 1), ('l2', 'j', 't', 'info', 'm', {})",
                  now));
  auto defaults = retention::dry_run_report(*storage_, std::nullopt, std::nullopt, std::nullopt, now);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(*defaults,
            R"({"enabled":true,"defaulted":true,"namespace":"default","reference_time":864000000,"windows":{)"
            R"("archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,"task_logs_ttl_ms":259200000,)"
            R"("task_metrics_ttl_ms":604800000,"job_errors_ttl_ms":604800000},"counts":{"archived_jobs":0,)"
            R"("dead_letter":0,"task_logs":1,"task_metrics":0,"job_errors":0},"total":1})");
  auto disabled = retention::dry_run_report(*storage_, retention::RetentionConfig{}, 5, std::string("acme"), now);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, R"({"enabled":false,"defaulted":false,"namespace":"acme","reference_time":864000000,"windows":{)"
                       R"("archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
                       R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null},"counts":{"archived_jobs":0,)"
                       R"("dead_letter":0,"task_logs":0,"task_metrics":0,"job_errors":0},"total":0})");
}

// ---- Topic message purge of the cleanup ------------------------------------------

class TopicPurgeTest : public MaintenanceTest {
 public:
  void message(const std::string& id, std::optional<int64_t> expires_at = std::nullopt) {
    exec(
        fmt::format("INSERT INTO topic_messages (id, topic, payload, created_at, expires_at) "
                    "VALUES ('{}', 't', x'00', 1, {})",
                    id, expires_at ? std::to_string(*expires_at) : "NULL"));
  }
  void log_subscription(const std::string& name, std::optional<std::string> cursor) {
    exec(
        fmt::format("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at, mode, cursor) "
                    "VALUES ('t', '{}', 'task', 1, 'log', {})",
                    name, cursor ? "'" + *cursor + "'" : "NULL"));
  }
  void delivery(const std::string& sub, const std::string& message, bool acked) {
    exec(
        fmt::format("INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked) "
                    "VALUES ('t', '{}', '{}', {})",
                    sub, message, acked ? 1 : 0));
  }
  uint64_t purge(int64_t budget = 10'000) {
    auto n = storage_->purge_topic_messages(now_ms(), budget);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (int i = 1; i <= 5; ++i) {
      const std::string id = fmt::format("m{}", i);
      if (count(fmt::format("SELECT COUNT(*) FROM topic_messages WHERE id = '{}'", id)) == 1) out.push_back(id);
    }
    return out;
  }
};

TEST_F(TopicPurgeTest, MessagesBelowTheLowestCursorGoAndAnUnreadSubscriptionKeepsEverything) {
  for (int i = 1; i <= 5; ++i) message(fmt::format("m{}", i));
  log_subscription("a", "m2");
  log_subscription("b", "m4");
  EXPECT_EQ(purge(), 2u);
  EXPECT_EQ(left(), (std::vector<std::string>{"m3", "m4", "m5"}));

  log_subscription("c", std::nullopt);
  EXPECT_EQ(purge(), 0u);
  EXPECT_EQ(left().size(), 3u);
}

TEST_F(TopicPurgeTest, AMessageGoesOnceEveryLeasingSubscriptionAcknowledgedIt) {
  message("m1");
  message("m2");
  log_subscription("a", std::nullopt);
  log_subscription("b", std::nullopt);
  delivery("a", "m1", true);
  delivery("b", "m1", true);
  delivery("a", "m2", true);
  delivery("b", "m2", false);
  EXPECT_EQ(purge(), 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_deliveries WHERE message_id = 'm1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topic_deliveries WHERE message_id = 'm2'"), 2);
}

TEST_F(TopicPurgeTest, ExpiredMessagesGoWithinTheBudgetPerCall) {
  for (int i = 1; i <= 5; ++i) message(fmt::format("m{}", i), now_ms() - 1);
  EXPECT_EQ(purge(0), 0u);
  EXPECT_EQ(purge(3), 3u);
  EXPECT_EQ(purge(3), 2u);
  EXPECT_TRUE(left().empty());
}

// ---- Storage operations the tick relies on ---------------------------------------

class TickStorageTest : public MaintenanceTest {};

TEST_F(TickStorageTest, TheCleanerLockIsExtendedByItsOwnerAndTakenOverOnlyOnceExpired) {
  EXPECT_TRUE(storage_->acquire_or_extend_lock("orvane:retention", "a", 60'000).value());
  EXPECT_TRUE(storage_->acquire_or_extend_lock("orvane:retention", "a", 60'000).value());
  EXPECT_FALSE(storage_->acquire_or_extend_lock("orvane:retention", "b", 60'000).value());
  exec("UPDATE distributed_locks SET expires_at = 5 WHERE lock_name = 'orvane:retention'");
  // An owner's expired, unreaped row is still its own to extend.
  EXPECT_TRUE(storage_->extend_lock(std::nullopt, "orvane:retention", "a", 60'000).value());
  exec("UPDATE distributed_locks SET expires_at = 5 WHERE lock_name = 'orvane:retention'");
  EXPECT_TRUE(storage_->acquire_or_extend_lock("orvane:retention", "b", 60'000).value());
  EXPECT_EQ(text("SELECT owner_id FROM distributed_locks"), "b");
  EXPECT_FALSE(storage_->extend_lock(std::nullopt, "orvane:retention", "a", 60'000).value());

  exec("UPDATE distributed_locks SET expires_at = 100");
  ASSERT_TRUE(storage_->acquire_lock(std::nullopt, "later", "c", 60'000).value());
  exec("UPDATE distributed_locks SET expires_at = 101 WHERE lock_name = 'later'");
  EXPECT_EQ(storage_->reap_expired_locks(100).value(), 1u);  // expires_at == now goes
  EXPECT_EQ(text("SELECT lock_name FROM distributed_locks"), "later");
  EXPECT_EQ(storage_->reap_expired_locks(100).value(), 0u);
}

}  // namespace
}  // namespace orvane::scheduler::testing

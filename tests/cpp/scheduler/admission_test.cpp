// Admission and dispatch over a real SQLite file: paused queues, dispatch
// rate limits, CoDel, concurrency caps, and jobs put back to Pending when the
// job channel cannot take them or a pass fails half-way.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "core/records/clock.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/result_handler.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

TEST_F(SchedulerTest, PausedQueueIsNotClaimedAfterTheCacheRefreshes) {
  start();
  const Job queued = enqueue("t");
  ASSERT_TRUE(storage_->pause_queue("default", std::nullopt));
  sched_->paused_cache.expire();
  EXPECT_FALSE(poller::poll_once(*sched_, *tx_));
  EXPECT_EQ(job(queued.id)->status, JobStatus::Pending);
  EXPECT_EQ(rx_->size(), 0u);
}

// Regression: the cache started as a fresh, empty list, so a worker started on
// a paused queue claimed its jobs during its first second.
TEST_F(SchedulerTest, AQueuePausedBeforeTheSchedulerStartsIsNotClaimedByItsFirstPass) {
  ASSERT_TRUE(storage_->pause_queue("default", std::nullopt));
  const Job queued = enqueue("t");
  start();
  EXPECT_FALSE(poller::poll_once(*sched_, *tx_));
  EXPECT_EQ(job(queued.id)->status, JobStatus::Pending);
  ASSERT_TRUE(storage_->resume_queue("default", std::nullopt));
  sched_->paused_cache.expire();
  EXPECT_TRUE(poll_and_take());
}

// Regression: a task's retry count and time limit were accepted and ignored;
// the job's own decided every attempt.
TEST_F(SchedulerTest, ATasksRetryCountAndTimeLimitReplaceTheJobsOwnForEveryAttempt) {
  start();
  TaskConfig cfg;
  cfg.retry_policy.max_retries = 0;
  cfg.timeout_ms = 1234;
  sched_->register_circuit_breaker("charge", cfg);
  const Job queued = enqueue("charge", 5);
  auto dispatched = poll_and_take();
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(std::pair(dispatched->max_retries, dispatched->timeout_ms), std::pair(0, int64_t{1234}));
  EXPECT_EQ(job(queued.id)->max_retries, 5);  // the stored job keeps its own
  // A failure reported with the job's own count, as a recovery scan makes it,
  // is still judged by the task's: no retry.
  auto out = report(failure_of(*job(queued.id)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->kind, OutcomeKind::Dead);

  // A task without the settings leaves its jobs their own.
  const Job plain = enqueue("plain", 2);
  auto own = poll_and_take();
  ASSERT_TRUE(own);
  EXPECT_EQ(std::pair(own->max_retries, own->timeout_ms), std::pair(2, plain.timeout_ms));
  auto retried = report(failure_of(*own));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->kind, OutcomeKind::Retrying);
}

TEST_F(SchedulerTest, TaskRateLimitDefersTheJobOverItsBucket) {
  start();
  TaskConfig cfg;
  cfg.rate_limit = RateLimit{1, 0.0001};
  sched_->register_circuit_breaker("limited", cfg);
  enqueue("limited");
  const Job second = enqueue("limited");
  ASSERT_TRUE(poll_and_take());
  const int64_t before = now_ms();
  EXPECT_FALSE(poll_and_take());
  auto deferred = job(second.id);
  EXPECT_EQ(deferred->status, JobStatus::Pending);
  EXPECT_EQ(deferred->retry_count, 0);  // a deferral spends no attempt
  EXPECT_GE(deferred->scheduled_at, before + 1000);
  EXPECT_LE(deferred->scheduled_at, now_ms() + 1500);
  EXPECT_TRUE(sched_->wake_set.contains(deferred->scheduled_at));
  // The claim written with the job's claim goes with the deferral.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", second.id)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 1);
}

TEST_F(SchedulerTest, QueueRateLimitWithDropShedsToTheDeadLetters) {
  start();
  TaskConfig cfg;
  cfg.on_excess_drop = true;
  sched_->register_circuit_breaker("dropper", cfg);
  sched_->queue_configs["default"].rate_limit = RateLimit{1, 0.0001};
  enqueue("dropper");
  const Job shed = enqueue("dropper");
  ASSERT_TRUE(poll_and_take());
  drain_events();
  EXPECT_TRUE(poller::poll_once(*sched_, *tx_));  // a shed counts as work
  const std::string reason = "rate_limit: queue 'default' is over its dispatch rate limit, and its on_excess is drop";
  EXPECT_EQ(text(fmt::format("SELECT error FROM dead_letter WHERE original_job_id = '{}'", shed.id)), reason);
  EXPECT_EQ(text(fmt::format("SELECT metadata FROM dead_letter WHERE original_job_id = '{}'", shed.id)),
            R"({"shed":"rate_limit"})");
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, events::EventKind::Dead);
  EXPECT_EQ(events[0].reason, reason);
}

TEST_F(SchedulerTest, FullOrClosedJobChannelPutsTheJobBackToPending) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    start({}, 1);
    const std::string queue = closed ? "closed" : "full";
    const Job queued = enqueue("t", 0, {}, queue);
    auto claimed = storage_->dequeue({queue}, now_ms(), std::nullopt, {}, std::nullopt);
    ASSERT_TRUE(claimed && claimed->claimed);
    auto claim = storage_->claim_execution(queued.id, kWorker);
    ASSERT_TRUE(claim && *claim);
    const auto epoch = static_cast<uint64_t>(**claim);
    Job filler;
    ASSERT_EQ(tx_->try_send(filler), runtime::SendStatus::Sent);
    if (closed) rx_.reset();
    poller::PassCounts counts;
    const int64_t now = now_ms();
    auto sent = poller::dispatch(*sched_, *claimed->claimed, now, epoch, counts, *tx_);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_FALSE(*sent);
    auto back = job(queued.id);
    EXPECT_EQ(back->status, JobStatus::Pending);
    EXPECT_GE(back->scheduled_at, now + 100);
    EXPECT_LE(back->scheduled_at, now + 150);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", queued.id)), 0);
    EXPECT_EQ(sched_->in_flight_count(), 0u);
    EXPECT_FALSE(sched_->claim_epochs()->get(queued.id));
    // No pool took it, so nothing announced its start.
    EXPECT_TRUE(drain_events().empty());
  }
}

// Regression: a job's started event reached the hub after its outcome when
// an executor reported the job before the channel send returned.
TEST_F(SchedulerTest, AJobReportedBeforeItsSendReturnsIsStartedFirstInTheEventStream) {
  struct Case {
    const char* name;
    int32_t max_retries;
    bool fails;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"completed", 0, false, {"job.started", "job.completed"}},
      {"retrying", 1, true, {"job.started", "job.failed", "job.retrying"}},
      {"dead", 0, true, {"job.started", "job.failed", "job.dead"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = c.name;
    const Job queued = enqueue("t", c.max_retries, {}, queue);
    auto claimed = storage_->dequeue({queue}, now_ms(), std::nullopt, {}, std::nullopt);
    ASSERT_TRUE(claimed && claimed->claimed);
    auto claim = storage_->claim_execution(queued.id, kWorker);
    ASSERT_TRUE(claim && *claim);
    const auto epoch = static_cast<uint64_t>(**claim);
    // A pool that runs the job to its end on another thread before the send
    // returns to the dispatcher, announcing its start as its gate does.
    std::optional<Result<ResultOutcome>> outcome;
    auto send_and_finish = [&](Job& j) {
      const auto st = tx_->try_send(j);
      if (st != runtime::SendStatus::Sent) return st;
      std::thread executor([&] {
        Job taken;
        if (rx_->try_recv(taken) != runtime::RecvStatus::Received) return;
        if (auto held = sched_->claim_epochs()->begin(taken.id, epoch))
          result_handler::emit_started(*sched_, taken, *held);
        outcome = report(c.fails ? failure_of(taken) : success_of(taken));
      });
      executor.join();
      return st;
    };
    poller::PassCounts counts;
    auto sent = poller::dispatch(*sched_, *claimed->claimed, now_ms(), epoch, counts, send_and_finish);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(*sent);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << (*outcome).error().message();
    EXPECT_EQ(drain_event_kinds(), c.kinds);
  }
}

TEST_F(SchedulerTest, TaskConcurrencyCapDefersTheFirstJobsOverIt) {
  start(SchedulerConfig{.batch_size = 8});
  TaskConfig cfg;
  cfg.max_concurrent = 2;
  sched_->register_circuit_breaker("capped", cfg);
  const Job first = enqueue("capped");
  enqueue("capped");
  enqueue("capped");
  EXPECT_TRUE(poller::poll_once(*sched_, *tx_));
  EXPECT_EQ(rx_->size(), 2u);  // three Running, cap two: the first is deferred
  auto deferred = job(first.id);
  EXPECT_EQ(deferred->status, JobStatus::Pending);
  EXPECT_GE(deferred->scheduled_at, now_ms() + 400);
}

TEST_F(SchedulerTest, InFlightCapStopsClaiming) {
  start(SchedulerConfig{.max_in_flight = 1});
  enqueue("t");
  const Job waiting = enqueue("t");
  ASSERT_TRUE(poll_and_take());
  EXPECT_FALSE(poller::poll_once(*sched_, *tx_));
  EXPECT_EQ(job(waiting.id)->status, JobStatus::Pending);
  EXPECT_FALSE(sched_->check_done());
}

TEST_F(SchedulerTest, CodelShedsAnOverloadedQueueToTheDeadLetters) {
  start();
  sched_->codel_settings["default"] = CodelSettings{100, 1000};
  sched_->codel_states.set("default", CodelState{.first_above_time = 1});  // above target for long enough already
  const Job old = enqueue("t", 0, {}, "default", now_ms() - 5000);
  drain_events();
  EXPECT_FALSE(poll_and_take());
  auto error = text(fmt::format("SELECT error FROM dead_letter WHERE original_job_id = '{}'", old.id));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("codel: sojourn ")) << *error;
  EXPECT_TRUE(error->ends_with("ms exceeded target 100ms under sustained overload")) << *error;
  EXPECT_EQ(text("SELECT metadata FROM dead_letter"), R"({"codel":true})");
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, events::EventKind::Dead);
}

// Regression: a CoDel dead-letter write that failed left every claimed job of
// the pass Running until the time-out scan.
TEST_F(SchedulerTest, FailedAdmissionPutsTheClaimedJobsBackToPending) {
  start(SchedulerConfig{.batch_size = 4});
  sched_->codel_settings["default"] = CodelSettings{100, 1000};
  sched_->codel_states.set("default", CodelState{.first_above_time = 1});
  const Job a = enqueue("t", 0, {}, "default", now_ms() - 5000);
  const Job b = enqueue("t", 0, {}, "default", now_ms() - 5000);
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.find("dead_letter") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  EXPECT_FALSE(poller::poll_once(*sched_, *tx_));
  sqlite_->set_fault_hook(nullptr);
  EXPECT_EQ(job(a.id)->status, JobStatus::Pending);
  EXPECT_EQ(job(b.id)->status, JobStatus::Pending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

// Regression: a failing step for one job of a batch (here the dispatch-rate
// bucket) left that job Running.
TEST_F(SchedulerTest, FailedGateInABatchPutsThatJobBack) {
  start(SchedulerConfig{.batch_size = 4});
  sched_->queue_configs["default"].rate_limit = RateLimit{10, 10};
  const Job queued = enqueue("t");
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.find("rate_limits") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  EXPECT_FALSE(poller::poll_once(*sched_, *tx_));
  sqlite_->set_fault_hook(nullptr);
  EXPECT_EQ(job(queued.id)->status, JobStatus::Pending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

// Regression: a cap that could not be read deferred the job and then failed
// the dispatch step, whose caller put the job back a second time, due at
// once. Under a failing store that second write came late enough to take the
// job from a worker that had claimed it since, and it ran twice in one
// attempt.
TEST_F(SchedulerTest, AConcurrencyCapThatCannotBeReadDefersTheJobOnce) {
  start(SchedulerConfig{.batch_size = 4});
  TaskConfig cfg;
  cfg.max_concurrent = 2;
  sched_->register_circuit_breaker("capped", cfg);
  const Job queued = enqueue("capped");
  sqlite_->set_fault_hook([](std::string_view sql) -> std::optional<int> {
    if (sql.find("COUNT(*) FROM `jobs` WHERE ((`jobs`.`task_name`") != std::string_view::npos) return SQLITE_IOERR;
    return std::nullopt;
  });
  const int64_t before = now_ms();
  poller::poll_once(*sched_, *tx_);
  sqlite_->set_fault_hook(nullptr);
  EXPECT_EQ(rx_->size(), 0u);
  auto deferred = job(queued.id);
  EXPECT_EQ(deferred->status, JobStatus::Pending);
  EXPECT_GE(deferred->scheduled_at, before + 500) << "put back a second time, due at once";
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

// Regression: a deferred job ended the cycle as if there were no work, so
// one rate-limited task held the jobs of every other task back.
TEST_F(SchedulerTest, ADeferredJobCountsAsWorkSoTheCycleGoesOnToTheJobBehindIt) {
  enum class Cause { RateLimit, OpenBreaker, InFlightCap };
  for (const uint32_t batch : {1u, 4u}) {
    for (const Cause cause : {Cause::RateLimit, Cause::OpenBreaker, Cause::InFlightCap}) {
      SCOPED_TRACE(fmt::format("batch {} cause {}", batch, static_cast<int>(cause)));
      start(SchedulerConfig{.batch_size = batch});
      TaskConfig cfg;
      if (cause == Cause::RateLimit) {
        cfg.rate_limit = RateLimit{1, 0.0001};
        sched_->register_circuit_breaker("held", cfg);
        ASSERT_TRUE(storage_->acquire_rate_limit("held", 1, 1, 0.0001));  // the bucket is spent
      } else if (cause == Cause::OpenBreaker) {
        cfg.circuit_breaker = BreakerSettings{1, 60000, 60000, 0.8, 5};
        sched_->register_circuit_breaker("held", cfg);
        ASSERT_TRUE(circuit_breaker::record_failure(*storage_, "held"));
      } else {
        cfg.max_in_flight_per_task = 1;
        sched_->register_circuit_breaker("held", cfg);
        sched_->track_in_flight("elsewhere", "held", "default", 0, 1);
      }
      // A whole first pass of held jobs, due before the free one.
      std::vector<Job> held;
      for (uint32_t i = 0; i < batch; ++i) held.push_back(enqueue("held", 0, {}, "default", now_ms() - 10));
      const Job free = enqueue("free");
      EXPECT_TRUE(poller::poll_once(*sched_, *tx_));
      for (int pass = 0; pass < 4 && poller::poll_once(*sched_, *tx_); ++pass) {
      }
      Job sent;
      ASSERT_EQ(rx_->try_recv(sent), runtime::RecvStatus::Received);
      EXPECT_EQ(sent.id, free.id);
      for (const Job& h : held) {
        EXPECT_EQ(job(h.id)->status, JobStatus::Pending);
        EXPECT_GT(job(h.id)->scheduled_at, now_ms());
      }
      ASSERT_TRUE(storage_->purge_queue("default", std::nullopt));
    }
  }
}

// Regression: the breaker was read, changed and written back whole, so of two
// workers failing the same task at once one failure was lost (and a breaker
// could stay closed past its threshold).
TEST_F(SchedulerTest, FailuresRecordedByConcurrentWorkersAreAllCounted) {
  start();
  TaskConfig cfg;
  cfg.circuit_breaker = BreakerSettings{1000000, 600000, 60000, 0.8, 5};
  sched_->register_circuit_breaker("shared", cfg);
  const storage::Storage other = storage_->clone_handle();
  const storage::Storage* stores[] = {&*storage_, &other};
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n)
        if (!circuit_breaker::record_failure(*stores[i % 2], "shared")) ++errors;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  auto row = storage_->get_circuit_breaker("shared");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->failure_count, kThreads * kEach);
}

TEST_F(SchedulerTest, ExpiredJobsAreAnnouncedAndNotDispatched) {
  start();
  NewJob n;
  n.queue = "default";
  n.task_name = "t";
  n.scheduled_at = now_ms() - 10;
  n.expires_at = now_ms() - 5;
  auto jobs = storage_->enqueue({n});
  ASSERT_TRUE(jobs);
  EXPECT_FALSE(poll_and_take());
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, events::EventKind::Cancelled);
  EXPECT_EQ(events[0].reason, "expired before execution");
}

// Regression: a dependent that the claim took out because its dependency had
// died before the dependency's cascade reached it was announced as "expired
// before execution".
TEST_F(SchedulerTest, ADependentTakenOutByTheClaimIsAnnouncedWithItsDependencysFate) {
  start();
  Job dep = enqueue("r");
  Job waiting = enqueue("w", 0, {dep.id});
  // The dependency is archived Dead and its cascade has not run yet.
  exec(
      fmt::format("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
                  "scheduled_at, retry_count, max_retries, timeout_ms, cancel_requested) "
                  "SELECT id, queue, task_name, payload, 4, priority, created_at, scheduled_at, retry_count, "
                  "max_retries, timeout_ms, 0 FROM jobs WHERE id = '{}'",
                  dep.id));
  exec(fmt::format("DELETE FROM jobs WHERE id = '{}'", dep.id));
  EXPECT_FALSE(poll_and_take());
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].job_id, waiting.id);
  EXPECT_EQ(events[0].kind, events::EventKind::Cancelled);
  EXPECT_EQ(events[0].reason, "dependency failed");
}

}  // namespace
}  // namespace orvane::scheduler::testing

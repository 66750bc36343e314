// Results settled over a real SQLite file: completion, retries into the dead
// letters, the retry budget, fencing, breakers fed by results, dependents.
#include <fmt/format.h>

#include <map>

#include "core/records/clock.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/result_handler.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

using Kinds = std::vector<std::string>;

// The first try of `result` on a store that fails every statement with
// `code`: the batch reports the failure and hands the result back, kept to be
// written again.
std::vector<JobResult> kept_through_failed_write(Scheduler& sched, storage::SqliteStorage& sqlite, JobResult result,
                                                 int code) {
  sqlite.set_fault_hook([code](std::string_view) -> std::optional<int> { return code; });
  std::vector<JobResult> kept;
  std::vector<JobResult> batch;
  batch.push_back(std::move(result));
  auto first = result_handler::handle_batch(sched, std::move(batch), &kept);
  sqlite.set_fault_hook({});
  EXPECT_FALSE(first.front());
  return kept;
}

TEST_F(SchedulerTest, SuccessCompletesTheJobAndClearsItsInFlightState) {
  start();
  const Job queued = enqueue("ok");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, queued.id);
  EXPECT_EQ(sched_->in_flight_count(), 1u);
  EXPECT_EQ(sched_->claim_epochs()->get(queued.id)->size(), 11u);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}' AND worker_id = '{}'",
                              queued.id, kWorker)),
            1);

  auto outcome = report(success_of(*taken));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, OutcomeKind::Completed);
  EXPECT_EQ(job(queued.id)->status, JobStatus::Complete);
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  EXPECT_FALSE(sched_->claim_epochs()->get(queued.id));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}' AND succeeded = 1", queued.id)),
            1);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, events::EventKind::Started);
  EXPECT_EQ(events[1].kind, events::EventKind::Completed);
  EXPECT_EQ(events[1].attempt, 0);
  EXPECT_EQ(events[1].wall_time_ns, 2000u);
  EXPECT_EQ(events[0].claim_epoch, events[1].claim_epoch);
}

TEST_F(SchedulerTest, FailingJobRetriesThenEndsInTheDeadLetters) {
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0, 0};
  sched_->register_circuit_breaker("flaky", cfg);
  const Job queued = enqueue("flaky", /*max_retries=*/2);
  const OutcomeKind expected[] = {OutcomeKind::Retrying, OutcomeKind::Retrying, OutcomeKind::Dead};
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto taken = poll_and_take();
    ASSERT_TRUE(taken) << "attempt " << attempt;
    EXPECT_EQ(taken->retry_count, attempt);
    auto outcome = report(failure_of(*taken, fmt::format("boom {}", attempt)));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->kind, expected[attempt]);
    EXPECT_EQ(outcome->retry_count, attempt);
    EXPECT_EQ(outcome->queue, "default");
    EXPECT_EQ(outcome->error, fmt::format("boom {}", attempt));
  }
  auto settled = job(queued.id);  // gone from the live jobs; an archived copy reads Dead
  EXPECT_TRUE(!settled || settled->status == JobStatus::Dead);
  EXPECT_EQ(text(fmt::format("SELECT error FROM dead_letter WHERE original_job_id = '{}'", queued.id)), "boom 2");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", queued.id)), 3);
  EXPECT_EQ(drain_event_kinds(), (Kinds{"job.started", "job.failed", "job.retrying", "job.started", "job.failed",
                                        "job.retrying", "job.started", "job.failed", "job.dead"}));
}

TEST_F(SchedulerTest, DefaultBackoffPutsTheRetryWithinItsFirstWindow) {
  start();
  const Job queued = enqueue("slow", 3);
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  const int64_t before = now_ms();
  ASSERT_TRUE(report(failure_of(*taken)));
  const int64_t after = now_ms();
  auto retried = job(queued.id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, JobStatus::Pending);
  EXPECT_EQ(retried->retry_count, 1);
  EXPECT_GE(retried->scheduled_at, before);
  EXPECT_LE(retried->scheduled_at, after + 1000);
  // A future run time goes into the wake set; a due one was announced instead.
  if (retried->scheduled_at > after) {
    EXPECT_TRUE(sched_->wake_set.contains(retried->scheduled_at));
  }
}

TEST_F(SchedulerTest, NoRetryVerdictAndExhaustedRetriesDeadLetterAtOnce) {
  start();
  const Job verdict = enqueue("t", 5);
  auto a = poll_and_take();
  ASSERT_TRUE(a);
  EXPECT_EQ(report(failure_of(*a, "fatal", /*should_retry=*/false))->kind, OutcomeKind::Dead);
  const Job none_left = enqueue("t", 0);
  auto b = poll_and_take();
  ASSERT_TRUE(b);
  EXPECT_EQ(report(failure_of(*b))->kind, OutcomeKind::Dead);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 2);
}

// Regression: storage refuses texts holding NUL, so a task whose error text
// held one left its job Running: neither the error nor the dead letter could
// be written.
TEST_F(SchedulerTest, AnErrorTextHoldingNulIsRecordedWithTheReplacementCharacter) {
  using namespace std::string_literals;
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0};
  sched_->register_circuit_breaker("t", cfg);
  const Job queued = enqueue("t", 1);
  const std::string kept = "bad \xef\xbf\xbd byte";
  for (OutcomeKind want : {OutcomeKind::Retrying, OutcomeKind::Dead}) {
    auto taken = poll_and_take();
    ASSERT_TRUE(taken);
    auto outcome = report(failure_of(*taken, "bad \0 byte"s));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->kind, want);
    EXPECT_EQ(outcome->error, kept);
  }
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}' AND error = '{}'", queued.id, kept)),
            2);
  EXPECT_EQ(text(fmt::format("SELECT error FROM dead_letter WHERE original_job_id = '{}'", queued.id)), kept);
}

// Regression: a settle read the clock twice, once for the retry's run time and
// once in the write for the error row, so a retry configured an hour after its
// error was stored a millisecond short of it whenever a millisecond turned
// between the two readings. Many settles make that turn certain on the old
// build. The delay is long so that no retry comes due while a slow build is
// still settling: the poll must take the job just enqueued.
TEST_F(SchedulerTest, OneSettleReadsTheClockOnceForTheErrorTheRetryAndTheDeadLetter) {
  start();
  constexpr int64_t kDelayMs = 3'600'000;
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{kDelayMs};
  sched_->register_circuit_breaker("delayed", cfg);
  sched_->register_circuit_breaker("final", cfg);
  constexpr int kSettles = 300;
  for (int i = 0; i < kSettles; ++i) {
    const Job queued = enqueue(i % 2 == 0 ? "delayed" : "final", i % 2 == 0 ? 1 : 0);
    auto taken = poll_and_take();
    ASSERT_TRUE(taken) << "settle " << i;
    ASSERT_EQ(taken->id, queued.id) << "settle " << i;
    auto outcome = report(failure_of(*taken));
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->kind, i % 2 == 0 ? OutcomeKind::Retrying : OutcomeKind::Dead);
  }
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors e JOIN jobs j ON j.id = e.job_id "
                              "WHERE j.scheduled_at - e.failed_at = {}",
                              kDelayMs)),
            kSettles / 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors e JOIN dead_letter d ON d.original_job_id = e.job_id "
                  "WHERE d.failed_at = e.failed_at"),
            kSettles / 2);
}

TEST_F(SchedulerTest, RetryBudgetDeadLettersTheThirdRetryAndKeysPerTask) {
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0, 0, 0, 0};
  cfg.retry_budget = RetryBudget{2, 0};
  sched_->register_circuit_breaker("budgeted", cfg);
  sched_->register_circuit_breaker("other", cfg);
  std::vector<OutcomeKind> kinds;
  for (int i = 0; i < 3; ++i) {
    enqueue("budgeted", 5);
    auto taken = poll_and_take();
    ASSERT_TRUE(taken);
    kinds.push_back(report(failure_of(*taken))->kind);
    if (kinds.back() == OutcomeKind::Retrying) {
      // Take the retried attempt out of the way: complete it.
      auto again = poll_and_take();
      ASSERT_TRUE(again);
      ASSERT_TRUE(report(success_of(*again)));
    }
  }
  EXPECT_EQ(kinds, (std::vector<OutcomeKind>{OutcomeKind::Retrying, OutcomeKind::Retrying, OutcomeKind::Dead}));
  EXPECT_EQ(text("SELECT metadata FROM dead_letter"), "retry_budget_exhausted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits WHERE key = 'retry::::budgeted'"), 1);
  // A second task draws on its own bucket.
  enqueue("other", 5);
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(report(failure_of(*taken))->kind, OutcomeKind::Retrying);
}

TEST_F(SchedulerTest, ResultOfAnAttemptThatLostItsClaimIsDropped) {
  start();
  const Job queued = enqueue("t");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  auto moved = storage_->reclaim_execution(queued.id, kWorker, "worker-2");
  ASSERT_TRUE(moved && moved->reclaimed);
  drain_events();
  auto outcome = report(success_of(*taken));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, OutcomeKind::Superseded);
  EXPECT_EQ(job(queued.id)->status, JobStatus::Running);
  EXPECT_TRUE(drain_events().empty());
  // A second report of the same attempt is fenced with the kept record.
  EXPECT_EQ(report(failure_of(*taken))->kind, OutcomeKind::Superseded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_errors"), 0);
}

// Regression: a failure's writes ran after a fence read of their own, so when
// a maintenance scan took the attempt over and settled it between the two (the
// owner's time-out and the scan's), both settled it: retries spent twice and,
// on the last attempt, two dead letters for one job. Then the loser, though
// dropped, still left its error row (written before its fenced settle) and
// its failure metric: two rows in the error history for one attempt.
struct SettleRace {
  const char* name;
  int32_t max_retries;
  int64_t retry_count;  // after both settlers
  const char* status;
};

class RacedSettle : public SchedulerTest, public ::testing::WithParamInterface<SettleRace> {};

TEST_P(RacedSettle, AFailureWhoseAttemptWasSettledAfterItsFenceIsDropped) {
  const auto& c = GetParam();
  start();
  const Job queued = enqueue("t", c.max_retries);
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  const std::string id = queued.id;
  sqlite3* side = raw_;
  bool raced = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    // After the fence passed, before the loser's first write: another
    // scheduler takes the attempt over and settles it with its own error row
    // (a retry, or the dead letters on the last attempt).
    if (!raced && (sql.starts_with("BEGIN IMMEDIATE") || sql.starts_with("INSERT") || sql.starts_with("UPDATE"))) {
      raced = true;
      const std::string settle =
          fmt::format(
              "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e-1', '{0}', 0, 'timed out', "
              "1);",
              id) +
          (c.max_retries > 0
               ? fmt::format("UPDATE jobs SET status = 0, retry_count = retry_count + 1, started_at = NULL "
                             "WHERE id = '{0}'; DELETE FROM execution_claims WHERE job_id = '{0}';",
                             id)
               : fmt::format("UPDATE jobs SET status = 4 WHERE id = '{0}';"
                             "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, "
                             "retry_count, failed_at) VALUES ('dl-1', '{0}', 'default', 't', x'', 'timed out', 0, 1);"
                             "DELETE FROM execution_claims WHERE job_id = '{0}';",
                             id));
      EXPECT_EQ(sqlite3_exec(side, settle.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return std::nullopt;
  });
  drain_events();
  auto outcome = report(failure_of(*taken));
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(raced);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, OutcomeKind::Superseded);
  EXPECT_EQ(job(id)->retry_count, c.retry_count);
  EXPECT_EQ(std::string(job_status_name(job(id)->status)), c.status);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '{}'", id)),
            c.max_retries > 0 ? 0 : 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", id)), 1);
  EXPECT_EQ(text(fmt::format("SELECT error FROM job_errors WHERE job_id = '{}'", id)), "timed out");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}'", id)), 0);
  EXPECT_EQ(sched_->in_flight_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SecondSettler, RacedSettle,
                         ::testing::Values(SettleRace{"Retry", 3, 1, "Pending"},
                                           SettleRace{"DeadLetter", 0, 0, "Dead"}),
                         [](const ::testing::TestParamInfo<SettleRace>& info) { return std::string(info.param.name); });

// Regression: results were fenced by job id alone, so the late result of a
// timed-out attempt retired and settled the dispatch of its retry.
TEST_F(SchedulerTest, ALateResultOfAReplacedDispatchNeitherSettlesNorRetiresTheCurrentOne) {
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0, 0};
  sched_->register_circuit_breaker("t", cfg);
  const Job queued = enqueue("t", 2);
  auto first = poll_and_take();
  ASSERT_TRUE(first);
  const auto first_epoch = decode_epoch(*sched_->claim_epochs()->get(queued.id));
  ASSERT_TRUE(first_epoch);
  // The time-out scan fails the attempt (its result names no epoch); the
  // attempt itself runs on.
  auto timed_out = report(JobResult{JobFailure{queued.id, "job timed out after 60000ms", "t", 0, 0, 2, true, true}});
  ASSERT_EQ(timed_out->kind, OutcomeKind::Retrying);
  auto retry = poll_and_take();
  ASSERT_TRUE(retry);
  const std::string retry_lease = *sched_->claim_epochs()->get(queued.id);
  drain_events();

  auto stale = [&](JobResult r) {
    r.epoch = first_epoch;
    return r;
  };
  for (JobResult late :
       {stale(success_of(*first)), stale(failure_of(*first)), stale(JobResult{JobCancelled{queued.id, "t", 5}}),
        stale(JobResult{JobSlept{queued.id, "t", now_ms() + 60'000, 5}})}) {
    auto outcome = report(std::move(late));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, OutcomeKind::Superseded);
    EXPECT_EQ(sched_->in_flight_count(), 1u);
    EXPECT_EQ(sched_->in_flight.task_count("t"), 1u);
    EXPECT_EQ(sched_->claim_epochs()->get(queued.id), retry_lease);
    EXPECT_EQ(job(queued.id)->status, JobStatus::Running);
  }
  EXPECT_TRUE(drain_events().empty());
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", queued.id)), 1);

  JobResult live = success_of(*retry);
  live.epoch = decode_epoch(retry_lease);
  EXPECT_EQ(report(std::move(live))->kind, OutcomeKind::Completed);
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  EXPECT_EQ(job(queued.id)->status, JobStatus::Complete);
  // An epoch of no dispatch the scheduler knows is dropped the same way.
  JobResult unknown = success_of(*retry);
  unknown.epoch = 12345;
  EXPECT_EQ(report(std::move(unknown))->kind, OutcomeKind::Superseded);
}

// Regression: a completion whose write landed but whose reply was lost (a cut
// or silent connection) was written again, per job after its batch failed or
// in a later batch once the store answered; that write found the claim gone
// and the result was dropped as superseded, with an error logged: no
// completion event or breaker count for a job that had completed on
// that very attempt.
struct LandedCase {
  const char* name;
  uint8_t stored;    // the one byte of the result the landed write left
  bool batch_fails;  // the batch lands and fails, or it is a later one
  OutcomeKind kind;
};

class LandedCompletion : public SchedulerTest, public ::testing::WithParamInterface<LandedCase> {};

// What a completion of `id` with the one-byte result `stored` leaves in the
// store once it landed.
std::string landed_completion(const std::string& id, uint8_t stored) {
  return fmt::format(
      "UPDATE jobs SET status = 2, result = x'{:02x}', completed_at = 1 WHERE id = '{}';"
      "DELETE FROM execution_claims WHERE job_id = '{}';",
      stored, id, id);
}

TEST_P(LandedCompletion, AWriteAgainOfACompletionThatLandedCountsItOnlyWhereTheStoreHoldsThisResult) {
  const auto& c = GetParam();
  start();
  const Job queued = enqueue("t");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  drain_events();
  const std::string landed = landed_completion(queued.id, c.stored);
  bool failed_once = false;
  if (c.batch_fails) {
    sqlite_->set_fault_hook([&](std::string_view) -> std::optional<int> {
      if (failed_once) return std::nullopt;
      failed_once = true;
      EXPECT_EQ(sqlite3_exec(raw_, landed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      return SQLITE_IOERR;
    });
  } else {
    exec(landed);
  }
  auto outcome = report(success_of(*taken));  // its result is {9}
  sqlite_->set_fault_hook({});
  ASSERT_EQ(failed_once, c.batch_fails);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, c.kind);
  EXPECT_EQ(job(queued.id)->status, JobStatus::Complete);
  EXPECT_EQ(job(queued.id)->result, std::vector<uint8_t>{c.stored});
  const bool counted = c.kind == OutcomeKind::Completed;
  auto events = drain_events();
  EXPECT_EQ(events.size(), counted ? 1u : 0u);
  if (!events.empty()) {
    EXPECT_EQ(events::event_kind_name(events[0].kind), "job.completed");
  }
  // The landed write's metric is its own (a batch writes it in its
  // transaction): the write made again adds none.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}'", queued.id)), 0);
  EXPECT_EQ(sched_->in_flight_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LostReply, LandedCompletion,
                         ::testing::Values(LandedCase{"PerJobAfterTheBatch", 9, true, OutcomeKind::Completed},
                                           LandedCase{"InALaterBatch", 9, false, OutcomeKind::Completed},
                                           LandedCase{"AnotherResultPerJob", 7, true, OutcomeKind::Superseded},
                                           LandedCase{"AnotherResultInABatch", 7, false, OutcomeKind::Superseded}),
                         [](const ::testing::TestParamInfo<LandedCase>& info) { return std::string(info.param.name); });

// Regression: a completion written again after its first write landed, whose
// read of the job back failed (the replies of the next requests lost too),
// was dropped as another claim's: "dropping superseded result", the job
// complete and no job.completed ever sent.
TEST_F(SchedulerTest, ALandedCompletionWhoseReadBackFailsIsKeptAndCountedWhenWrittenAgain) {
  start();
  const Job queued = enqueue("t");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  drain_events();
  const std::string landed = landed_completion(queued.id, 9);
  // The batch lands and its reply is lost; the read of the job after the
  // write made again, per job, is lost too.
  int faults = 0;
  bool batch_failed = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    if (!batch_failed) {
      batch_failed = true;
      ++faults;
      EXPECT_EQ(sqlite3_exec(raw_, landed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      return SQLITE_IOERR;
    }
    const bool read_back = sql.starts_with("SELECT") && sql.find("execution_claims") == std::string_view::npos;
    if (faults == 1 && read_back) {
      ++faults;
      return SQLITE_IOERR;
    }
    return std::nullopt;
  });
  std::vector<JobResult> batch;
  batch.push_back(success_of(*taken));
  batch.back().epoch = decode_epoch(*sched_->claim_epochs()->get(queued.id));
  std::vector<JobResult> kept;
  auto first = result_handler::handle_batch(*sched_, std::move(batch), &kept);
  sqlite_->set_fault_hook({});
  ASSERT_EQ(faults, 2);
  ASSERT_FALSE(first.front()) << "taken for " << static_cast<int>(first.front()->kind);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(drain_events().empty());

  auto again = result_handler::handle_batch(*sched_, std::move(kept));
  ASSERT_TRUE(again.front()) << again.front().error().message();
  EXPECT_EQ(again.front()->kind, OutcomeKind::Completed);
  EXPECT_EQ(drain_event_kinds(), Kinds{"job.completed"});
  EXPECT_EQ(sched_->in_flight_count(), 0u);
}

// Regression: a failed attempt's metric was written after the write that
// settled it, on its own: when that insert failed ("server closed the
// connection unexpectedly") the row was dropped, not kept and written again
// (a flaky job had one row for two bodies).
TEST_F(SchedulerTest, AMetricRowThatCannotBeWrittenIsKeptWithItsSettleAndWrittenOnceWithIt) {
  struct Case {
    const char* name;
    int32_t max_retries;
    bool cancelled;
    OutcomeKind kind;
    Kinds events;
  } cases[] = {
      {"dead letter", 0, false, OutcomeKind::Dead, {"job.failed", "job.dead"}},
      {"cancel", 0, true, OutcomeKind::Cancelled, {"job.cancelled"}},
      // Last: its job is due again after its back-off, and a later case's
      // claim, on a slow machine, would take it beside its own job.
      {"retry", 3, false, OutcomeKind::Retrying, {"job.failed", "job.retrying"}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Job queued = enqueue("t", c.max_retries);
    auto taken = poll_and_take();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->id, queued.id);
    drain_events();
    JobResult result = c.cancelled ? JobResult{JobCancelled{queued.id, "t", 1000}} : failure_of(*taken);
    result.epoch = decode_epoch(*sched_->claim_epochs()->get(queued.id));
    bool failed = false;
    sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
      if (failed || !sql.starts_with("INSERT") || sql.find("task_metrics") == std::string_view::npos)
        return std::nullopt;
      failed = true;
      return SQLITE_IOERR;
    });
    std::vector<JobResult> batch;
    batch.push_back(std::move(result));
    std::vector<JobResult> kept;
    auto first = result_handler::handle_batch(*sched_, std::move(batch), &kept);
    sqlite_->set_fault_hook({});
    ASSERT_TRUE(failed);
    EXPECT_FALSE(first.front()) << "settled without its metric row";
    ASSERT_EQ(kept.size(), 1u);
    auto again = result_handler::handle_batch(*sched_, std::move(kept));
    ASSERT_TRUE(again.front()) << again.front().error().message();
    EXPECT_EQ(again.front()->kind, c.kind);
    EXPECT_EQ(drain_event_kinds(), c.events);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}' AND succeeded = 0", queued.id)),
              1);
  }
}

// Regression: an attempt whose body never began (cancelled while it waited
// for a slot, withdrawn at its claim) got a job.started event at its claim and
// a metric row (succeeded False, wall 0), counted as a failed run.
TEST_F(SchedulerTest, AnAttemptWhoseBodyNeverBeganHasNoStartAndNoMetricRow) {
  start();
  const Job waited = enqueue("t");
  auto held = poll_and_hold();  // claimed and dispatched, still waiting for a slot
  ASSERT_TRUE(held);
  JobResult cancelled{JobCancelled{waited.id, "t", 0}};
  cancelled.epoch = decode_epoch(*sched_->claim_epochs()->get(waited.id));
  ASSERT_EQ(report(std::move(cancelled))->kind, OutcomeKind::Cancelled);

  const Job withdrawn = enqueue("t");
  // Its cancel answered while an earlier attempt ran, kept by that attempt's retry.
  exec(fmt::format("UPDATE jobs SET cancel_requested = 1 WHERE id = '{}'", withdrawn.id));
  EXPECT_FALSE(poll_and_hold());  // settled cancelled under its claim, never dispatched
  EXPECT_EQ(job(withdrawn.id)->status, JobStatus::Cancelled);

  EXPECT_EQ(drain_event_kinds(), (Kinds{"job.cancelled", "job.cancelled"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_metrics"), 0);

  // One that began counts, cancelled too.
  const Job ran = enqueue("t");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  JobResult stopped{JobCancelled{ran.id, "t", 700}};
  stopped.epoch = decode_epoch(*sched_->claim_epochs()->get(ran.id));
  ASSERT_EQ(report(std::move(stopped))->kind, OutcomeKind::Cancelled);
  EXPECT_EQ(drain_event_kinds(), (Kinds{"job.started", "job.cancelled"}));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}' AND wall_time_ns = 700", ran.id)),
            1);
}

// Regression: a failure, a dead letter, a time-out or a cancel whose settling
// write landed but whose reply was lost was kept and written again in a later
// batch; that write found the claim gone and the result was dropped as
// superseded, with an error logged: no job.failed, job.dead or job.cancelled
// event, no metric and no breaker count for an attempt that had ended that way.
enum class Landing { Retry, DeadLetter, Cancel, OtherSettler, OtherSettlerAtTheSameTime };

struct LandedOutcomeCase {
  const char* name;
  int32_t max_retries;
  bool cancelled;         // the attempt reports a cancel, else a failure
  bool cancel_requested;  // answered while the attempt ran
  bool timed_out;
  bool claimed_again;  // the retry is dispatched again before the write is made again
  Landing landing;     // what the first write left in the store
  OutcomeKind kind;
  Kinds events;
};

class LandedOutcome : public SchedulerTest, public ::testing::WithParamInterface<LandedOutcomeCase> {};

TEST_P(LandedOutcome, AWriteAgainOfAnOutcomeThatLandedCountsItOnceWithItsEvents) {
  const auto& c = GetParam();
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0};
  cfg.circuit_breaker = BreakerSettings{100, 60000, 60000, 0.8, 5};
  sched_->register_circuit_breaker("t", cfg);
  const Job queued = enqueue("t", c.max_retries);
  const std::string id = queued.id;
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  if (c.cancel_requested) {
    ASSERT_TRUE(storage_->request_cancel(id, std::nullopt).value_or(false));
  }
  const auto epoch = decode_epoch(*sched_->claim_epochs()->get(id));
  ASSERT_TRUE(epoch);
  JobResult result = c.cancelled ? JobResult{JobCancelled{id, "t", 1000}} : failure_of(*taken);
  if (!c.cancelled) std::get<JobFailure>(result.value).timed_out = c.timed_out;
  result.epoch = epoch;

  // The first try: the store takes nothing, and the result is kept.
  std::vector<JobResult> kept = kept_through_failed_write(*sched_, *sqlite_, std::move(result), SQLITE_IOERR);
  ASSERT_EQ(kept.size(), 1u);
  std::optional<int64_t> failed_at;
  std::optional<std::string> error_id;
  if (auto* f = std::get_if<JobFailure>(&kept[0].value)) {
    failed_at = f->failed_at;
    error_id = f->error_id;
  }
  ASSERT_EQ(failed_at.has_value(), !c.cancelled);

  // What that write left had it landed, its reply lost: its rows with it.
  const storage::AttemptFence fence{kWorker, 0, static_cast<int64_t>(*epoch)};
  const storage::AttemptMetric metric{"t", 1000};
  auto attempt = [&](std::string error, int64_t at, std::optional<std::string> row_id) {
    return storage::FailedAttempt{0, std::move(error), std::nullopt, at, metric, std::move(row_id)};
  };
  switch (c.landing) {
    case Landing::Retry:
      ASSERT_TRUE(
          storage_->schedule_retry(id, now_ms() - 1, std::nullopt, fence, attempt("boom", *failed_at, error_id)));
      break;
    case Landing::DeadLetter:
      ASSERT_TRUE(storage_->move_to_dead_letter(*job(id), "boom", std::nullopt, false, fence,
                                                attempt("boom", *failed_at, error_id)));
      break;
    case Landing::Cancel:
      ASSERT_TRUE(storage_->mark_cancelled(id, std::nullopt, metric));
      break;
    case Landing::OtherSettler:  // the same text from another settler, at its own time
      ASSERT_TRUE(storage_->schedule_retry(id, now_ms() - 1, std::nullopt, fence,
                                           attempt("boom", *failed_at - 7, std::nullopt)));
      break;
    case Landing::OtherSettlerAtTheSameTime:  // and in the same millisecond
      ASSERT_TRUE(
          storage_->schedule_retry(id, now_ms() - 1, std::nullopt, fence, attempt("boom", *failed_at, std::nullopt)));
      break;
  }
  std::optional<std::string> retry_lease;
  if (c.claimed_again) {
    ASSERT_TRUE(poll_and_take());
    retry_lease = sched_->claim_epochs()->get(id);
  }
  drain_events();

  std::vector<JobResult> again;
  auto outcomes = result_handler::handle_batch(*sched_, std::move(kept), &again);
  ASSERT_TRUE(outcomes.front()) << outcomes.front().error().message();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(outcomes.front()->kind, c.kind);
  const auto events = drain_events();
  Kinds kinds;
  for (const auto& e : events) {
    kinds.emplace_back(events::event_kind_name(e.kind));
    EXPECT_EQ(e.attempt, 0) << kinds.back();
    EXPECT_EQ(e.claim_epoch, epoch) << kinds.back();
    if (!c.cancelled && c.kind != OutcomeKind::Cancelled) {
      EXPECT_EQ(e.error, std::optional<std::string>("boom")) << kinds.back();
      EXPECT_EQ(e.timed_out, std::optional<bool>(c.timed_out)) << kinds.back();
    }
  }
  EXPECT_EQ(kinds, c.events);
  const bool counted = c.kind != OutcomeKind::Superseded;
  // One metric row, the landed write's (or the other settler's): the write
  // made again adds none.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM task_metrics WHERE job_id = '{}' AND succeeded = 0", id)), 1);
  auto breaker = storage_->get_circuit_breaker("t");
  ASSERT_TRUE(breaker);
  // A cancel, as any attempt that ends cancelled, is not the task's failure.
  EXPECT_EQ(*breaker ? (*breaker)->failure_count : 0, counted && c.kind != OutcomeKind::Cancelled ? 1 : 0);
  // The attempt's error row, once: the landed write's, or recorded now for a
  // failure ended cancelled, whose row follows the cancel's write.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", id)), c.cancelled ? 0 : 1);
  if (c.claimed_again) {
    EXPECT_EQ(job(id)->status, JobStatus::Running);
    EXPECT_EQ(sched_->in_flight_count(), 1u) << "the write made again retired the next dispatch";
    EXPECT_EQ(sched_->claim_epochs()->get(id), retry_lease);
  } else {
    EXPECT_EQ(sched_->in_flight_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LostReply, LandedOutcome,
    ::testing::Values(
        LandedOutcomeCase{"Retry",
                          3,
                          false,
                          false,
                          false,
                          false,
                          Landing::Retry,
                          OutcomeKind::Retrying,
                          {"job.failed", "job.retrying"}},
        LandedOutcomeCase{"RetryClaimedAgain",
                          3,
                          false,
                          false,
                          false,
                          true,
                          Landing::Retry,
                          OutcomeKind::Retrying,
                          {"job.failed", "job.retrying"}},
        LandedOutcomeCase{"DeadLetter",
                          0,
                          false,
                          false,
                          false,
                          false,
                          Landing::DeadLetter,
                          OutcomeKind::Dead,
                          {"job.failed", "job.dead"}},
        LandedOutcomeCase{"TimeOut",
                          0,
                          false,
                          false,
                          true,
                          false,
                          Landing::DeadLetter,
                          OutcomeKind::Dead,
                          {"job.failed", "job.dead"}},
        LandedOutcomeCase{"FailureOfACancelledJob",
                          3,
                          false,
                          true,
                          false,
                          false,
                          Landing::Cancel,
                          OutcomeKind::Cancelled,
                          {"job.cancelled"}},
        LandedOutcomeCase{
            "Cancel", 3, true, true, false, false, Landing::Cancel, OutcomeKind::Cancelled, {"job.cancelled"}},
        LandedOutcomeCase{
            "AnotherSettlersRetry", 3, false, false, false, false, Landing::OtherSettler, OutcomeKind::Superseded, {}},
        // Regression: a scan's time-out of the attempt, written in the same
        // millisecond as its watchdog's with the same text, was taken for the
        // watchdog's own landed write: its events twice, two metric rows.
        LandedOutcomeCase{"AnotherSettlersRetryInTheSameMillisecond",
                          3,
                          false,
                          false,
                          true,
                          false,
                          Landing::OtherSettlerAtTheSameTime,
                          OutcomeKind::Superseded,
                          {}}),
    [](const ::testing::TestParamInfo<LandedOutcomeCase>& info) { return std::string(info.param.name); });

// Regression: a result kept while the store did not take it was fenced, when
// written again, against the settled dispatches the in-flight table keeps;
// once more than its cap of others had settled meanwhile (the drain after an
// outage), its record was gone, "no record left" read as another dispatch,
// and the result was dropped as stale: the job stayed Running until its
// time-out, then ran again.
TEST_F(SchedulerTest, AResultKeptWhileManyOthersSettleIsWrittenAsItsAttemptsOutcome) {
  struct Case {
    const char* name;
    bool success;
    int32_t max_retries;
    JobStatus status;
    Kinds events;
  } cases[] = {
      {"completion", true, 0, JobStatus::Complete, {"job.completed"}},
      {"dead letter", false, 0, JobStatus::Dead, {"job.failed", "job.dead"}},
      // Last: its job is due again after its back-off, and a later case's
      // claim, on a slow machine, would take it beside its own job.
      {"retry", false, 3, JobStatus::Pending, {"job.failed", "job.retrying"}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Job queued = enqueue("t", c.max_retries);
    auto taken = poll_and_take();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->id, queued.id);
    JobResult result = c.success ? success_of(*taken) : failure_of(*taken);
    result.epoch = decode_epoch(*sched_->claim_epochs()->get(queued.id));
    ASSERT_TRUE(result.epoch);
    std::vector<JobResult> kept = kept_through_failed_write(*sched_, *sqlite_, std::move(result), SQLITE_FULL);
    ASSERT_EQ(kept.size(), 1u);
    // The drain once space returns: more dispatches settle than the table keeps.
    for (size_t i = 0; i <= InFlight::kRetiredCap; ++i) {
      const std::string other = fmt::format("drained-{}-{}", c.name, i);
      sched_->in_flight.track(other, DispatchRecord{i + 1, "t", "default", kWorker, 0, false});
      ASSERT_TRUE(sched_->in_flight.retire(other, i + 1).record);
    }
    drain_events();
    std::vector<JobResult> again;
    auto outcomes = result_handler::handle_batch(*sched_, std::move(kept), &again);
    ASSERT_TRUE(outcomes.front()) << outcomes.front().error().message();
    EXPECT_NE(outcomes.front()->kind, OutcomeKind::Superseded);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(job(queued.id)->status, c.status);
    EXPECT_EQ(drain_event_kinds(), c.events);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", queued.id)), 0);
  }
}

TEST_F(SchedulerTest, ResultWithoutDispatchRecordIsHandledUnfenced) {
  start();
  const Job queued = enqueue("t");
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  sched_->untrack_in_flight(queued.id);  // as after a worker restart
  drain_events();
  auto outcome = report(failure_of(*taken, "x", false));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, OutcomeKind::Dead);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].claim_epoch);
  EXPECT_EQ(events[0].attempt, 0);  // the failure's retry count
}

TEST_F(SchedulerTest, FailuresOpenTheBreakerWhichThenRefusesDispatch) {
  start();
  TaskConfig cfg;
  cfg.circuit_breaker = BreakerSettings{1, 60000, 60000, 0.8, 5};
  sched_->register_circuit_breaker("fragile", cfg);
  enqueue("fragile");
  auto first = poll_and_take();
  ASSERT_TRUE(first);
  ASSERT_EQ(report(failure_of(*first, "down", false))->kind, OutcomeKind::Dead);
  auto row = storage_->get_circuit_breaker("fragile");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, 1);

  const Job second = enqueue("fragile");
  const int64_t before = now_ms();
  EXPECT_FALSE(poll_and_take());
  auto deferred = job(second.id);
  EXPECT_EQ(deferred->status, JobStatus::Pending);
  EXPECT_GE(deferred->scheduled_at, before + 5000);
  EXPECT_LE(deferred->scheduled_at, now_ms() + 7500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_TRUE(sched_->wake_set.contains(deferred->scheduled_at));
}

TEST_F(SchedulerTest, SuccessesOfOneBatchCountAsManyHalfOpenProbesAsOneByOne) {
  for (size_t successes : {4u, 5u}) {
    SCOPED_TRACE(successes);
    start();
    TaskConfig cfg;
    cfg.circuit_breaker = BreakerSettings{1, 60000, 60000, 0.8, 5};
    sched_->register_circuit_breaker("probe", cfg);
    auto row = storage_->get_circuit_breaker("probe");
    ASSERT_TRUE(row && *row);
    (*row)->state = 2;  // half-open
    (*row)->half_open_at = 0;
    ASSERT_TRUE(storage_->save_circuit_breaker(**row));
    std::vector<JobResult> batch;
    for (size_t i = 0; i < successes; ++i) {
      enqueue("probe");
      auto taken = poll_and_take();
      ASSERT_TRUE(taken);
      batch.push_back(success_of(*taken));
    }
    for (const auto& out : result_handler::handle_batch(*sched_, std::move(batch))) ASSERT_TRUE(out);
    row = storage_->get_circuit_breaker("probe");
    ASSERT_TRUE(row && *row);
    // Five answered probes at a full success rate close it; four keep probing.
    EXPECT_EQ((*row)->state, successes == 5 ? 0 : 2);
    EXPECT_EQ((*row)->half_open_success_count, successes == 5 ? 0 : 4);
    TearDown();
    SetUp();
  }
}

TEST_F(SchedulerTest, DependentsRunAfterCompletionAndAreCancelledWithAFailure) {
  start();
  const Job parent = enqueue("t");
  const Job child = enqueue("t", 0, {parent.id});
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, parent.id);
  EXPECT_FALSE(poll_and_take());  // the child waits for its parent
  ASSERT_TRUE(report(success_of(*taken)));
  auto released = poll_and_take();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->id, child.id);
  ASSERT_TRUE(report(success_of(*released)));

  const Job doomed = enqueue("t");
  const Job orphan = enqueue("t", 0, {doomed.id});
  auto d = poll_and_take();
  ASSERT_TRUE(d);
  drain_events();
  ASSERT_EQ(report(failure_of(*d, "parent failed", false))->kind, OutcomeKind::Dead);
  auto left = job(orphan.id);
  EXPECT_TRUE(!left || left->status != JobStatus::Pending);
  EXPECT_FALSE(poll_and_take());
  auto events = drain_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, events::EventKind::Cancelled);
  EXPECT_EQ(events[2].job_id, orphan.id);
  EXPECT_EQ(events[2].reason, "dependency failed");
}

TEST_F(SchedulerTest, CancelledAndSleptResultsSettleWithTheirEvents) {
  start();
  const Job cancelled = enqueue("t");
  auto a = poll_and_take();
  ASSERT_TRUE(a);
  auto c = report(JobResult{JobCancelled{a->id, a->task_name, 10}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, OutcomeKind::Cancelled);
  EXPECT_EQ(c->queue, "default");
  EXPECT_EQ(job(cancelled.id)->status, JobStatus::Cancelled);

  const Job sleeper = enqueue("t");
  auto b = poll_and_take();
  ASSERT_TRUE(b);
  const int64_t wake = now_ms() + 30'000;
  drain_events();
  auto z = report(JobResult{JobSlept{b->id, b->task_name, wake, 0}});
  ASSERT_TRUE(z);
  EXPECT_EQ(z->kind, OutcomeKind::Sleeping);
  EXPECT_EQ(z->wake_at, wake);
  EXPECT_TRUE(sched_->wake_set.contains(wake));
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, events::EventKind::Sleeping);
  EXPECT_EQ(events[0].wake_at_ms, wake);
  EXPECT_FALSE(events[0].wall_time_ns);                    // a wall time of 0 is left out
  EXPECT_EQ(job(sleeper.id)->status, JobStatus::Running);  // the handler writes nothing for a sleep
}

// Regression: a job whose cancel was answered while its attempt ran was
// retried, or dead-lettered, when the attempt then failed instead of ending
// cancelled (a killed prefork child, a time-out, an error of the task's own).
TEST_F(SchedulerTest, AFailedAttemptOfAJobWhoseCancelWasAnsweredEndsItCancelled) {
  start();
  struct Case {
    const char* name;
    int32_t max_retries;
    bool should_retry;
    bool timed_out;
  } cases[] = {
      {"retries left", 3, true, false},
      {"no retry left", 0, true, false},
      {"a no-retry verdict", 3, false, false},
      {"timed out", 3, true, true},
  };
  for (const Case& c : cases) {
    const Job queued = enqueue("t", c.max_retries);
    auto taken = poll_and_take();
    ASSERT_TRUE(taken) << c.name;
    ASSERT_TRUE(storage_->request_cancel(queued.id, std::nullopt).value_or(false)) << c.name;
    JobResult failed = failure_of(*taken, fmt::format("died: {}", c.name), c.should_retry);
    std::get<JobFailure>(failed.value).timed_out = c.timed_out;
    drain_events();
    auto outcome = report(std::move(failed));
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(outcome->kind, OutcomeKind::Cancelled) << c.name;
    EXPECT_EQ(outcome->queue, "default") << c.name;
    EXPECT_EQ(job(queued.id)->status, JobStatus::Cancelled) << c.name;
    EXPECT_EQ(job(queued.id)->retry_count, 0) << c.name;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = '{}'", queued.id)), 0)
        << c.name;
    // The attempt's end stays on record, once.
    EXPECT_EQ(text(fmt::format("SELECT error FROM job_errors WHERE job_id = '{}'", queued.id)),
              fmt::format("died: {}", c.name))
        << c.name;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM job_errors WHERE job_id = '{}'", queued.id)), 1) << c.name;
    EXPECT_EQ(drain_event_kinds(), Kinds{"job.cancelled"}) << c.name;
    EXPECT_EQ(sched_->in_flight_count(), 0u) << c.name;
    EXPECT_FALSE(poll_and_take()) << c.name << ": ran again";
  }
}

// Regression: a cancel answered after the result handler read the job and
// before its retry's write was kept by the retry but never looked at again,
// so the retry ran. The claim that meets it now cancels the job unstarted.
TEST_F(SchedulerTest, ACancelAnsweredAsTheRetryIsWrittenCancelsTheJobAtItsNextClaim) {
  start();
  TaskConfig cfg;
  cfg.retry_policy.retry_delays = std::vector<int64_t>{0};
  sched_->register_circuit_breaker("t", cfg);
  const Job queued = enqueue("t", 3);
  auto taken = poll_and_take();
  ASSERT_TRUE(taken);
  bool raced = false;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    // The retry's transaction begins: the job was read without the request.
    if (!raced && sql.starts_with("BEGIN IMMEDIATE")) {
      raced = true;
      const std::string cancel =
          fmt::format("UPDATE jobs SET cancel_requested = 1 WHERE id = '{}' AND status = 1", queued.id);
      EXPECT_EQ(sqlite3_exec(raw_, cancel.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_changes(raw_), 1) << "the cancel was answered True";
    }
    return std::nullopt;
  });
  auto outcome = report(failure_of(*taken));
  sqlite_->set_fault_hook({});
  ASSERT_TRUE(raced);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, OutcomeKind::Retrying);
  drain_events();

  EXPECT_FALSE(poll_and_take()) << "the retry was dispatched";
  auto settled = job(queued.id);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, JobStatus::Cancelled);
  EXPECT_EQ(settled->retry_count, 1);
  EXPECT_EQ(drain_event_kinds(), Kinds{"job.cancelled"});
  EXPECT_EQ(sched_->in_flight_count(), 0u);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM execution_claims WHERE job_id = '{}'", queued.id)), 0);
}

TEST_F(SchedulerTest, BatchOfSuccessesCompletesTogether) {
  start(SchedulerConfig{.batch_size = 4});
  std::vector<Job> queued = {enqueue("t"), enqueue("t"), enqueue("t")};
  poller::poll_once(*sched_, *tx_);
  std::vector<JobResult> results;
  Job j;
  while (rx_->try_recv(j) == runtime::RecvStatus::Received) results.push_back(success_of(j));
  ASSERT_EQ(results.size(), 3u);
  auto outcomes = result_handler::handle_batch(*sched_, std::move(results));
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, OutcomeKind::Completed);
  }
  for (const auto& q : queued) EXPECT_EQ(job(q.id)->status, JobStatus::Complete);
}

// The worker hands only the outcomes of workflow jobs to the workflow
// tracker: the dispatch record says which, from the job's metadata.
TEST_F(SchedulerTest, OutcomesOfWorkflowJobsAreMarkedAsSuch) {
  start(SchedulerConfig{.batch_size = 8});
  auto with_metadata = [&](std::optional<std::string> metadata) {
    NewJob n;
    n.queue = "default";
    n.task_name = "t";
    n.scheduled_at = now_ms();
    n.timeout_ms = 60000;
    n.metadata = std::move(metadata);
    auto jobs = storage_->enqueue({std::move(n)});
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs->front().id;
  };
  const std::string node = with_metadata(R"({"workflow_node_name":"a","workflow_run_id":"r1"})");
  const std::string dead_node = with_metadata(R"({"workflow_node_name":"b","workflow_run_id":"r1"})");
  const std::string plain = with_metadata(std::nullopt);
  const std::string other = with_metadata(R"({"run":"workflow_run_id"})");
  poller::poll_once(*sched_, *tx_);
  std::vector<JobResult> results;
  Job j;
  while (rx_->try_recv(j) == runtime::RecvStatus::Received) {
    results.push_back(j.id == dead_node ? failure_of(j, "boom", false) : success_of(j));
  }
  ASSERT_EQ(results.size(), 4u);
  std::map<std::string, std::pair<OutcomeKind, bool>> seen;
  for (const auto& o : result_handler::handle_batch(*sched_, std::move(results))) {
    ASSERT_TRUE(o);
    seen[o->job_id] = {o->kind, o->workflow_job};
  }
  EXPECT_EQ(seen[node], std::pair(OutcomeKind::Completed, true));
  EXPECT_EQ(seen[dead_node], std::pair(OutcomeKind::Dead, true));
  EXPECT_EQ(seen[plain], std::pair(OutcomeKind::Completed, false));
  EXPECT_EQ(seen[other], std::pair(OutcomeKind::Completed, false));
}

}  // namespace
}  // namespace orvane::scheduler::testing

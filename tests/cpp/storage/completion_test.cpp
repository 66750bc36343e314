// Completion, single and batched, and retries: the life of a job through
// claim, failed attempt, retry, requeue and batch completion, with the rows of
// every table it touches read back after each step; refused transitions
// change nothing.
#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>

#include "storage/storage_fixture.hpp"
#include "support/bytes.hpp"

namespace orvane::storage::testing {
namespace {

class JobLifeTest : public StorageTest {};

TEST_P(JobLifeTest, RetryRequeueAndBatchCompletionWriteEveryRow) {
  Job job = enqueue();
  const std::string& id = job.id;
  EXPECT_EQ(live(id, "status"), "0");

  // Claimed: Running with started_at, no claim row until the poller writes one.
  auto claimed = claim_all();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].status, JobStatus::Running);
  EXPECT_EQ(live(id, "status"), "1");
  EXPECT_NE(live(id, "started_at"), "NULL");
  EXPECT_EQ(records(Family::Claims, id), 0);

  auto epochs = st().claim_executions({id}, "owner-1");
  ASSERT_TRUE(epochs) << epochs.error().message();
  ASSERT_TRUE((*epochs)[0].has_value());
  EXPECT_GE(*(*epochs)[0], 0);
  auto claim = claim_of(id);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->owner, "owner-1");
  EXPECT_EQ(claim->epoch, std::to_string(*(*epochs)[0]));

  // A failed attempt: its error row, then a retry back to Pending without a claim.
  ASSERT_TRUE(st().record_job_error(id, 0, "boom", std::nullopt));
  const int64_t run_at = now_ms() - 10;
  ASSERT_TRUE(st().schedule_retry(id, run_at, std::nullopt));
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "retry_count"), "1");
  EXPECT_EQ(live(id, "scheduled_at"), std::to_string(run_at));
  EXPECT_EQ(live(id, "started_at"), "NULL");
  EXPECT_EQ(live(id, "error"), "NULL");
  EXPECT_EQ(records(Family::Claims, id), 0);
  auto errors = st().get_job_errors(id, std::nullopt);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].attempt, 0);
  EXPECT_EQ((*errors)[0].error, "boom");

  // Claimed again and forced back by requeue: Pending, claim gone, cancel flag cleared.
  ASSERT_EQ(claim_all().size(), 1u);
  ASSERT_TRUE(st().claim_execution(id, "owner-1"));
  ASSERT_TRUE(st().request_cancel(id, std::nullopt).value());
  auto requeued = st().requeue_job(id, now_ms() - 5);
  ASSERT_TRUE(requeued && *requeued);
  EXPECT_EQ(live(id, "status"), "0");
  EXPECT_EQ(live(id, "cancel_requested"), "0");
  EXPECT_EQ(records(Family::Claims, id), 0);
  EXPECT_FALSE(st().requeue_job(id, now_ms()).value()) << "a Pending job is not requeued";

  // Completed in a batch: archived with its result, metric written, live rows gone.
  auto third = claim_all();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].retry_count, 1);
  ASSERT_TRUE(st().claim_execution(id, "owner-1"));
  backend().seed_run_steps(id, 1, 0);
  auto done = st().complete_batch({{id, "task", orvane::testing::bytes_of("ok"), 1234}}, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(records(Family::Live, id), 0);
  EXPECT_EQ(records(Family::Steps, id), 0);
  EXPECT_EQ(records(Family::Claims, id), 0);
  EXPECT_EQ(archived(id, "status"), "2");
  EXPECT_EQ(archived(id, "result"), "ok");
  EXPECT_NE(archived(id, "completed_at"), "NULL");
  auto metrics = st().get_metrics(std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 1u);
  EXPECT_EQ((*metrics)[0].job_id, id);
  EXPECT_EQ((*metrics)[0].wall_time_ns, 1234);
  EXPECT_EQ(std::to_string((*metrics)[0].recorded_at), archived(id, "completed_at"));
  EXPECT_EQ(records(Family::Errors, id), 1) << "the error history outlives the job";

  auto read = st().get_job(id, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->status, JobStatus::Complete);
  EXPECT_FALSE((*read)->has_deps);
}

TEST_P(JobLifeTest, RefusalsChangeNothing) {
  Job job = enqueue();
  struct Case {
    const char* what;
    Status (*run)(const Storage&, const std::string&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"complete a Pending job",
       [](const Storage& s, const std::string& id) -> Status {
         ORVANE_TRY(s.complete_job(id, std::nullopt, std::nullopt));
         return {};
       },
       "job not found: " + job.id},
      {"complete in another namespace",
       [](const Storage& s, const std::string& id) -> Status {
         ORVANE_TRY(s.complete_job(id, std::nullopt, "other"));
         return {};
       },
       "job not found: " + job.id},
      {"retry an unknown job",
       [](const Storage& s, const std::string&) { return s.schedule_retry("nope", 1, std::nullopt); },
       "job not found: nope"},
      {"progress above 100",
       [](const Storage& s, const std::string& id) { return s.update_progress(id, 101, std::nullopt); },
       "progress must be between 0 and 100"},
      {"negative progress",
       [](const Storage& s, const std::string& id) { return s.update_progress(id, -1, std::nullopt); },
       "progress must be between 0 and 100"},
      {"reschedule an unknown job",
       [](const Storage& s, const std::string&) { return s.reschedule("nope", 1, std::nullopt); },
       "job not found: nope"},
  };
  for (const Case& c : cases) {
    auto r = c.run(st(), job.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected) << c.what;
  }
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(live(job.id, "status"), "0");

  // A batch with one unknown id completes none and writes no metric.
  Job second = enqueue();
  ASSERT_EQ(claim_all().size(), 2u);
  auto batch = st().complete_batch(
      {{job.id, "task", std::nullopt, 1}, {"missing", "task", std::nullopt, 1}, {second.id, "task", std::nullopt, 1}},
      std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "job not found: missing");
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(records(Family::Metrics), 0);
  EXPECT_EQ(count_in(Place::Live, JobStatus::Running), 2);
}

// A completion of a job that is not Running here: a plain one is refused as
// not found, a fenced one is superseded, and neither writes anything.
TEST_P(JobLifeTest, ACompletionOfAJobNotRunningHereIsRefusedOrSupersededAndWritesNothing) {
  Job pending = enqueue();
  Job other_ns = enqueue("acme-q", {}, "acme");
  ASSERT_EQ(claim_all("acme-q", "acme").size(), 1u);
  Job complete = enqueue("done-q");
  ASSERT_EQ(claim_all("done-q").size(), 1u);
  ASSERT_TRUE(st().complete_job(complete.id, std::nullopt, std::nullopt));
  const AttemptFence fence{"w1", 0, 7};
  const std::vector<uint8_t> result{9, 8, 7};
  struct Case {
    std::string id;
    std::optional<std::string> ns;
  } cases[] = {{pending.id, std::nullopt}, {other_ns.id, "other"}, {complete.id, std::nullopt}, {"gone", std::nullopt}};
  for (const Case& c : cases) {
    auto plain = st().complete_job(c.id, result, c.ns);
    ASSERT_FALSE(plain) << c.id;
    EXPECT_EQ(plain.error().message(), "job not found: " + c.id);
    auto fenced = st().complete_job(c.id, result, c.ns, fence);
    ASSERT_TRUE(fenced) << fenced.error().message();
    EXPECT_EQ(*fenced, FenceCheck::Superseded) << c.id;
    EXPECT_EQ(records(Family::Archived), 1) << c.id << ": nothing archived";
    EXPECT_EQ(records(Family::Live), 2) << c.id;
  }
  EXPECT_EQ(live(pending.id, "status"), "0");
  EXPECT_EQ(live(other_ns.id, "status"), "1");
  EXPECT_EQ(archived(complete.id, "result"), "NULL");
}

TEST_P(JobLifeTest, AFencedCompletionHoldsOnlyForTheAttemptThatOwnsTheClaim) {
  struct Case {
    const char* name;
    std::string claim_owner;  // empty: no claim
    std::optional<int64_t> claim_epoch;
    AttemptFence fence;
    bool retried;  // the job moved on to its next attempt
    FenceCheck verdict;
  } cases[] = {
      {"the owner under its epoch", "w1", 7, {"w1", 0, 7}, false, FenceCheck::Current},
      {"another owner", "w2", 7, {"w1", 0, 7}, false, FenceCheck::Superseded},
      {"another epoch", "w1", 8, {"w1", 0, 7}, false, FenceCheck::Superseded},
      {"a claim without an epoch", "w1", std::nullopt, {"w1", 0, 7}, false, FenceCheck::Current},
      {"a caller without an epoch", "w1", 8, {"w1", 0, std::nullopt}, false, FenceCheck::Current},
      {"no claim, for a caller with an epoch",
       "",
       std::nullopt,
       {"w1", 0, 7},
       false,
       backend().has(Capability::PassesAFenceOverAMissingClaim) ? FenceCheck::Current : FenceCheck::Superseded},
      {"no claim, for a caller without one", "", std::nullopt, {"w1", 0, std::nullopt}, false, FenceCheck::Current},
      {"an owner holding colons", "a:b", 7, {"a:b", 0, 7}, false, FenceCheck::Current},
      {"only the owner's tail", "a:b", 7, {"b", 0, 7}, false, FenceCheck::Superseded},
      {"a later attempt", "w1", 7, {"w1", 0, 7}, true, FenceCheck::Superseded},
  };
  for (const Case& c : cases) {
    Job j = enqueue();
    ASSERT_EQ(claim_all().size(), 1u) << c.name;
    if (!c.claim_owner.empty()) backend().add_execution_claim(j.id, c.claim_owner, c.claim_epoch);
    if (c.retried) set_live(j.id, {{"retry_count", "1"}});
    auto got = st().complete_job(j.id, std::vector<uint8_t>{1}, std::nullopt, c.fence);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.verdict) << c.name;
    EXPECT_EQ(live(j.id, "status"), c.verdict == FenceCheck::Superseded ? "1" : "NULL") << c.name;
    EXPECT_EQ(archived(j.id, "status"), c.verdict == FenceCheck::Current ? "2" : "NULL") << c.name;
  }
}

TEST_P(JobLifeTest, ABatchCompletesEachRunningEntryOnceWithOneMetricEach) {
  std::vector<Job> jobs;
  for (int i = 0; i < 2; ++i) jobs.push_back(enqueue("default", {}, "acme"));
  ASSERT_EQ(claim_all("default", "acme").size(), 2u);
  const Job& a = jobs[0];
  const Job& b = jobs[1];
  auto epoch = st().claim_execution(a.id, "w1");
  ASSERT_TRUE(epoch && *epoch);
  const AttemptFence fence{"w1", 0, **epoch};
  auto got =
      st().complete_batch({BatchCompletion{a.id, a.task_name, orvane::testing::bytes_of("ok"), 1500, fence},
                           BatchCompletion{b.id, b.task_name, orvane::testing::bytes_of("ok"), 1500, std::nullopt},
                           BatchCompletion{a.id, a.task_name, orvane::testing::bytes_of("ok"), 1500, fence}},
                          std::string("acme"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<FenceCheck>{FenceCheck::Current, FenceCheck::Current, FenceCheck::Superseded}))
      << "a job listed twice is no longer Running the second time";
  EXPECT_EQ(archived(a.id, "result"), "ok");
  EXPECT_EQ(archived(b.id, "status"), "2");
  auto m = st().get_metrics(std::string("task"), 0, std::string("acme"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  for (const MetricEntry& e : *m) {
    EXPECT_EQ(e.task_name, "task");
    EXPECT_EQ(e.wall_time_ns, 1500);
    EXPECT_TRUE(e.succeeded);
    EXPECT_EQ(e.namespace_, "acme");
  }
  EXPECT_EQ(records(Family::Metrics, a.id), 1);
  auto none = st().complete_batch({}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A completion whose reply was lost is written again, per job or in a later
// batch: the store answers it as superseded, and the job reads complete on
// that attempt with that result, which is how its writer tells its own
// landed write from another claim's.
TEST_P(JobLifeTest, ACompletionWrittenAgainAfterItLandedIsSupersededAndTheJobHoldsItsAttemptAndResult) {
  for (const bool batch_first : {true, false}) {
    SCOPED_TRACE(batch_first ? "landed in a batch" : "landed alone");
    Job j = enqueue();
    ASSERT_EQ(claim_all().size(), 1u);
    auto epoch = st().claim_execution(j.id, "w1");
    ASSERT_TRUE(epoch && *epoch);
    const AttemptFence fence{"w1", 0, **epoch};
    const BatchCompletion entry{j.id, j.task_name, orvane::testing::bytes_of("ok"), 1500, fence};
    if (batch_first) {
      auto landed = st().complete_batch({entry}, std::nullopt);
      ASSERT_TRUE(landed) << landed.error().message();
      EXPECT_EQ(*landed, std::vector<FenceCheck>{FenceCheck::Current});
    } else {
      auto landed = st().complete_job(j.id, entry.result, std::nullopt, fence);
      ASSERT_TRUE(landed) << landed.error().message();
      EXPECT_EQ(*landed, FenceCheck::Current);
    }
    auto alone = st().complete_job(j.id, entry.result, std::nullopt, fence);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(*alone, FenceCheck::Superseded);
    auto again = st().complete_batch({entry}, std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, std::vector<FenceCheck>{FenceCheck::Superseded});
    auto read = st().get_job(j.id, std::nullopt);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->status, JobStatus::Complete);
    EXPECT_EQ((*read)->retry_count, 0);
    EXPECT_EQ((*read)->result, entry.result);
    EXPECT_EQ(records(Family::Archived, j.id), 1);
  }
}

// A retry, a dead letter or a cancel whose reply was lost is written again
// with the same fence and the same error row: the store refuses it as
// superseded, and it shows the outcome the first write left, which is how its
// writer tells its own landed write from another claim's: the attempt's error
// row with that text and that very time, and the job retried past the attempt
// or dead on it; a cancel leaves its job cancelled on the attempt.
TEST_P(JobLifeTest, AFailureWrittenAgainAfterItLandedIsRefusedAndTheJobShowsThatAttemptsOutcome) {
  enum class Kind { Retry, DeadLetter, Cancel };
  for (const Kind kind : {Kind::Retry, Kind::DeadLetter, Kind::Cancel}) {
    const char* name = kind == Kind::Retry ? "retry" : kind == Kind::DeadLetter ? "dead letter" : "cancel";
    SCOPED_TRACE(name);
    auto [j, epoch] = dispatched("w1");
    const AttemptFence fence{"w1", 0, epoch};
    const int64_t at = now_ms() - 1234;
    const FailedAttempt failed{0, "boom", std::nullopt, at};
    auto write = [&, id = j.id]() -> Status {
      if (kind == Kind::Retry) return st().schedule_retry(id, now_ms() + 60'000, std::nullopt, fence, failed);
      if (kind == Kind::Cancel) {
        auto cancelled = st().mark_cancelled(id, std::nullopt, std::nullopt);
        if (!cancelled) return fail(std::move(cancelled.error()));
        return {};
      }
      auto read = st().get_job(id, std::nullopt);
      if (!read) return fail(std::move(read.error()));
      if (!*read) return fail(CoreError::job_not_found(id));
      auto moved = st().move_to_dead_letter(**read, "boom", std::nullopt, false, fence, failed);
      if (!moved) return fail(std::move(moved.error()));
      return {};
    };
    auto landed = write();
    ASSERT_TRUE(landed) << landed.error().message();
    auto check = st().check_fence(j.id, "w1", 0, epoch, std::nullopt);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(*check, FenceCheck::Superseded);
    if (kind != Kind::Cancel) {
      auto again = write();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), ErrorCode::ClaimLost);
    }
    auto read = st().get_job(j.id, std::nullopt);
    ASSERT_TRUE(read && *read);
    const JobStatus want = kind == Kind::Retry        ? JobStatus::Pending
                           : kind == Kind::DeadLetter ? JobStatus::Dead
                                                      : JobStatus::Cancelled;
    EXPECT_EQ((*read)->status, want);
    EXPECT_EQ((*read)->retry_count, kind == Kind::Retry ? 1 : 0);
    auto errors = st().get_job_errors(j.id, std::nullopt);
    ASSERT_TRUE(errors) << errors.error().message();
    if (kind == Kind::Cancel) {
      EXPECT_TRUE(errors->empty());
    } else {
      ASSERT_EQ(errors->size(), 1u);
      EXPECT_EQ((*errors)[0].attempt, 0);
      EXPECT_EQ((*errors)[0].error, "boom");
      EXPECT_EQ((*errors)[0].failed_at, at);
    }
    if (kind == Kind::Retry) {
      ASSERT_TRUE(st().cancel_job(j.id, std::nullopt)) << "out of the next round's claim";
    }
  }
}

// The jobs of one batch differ in which optional fields they hold: each is
// archived with its own, none takes a neighbour's or loses one to a
// neighbour's absence, and each metric row is its own job's.
TEST_P(JobLifeTest, ABatchArchivesEachJobWithItsOwnFieldsWhateverItsNeighboursHold) {
  NewJob full = job("default", "full-task");
  full.payload = {9, 8, 7, 6};
  full.priority = 5;
  full.max_retries = 7;
  full.timeout_ms = 4321;
  full.expires_at = now_ms() + 3'600'000;
  full.result_ttl_ms = 86'400'000;
  full.unique_key = "uk-1";
  full.metadata = R"({"k":"v"})";
  full.notes = "a note";
  full.namespace_ = "acme";
  full.enqueued_by = "tester";
  NewJob bare = job("default", "bare-task");
  bare.payload = {};
  NewJob some = job("default", "some-task");
  some.notes = "only notes";
  some.result_ttl_ms = 1000;
  const NewJob made[] = {bare, full, some};
  std::vector<Job> jobs;
  for (const NewJob& n : made) jobs.push_back(enqueue(n));
  ASSERT_EQ(claim_all().size(), 2u);
  ASSERT_EQ(claim_all("default", "acme").size(), 1u);

  const std::optional<std::string> results[] = {std::nullopt, std::string("full-result"), std::string("")};
  std::vector<BatchCompletion> entries;
  for (size_t i = 0; i < jobs.size(); ++i) {
    entries.push_back(BatchCompletion{jobs[i].id, jobs[i].task_name, results[i].transform(orvane::testing::bytes_of),
                                      100 + static_cast<int64_t>(i), std::nullopt});
  }
  auto got = st().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(*got, std::vector<FenceCheck>(3, FenceCheck::Current));

  // What the enqueue gave, on the job as enqueued and as archived.
  auto given = [](const auto& j) {
    return std::tie(j.queue, j.task_name, j.payload, j.priority, j.max_retries, j.timeout_ms, j.expires_at,
                    j.result_ttl_ms, j.unique_key, j.metadata, j.notes, j.namespace_, j.enqueued_by);
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].task_name);
    const NewJob& n = made[i];
    auto read = st().get_job(jobs[i].id, n.namespace_);
    ASSERT_TRUE(read && *read) << (read ? "no archived job" : read.error().message());
    const Job& a = **read;
    EXPECT_EQ(a.status, JobStatus::Complete);
    EXPECT_EQ(given(a), given(n));
    EXPECT_EQ(a.created_at, jobs[i].created_at);
    EXPECT_EQ(a.scheduled_at, jobs[i].scheduled_at);
    EXPECT_TRUE(a.started_at.has_value());
    EXPECT_TRUE(a.completed_at.has_value());
    EXPECT_EQ(a.error, std::nullopt);
    if (results[i]) {
      ASSERT_TRUE(a.result.has_value());
      EXPECT_EQ(std::string(a.result->begin(), a.result->end()), *results[i]);
    } else {
      EXPECT_FALSE(a.result.has_value());
    }
  }
  auto metrics = st().get_metrics(std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 3u);
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto m =
        std::find_if(metrics->begin(), metrics->end(), [&](const MetricEntry& e) { return e.job_id == jobs[i].id; });
    ASSERT_NE(m, metrics->end()) << jobs[i].task_name;
    EXPECT_EQ(m->task_name, jobs[i].task_name);
    EXPECT_EQ(m->wall_time_ns, 100 + static_cast<int64_t>(i));
    EXPECT_EQ(m->namespace_, made[i].namespace_);
    EXPECT_TRUE(m->succeeded);
  }
}

// A result batch longer than one multi-row insert: two full inserts and one
// of a single row, a job listed twice in the last, another job's entry
// fenced by an attempt it is past. Every other job is archived once with one
// metric row and its claim gone; the stale entries write nothing.
TEST_P(JobLifeTest, ABatchSpanningSeveralInsertsArchivesEachJobOnce) {
  // Past two of the 32-row inserts a SQL store writes a batch's rows in.
  const size_t n = 65;
  std::vector<std::pair<Job, int64_t>> claimed;
  for (size_t i = 0; i < n; ++i) claimed.push_back(dispatched("w1"));
  std::vector<BatchCompletion> entries;
  for (const auto& [j, epoch] : claimed) {
    entries.push_back(
        BatchCompletion{j.id, j.task_name, orvane::testing::bytes_of("r-" + j.id), 7, AttemptFence{"w1", 0, epoch}});
  }
  const Job& stale = claimed[3].first;
  entries[3].fence->attempt = 1;
  const BatchCompletion twice = entries[n - 2];
  entries.push_back(twice);
  auto got = st().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<FenceCheck> expected(n + 1, FenceCheck::Current);
  expected[3] = FenceCheck::Superseded;
  expected[n] = FenceCheck::Superseded;
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(records(Family::Archived), static_cast<int64_t>(n - 1));
  EXPECT_EQ(records(Family::Metrics), static_cast<int64_t>(n - 1));
  EXPECT_EQ(live(stale.id, "status"), "1");
  EXPECT_TRUE(claim_of(stale.id));
  for (size_t i = 0; i < n; ++i) {
    const std::string& id = claimed[i].first.id;
    if (id == stale.id) continue;
    EXPECT_EQ(archived(id, "result"), "r-" + id) << i;
    EXPECT_EQ(records(Family::Metrics, id), 1) << i;
    EXPECT_FALSE(claim_of(id)) << i;
  }
  EXPECT_EQ(live_ids(), std::vector<std::string>{stale.id});
}

// A failure among the batch's later writes leaves the whole batch as it
// was: every job Running under its claim, nothing archived or measured.
TEST_P(JobLifeTest, AFailedWriteLateInABatchLeavesEveryJobRunning) {
  ORVANE_REQUIRE(Capability::Sql, "the fault is aimed at one statement by its text; Redis settles in one script");
  const size_t n = 33;  // one 32-row insert and one more
  for (size_t i = 0; i < n; ++i) enqueue();
  const std::vector<Job> jobs = claim_all();
  ASSERT_EQ(jobs.size(), n);
  std::vector<BatchCompletion> entries;
  for (const Job& j : jobs)
    entries.push_back(BatchCompletion{j.id, j.task_name, orvane::testing::bytes_of("r"), 7, std::nullopt});
  std::atomic<bool> failed_once{false};
  inject([&](std::string_view sql) -> std::optional<Fault> {
    // The first delete of live rows, which comes after archive rows went in.
    if (unquoted(sql).starts_with("DELETE FROM jobs") && !failed_once.exchange(true)) return Fault::Io;
    return std::nullopt;
  });
  auto failed = st().complete_batch(entries, std::nullopt);
  clear_faults();
  ASSERT_TRUE(failed_once);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count_in(Place::Live, JobStatus::Running), static_cast<int64_t>(n));
  EXPECT_EQ(records(Family::Archived), 0);
  EXPECT_EQ(records(Family::Metrics), 0);

  auto again = st().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<FenceCheck>(n, FenceCheck::Current));
  EXPECT_EQ(records(Family::Archived), static_cast<int64_t>(n));
}

TEST_P(JobLifeTest, RescheduleReturnsTheJobToPendingWithoutSpendingAnAttemptAndKeepsItsClaim) {
  auto [j, epoch] = dispatched("w1");
  const int64_t run_at = now_ms() + 500;
  ASSERT_TRUE(st().reschedule(j.id, run_at, std::nullopt));
  EXPECT_EQ(live(j.id, "status"), "0");
  EXPECT_EQ(live(j.id, "scheduled_at"), std::to_string(run_at));
  EXPECT_EQ(live(j.id, "retry_count"), "0");
  EXPECT_EQ(live(j.id, "started_at"), "NULL");
  EXPECT_EQ(live(j.id, "completed_at"), "NULL");
  EXPECT_EQ(live(j.id, "error"), "NULL");
  auto claim = claim_of(j.id);
  ASSERT_TRUE(claim) << "the poller clears it first";
  EXPECT_EQ(claim->owner, "w1");
  EXPECT_EQ(claim->epoch, std::to_string(epoch));
}

TEST_P(JobLifeTest, ReturningAJobOfAnotherNamespaceOrNoneAtAllIsJobNotFound) {
  Job j = enqueue("default", {}, "a");
  ASSERT_EQ(claim_all("default", "a").size(), 1u);
  for (const std::string& id : {j.id, std::string("no-such-job")}) {
    auto r = st().reschedule(id, now_ms(), std::string("b"));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "job not found: " + id);
    auto s = st().schedule_retry(id, now_ms(), std::string("b"));
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "job not found: " + id);
  }
  EXPECT_EQ(live(j.id, "status"), "1");
  EXPECT_EQ(live(j.id, "retry_count"), "0");
}

// Regression: a retry past the largest 32-bit count failed its statement on
// PostgreSQL and came back as a negative count on SQLite.
TEST_P(JobLifeTest, TheRetryCountSaturates) {
  constexpr int32_t kTop = std::numeric_limits<int32_t>::max();
  for (const int32_t before : {kTop - 1, kTop}) {
    Job j = enqueue();
    ASSERT_EQ(claim_all().size(), 1u);
    set_live(j.id, {{"retry_count", std::to_string(before)}});
    auto retried = st().schedule_retry(j.id, now_ms(), std::nullopt);
    ASSERT_TRUE(retried) << before << ": " << retried.error().message();
    EXPECT_EQ(live(j.id, "status"), "0") << before;
    EXPECT_EQ(live(j.id, "retry_count"), std::to_string(kTop)) << before;
    auto read = st().get_job(j.id, std::nullopt);
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message());
    EXPECT_EQ((*read)->retry_count, kTop) << before;
    ASSERT_TRUE(st().cancel_job(j.id, std::nullopt)) << "out of the next round's claim";
  }
}

// Regression (Redis): a settle fenced by an epoch passed when the claim was
// missing, so an attempt whose claim had been taken from it could still
// settle. The SQL backends' claim guard adopts a missing claim instead.
TEST_P(JobLifeTest, AFencedSettleWithoutAClaimIsRefused) {
  ORVANE_REQUIRE_NOT(Capability::PassesAFenceOverAMissingClaim, "the claim guard adopts a missing claim and settles");
  auto [j, epoch] = dispatched("w1");
  ASSERT_TRUE(st().clear_execution_claim(j.id, std::nullopt));
  auto retry = st().schedule_retry(j.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, epoch});
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().code(), ErrorCode::ClaimLost);
  auto released = st().release_abandoned(j.id, AttemptFence{"w1", 0, epoch}, now_ms(), "task", "note", std::nullopt);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_FALSE(*released);
  EXPECT_EQ(live(j.id, "status"), "1");
  // A lease never handed an epoch still settles (claims of the time before epochs).
  ASSERT_TRUE(st().schedule_retry(j.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, std::nullopt}));
  EXPECT_EQ(live(j.id, "status"), "0");
}

// A cancel answered while an attempt ran outlives that attempt's retry, and
// the next claim hands the job over with it (with an owner, as the poller
// claims, and without): the request may land after the settler read the job
// and before its retry's write, and the scheduler cancels the job it then
// claims instead of running it again.
TEST_P(JobLifeTest, ACancelRequestOutlivesItsAttemptsRetryAndComesWithTheNextClaim) {
  for (const std::optional<std::string_view> owner :
       {std::optional<std::string_view>("w2"), std::optional<std::string_view>()}) {
    const std::string name = owner ? "claimed by an owner" : "claimed without one";
    auto [j, epoch] = dispatched("w1");
    ASSERT_TRUE(st().request_cancel(j.id, std::nullopt).value_or(false)) << name;
    ASSERT_TRUE(st().schedule_retry(j.id, now_ms() - 1, std::nullopt, AttemptFence{"w1", 0, epoch})) << name;
    EXPECT_EQ(live(j.id, "status"), "0") << name;
    EXPECT_TRUE(st().is_cancel_requested(j.id, std::nullopt).value_or(false)) << name;
    auto again = st().claim_batch({"default"}, now_ms(), std::nullopt, 10, {}, owner);
    ASSERT_TRUE(again) << name << ": " << again.error().message();
    ASSERT_EQ(again->claimed.size(), 1u) << name;
    EXPECT_EQ(again->claimed[0].id, j.id) << name;
    EXPECT_EQ(again->claimed[0].retry_count, 1) << name;
    EXPECT_TRUE(again->claimed[0].cancel_requested) << name;
    ASSERT_TRUE(st().mark_cancelled(j.id, std::nullopt, std::nullopt)) << name;
    EXPECT_FALSE(st().is_cancel_requested(j.id, std::nullopt).value_or(true)) << name;
  }
}

TEST_P(JobLifeTest, CancellingAJobOfAnotherNamespaceOrAMissingOneChangesNothing) {
  Job j = enqueue("default", {}, "a");
  ASSERT_EQ(claim_all("default", "a").size(), 1u);
  auto other = st().mark_cancelled(j.id, std::string("b"), std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->empty());
  EXPECT_EQ(live(j.id, "status"), "1");
  EXPECT_EQ(records(Family::Archived), 0);
  auto missing = st().mark_cancelled("no-such-job", std::nullopt, std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
}

TEST_P(JobLifeTest, ProgressIsStoredOnTheLiveJobOfItsNamespaceOnly) {
  Job j = enqueue("default", {}, "acme");
  ASSERT_EQ(claim_all("default", "acme").size(), 1u);
  auto progress = [&] {
    auto read = st().get_job(j.id, std::nullopt);
    EXPECT_TRUE(read && *read);
    return read && *read ? (*read)->progress : -1;
  };
  ASSERT_TRUE(st().update_progress(j.id, 100, std::nullopt));
  EXPECT_EQ(progress(), 100);
  ASSERT_TRUE(st().update_progress(j.id, 0, std::string("acme")));
  EXPECT_EQ(progress(), 0);
  auto other = st().update_progress(j.id, 5, std::string("other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "job not found: " + j.id);
  EXPECT_EQ(progress(), 0);
  ASSERT_TRUE(st().complete_job(j.id, std::nullopt, std::nullopt));
  auto finished = st().update_progress(j.id, 5, std::nullopt);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().code(), ErrorCode::JobNotFound);
}

ORVANE_STORAGE_SUITE(JobLifeTest);

}  // namespace
}  // namespace orvane::storage::testing

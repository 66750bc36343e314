// Execution claims and fencing: a result under a superseded epoch, owner or
// attempt is recognised, and a completion under one writes nothing; settle
// deadlines are collected once.
#include <atomic>
#include <set>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class FencingTest : public StorageTest {
 protected:
  // The owner of the job's execution claim; none without one.
  std::optional<std::string> owner_of(const std::string& id) const {
    auto c = claim_of(id);
    return c ? std::optional<std::string>(c->owner) : std::nullopt;
  }
  // The job's error record of `attempt` (an empty one when there is none).
  JobErrorEntry error_of(const std::string& id, int32_t attempt) const {
    auto errors = st().get_job_errors(id, std::nullopt);
    EXPECT_TRUE(errors) << errors.error().message();
    if (errors)
      for (const JobErrorEntry& e : *errors)
        if (e.attempt == attempt) return e;
    ADD_FAILURE() << "no error record of attempt " << attempt << " of " << id;
    return {};
  }
  int64_t dead_letter_failed_at(const std::string& original_job_id) const {
    auto dead = st().dead_letters(100, 0, std::nullopt);
    EXPECT_TRUE(dead) << dead.error().message();
    if (dead)
      for (const DeadJobEntry& d : *dead)
        if (d.original_job_id == original_job_id) return d.failed_at;
    return -1;
  }
  bool superseded(const std::string& id, const std::string& owner, int32_t attempt, std::optional<int64_t> epoch,
                  std::optional<std::string> ns = std::nullopt) {
    auto r = st().check_fence(id, owner, attempt, epoch, ns);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r == FenceCheck::Superseded;
  }
};

TEST_P(FencingTest, ResultUnderSupersededEpochIsRecognised) {
  auto [job, epoch] = dispatched("w1");
  EXPECT_FALSE(superseded(job.id, "w1", 0, epoch));
  EXPECT_FALSE(superseded(job.id, "w1", 0, std::nullopt)) << "no epoch given: not compared";
  EXPECT_TRUE(superseded(job.id, "w2", 0, epoch)) << "another owner";
  EXPECT_TRUE(superseded(job.id, "w1", 1, epoch)) << "another attempt";
  EXPECT_TRUE(superseded(job.id, "w1", 0, epoch, "ns")) << "another namespace";

  auto moved = st().reclaim_execution(job.id, "w1", "w2");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->reclaimed);
  EXPECT_NE(moved->epoch, epoch);
  EXPECT_TRUE(superseded(job.id, "w1", 0, epoch)) << "the old owner lost the claim";
  EXPECT_TRUE(superseded(job.id, "w2", 0, epoch)) << "the old epoch is superseded";
  EXPECT_FALSE(superseded(job.id, "w2", 0, moved->epoch));

  auto again = st().reclaim_execution(job.id, "w1", "w3");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->reclaimed) << "compare-and-set on the expected owner";

  ASSERT_TRUE(st().schedule_retry(job.id, now_ms(), std::nullopt));
  EXPECT_TRUE(superseded(job.id, "w2", 0, moved->epoch)) << "Pending again after a retry";
  ASSERT_TRUE(st().complete_job(job.id, std::nullopt, std::nullopt).error().code() == ErrorCode::JobNotFound);
}

// A take-over that names the epoch it read leaves a claim the same owner has
// made again since (a later attempt) alone.
TEST_P(FencingTest, AReclaimThatNamesAnEpochTakesOnlyThatClaim) {
  auto [job, epoch] = dispatched("w1");
  auto stale = st().reclaim_execution(job.id, "w1", "w2", epoch + 1);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->reclaimed);
  EXPECT_FALSE(superseded(job.id, "w1", 0, epoch)) << "the claim is untouched";

  auto taken = st().reclaim_execution(job.id, "w1", "w2", epoch);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->reclaimed);
  EXPECT_FALSE(superseded(job.id, "w2", 0, taken->epoch));
  EXPECT_TRUE(superseded(job.id, "w1", 0, epoch));
}

// Regression: a take-over checked the claim row alone, so a claim that
// outlived its attempt (a reschedule keeps it; a time-out scan reads the job
// and its claim apart) was taken over after the job had left that attempt.
TEST_P(FencingTest, AReclaimThatNamesAnAttemptTakesTheClaimOnlyWhileTheJobRunsThatAttempt) {
  auto [job, epoch] = dispatched("w1");
  auto later = st().reclaim_execution(job.id, "w1", "w2", epoch, 1);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_FALSE(later->reclaimed) << "the job runs attempt 0, not 1";
  EXPECT_FALSE(superseded(job.id, "w1", 0, epoch)) << "the claim is untouched";

  auto taken = st().reclaim_execution(job.id, "w1", "w2", epoch, 0);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->reclaimed);
  EXPECT_FALSE(superseded(job.id, "w2", 0, taken->epoch));

  // Back to Pending with its attempt unspent and its claim row kept.
  ASSERT_TRUE(st().reschedule(job.id, now_ms(), std::nullopt));
  ASSERT_EQ(owner_of(job.id), "w2");
  auto left = st().reclaim_execution(job.id, "w2", "w3", taken->epoch, 0);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_FALSE(left->reclaimed) << "the job is no longer Running";
  EXPECT_EQ(owner_of(job.id), "w2");
  EXPECT_EQ(live(job.id, "status"), "0");
}

// A retry or dead-letter move made under the claim its attempt ran under
// writes nothing once that claim is gone or moved on, not even the attempt's
// error row, which the write that settles the attempt records alone.
TEST_P(FencingTest, AFencedRetryOrDeadLetterMoveOfASupersededAttemptWritesNothing) {
  auto [job, epoch] = dispatched("w1");
  const AttemptFence stale{"w1", 0, epoch + 1};
  const AttemptFence other_owner{"w2", 0, epoch};
  const AttemptFence later_attempt{"w1", 1, epoch};
  const FailedAttempt lost{0, "the loser's error", std::nullopt};
  for (const AttemptFence& f : {stale, other_owner, later_attempt}) {
    auto retry = st().schedule_retry(job.id, now_ms(), std::nullopt, f, lost);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().code(), ErrorCode::ClaimLost);
    auto dead =
        st().move_to_dead_letter(*st().get_job(job.id, std::nullopt).value(), "boom", std::nullopt, false, f, lost);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().code(), ErrorCode::ClaimLost);
  }
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->status, JobStatus::Running);
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->retry_count, 0);
  EXPECT_EQ(records(Family::DeadLetters), 0);
  EXPECT_EQ(records(Family::Errors), 0);

  const AttemptFence current{"w1", 0, epoch};
  ASSERT_TRUE(st().schedule_retry(job.id, now_ms(), std::nullopt, current, FailedAttempt{0, "first", std::nullopt}));
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->retry_count, 1);
  // The same attempt settled once already: a second settler finds it gone.
  auto again = st().schedule_retry(job.id, now_ms(), std::nullopt, current, lost);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::ClaimLost);
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->retry_count, 1);
  EXPECT_EQ(error_of(job.id, 0).error, "first");

  // The last attempt: the move records its row beside the dead letter.
  ASSERT_EQ(claim_all().size(), 1u);
  auto next = st().claim_execution(job.id, "w1");
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(st().move_to_dead_letter(*st().get_job(job.id, std::nullopt).value(), "second", std::nullopt, false,
                                       AttemptFence{"w1", 1, **next}, FailedAttempt{1, "second", std::nullopt}));
  EXPECT_EQ(records(Family::Errors, job.id), 2);
  EXPECT_EQ(error_of(job.id, 1).error, "second");
  EXPECT_EQ(records(Family::DeadLetters), 1);
}

// An attempt's metric row goes in the write that settles it (with its error
// row, under its fence) or not at all: a settle that landed has its row
// however its reply fared, and one written again adds none.
TEST_P(FencingTest, ASettleWritesItsAttemptsMetricRowInItsOwnWriteOrNotAtAll) {
  auto [job, epoch] = dispatched("w1");
  const AttemptMetric metric{"task", 1234};
  const FailedAttempt first{0, "first", std::nullopt, std::nullopt, metric, "01a2b000-0000-7000-8000-0000000000e1"};
  // A write that fails as it commits (Redis: its transaction, refused as a
  // whole before it is sent) leaves neither row.
  inject([](std::string_view sql) -> std::optional<Fault> {
    if (sql == "COMMIT" || sql == "RPUSH") return Fault::Io;
    return std::nullopt;
  });
  EXPECT_FALSE(st().schedule_retry(job.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, epoch}, first));
  clear_faults();
  EXPECT_EQ(records(Family::Metrics, job.id), 0);
  EXPECT_EQ(records(Family::Errors, job.id), 0);
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->status, JobStatus::Running);

  ASSERT_TRUE(st().schedule_retry(job.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, epoch}, first));
  EXPECT_EQ(records(Family::Metrics, job.id), 1);
  EXPECT_EQ(error_of(job.id, 0).id, *first.id);
  // Written again after it landed: refused, and no second row.
  EXPECT_FALSE(st().schedule_retry(job.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, epoch}, first));
  EXPECT_EQ(records(Family::Metrics, job.id), 1);

  ASSERT_EQ(claim_all().size(), 1u);
  auto next = st().claim_execution(job.id, "w1");
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(st().move_to_dead_letter(*st().get_job(job.id, std::nullopt).value(), "second", std::nullopt, false,
                                       AttemptFence{"w1", 1, **next},
                                       FailedAttempt{1, "second", std::nullopt, std::nullopt, metric}));
  EXPECT_EQ(records(Family::Metrics, job.id), 2);
  auto rows = st().get_metrics(std::string("task"), 0, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& m : *rows) {
    if (m.job_id != job.id) continue;
    EXPECT_EQ(m.wall_time_ns, 1234);
    EXPECT_FALSE(m.succeeded);
  }

  // A cancel with a body that began has its row; one whose body never began
  // has none.
  auto [ran, ran_epoch] = dispatched("w1");
  ASSERT_TRUE(st().mark_cancelled(ran.id, std::nullopt, metric));
  EXPECT_EQ(records(Family::Metrics, ran.id), 1);
  auto [waited, waited_epoch] = dispatched("w1");
  ASSERT_TRUE(st().mark_cancelled(waited.id, std::nullopt, std::nullopt));
  EXPECT_EQ(records(Family::Metrics, waited.id), 0);
  (void)ran_epoch;
  (void)waited_epoch;
}

// A settle whose COMMIT went out and whose answer was lost landed with its
// metric row: the same settle written again is refused as superseded and
// adds no second row.
TEST_P(FencingTest, ASettleWhoseCommitAnswerWasLostLandedWithItsOneMetricRow) {
  ORVANE_REQUIRE(Capability::LosesAnswers, "the seam must send the COMMIT and lose its answer");
  auto lose_commit = [](std::string_view sql) -> std::optional<Fault> {
    if (sql == "COMMIT") return Fault::LostAnswer;
    return std::nullopt;
  };
  auto [done, epoch] = dispatched("w1");
  const AttemptFence fence{"w1", 0, epoch};
  const std::vector<BatchCompletion> batch{{done.id, "task", std::vector<uint8_t>{9}, 500, fence}};
  inject(lose_commit);
  EXPECT_FALSE(st().complete_batch(batch, std::nullopt));
  clear_faults();
  EXPECT_EQ(st().get_job(done.id, std::nullopt).value()->status, JobStatus::Complete);
  auto again = st().complete_batch(batch, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<FenceCheck>{FenceCheck::Superseded});
  EXPECT_EQ(records(Family::Metrics, done.id), 1);

  auto [failed, failed_epoch] = dispatched("w1");
  const FailedAttempt attempt{0, "boom", std::nullopt, std::nullopt, AttemptMetric{"task", 500}};
  inject(lose_commit);
  EXPECT_FALSE(st().schedule_retry(failed.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, failed_epoch}, attempt));
  clear_faults();
  EXPECT_EQ(st().get_job(failed.id, std::nullopt).value()->retry_count, 1);
  EXPECT_FALSE(st().schedule_retry(failed.id, now_ms(), std::nullopt, AttemptFence{"w1", 0, failed_epoch}, attempt));
  EXPECT_EQ(records(Family::Metrics, failed.id), 1);
  EXPECT_EQ(records(Family::Errors, failed.id), 1);
}

// Regression: the error row of a settled attempt took the write's own clock
// reading, not the settle's, so a retry's run time and the error it follows
// (or a dead letter and its error row) disagreed by the time between them.
TEST_P(FencingTest, ASettledAttemptsErrorRowAndDeadLetterTakeTheSettlesTime) {
  auto [job, epoch] = dispatched("w1");
  const int64_t settled_at = now_ms() - 60'000;  // no write could read this clock
  ASSERT_TRUE(st().schedule_retry(job.id, settled_at + 1500, std::nullopt, AttemptFence{"w1", 0, epoch},
                                  FailedAttempt{0, "first", std::nullopt, settled_at}));
  EXPECT_EQ(error_of(job.id, 0).failed_at, settled_at);
  EXPECT_EQ(st().get_job(job.id, std::nullopt).value()->scheduled_at, settled_at + 1500);

  ASSERT_EQ(claim_all().size(), 1u);
  auto next = st().claim_execution(job.id, "w1");
  ASSERT_TRUE(next && *next);
  ASSERT_TRUE(st().move_to_dead_letter(*st().get_job(job.id, std::nullopt).value(), "second", std::nullopt, false,
                                       AttemptFence{"w1", 1, **next},
                                       FailedAttempt{1, "second", std::nullopt, settled_at + 1}));
  EXPECT_EQ(error_of(job.id, 1).failed_at, settled_at + 1);
  EXPECT_EQ(dead_letter_failed_at(job.id), settled_at + 1);
}

// Regression: a completion was fenced by a separate call before it, so a
// claim that moved in between (a reclaim, a retry) was overwritten by the
// superseded attempt's result.
TEST_P(FencingTest, ACompletionUnderASupersededFenceWritesNothing) {
  auto [job, epoch] = dispatched("w1");
  auto moved = st().reclaim_execution(job.id, "w1", "w2");
  ASSERT_TRUE(moved && moved->reclaimed);
  struct Case {
    const char* what;
    AttemptFence fence;
  };
  const std::vector<Case> cases = {
      {"the old owner and epoch", {"w1", 0, epoch}},
      {"the new owner under the old epoch", {"w2", 0, epoch}},
      {"another attempt", {"w2", 1, moved->epoch}},
  };
  const std::vector<uint8_t> result{7};
  for (const Case& c : cases) {
    auto done = st().complete_job(job.id, result, std::nullopt, c.fence);
    ASSERT_TRUE(done) << c.what << ": " << done.error().message();
    EXPECT_EQ(*done, FenceCheck::Superseded) << c.what;
    EXPECT_EQ(live(job.id, "status"), "1") << c.what;
    EXPECT_EQ(records(Family::Archived), 0) << c.what;
    EXPECT_EQ(owner_of(job.id), "w2") << c.what;
  }
  auto current = st().complete_job(job.id, result, std::nullopt, AttemptFence{"w2", 0, moved->epoch});
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(*current, FenceCheck::Current);
  EXPECT_EQ(archived(job.id, "status"), "2");
  EXPECT_EQ(records(Family::Claims), 0);
  // Once it is complete, a late result of any attempt is superseded, not an error.
  auto late = st().complete_job(job.id, result, std::nullopt, AttemptFence{"w2", 0, moved->epoch});
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, FenceCheck::Superseded);
}

TEST_P(FencingTest, ABatchCompletesTheEntriesWhoseFenceHoldsAndWritesNothingForASupersededOne) {
  auto [kept, kept_epoch] = dispatched("w1");
  auto [lost, lost_epoch] = dispatched("w1");
  auto moved = st().reclaim_execution(lost.id, "w1", "w2");
  ASSERT_TRUE(moved && moved->reclaimed);
  auto done = st().complete_batch(
      {BatchCompletion{kept.id, kept.task_name, std::nullopt, 5, AttemptFence{"w1", 0, kept_epoch}},
       BatchCompletion{lost.id, lost.task_name, std::nullopt, 5, AttemptFence{"w1", 0, lost_epoch}}},
      std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::vector<FenceCheck>{FenceCheck::Current, FenceCheck::Superseded}));
  EXPECT_EQ(archived(kept.id, "status"), "2");
  EXPECT_EQ(live(lost.id, "status"), "1");
  EXPECT_EQ(records(Family::Metrics, kept.id), 1);
  EXPECT_EQ(records(Family::Metrics, lost.id), 0);
  EXPECT_EQ(owner_of(lost.id), "w2");
}

// An attempt its worker abandoned at a stop goes back to Pending with its
// retry count kept, a note in the task log and its claim gone, so its late
// result is fenced out; under a fence that no longer holds (the job was
// taken over, or settled meanwhile) nothing is written.
TEST_P(FencingTest, AnAbandonedAttemptIsPutBackUnchargedOnlyWhileItsFenceHolds) {
  const std::string note = "worker w1 stopped";
  // Settled meanwhile: a put-back under the settled attempt's fence is refused.
  auto [done, done_epoch] = dispatched("w1");
  const AttemptFence settled{"w1", 0, done_epoch};
  ASSERT_TRUE(st().complete_job(done.id, std::nullopt, std::nullopt, settled));
  auto refused = st().release_abandoned(done.id, settled, now_ms(), done.task_name, note, std::nullopt);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(archived(done.id, "status"), "2");
  EXPECT_EQ(records(Family::Logs, done.id), 0);

  auto [job, epoch] = dispatched("w1");
  for (const AttemptFence& f :
       {AttemptFence{"w1", 0, epoch + 1}, AttemptFence{"w2", 0, epoch}, AttemptFence{"w1", 1, epoch}}) {
    auto put = st().release_abandoned(job.id, f, now_ms(), job.task_name, note, std::nullopt);
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_FALSE(*put);
  }
  EXPECT_EQ(live(job.id, "status"), "1");
  EXPECT_EQ(records(Family::Logs, job.id), 0);

  const AttemptFence current{"w1", 0, epoch};
  auto put = st().release_abandoned(job.id, current, now_ms(), job.task_name, note, std::nullopt);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_TRUE(*put);
  auto back = st().get_job(job.id, std::nullopt).value();
  EXPECT_EQ(back->status, JobStatus::Pending);
  EXPECT_EQ(back->retry_count, 0);
  EXPECT_EQ(records(Family::Claims, job.id), 0);
  EXPECT_EQ(records(Family::Errors, job.id), 0) << "not a failed attempt";
  auto logs = st().get_task_logs(job.id, std::nullopt);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].message, note);
  EXPECT_EQ((*logs)[0].level, "WARNING");
  auto late = st().complete_job(job.id, std::vector<uint8_t>{7}, std::nullopt, current);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(*late, FenceCheck::Superseded) << "the abandoned attempt's late result";
}

TEST_P(FencingTest, ClaimWithoutEpochAcceptsAnyEpochAndClaimsAreWrittenOnce) {
  Job job = enqueue();
  ASSERT_EQ(claim_all().size(), 1u);
  backend().add_execution_claim(job.id, "w1");
  EXPECT_FALSE(superseded(job.id, "w1", 0, 42));

  Job other = enqueue();
  ASSERT_EQ(claim_all().size(), 1u);
  auto epochs = st().claim_executions({job.id, other.id}, "w1");
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->size(), 2u);
  EXPECT_FALSE((*epochs)[0].has_value()) << "already claimed";
  ASSERT_TRUE((*epochs)[1].has_value());
  EXPECT_GE(*(*epochs)[1], 0);
  auto single = st().claim_execution(other.id, "w2");
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->has_value());
}

TEST_P(FencingTest, AClaimWithAnOwnerWritesEachExecutionClaimAndReplacesAStaleOne) {
  // A Pending job still carrying the claim of an earlier attempt whose
  // put-back could not clear it.
  Job stale = enqueue("q");
  backend().add_execution_claim(stale.id, "w0", 7);
  Job fresh = enqueue("q");
  auto batch = st().claim_batch({"q"}, now_ms(), std::nullopt, 10, {}, "w1");
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->claimed.size(), 2u);
  ASSERT_EQ(batch->epochs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& id = batch->claimed[i].id;
    EXPECT_EQ(owner_of(id), "w1");
    EXPECT_EQ(claim_of(id)->epoch, std::to_string(batch->epochs[i]));
    EXPECT_FALSE(superseded(id, "w1", 0, batch->epochs[i]));
  }
  EXPECT_TRUE(superseded(stale.id, "w0", 0, 7)) << "the stale claim's attempt stays fenced out";

  Job single = enqueue("d");
  auto one = st().dequeue({"d"}, now_ms(), std::nullopt, {}, "w2");
  ASSERT_TRUE(one && one->claimed && one->epoch);
  EXPECT_EQ(owner_of(single.id), "w2");
  EXPECT_EQ(claim_of(single.id)->epoch, std::to_string(*one->epoch));
  // Without an owner the claim writes no execution claim, as before.
  Job bare = enqueue("d");
  auto unowned = st().dequeue({"d"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(unowned && unowned->claimed);
  EXPECT_FALSE(unowned->epoch);
  EXPECT_EQ(records(Family::Claims, bare.id), 0);
}

TEST_P(FencingTest, StaleClaimRowsAnywhereInABatchAreReplacedAndEveryJobIsClaimedOnce) {
  // A claim whose execution-claim insert meets a stale row must still take
  // each due job exactly once, whichever of them hold such rows and in
  // either order, and leave nothing locked for the next claim.
  struct Case {
    const char* name;
    std::vector<size_t> stale;  // positions, in enqueue order, of jobs holding a stale claim
    bool lifo;
  };
  const Case cases[] = {
      {"first", {0}, false},      {"middle", {2}, false},          {"last", {4}, false},
      {"several", {1, 3}, false}, {"all", {0, 1, 2, 3, 4}, false}, {"newest first", {0, 4}, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "stale" + std::to_string(round++);
    std::vector<Job> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(enqueue(queue));
    for (size_t i : c.stale) backend().add_execution_claim(jobs[i].id, "w0", 7);
    LifoQueues lifo;
    if (c.lifo) lifo[queue] = true;
    auto batch = st().claim_batch({queue}, now_ms(), std::nullopt, 10, lifo, "w1");
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->claimed.size(), jobs.size());
    ASSERT_EQ(batch->epochs.size(), jobs.size());
    std::set<std::string> seen;
    for (size_t i = 0; i < batch->claimed.size(); ++i) {
      const std::string& id = batch->claimed[i].id;
      EXPECT_TRUE(seen.insert(id).second) << id << " claimed twice";
      EXPECT_EQ(owner_of(id), "w1");
      EXPECT_EQ(claim_of(id)->epoch, std::to_string(batch->epochs[i]));
      EXPECT_FALSE(superseded(id, "w1", 0, batch->epochs[i]));
    }
    EXPECT_EQ(batch->claimed.front().id, c.lifo ? jobs.back().id : jobs.front().id);
    for (size_t i : c.stale) EXPECT_TRUE(superseded(jobs[i].id, "w0", 0, 7)) << "stale attempt fenced out";
    auto again = st().claim_batch({queue}, now_ms(), std::nullopt, 10, {}, "w2");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->claimed.empty());
  }
  // The one-job claim takes the same path.
  Job single = enqueue("stale-one");
  backend().add_execution_claim(single.id, "w0", 7);
  auto one = st().dequeue({"stale-one"}, now_ms(), std::nullopt, {}, "w3");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(one->claimed && one->epoch);
  EXPECT_EQ(one->claimed->id, single.id);
  EXPECT_EQ(owner_of(single.id), "w3");
  EXPECT_EQ(claim_of(single.id)->epoch, std::to_string(*one->epoch));
  EXPECT_TRUE(superseded(single.id, "w0", 0, 7));
}

TEST_P(FencingTest, EpochsStayWithinTheNonNegativeRange) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(enqueue().id);
  ASSERT_EQ(claim_all().size(), 200u);
  auto epochs = st().claim_executions(ids, "w");
  ASSERT_TRUE(epochs);
  for (const auto& e : *epochs) {
    ASSERT_TRUE(e.has_value());
    EXPECT_GE(*e, 0);
  }
  for (const StoreRows::Claim& c : backend().store_rows().claims) EXPECT_FALSE(c.epoch.starts_with('-')) << c.job_id;
}

TEST_P(FencingTest, SettleDeadlineIsCollectedOnceAndProtectsOldClaims) {
  auto [job, epoch] = dispatched("w1");
  const int64_t deadline = now_ms() + 10'000;
  backend().set_settle_deadline(job.id, deadline);

  auto early = st().claim_settle(job.id, SettleMode::deadline_passed(deadline - 1), std::nullopt);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, SettleOutcome::Kept) << "deadline still ahead: skipped";
  auto wrong = st().claim_settle(job.id, SettleMode::exact_epoch(epoch + 1), std::nullopt);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, SettleOutcome::Kept);
  auto foreign = st().claim_settle(job.id, SettleMode::unconditional(), "other-ns");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(*foreign, SettleOutcome::Kept);

  // An old claim with a deadline ahead survives the purge; one without is
  // deleted (the claim an attempt left on a job back in Pending).
  backend().age_execution_claim(job.id);
  Job plain = enqueue();
  backend().add_execution_claim(plain.id, "w1", 3);
  auto purged = st().purge_execution_claims(now_ms() - 3'600'000);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(records(Family::Claims, job.id), 1);

  auto at = st().claim_settle(job.id, SettleMode::deadline_passed(deadline), std::nullopt);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, SettleOutcome::Collected) << "collected at the deadline";
  auto twice = st().claim_settle(job.id, SettleMode::unconditional(), std::nullopt);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, SettleOutcome::Kept) << "collected only once";
}

TEST_P(FencingTest, AResultIsCurrentOnlyWhileItsAttemptHoldsTheJob) {
  Job job = enqueue("default", {}, "n");
  ASSERT_EQ(claim_all("default", "n").size(), 1u);
  auto claimed = st().claim_execution(job.id, "a:b");
  ASSERT_TRUE(claimed && *claimed);
  const int64_t epoch = **claimed;
  struct Case {
    const char* what;
    std::string id, owner;
    int32_t attempt;
    std::optional<int64_t> epoch;
    std::optional<std::string> ns;
    FenceCheck expected;
  };
  const Case cases[] = {
      {"its own claim", job.id, "a:b", 0, epoch, "n", FenceCheck::Current},
      {"no namespace asked", job.id, "a:b", 0, epoch, std::nullopt, FenceCheck::Current},
      {"an empty namespace", job.id, "a:b", 0, epoch, "",
       backend().has(Capability::EmptyNamespaceGuardsAFence) ? FenceCheck::Superseded : FenceCheck::Current},
      {"a caller without an epoch", job.id, "a:b", 0, std::nullopt, "n", FenceCheck::Current},
      {"an owner that is a prefix of the holder", job.id, "a", 0, epoch, "n", FenceCheck::Superseded},
      {"an owner that is the holder's tail", job.id, "b", 0, epoch, "n", FenceCheck::Superseded},
      {"another epoch", job.id, "a:b", 0, epoch + 1, "n", FenceCheck::Superseded},
      {"an older attempt", job.id, "a:b", -1, epoch, "n", FenceCheck::Superseded},
      {"another namespace", job.id, "a:b", 0, epoch, "m", FenceCheck::Superseded},
      {"no such job", "no-such-job", "a:b", 0, epoch, std::nullopt, FenceCheck::Superseded},
  };
  for (const Case& c : cases) {
    auto got = st().check_fence(c.id, c.owner, c.attempt, c.epoch, c.ns);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

// Regression (Redis): a missing claim passed the fence silently, so an
// attempt whose claim had been taken from it still had its results recorded.
// The SQL backends pass it, their claim guard adopting the missing claim.
TEST_P(FencingTest, AMissingClaimSupersedesAnAttemptDispatchedWithAnEpochUnlessTheFenceAdoptsIt) {
  auto [job, epoch] = dispatched("w1");
  ASSERT_TRUE(st().clear_execution_claim(job.id, std::nullopt));
  EXPECT_EQ(superseded(job.id, "w1", 0, epoch), !backend().has(Capability::PassesAFenceOverAMissingClaim));
  EXPECT_FALSE(superseded(job.id, "w1", 0, std::nullopt)) << "an attempt dispatched without one is not fenced";
}

TEST_P(FencingTest, AReclaimMovesOnlyTheClaimItExpects) {
  auto [job, epoch] = dispatched("a:b");
  struct Case {
    const char* what;
    std::string owner;
    std::optional<int64_t> epoch;
    std::optional<int32_t> attempt;
  };
  for (const Case& c :
       {Case{"an owner that is a prefix of the holder", "a", std::nullopt, std::nullopt},
        Case{"another epoch", "a:b", epoch + 1, std::nullopt}, Case{"another attempt", "a:b", epoch, 1}}) {
    auto got = st().reclaim_execution(job.id, c.owner, "me", c.epoch, c.attempt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->reclaimed) << c.what;
    ASSERT_EQ(owner_of(job.id), "a:b") << c.what;
    EXPECT_EQ(claim_of(job.id)->epoch, std::to_string(epoch)) << c.what;
  }
  auto none = st().reclaim_execution("no-claim", "a:b", "me");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->reclaimed);
  EXPECT_EQ(records(Family::Claims, "no-claim"), 0);

  auto got = st().reclaim_execution(job.id, "a:b", "me", epoch, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->reclaimed);
  ASSERT_EQ(owner_of(job.id), "me");
  EXPECT_EQ(claim_of(job.id)->epoch, std::to_string(got->epoch));
}

TEST_P(FencingTest, OfTwoConcurrentClaimantsOfOneJobExactlyOneWins) {
  ORVANE_ARRANGE(other, open_other());
  for (int round = 0; round < 20; ++round) {
    Job job = enqueue();
    ASSERT_EQ(claim_all().size(), 1u);
    std::atomic<int> won{0};
    auto claimant = [&](const Storage& store, std::string owner) {
      auto got = store.claim_execution(job.id, owner);
      ASSERT_TRUE(got) << got.error().message();
      if (*got) won.fetch_add(1);
    };
    std::thread a(claimant, std::cref(st()), "a");
    std::thread b(claimant, std::cref(other), "b");
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(records(Family::Claims, job.id), 1);
  }
}

TEST_P(FencingTest, ClearingAClaimUnderAnotherNamespaceLeavesIt) {
  Job job = enqueue("default", {}, "a");
  ASSERT_EQ(claim_all("default", "a").size(), 1u);
  ASSERT_TRUE(st().claim_execution(job.id, "w1").value());
  ASSERT_TRUE(st().clear_execution_claim(job.id, std::string("b")));
  EXPECT_EQ(owner_of(job.id), "w1");
  ASSERT_TRUE(st().clear_execution_claim("no-such-job", std::string("a"))) << "nothing to clear is no error";
  ASSERT_TRUE(st().clear_execution_claim(job.id, std::string("a")));
  EXPECT_EQ(records(Family::Claims, job.id), 0);
}

TEST_P(FencingTest, ASettleDeadlineIsCollectedOnlyUnderItsMode) {
  struct Case {
    const char* what;
    std::optional<int64_t> claim_epoch;
    std::optional<int64_t> deadline;
    SettleMode mode;
    std::optional<std::string> job_ns, ns;
    SettleOutcome expected;
  };
  const Case cases[] = {
      {"no deadline", 7, std::nullopt, SettleMode::unconditional(), "a", std::nullopt, SettleOutcome::Kept},
      {"unconditional", 7, 100, SettleMode::unconditional(), "a", std::nullopt, SettleOutcome::Collected},
      {"the claim's epoch", 7, 100, SettleMode::exact_epoch(7), "a", std::nullopt, SettleOutcome::Collected},
      {"another epoch", 7, 100, SettleMode::exact_epoch(8), "a", std::nullopt, SettleOutcome::Kept},
      {"a claim without an epoch", std::nullopt, 100, SettleMode::exact_epoch(7), "a", std::nullopt,
       SettleOutcome::Kept},
      {"the deadline itself", 7, 100, SettleMode::deadline_passed(100), "a", std::nullopt, SettleOutcome::Collected},
      {"a deadline ahead", 7, 101, SettleMode::deadline_passed(100), "a", std::nullopt, SettleOutcome::Kept},
      {"the job's namespace", 7, 100, SettleMode::unconditional(), "a", "a", SettleOutcome::Collected},
      {"another namespace", 7, 100, SettleMode::unconditional(), "a", "b", SettleOutcome::Kept},
      {"a namespace asked of a job without one", 7, 100, SettleMode::unconditional(), std::nullopt, "a",
       SettleOutcome::Kept},
  };
  for (const Case& c : cases) {
    Job job = enqueue("default", {}, c.job_ns);
    backend().add_execution_claim(job.id, "w", c.claim_epoch);
    if (c.deadline) backend().set_settle_deadline(job.id, *c.deadline);
    auto got = st().claim_settle(job.id, c.mode, c.ns);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
    if (!c.deadline) continue;
    // A deadline is collected once: what is left is collected by the next
    // unconditional settle.
    auto again = st().claim_settle(job.id, SettleMode::unconditional(), c.job_ns);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c.expected == SettleOutcome::Kept ? SettleOutcome::Collected : SettleOutcome::Kept) << c.what;
  }
}

// Regression: the purge removed every claim older than its cutoff, so a job
// running for more than an hour lost its fence and was never recovered.
TEST_P(FencingTest, ThePurgeNeverRemovesTheClaimOfARunningJob) {
  auto [job, epoch] = dispatched("w1");
  backend().age_execution_claim(job.id);
  auto n = st().purge_execution_claims(now_ms());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  auto claim = claim_of(job.id);
  ASSERT_TRUE(claim) << "the running job lost its claim";
  EXPECT_EQ(claim->epoch, std::to_string(epoch));
  EXPECT_FALSE(superseded(job.id, "w1", 0, epoch));
  // Its worker dies: the orphan scan finds the job by that claim.
  auto orphans = st().recover_orphaned_jobs({"w2"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans) << orphans.error().message();
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].job.id, job.id);
  EXPECT_EQ((*orphans)[0].owner, "w1");
}

TEST_P(FencingTest, ThePurgeRemovesClaimsTakenBeforeItsCutoffOfJobsThatNoLongerRun) {
  const int64_t now = now_ms();
  // Claims taken at time 1 of Pending jobs: plain, with a settle deadline
  // still ahead, and with one passed.
  Job plain = enqueue(), due = enqueue(), past = enqueue();
  for (const Job& j : {plain, due, past}) backend().add_execution_claim(j.id, "w", 1);
  backend().set_settle_deadline(due.id, now + 60'000);
  backend().set_settle_deadline(past.id, now - 60'000);
  auto at_cutoff = st().purge_execution_claims(1);
  ASSERT_TRUE(at_cutoff) << at_cutoff.error().message();
  EXPECT_EQ(*at_cutoff, 0u) << "taken at the cutoff, not before it";
  auto n = st().purge_execution_claims(2);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(records(Family::Claims, plain.id), 0);
  EXPECT_EQ(records(Family::Claims, past.id), 0);
  EXPECT_EQ(records(Family::Claims, due.id), 1) << "the target may still settle it";
  auto again = st().purge_execution_claims(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

ORVANE_STORAGE_SUITE(FencingTest);

}  // namespace
}  // namespace orvane::storage::testing

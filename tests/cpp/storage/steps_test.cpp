// Durable steps: commit and replay, sleeps that park the job and keep their
// first deadline, the caps at and past each ceiling, the claim fence, racing
// commits of one position, divergence, and a session over the storage step
// store.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/step/session.hpp"
#include "core/storage/storage_step_store.hpp"
#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

// Drives commit_run, commit_sleep and load_steps through the storage facade, then a step::Session
// built on the same store. Most cases get a running job and its claim epoch from dispatched("w1")
// and put owner, attempt and epoch into a StepLease, which has to match the claim for a commit to
// pass. A commit answers true when the step was already stored and false when it is new, so
// EXPECT_FALSE(commit(...)) is the normal first write. Positions count up from 0 without gaps, so
// the order of commits inside a case matters. Refusals are checked by their message or code, and
// often by the rows left behind.
constexpr StepLimits kDefaults{};

StepCommit run_step(const std::string& job, std::string key, int32_t seq, std::optional<std::string> result) {
  return StepCommit{job, std::move(key), seq, StepKind::Run, std::move(result)};
}
// A sleep has no result, and its deadline is not part of the step: it goes to commit_sleep as an
// argument of its own.
StepCommit sleep_step(const std::string& job, std::string key, int32_t seq) {
  return StepCommit{job, std::move(key), seq, StepKind::Sleep, std::nullopt};
}

class StepsTest : public StorageTest {
 protected:
  // Returns whether the step was already stored, not whether the commit worked. An error also
  // comes back as false, but by then EXPECT_TRUE has failed the case.
  bool commit(const StepLease& lease, const StepCommit& step, StepLimits limits = kDefaults) {
    auto r = st().commit_run(lease, step, limits, std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  // Gives the error text for an exact comparison. A commit that goes through by mistake fails the
  // case and gives an empty string, because a successful result has no error to read.
  std::string refusal(const StepLease& lease, const StepCommit& step, StepLimits limits = kDefaults) {
    auto r = st().commit_run(lease, step, limits, std::nullopt);
    EXPECT_FALSE(r) << "committed";
    return r ? std::string() : r.error().message();
  }
  int64_t steps_of(const std::string& id) {
    auto loaded = st().load_steps(id, std::nullopt);
    EXPECT_TRUE(loaded) << loaded.error().message();
    // -1 matches no expected count, so a failed load cannot pass for a job with 0 steps.
    return loaded ? static_cast<int64_t>(loaded->size()) : -1;
  }
  Job job_of(const std::string& id) {
    auto job = st().get_job(id, std::nullopt);
    // Two layers are tested: the read itself may fail, or it may succeed and find no job. The
    // empty Job lets the caller go on to its own checks after the failure is recorded.
    EXPECT_TRUE(job && *job) << "no job " << id;
    return job && *job ? **job : Job{};
  }
  // Whether `owner` holds an execution claim on the job.
  bool claimed_by(const std::string& owner, const std::string& id) {
    auto held = st().jobs_claimed_by(owner, std::nullopt);
    EXPECT_TRUE(held) << held.error().message();
    if (!held) return false;
    return std::any_of(held->begin(), held->end(), [&](const OrphanedJob& o) { return o.job.id == id; });
  }
};

TEST_P(StepsTest, CommittedStepsLoadInOrderAndAnIdenticalCommitIsAlreadyThere) {
  auto [job, epoch] = dispatched("w1");
  StepLease lease{"w1", 0, epoch};
  EXPECT_FALSE(commit(lease, run_step(job.id, "a#0", 0, "xyz")));
  EXPECT_FALSE(commit(lease, run_step(job.id, "b#0", 1, std::nullopt)));
  EXPECT_TRUE(commit(lease, run_step(job.id, "a#0", 0, "xyz"))) << "the same step again";
  // The step was stored with no result, and an empty string compares equal to that. The load below
  // still reports it as nullopt.
  EXPECT_TRUE(commit(lease, run_step(job.id, "b#0", 1, ""))) << "an empty result equals none";

  auto steps = st().load_steps(job.id, std::nullopt);
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].step_key, "a#0");
  EXPECT_EQ((*steps)[0].seq, 0);
  EXPECT_EQ((*steps)[0].kind, StepKind::Run);
  EXPECT_EQ((*steps)[0].result, "xyz");
  EXPECT_EQ((*steps)[1].result, std::nullopt);
  EXPECT_EQ((*steps)[0].wake_at, std::nullopt);
  EXPECT_EQ((*steps)[1].wake_at, std::nullopt);
  // Key, position and result length are those of the stored step; just the last letter differs, so
  // the refusal has to come from comparing the result's content.
  EXPECT_EQ(refusal(lease, run_step(job.id, "a#0", 0, "xyZ")),
            fmt::format("step divergence on job {} at position 0: expected the stored result of 'a#0', found a "
                        "different result for the same step",
                        job.id));
}

TEST_P(StepsTest, LoadWithANamespaceSeesOnlyThatNamespacesRows) {
  Job job = enqueue("default", {}, std::string("tenant"));
  ASSERT_EQ(claim_all("default", std::string("tenant")).size(), 1u);
  // claim_all makes the job Running without an execution claim, so there is no epoch to put in the
  // lease.
  StepLease lease{"w1", 0, std::nullopt};
  auto r = st().commit_run(lease, run_step(job.id, "a#0", 0, "x"), kDefaults, std::string("tenant"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(st().load_steps(job.id, std::string("tenant"))->size(), 1u);
  // A foreign namespace gets an empty list, not an error.
  EXPECT_EQ(st().load_steps(job.id, std::string("other"))->size(), 0u);
  EXPECT_EQ(st().load_steps(job.id, std::nullopt)->size(), 1u);
}

TEST_P(StepsTest, ASleepParksTheJobAndARepeatedSleepKeepsItsFirstDeadline) {
  auto [job, epoch] = dispatched("w1");
  StepLease lease{"w1", 0, epoch};
  ASSERT_FALSE(commit(lease, run_step(job.id, "a#0", 0, "x")));
  const int64_t wake = now_ms() - 1000;  // already due, so the next claim takes it
  auto slept = st().commit_sleep(lease, sleep_step(job.id, "nap#0", 1), wake, kDefaults, std::nullopt);
  ASSERT_TRUE(slept) << slept.error().message();
  // The flag says whether the sleep was already stored, and the time is the deadline in force.
  EXPECT_EQ(*slept, (SleepCommit{false, wake}));
  const Job parked = job_of(job.id);
  EXPECT_EQ(parked.status, JobStatus::Pending);
  EXPECT_EQ(parked.scheduled_at, wake);
  EXPECT_EQ(parked.started_at, std::nullopt);
  EXPECT_EQ(parked.retry_count, 0) << "a sleep spends no retry";
  EXPECT_FALSE(claimed_by("w1", job.id)) << "the claim is given up";

  // The woken attempt: claimed again, its claim adopted by the first commit.
  ASSERT_EQ(claim_all().size(), 1u);
  // The repeat asks for wake + 99999 but gets the stored wake back with the flag set, so replaying
  // a sleep cannot push its deadline out. The attempt is still 0 because the sleep spent no retry,
  // and w2 can take over because parking gave up w1's claim.
  auto again = st().commit_sleep(StepLease{"w2", 0, std::nullopt}, sleep_step(job.id, "nap#0", 1), wake + 99999,
                                 kDefaults, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (SleepCommit{true, wake}));
  EXPECT_EQ(job_of(job.id).scheduled_at, wake);
  EXPECT_EQ(steps_of(job.id), 2);
  auto loaded = st().load_steps(job.id, std::nullopt);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[1].kind, StepKind::Sleep);
  EXPECT_EQ((*loaded)[1].wake_at, wake);
}

TEST_P(StepsTest, ACommitUnderASupersededClaimIsRefusedAndWritesNothing) {
  auto [job, epoch] = dispatched("w1");
  // The valid lease is {w1, 0, epoch}. Each stale one differs from it in a single field, first the
  // epoch, then the owner, then the attempt, so a fence that ignored one of them would be caught.
  for (const StepLease& stale : {StepLease{"w1", 0, epoch + 1}, StepLease{"w2", 0, epoch}, StepLease{"w1", 1, epoch}}) {
    auto r = st().commit_run(stale, run_step(job.id, "a#0", 0, "x"), kDefaults, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ClaimLost) << stale.owner << " " << stale.attempt;
    auto s = st().commit_sleep(stale, sleep_step(job.id, "nap#0", 0), 5, kDefaults, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "execution claim lost for job " + job.id);
  }
  // The lease itself is valid here, so the namespace is the one ground for refusal.
  auto r = st().commit_run(StepLease{"w1", 0, epoch}, run_step(job.id, "a#0", 0, "x"), kDefaults, std::string("ns"));
  ASSERT_FALSE(r) << "another namespace";
  // Seven refused commits came before this count: two for each of the three stale leases and one
  // for the namespace.
  EXPECT_EQ(steps_of(job.id), 0);
  EXPECT_EQ(job_of(job.id).status, JobStatus::Running) << "a refused sleep leaves the job running";
}

TEST_P(StepsTest, AJobWithoutAClaimRowIsAdoptedByTheFirstCommit) {
  Job job = enqueue();
  ASSERT_EQ(claim_all().size(), 1u);
  // Epoch 7 was never handed out, but with no claim row there is nothing to compare it with, and
  // the commit takes the claim for w1.
  EXPECT_FALSE(commit(StepLease{"w1", 0, 7}, run_step(job.id, "a#0", 0, "x")));
  EXPECT_TRUE(claimed_by("w1", job.id));
  // The same kind of lease without an epoch would have been adopted before w1's commit; now the
  // claim has an owner and w2 is shut out.
  auto r = st().commit_run(StepLease{"w2", 0, std::nullopt}, run_step(job.id, "b#0", 1, "y"), kDefaults, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ClaimLost);
  Job pending = enqueue();
  auto p =
      st().commit_run(StepLease{"w1", 0, std::nullopt}, run_step(pending.id, "a#0", 0, "x"), kDefaults, std::nullopt);
  ASSERT_FALSE(p) << "a job that is not running is never adopted";
  EXPECT_FALSE(claimed_by("w1", pending.id));
}

TEST_P(StepsTest, DivergingCommitsAreRefusedWithWhatWasExpected) {
  auto [job, epoch] = dispatched("w1");
  StepLease lease{"w1", 0, epoch};
  ASSERT_FALSE(commit(lease, run_step(job.id, "a#0", 0, "x")));
  const std::string head = fmt::format("step divergence on job {} at position ", job.id);
  EXPECT_EQ(refusal(lease, run_step(job.id, "b#0", 0, "x")),
            head + "0: expected a run step 'a#0', found a run step 'b#0'");
  // Position 1 is the next free one, so the reused key alone causes this refusal.
  EXPECT_EQ(refusal(lease, run_step(job.id, "a#0", 1, "x")),
            head + "1: expected an unused step key, found 'a#0', already committed at position 0");
  // One step is stored, so the next position is 1; accepting 2 would leave a gap.
  EXPECT_EQ(refusal(lease, run_step(job.id, "c#0", 2, "x")), head + "2: expected position 1, found position 2");
  auto s = st().commit_sleep(lease, sleep_step(job.id, "nap#0", 0), 5, kDefaults, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), head + "0: expected a run step 'a#0', found a sleep step 'nap#0'");
  // commit_sleep takes a deadline with each call, so a sleep without one has to be seeded straight
  // into the store. A repeat then has no first deadline to return and is refused as a divergence.
  backend().seed_undated_sleep(job.id, 1, "nap#0");
  s = st().commit_sleep(lease, sleep_step(job.id, "nap#0", 1), 5, kDefaults, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::StepDivergence);
  EXPECT_EQ(s.error().message(), head + "1: expected a sleep step with a deadline, found 'nap#0' with none");
  EXPECT_EQ(job_of(job.id).status, JobStatus::Running);
}

// One commit made on top of `recorded` stored steps. The limits stand in the order bytes of one
// result, bytes of all results, number of steps.
struct CapCase {
  const char* label;
  StepLimits limits;
  int64_t recorded;        // rows already there
  int64_t recorded_bytes;  // result_len of each
  size_t result_bytes;     // the new step's result
  std::string refusal;     // "{}" for the step key; empty: accepted
};

// Larger than each built-in ceiling, so the ceiling decides: a caller's limit can lower a cap but
// not raise it.
constexpr uint64_t kHuge = UINT64_MAX;

TEST_P(StepsTest, CapsHoldAtAndPastEachCeiling) {
  // The cases come in pairs around a boundary, where equal is accepted and one more is refused.
  // For the total, 67108863 stored bytes plus 1 reach the ceiling and plus 2 give 67108865. With
  // the smaller cap, two rows of 4 bytes plus 3 new ones make 11 > 10.
  const CapCase cases[] = {
      {"result_at_ceiling", {kHuge, kHuge, kHuge}, 0, 0, 1048576, ""},
      {"result_past_ceiling", {kHuge, kHuge, kHuge}, 0, 0, 1048577, "step bytes limit: 1048577 > 1048576"},
      {"result_at_smaller_cap", {4, kHuge, kHuge}, 0, 0, 4, ""},
      {"result_past_smaller_cap", {4, kHuge, kHuge}, 0, 0, 5, "step bytes limit: 5 > 4"},
      {"total_at_ceiling", {kHuge, kHuge, kHuge}, 1, 67108863, 1, ""},
      {"total_past_ceiling", {kHuge, kHuge, kHuge}, 1, 67108863, 2, "total bytes limit: 67108865 > 67108864"},
      {"total_past_smaller_cap", {kHuge, 10, kHuge}, 2, 4, 3, "total bytes limit: 11 > 10"},
      {"count_at_ceiling", {kHuge, kHuge, kHuge}, 99999, 0, 1, ""},
      {"count_past_ceiling", {kHuge, kHuge, kHuge}, 100000, 0, 1, "step count limit: 100001 > 100000"},
      {"count_past_smaller_cap", {kHuge, kHuge, 3}, 3, 0, 1, "step count limit: 4 > 3"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new job for each case keeps seeded steps from adding up. Jobs of earlier cases are already
    // claimed, so dispatched still finds exactly one due job.
    auto [job, epoch] = dispatched("w1");
    if (c.recorded) backend().seed_run_steps(job.id, c.recorded, c.recorded_bytes);
    // With rows seeded at 0 to recorded - 1, `recorded` is the next free position, which keeps the
    // divergence checks out of the way.
    const auto step = run_step(job.id, "new#0", static_cast<int32_t>(c.recorded), std::string(c.result_bytes, 'r'));
    auto r = st().commit_run(StepLease{"w1", 0, epoch}, step, c.limits, std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::StepLimitExceeded);
    EXPECT_EQ(r.error().message(), "step 'new#0' exceeds the " + c.refusal);
    EXPECT_EQ(steps_of(job.id), c.recorded);
  }
  // A sleep counts against the step count but carries no bytes.
  auto [job, epoch] = dispatched("w1");
  // Three steps of 0 bytes are stored under a count cap of 3, so the sleep would be the fourth.
  backend().seed_run_steps(job.id, 3, 0);
  auto s =
      st().commit_sleep(StepLease{"w1", 0, epoch}, sleep_step(job.id, "nap#0", 3), 5, {kHuge, kHuge, 3}, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "step 'nap#0' exceeds the step count limit: 4 > 3");
}

TEST_P(StepsTest, TwoConcurrentCommitsOfOnePositionOneWinsTheOtherFindsItCommitted) {
  // A second handle on the same store, so the race runs between two writers and not just two
  // threads of one.
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  // One round may happen to run the commits one after the other; repeating gives them more chances
  // to overlap.
  for (int round = 0; round < 8; ++round) {
    auto [job, epoch] = dispatched("w1");
    StepLease lease{"w1", 0, epoch};
    std::atomic<int> fresh{0}, already{0}, failed{0};
    std::string failure;
    auto race = [&](const Storage& store) {
      auto r = store.commit_run(lease, run_step(job.id, "a#0", 0, "same"), kDefaults, std::nullopt);
      if (!r) {
        failure = r.error().message();
        ++failed;
      } else {
        // True from commit_run means the step was already there. The loser of the race must land
        // here too, as the identical commit is no error.
        ++(*r ? already : fresh);
      }
    };
    std::thread a([&] { race(st()); });
    std::thread b([&] { race(*other); });
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0) << failure;
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(already.load(), 1);
    EXPECT_EQ(steps_of(job.id), 1);
  }
}

TEST_P(StepsTest, ASessionOverTheStorageStoreReplaysWhatAnEarlierAttemptCommitted) {
  auto [job, epoch] = dispatched("w1");
  // Each session gets a store over its own handle and a lease without an epoch. Both sessions
  // below pass attempt 0, so what the second one replays comes from the stored steps, not from
  // memory shared with the first.
  auto open = [&](int32_t attempt) {
    auto s = step::Session::open(std::make_unique<StorageStepStore>(st().clone_handle(), StepLease{"w1", attempt, {}}),
                                 job, StepLimits{});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  };
  {
    step::Session first = open(0);
    auto a = first.begin_run("charge", std::nullopt);
    ASSERT_TRUE(a);
    // Nothing is stored yet, so the caller has to run the step and commit it with the token.
    ASSERT_FALSE(a->memoized);
    EXPECT_EQ(a->idempotency_key, job.id + ":charge#0");
    // Regression: a decision that is not the pending one was written before
    // it was refused.
    step::PendingStep forged = *a->token;
    // Any position but the pending one, 0, makes the token a different decision.
    forged.position = 5;
    auto refused = first.commit_run(forged, "zzz");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "config error: step 'charge#0' of job " + job.id + " was committed out of turn");
    EXPECT_EQ(steps_of(job.id), 0);
    // The refused forgery must not use up the pending step, so the genuine token still commits.
    // After that nothing is pending, and the same token is refused.
    ASSERT_TRUE(first.commit_run(*a->token, "paid"));
    auto again = first.commit_run(*a->token, "paid");
    ASSERT_FALSE(again) << "committed twice";
    EXPECT_FALSE(first.unrun_steps_warning());
  }
  step::Session second = open(0);
  auto a = second.begin_run("charge", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->memoized, "paid");
  // A replayed step has nothing left to commit, hence no token.
  EXPECT_FALSE(a->token);
  auto b = second.begin_run("ship", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->token->position, 1);

  // A failed store commit keeps the pending step for the same decision.
  ASSERT_TRUE(st().schedule_retry(job.id, now_ms(), std::nullopt));
  auto lost = second.commit_run(*b->token, "boxed");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), ErrorCode::ClaimLost);
  // Had the failed commit dropped the pending step, this call would report a commit out of turn
  // instead of ClaimLost.
  auto lost_again = second.commit_run(*b->token, "boxed");
  ASSERT_FALSE(lost_again);
  EXPECT_EQ(lost_again.error().code(), ErrorCode::ClaimLost) << "the same decision may be committed again";
}

ORVANE_STORAGE_SUITE(StepsTest);

}  // namespace
}  // namespace orvane::storage::testing

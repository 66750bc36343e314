// The batch claim on Redis: which jobs a claim takes and in which order, the
// keys a claimed job moves between, the candidates it cancels instead, what
// it returns when a later step fails, and two claimers sharing one queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/storage/redis_backend/pool.hpp"
#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

class ClaimTest : public LiveJobsTest {};

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

TEST_F(ClaimTest, AClaimedJobIsRunningUnderItsOwnersClaimAndLeavesThePendingKeys) {
  NewJob in = job("q");
  in.debounce_key = "d";
  Job j = put_live(in);
  const int64_t now = now_ms();
  auto got = rs().claim_batch({"q"}, now, std::nullopt, 5, {}, std::string_view("w:9"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  ASSERT_EQ(got->epochs.size(), 1u);
  const Job& c = got->claimed.front();
  EXPECT_EQ(c.status, JobStatus::Running);
  EXPECT_EQ(c.started_at, now);
  EXPECT_EQ(live(j.id), c);
  EXPECT_TRUE(members(key({"jobs", "status", "0"})).empty());
  EXPECT_EQ(members(key({"jobs", "status", "1"})), std::vector<std::string>{j.id});
  EXPECT_TRUE(zmembers(key({"queue", "q", "pending"})).empty());
  EXPECT_TRUE(zmembers(key({"jobs", "debounce", "-", "d"})).empty());
  EXPECT_EQ(get(key({"exec_claim", j.id})), fmt::format("w:9:{}.{}", now, got->epochs.front()));
  EXPECT_EQ(zscore(key({"exec_claims", "by_time"}), j.id), static_cast<double>(now));
  EXPECT_GE(got->epochs.front(), 0);
}

TEST_F(ClaimTest, WithoutAnOwnerNoClaimIsWritten) {
  Job j = put_live(job("q"));
  ClaimOutcome got = claim("q", 5, std::nullopt);
  ASSERT_EQ(ids_of(got.claimed), std::vector<std::string>{j.id});
  EXPECT_TRUE(got.epochs.empty());
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
}

TEST_F(ClaimTest, HigherPriorityFirstThenTheEarlierRunTime) {
  const int64_t now = now_ms();
  NewJob a = job("q"), b = job("q"), c = job("q");
  a.priority = 1;
  a.scheduled_at = now - 10;
  b.priority = 5;
  b.scheduled_at = now - 1;
  c.priority = 1;
  c.scheduled_at = now - 20;
  Job ja = put_live(a), jb = put_live(b), jc = put_live(c);
  ClaimOutcome got = claim("q", 10);
  EXPECT_EQ(ids_of(got.claimed), (std::vector<std::string>{jb.id, jc.id, ja.id}));
}

TEST_F(ClaimTest, AQueueServedNewestFirstTakesTheLatestRunTimeOfEachPriority) {
  const int64_t now = now_ms();
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) {
    NewJob in = job("q");
    in.scheduled_at = now - 100 + i;
    jobs.push_back(put_live(in));
  }
  NewJob urgent = job("q");
  urgent.priority = 9;
  urgent.scheduled_at = now - 500;
  Job ju = put_live(urgent);
  auto got = rs().claim_batch({"q"}, now, std::nullopt, 10, {{"q", true}}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), (std::vector<std::string>{ju.id, jobs[2].id, jobs[1].id, jobs[0].id}));
}

// Regression: a window of 100 candidates read from the head of the pending
// set, whether due or not, let delayed jobs of a higher priority hide every
// due job behind them.
TEST_F(ClaimTest, DelayedJobsOfAHigherPriorityDoNotHideDueJobsBehindThem) {
  const int64_t now = now_ms();
  redis_backend::Pipeline pipe;
  for (int i = 0; i < 450; ++i) {
    NewJob in = job("q");
    in.priority = 50;
    in.scheduled_at = now + 3'600'000;
    Job j = Job::create(in);
    redis_backend::pipe_new_live_job(rs(), pipe, j, j.to_json());
  }
  {
    auto c = conn();
    ASSERT_TRUE(c.run(pipe));
  }
  Job due = put_live(job("q"));
  ClaimOutcome got = claim("q", 1);
  EXPECT_EQ(ids_of(got.claimed), std::vector<std::string>{due.id});
}

TEST_F(ClaimTest, AJobNotYetDueStaysPending) {
  NewJob in = job("q");
  in.scheduled_at = now_ms() + 60'000;
  Job j = put_live(in);
  EXPECT_TRUE(claim("q").claimed.empty());
  EXPECT_EQ(live(j.id)->status, JobStatus::Pending);
  EXPECT_EQ(zmembers(key({"queue", "q", "pending"})), std::vector<std::string>{j.id});
}

TEST_F(ClaimTest, ASchedulerClaimsOnlyTheJobsOfItsOwnNamespace) {
  NewJob none = job("q"), a = job("q"), b = job("q");
  a.namespace_ = "a";
  b.namespace_ = "b";
  Job jn = put_live(none), ja = put_live(a), jb = put_live(b);
  struct Case {
    std::optional<std::string> ns;
    std::string expected;
  };
  for (const Case& c : {Case{"a", ja.id}, Case{"b", jb.id}, Case{std::nullopt, jn.id}}) {
    ClaimOutcome got = claim("q", 10, "w1", c.ns);
    EXPECT_EQ(ids_of(got.claimed), std::vector<std::string>{c.expected}) << c.ns.value_or("(none)");
  }
}

TEST_F(ClaimTest, AJobPastItsExpiryIsCancelledAndOneExpiringNowIsClaimed) {
  const int64_t now = now_ms();
  NewJob at_now = job("q"), before = job("q");
  at_now.expires_at = now;
  before.expires_at = now - 1;
  Job ok = put_live(at_now), gone = put_live(before);
  auto got = rs().claim_batch({"q"}, now, std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), std::vector<std::string>{ok.id});
  ASSERT_EQ(ids_of(got->expired), std::vector<std::string>{gone.id});
  const Job& e = got->expired.front();
  EXPECT_EQ(e.status, JobStatus::Cancelled);
  EXPECT_EQ(e.completed_at, now);
  EXPECT_EQ(e.error, "expired before execution");
  EXPECT_FALSE(live(gone.id));
  EXPECT_EQ(archived(gone.id)->status, JobStatus::Cancelled);
  EXPECT_TRUE(zmembers(key({"queue", "q", "pending"})).empty());
}

TEST_F(ClaimTest, AJobRunsOnlyOnceEveryDependencyCompleted) {
  Job dep = put_live(job("other"));
  NewJob in = job("q");
  in.depends_on = {dep.id};
  Job child = put_live(in);
  cmd({"SADD", key({"job", child.id, "depends_on"}), dep.id});
  EXPECT_TRUE(claim("q").claimed.empty()) << "the dependency is still Pending";

  Job done = dep;
  done.status = JobStatus::Complete;
  done.completed_at = now_ms();
  auto c = conn();
  ASSERT_TRUE(redis_backend::store_job_transition(rs(), c, done, JobStatus::Pending));
  EXPECT_EQ(ids_of(claim("q").claimed), std::vector<std::string>{child.id});
}

TEST_F(ClaimTest, AJobWhoseDependencyEndedWithoutCompletingIsTakenOut) {
  struct Case {
    JobStatus dep_status;
    std::string reason;
  };
  for (const Case& k :
       {Case{JobStatus::Dead, "dependency failed"}, Case{JobStatus::Cancelled, "dependency cancelled"}}) {
    Job dep = put_live(job("other"));
    NewJob in = job("q");
    in.depends_on = {dep.id};
    Job child = put_live(in);
    cmd({"SADD", key({"job", child.id, "depends_on"}), dep.id});
    Job ended = dep;
    ended.status = k.dep_status;
    ended.completed_at = now_ms();
    auto c = conn();
    ASSERT_TRUE(redis_backend::store_job_transition(rs(), c, ended, JobStatus::Pending));
    ClaimOutcome got = claim("q");
    EXPECT_TRUE(got.claimed.empty());
    ASSERT_EQ(ids_of(got.expired), std::vector<std::string>{child.id});
    EXPECT_EQ(got.expired.front().error, fmt::format("{}: {}", k.reason, dep.id));
    EXPECT_EQ(claim_take_out_reason(got.expired.front()), k.reason);
    EXPECT_EQ(archived(child.id)->status, JobStatus::Cancelled);
  }
}

TEST_F(ClaimTest, APendingEntryWithoutItsDocumentIsDropped) {
  cmd({"ZADD", key({"queue", "q", "pending"}), "1", "ghost"});
  Job j = put_live(job("q"));
  EXPECT_EQ(ids_of(claim("q").claimed), std::vector<std::string>{j.id});
  EXPECT_TRUE(zmembers(key({"queue", "q", "pending"})).empty());
}

TEST_F(ClaimTest, APendingDocumentOutsideThePendingStatusSetIsLeftInPlace) {
  Job j = put_live(job("q"));
  cmd({"SREM", key({"jobs", "status", "0"}), j.id});
  EXPECT_TRUE(claim("q").claimed.empty());
  EXPECT_EQ(live(j.id)->status, JobStatus::Pending);
}

TEST_F(ClaimTest, APendingDocumentThatStillCarriesAStartTimeIsClaimedWithANewOne) {
  Job j = Job::create(job("q"));
  j.started_at = 5;
  put_document(j);
  const int64_t now = now_ms();
  auto got = rs().claim_batch({"q"}, now, std::nullopt, 1, {}, std::string_view("w1"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids_of(got->claimed), std::vector<std::string>{j.id});
  EXPECT_EQ(got->claimed.front().started_at, now);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  EXPECT_EQ(members(key({"jobs", "status", "1"})), std::vector<std::string>{j.id});
  ASSERT_EQ(got->epochs.size(), 1u);
  EXPECT_EQ(get(key({"exec_claim", j.id})), fmt::format("w1:{}.{}", now, got->epochs.front()));
}

TEST_F(ClaimTest, TheBudgetSpansTheQueuesInOrder) {
  for (int i = 0; i < 5; ++i) put_live(job("a"));
  Job b = put_live(job("b"));
  auto five = rs().claim_batch({"a", "b"}, now_ms(), std::nullopt, 5, {}, std::nullopt);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->claimed.size(), 5u);
  EXPECT_EQ(live(b.id)->status, JobStatus::Pending) << "the budget was spent before b";
  auto none = rs().claim_batch({"a", "b"}, now_ms(), std::nullopt, 0, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->claimed.empty());
  EXPECT_EQ(live(b.id)->status, JobStatus::Pending);
}

TEST_F(ClaimTest, DequeueTakesTheFirstQueueThatHasADueJob) {
  NewJob later = job("a");
  later.scheduled_at = now_ms() + 60'000;
  put_live(later);
  Job b = put_live(job("b"));
  auto got = rs().dequeue({"a", "b"}, now_ms(), std::nullopt, {}, std::string_view("w1"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->claimed);
  EXPECT_EQ(got->claimed->id, b.id);
  EXPECT_TRUE(got->epoch);
  auto empty = rs().dequeue({"a", "b"}, now_ms(), std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->claimed);
}

// Regression: an error in a later queue dropped the jobs earlier queues had
// already switched to Running, leaving them Running under nobody's dispatch.
TEST_F(ClaimTest, JobsClaimedBeforeALaterQueueFailsAreReturned) {
  Job a1 = put_live(job("a")), a2 = put_live(job("a"));
  put_live(job("b"));
  std::atomic<int> scripts{0};
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what.starts_with("EVALSHA") && scripts.fetch_add(1) == 1) return CoreError::redis("injected");
    return std::nullopt;
  });
  auto got = rs().claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {}, std::string_view("w1"));
  rs().pool().set_fault_hook({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), (std::vector<std::string>{a1.id, a2.id}));
  EXPECT_EQ(got->epochs.size(), 2u);
}

// Regression: a failure after the claim script ran (here the cancelling of
// an expired candidate) lost the jobs the script had claimed.
TEST_F(ClaimTest, JobsTheScriptClaimedAreReturnedWhenALaterStepOfTheQueueFails) {
  NewJob old = job("q");
  old.expires_at = now_ms() - 1000;
  Job expired = put_live(old);
  Job j = put_live(job("q"));
  rs().pool().set_fault_hook([](std::string_view what) -> std::optional<CoreError> {
    if (what == "DEL") return CoreError::redis("injected");
    return std::nullopt;
  });
  auto got = rs().claim_batch({"q"}, now_ms(), std::nullopt, 10, {}, std::string_view("w1"));
  rs().pool().set_fault_hook({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), std::vector<std::string>{j.id});
  EXPECT_EQ(got->epochs.size(), 1u);
  EXPECT_EQ(live(expired.id)->status, JobStatus::Pending) << "cancelled by a later claim";
}

TEST_F(ClaimTest, AFailureBeforeAnythingWasClaimedIsReturned) {
  put_live(job("q"));
  rs().pool().set_fault_hook([](std::string_view what) -> std::optional<CoreError> {
    if (what.starts_with("EVALSHA")) return CoreError::redis("injected");
    return std::nullopt;
  });
  auto got = rs().claim_batch({"q"}, now_ms(), std::nullopt, 10, {}, std::nullopt);
  auto one = rs().dequeue({"q"}, now_ms(), std::nullopt, {}, std::nullopt);
  rs().pool().set_fault_hook({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "redis error: injected");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "redis error: injected");
}

TEST_F(ClaimTest, TwoClaimersOnOneQueueNeverTakeTheSameJob) {
  constexpr int kJobs = 300;
  redis_backend::Pipeline pipe;
  std::set<std::string> all;
  for (int i = 0; i < kJobs; ++i) {
    Job j = Job::create(job("q"));
    all.insert(j.id);
    redis_backend::pipe_new_live_job(rs(), pipe, j, j.to_json());
  }
  {
    auto c = conn();
    ASSERT_TRUE(c.run(pipe));
  }
  RedisStorage other = open_other();
  std::vector<std::string> taken[2];
  auto worker = [&](const RedisStorage& store, std::vector<std::string>& out, std::string owner) {
    while (true) {
      auto got = store.claim_batch({"q"}, now_ms(), std::nullopt, 8, {}, std::string_view(owner));
      ASSERT_TRUE(got) << got.error().message();
      if (got->claimed.empty()) return;
      for (const Job& j : got->claimed) out.push_back(j.id);
    }
  };
  std::thread t1(worker, std::cref(rs()), std::ref(taken[0]), "w1");
  std::thread t2(worker, std::cref(other), std::ref(taken[1]), "w2");
  t1.join();
  t2.join();
  std::multiset<std::string> seen(taken[0].begin(), taken[0].end());
  seen.insert(taken[1].begin(), taken[1].end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all) << "a job claimed twice or never";
  // Each job's claim names the claimer that returned it.
  for (int w = 0; w < 2; ++w) {
    for (const std::string& id : taken[w]) {
      auto value = get(key({"exec_claim", id}));
      ASSERT_TRUE(value);
      EXPECT_TRUE(value->starts_with(w == 0 ? "w1:" : "w2:")) << *value;
    }
  }
}

TEST(ClaimBatchFactor, RedisClaimsUpToEightJobsAPassWithoutAConfiguredBatchSize) {
  EXPECT_EQ(RedisStorage::claim_batch_factor(), 8u);
}

}  // namespace
}  // namespace orvane::storage::testing

// The batch claim on Redis, as its script and keys carry it: the keys a
// claimed job moves between, the stored states the script repairs or leaves,
// and what it returns when a step after the script fails. Which jobs a claim
// takes, in which order, and two claimers on one queue are the storage
// suite's (tests/cpp/storage/claims_test.cpp).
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
  const int64_t after = now_ms();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  ASSERT_EQ(got->epochs.size(), 1u);
  const Job& c = got->claimed.front();
  EXPECT_EQ(c.status, JobStatus::Running);
  // Dated when the script ran: not before the time asked at.
  ASSERT_TRUE(c.started_at.has_value());
  EXPECT_GE(*c.started_at, now);
  EXPECT_LE(*c.started_at, after);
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

TEST_F(ClaimTest, AJobNotYetDueStaysPending) {
  NewJob in = job("q");
  in.scheduled_at = now_ms() + 60'000;
  Job j = put_live(in);
  EXPECT_TRUE(claim("q").claimed.empty());
  EXPECT_EQ(live(j.id)->status, JobStatus::Pending);
  EXPECT_EQ(zmembers(key({"queue", "q", "pending"})), std::vector<std::string>{j.id});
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
  ASSERT_TRUE(got->claimed.front().started_at.has_value());
  EXPECT_GE(*got->claimed.front().started_at, now);
  EXPECT_EQ(live(j.id)->status, JobStatus::Running);
  EXPECT_EQ(members(key({"jobs", "status", "1"})), std::vector<std::string>{j.id});
  ASSERT_EQ(got->epochs.size(), 1u);
  EXPECT_EQ(get(key({"exec_claim", j.id})), fmt::format("w1:{}.{}", now, got->epochs.front()));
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

// Regression: a candidate the claim takes out (expired, or its dependency
// ended) was read and written back Cancelled without a guard, so two
// claimers that met it at once both took it out and both reported it: two or
// three job.cancelled events for one job.
TEST_F(ClaimTest, ACandidateTwoClaimersTakeOutAtOnceIsReportedByOne) {
  NewJob old = job("q");
  old.expires_at = now_ms() - 1000;
  Job expired = put_live(old);
  RedisStorage other = open_other();
  std::optional<std::vector<Job>> others;
  bool scripted = false;
  rs().pool().set_fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what.starts_with("EVALSHA")) scripted = true;
    // After the claim's script, between its read of the candidate and its
    // write: the other claimer takes it out.
    if (scripted && what == "SET" && !others) {
      auto got = other.claim_batch({"q"}, now_ms(), std::nullopt, 10, {}, std::string_view("w2"));
      EXPECT_TRUE(got) << got.error().message();
      others = got ? got->expired : std::vector<Job>{};
    }
    return std::nullopt;
  });
  auto got = rs().claim_batch({"q"}, now_ms(), std::nullopt, 10, {}, std::string_view("w1"));
  rs().pool().set_fault_hook({});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(others.has_value());
  EXPECT_EQ(ids_of(*others), std::vector<std::string>{expired.id});
  EXPECT_TRUE(got->expired.empty()) << "taken out by the other claimer, and reported again";
  EXPECT_EQ(archived(expired.id)->status, JobStatus::Cancelled);
}

TEST_F(ClaimTest, ThroughTheFacadeAPassClaimsUpToEightJobsWithoutAConfiguredBatchSize) {
  EXPECT_EQ(st().claim_batch_factor(), 8u);
  for (int i = 0; i < 10; ++i) put_live(job("q"));
  auto got = st().claim_batch({"q"}, now_ms(), std::nullopt, st().claim_batch_factor(), {}, std::string_view("w1"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->claimed.size(), 8u);
  EXPECT_EQ(got->epochs.size(), 8u);
}

// A claim reads and writes a batch of candidates at once: the ones it may
// not take (no document, outside the Pending set) must stay out of its
// writes, and each job it takes must carry the epoch returned beside it.
TEST_F(ClaimTest, ABatchSkipsTheCandidatesItMayNotTakeAndGivesEachJobItsOwnEpoch) {
  std::vector<Job> jobs;
  for (int i = 0; i < 10; ++i) {
    NewJob in = job("q");
    in.scheduled_at = 1000 + i;  // the claim order
    jobs.push_back(put_live(in));
  }
  cmd({"SREM", key({"jobs", "status", "0"}), jobs[2].id});
  cmd({"DEL", key({"job", jobs[4].id})});
  const int64_t now = now_ms();
  auto got = rs().claim_batch({"q"}, now, std::nullopt, 6, {}, std::string_view("w1"));
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<std::string> expected{jobs[0].id, jobs[1].id, jobs[3].id, jobs[5].id, jobs[6].id, jobs[7].id};
  EXPECT_EQ(ids_of(got->claimed), expected);
  ASSERT_EQ(got->epochs.size(), expected.size());
  std::set<int64_t> distinct(got->epochs.begin(), got->epochs.end());
  EXPECT_EQ(distinct.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(get(key({"exec_claim", expected[i]})), fmt::format("w1:{}.{}", now, got->epochs[i])) << i;
    EXPECT_EQ(live(expected[i]), got->claimed[i]);
  }
  std::vector<std::string> running = expected;
  std::ranges::sort(running);
  EXPECT_EQ(members(key({"jobs", "status", "1"})), running);
  EXPECT_EQ(zmembers(key({"queue", "q", "pending"})), (std::vector<std::string>{jobs[2].id, jobs[8].id, jobs[9].id}))
      << "the stale entry is dropped, the one outside the Pending set stays";
  EXPECT_EQ(live(jobs[2].id)->status, JobStatus::Pending);
  EXPECT_FALSE(exists(key({"exec_claim", jobs[2].id})));
  const std::vector<std::string> still_pending = members(key({"jobs", "status", "0"}));
  for (const std::string& id : expected) EXPECT_EQ(std::ranges::count(still_pending, id), 0) << id;
  for (const Job& j : {jobs[8], jobs[9]}) EXPECT_EQ(std::ranges::count(still_pending, j.id), 1) << j.id;
}

}  // namespace
}  // namespace orvane::storage::testing

// Execution claims and the fence on Redis: exclusive claiming, the reclaim
// that moves a claim only from the owner, epoch and attempt it expects, the
// settle markers, the purge that never strips a running job of its claim,
// and the fence check of results.
#include "core/storage/redis_backend/execution_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::claim_epoch_of;
using redis_backend::claim_owner_of;

class ExecutionClaimTest : public LiveJobsTest {
 protected:
  void set_claim(const std::string& id, const std::string& value, int64_t at) {
    cmd({"SET", key({"exec_claim", id}), value});
    cmd({"ZADD", key({"exec_claims", "by_time"}), std::to_string(at), id});
  }
};

TEST(ClaimValue, TheOwnerIsEverythingBeforeTheLastColon) {
  EXPECT_EQ(claim_owner_of("a:b:880.7"), "a:b");
  EXPECT_EQ(claim_owner_of("w"), "w");
  EXPECT_EQ(claim_epoch_of("a:b:880.7"), 7);
  EXPECT_EQ(claim_epoch_of("w:880"), std::nullopt);
  EXPECT_EQ(claim_epoch_of("w:88x.7"), std::nullopt);
  EXPECT_EQ(redis_backend::claim_value("w:9", 880, 42), "w:9:880.42");
  EXPECT_EQ(redis_backend::claim_value("w", 880, std::nullopt), "w:880");
}

TEST(EpochScript, ReplacesEveryPlaceholder) {
  EXPECT_EQ(redis_backend::epoch_script("a ARGV[EPOCH] b ARGV[EPOCH]", "ARGV[7]"), "a ARGV[7] b ARGV[7]");
  EXPECT_EQ(redis_backend::epoch_script("no placeholder", "ARGV[7]"), "no placeholder");
}

TEST(DrawEpoch, EpochsFitASigned64BitInteger) {
  for (int i = 0; i < 1000; ++i) EXPECT_GE(redis_backend::draw_epoch(), 0);
}

TEST_F(ExecutionClaimTest, ABatchWritesTheClaimsOfFreeJobsOnly) {
  auto empty = rs().claim_executions({}, "w1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  set_claim("j2", "other:1.1", 1);
  auto got = rs().claim_executions({"j1", "j2"}, "w1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_TRUE((*got)[0]);
  EXPECT_FALSE((*got)[1]);
  EXPECT_EQ(claim_epoch_of(*get(key({"exec_claim", "j1"}))), (*got)[0]);
  EXPECT_EQ(get(key({"exec_claim", "j2"})), "other:1.1");
  EXPECT_EQ(zmembers(key({"exec_claims", "by_time"})), (std::vector<std::string>{"j2", "j1"}));
}

TEST_F(ExecutionClaimTest, OfTwoConcurrentClaimantsOfOneJobExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "job" + std::to_string(round);
    RedisStorage other = open_other();
    std::atomic<int> won{0};
    auto claimant = [&](const RedisStorage& store, std::string owner) {
      auto got = store.claim_execution(id, owner);
      ASSERT_TRUE(got) << got.error().message();
      if (*got) won.fetch_add(1);
    };
    std::thread a(claimant, std::cref(rs()), "a");
    std::thread b(claimant, std::cref(other), "b");
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
  }
}

TEST_F(ExecutionClaimTest, ClearingWithAnotherNamespaceLeavesTheClaim) {
  NewJob in = job("q");
  in.namespace_ = "a";
  auto [j, epoch] = running(in);
  ASSERT_TRUE(rs().clear_execution_claim(j.id, std::string("b")));
  EXPECT_TRUE(exists(key({"exec_claim", j.id})));
  ASSERT_TRUE(rs().clear_execution_claim("no-such-job", std::string("a")));
  ASSERT_TRUE(rs().clear_execution_claim(j.id, std::string("a")));
  EXPECT_FALSE(exists(key({"exec_claim", j.id})));
  EXPECT_TRUE(zmembers(key({"exec_claims", "by_time"})).empty());
}

TEST_F(ExecutionClaimTest, AReclaimMovesOnlyTheClaimItExpects) {
  auto [j, epoch] = running(job("q"), "a:b");
  const std::string before = *get(key({"exec_claim", j.id}));
  struct Case {
    const char* what;
    std::string owner;
    std::optional<int64_t> epoch;
    std::optional<int32_t> attempt;
  };
  for (const Case& c :
       {Case{"another owner", "a", std::nullopt, std::nullopt}, Case{"another epoch", "a:b", epoch + 1, std::nullopt},
        Case{"another attempt", "a:b", epoch, j.retry_count + 1}}) {
    auto got = rs().reclaim_execution(j.id, c.owner, "me", c.epoch, c.attempt);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->reclaimed) << c.what;
    EXPECT_EQ(get(key({"exec_claim", j.id})), before) << c.what;
  }
  auto none = rs().reclaim_execution("no-claim", "a:b", "me");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reclaimed);

  auto got = rs().reclaim_execution(j.id, "a:b", "me", epoch, j.retry_count);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->reclaimed);
  const std::string after = *get(key({"exec_claim", j.id}));
  EXPECT_EQ(claim_owner_of(after), "me");
  EXPECT_EQ(claim_epoch_of(after), got->epoch);
}

// Regression: a reclaim by attempt took over a claim its job had outlived
// (the job back to Pending with the claim kept), fencing out the next run.
TEST_F(ExecutionClaimTest, AReclaimByAttemptLeavesAClaimWhoseJobNoLongerRuns) {
  auto [j, epoch] = running(job("q"), "w1");
  ASSERT_TRUE(rs().reschedule(j.id, now_ms() + 60'000, std::nullopt));
  auto got = rs().reclaim_execution(j.id, "w1", "me", std::nullopt, j.retry_count);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->reclaimed);
  EXPECT_EQ(claim_owner_of(*get(key({"exec_claim", j.id}))), "w1");
}

TEST_F(ExecutionClaimTest, SettleMarkersAreCollectedOnlyUnderTheirMode) {
  struct Case {
    const char* what;
    std::string claim;
    std::optional<int64_t> marker;
    SettleMode mode;
    std::optional<std::string> ns;
    SettleOutcome expected;
  };
  const Case cases[] = {
      {"no marker", "w:1.7", std::nullopt, SettleMode::unconditional(), std::nullopt, SettleOutcome::Kept},
      {"unconditional", "w:1.7", 100, SettleMode::unconditional(), std::nullopt, SettleOutcome::Collected},
      {"the claim's epoch", "w:1.7", 100, SettleMode::exact_epoch(7), std::nullopt, SettleOutcome::Collected},
      {"another epoch", "w:1.7", 100, SettleMode::exact_epoch(8), std::nullopt, SettleOutcome::Kept},
      {"a claim without epoch", "w:1", 100, SettleMode::exact_epoch(7), std::nullopt, SettleOutcome::Kept},
      {"deadline equal", "w:1.7", 100, SettleMode::deadline_passed(100), std::nullopt, SettleOutcome::Collected},
      {"deadline later", "w:1.7", 101, SettleMode::deadline_passed(100), std::nullopt, SettleOutcome::Kept},
      {"the job's namespace", "w:1.7", 100, SettleMode::unconditional(), "a", SettleOutcome::Collected},
      {"another namespace", "w:1.7", 100, SettleMode::unconditional(), "b", SettleOutcome::Kept},
  };
  for (const Case& c : cases) {
    NewJob in = job("q");
    in.namespace_ = "a";
    Job j = put_live(in);
    cmd({"SET", key({"exec_claim", j.id}), c.claim});
    if (c.marker) cmd({"SET", key({"claim_settle", j.id}), std::to_string(*c.marker)});
    auto got = rs().claim_settle(j.id, c.mode, c.ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
    EXPECT_EQ(exists(key({"claim_settle", j.id})), c.marker && c.expected == SettleOutcome::Kept) << c.what;
  }
}

TEST_F(ExecutionClaimTest, ANamespaceGuardKeepsTheMarkerOfAJobWithoutANamespace) {
  Job j = put_live(job("q"));
  cmd({"SET", key({"claim_settle", j.id}), "1"});
  auto got = rs().claim_settle(j.id, SettleMode::unconditional(), std::string("a"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, SettleOutcome::Kept);
}

// Regression: the purge removed every claim older than its cutoff, so a job
// running for more than an hour lost its fence and was never recovered.
TEST_F(ExecutionClaimTest, ThePurgeNeverRemovesTheClaimOfARunningJob) {
  auto [j, epoch] = running(job("q"));
  const std::string value = *get(key({"exec_claim", j.id}));
  cmd({"ZADD", key({"exec_claims", "by_time"}), "1", j.id});  // claimed long ago
  auto n = rs().purge_execution_claims(now_ms());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(get(key({"exec_claim", j.id})), value);
  auto fence = rs().check_fence(j.id, "w1", j.retry_count, epoch, std::nullopt);
  ASSERT_TRUE(fence);
  EXPECT_EQ(*fence, FenceCheck::Current);
}

TEST_F(ExecutionClaimTest, ThePurgeRemovesOldClaimsOfJobsThatNoLongerRun) {
  const int64_t now = now_ms();
  Job pending = put_live(job("q"));
  set_claim(pending.id, "w:1.1", 100);
  set_claim("gone", "w:1.1", 100);
  set_claim("at-cutoff", "w:1.1", 200);
  set_claim("marker-due", "w:1.1", 100);
  cmd({"SET", key({"claim_settle", "marker-due"}), std::to_string(now + 60'000)});
  set_claim("marker-past", "w:1.1", 100);
  cmd({"SET", key({"claim_settle", "marker-past"}), std::to_string(now - 60'000)});
  auto n = rs().purge_execution_claims(200);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(exists(key({"exec_claim", pending.id})));
  EXPECT_FALSE(exists(key({"exec_claim", "gone"})));
  EXPECT_FALSE(exists(key({"exec_claim", "marker-past"})));
  EXPECT_TRUE(exists(key({"exec_claim", "at-cutoff"}))) << "taken at the cutoff, not before it";
  EXPECT_TRUE(exists(key({"exec_claim", "marker-due"}))) << "the target may still settle it";
  EXPECT_EQ(zmembers(key({"exec_claims", "by_time"})), (std::vector<std::string>{"marker-due", "at-cutoff"}));
  auto again = rs().purge_execution_claims(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

class FenceTest : public ExecutionClaimTest {};

TEST_F(FenceTest, AResultIsCurrentOnlyWhileItsAttemptHoldsTheJob) {
  NewJob in = job("q");
  in.namespace_ = "n";
  auto [j, epoch] = running(in, "a:b");
  struct Case {
    const char* what;
    std::string owner;
    int32_t attempt;
    std::optional<int64_t> epoch;
    std::optional<std::string> ns;
    FenceCheck expected;
  };
  const Case cases[] = {
      {"its own lease", "a:b", j.retry_count, epoch, "n", FenceCheck::Current},
      {"no namespace asked", "a:b", j.retry_count, epoch, std::nullopt, FenceCheck::Current},
      {"an empty namespace is none", "a:b", j.retry_count, epoch, "", FenceCheck::Current},
      {"a caller without epoch", "a:b", j.retry_count, std::nullopt, "n", FenceCheck::Current},
      {"an owner that is a prefix", "a", j.retry_count, epoch, "n", FenceCheck::Superseded},
      {"another epoch", "a:b", j.retry_count, epoch + 1, "n", FenceCheck::Superseded},
      {"an older attempt", "a:b", j.retry_count - 1, epoch, "n", FenceCheck::Superseded},
      {"another namespace", "a:b", j.retry_count, epoch, "m", FenceCheck::Superseded},
  };
  for (const Case& c : cases) {
    auto got = rs().check_fence(j.id, c.owner, c.attempt, c.epoch, c.ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST_F(FenceTest, AClaimWithoutEpochAdmitsAnyEpochOfItsOwner) {
  auto [j, epoch] = running(job("q"), "w");
  cmd({"SET", key({"exec_claim", j.id}), "w:880"});
  auto got = rs().check_fence(j.id, "w", j.retry_count, epoch + 5, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, FenceCheck::Current);
}

TEST_F(FenceTest, AJobThatMovedOnSupersedesTheAttempt) {
  auto [j, epoch] = running(job("q"));
  ASSERT_TRUE(rs().schedule_retry(j.id, now_ms(), std::nullopt));
  auto retried = rs().check_fence(j.id, "w1", j.retry_count, epoch, std::nullopt);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, FenceCheck::Superseded) << "back to Pending, retry_count advanced";
  auto missing = rs().check_fence("no-such-job", "w1", 0, epoch, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, FenceCheck::Superseded);
}

// Regression: a missing claim passed the fence silently, so an attempt whose
// claim had been taken from it still had its results recorded.
TEST_F(FenceTest, AMissingClaimSupersedesAnAttemptDispatchedWithAnEpoch) {
  auto [j, epoch] = running(job("q"));
  cmd({"DEL", key({"exec_claim", j.id})});
  auto with_epoch = rs().check_fence(j.id, "w1", j.retry_count, epoch, std::nullopt);
  ASSERT_TRUE(with_epoch);
  EXPECT_EQ(*with_epoch, FenceCheck::Superseded);
  auto without = rs().check_fence(j.id, "w1", j.retry_count, std::nullopt, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, FenceCheck::Current);
}

TEST_F(FenceTest, AnUnreadableJobDocumentFailsTheCheck) {
  cmd({"SET", key({"job", "bad"}), "{not json"});
  auto got = rs().check_fence("bad", "w1", 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("redis error: ")) << got.error().message();
}

}  // namespace
}  // namespace orvane::storage::testing

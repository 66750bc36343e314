// Named locks and token buckets on Redis.
#include <thread>

#include "core/json/json.hpp"
#include "core/storage/clock.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using LockTest = RedisOpsTest;

TEST_F(LockTest, AcquireWritesTheFourFieldsAndTheKeyExpiry) {
  const int64_t before = now_ms();
  ASSERT_TRUE(*rs().acquire_lock("orvane:reaper", "w1", 15000));
  const int64_t after = now_ms();
  auto info = rs().get_lock_info("orvane:reaper");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->lock_name, "orvane:reaper");
  EXPECT_EQ((*info)->owner_id, "w1");
  EXPECT_GE((*info)->acquired_at, before);
  EXPECT_LE((*info)->acquired_at, after);
  EXPECT_EQ((*info)->expires_at, (*info)->acquired_at + 15000);
  EXPECT_EQ(integer({"PEXPIRETIME", k({"lock", "orvane:reaper"})}), (*info)->expires_at);
}

TEST_F(LockTest, AHeldLockRefusesEveryAcquirerItsHolderIncluded) {
  ASSERT_TRUE(*rs().acquire_lock("l", "a", 60000));
  const auto held = *rs().get_lock_info("l");
  EXPECT_FALSE(*rs().acquire_lock("l", "a", 60000));
  EXPECT_FALSE(*rs().acquire_lock("l", "b", 60000));
  EXPECT_EQ(*rs().get_lock_info("l"), held);
}

TEST_F(LockTest, ALockExpiringExactlyNowOrBeforeIsTakenOver) {
  cmd({"HSET", k({"lock", "l"}), "lock_name", "l", "owner_id", "old", "acquired_at", "1", "expires_at",
       std::to_string(now_ms() - 1)});
  ASSERT_TRUE(*rs().acquire_lock("l", "new", 60000));
  EXPECT_EQ((*rs().get_lock_info("l"))->owner_id, "new");
  // The old owner no longer extends or releases it.
  EXPECT_FALSE(*rs().extend_lock("l", "old", 60000));
  EXPECT_FALSE(*rs().release_lock("l", "old"));
}

TEST_F(LockTest, ExtendAndReleaseBelongToTheOwnerOnRecord) {
  EXPECT_FALSE(*rs().extend_lock("l", "a", 1000));
  EXPECT_FALSE(*rs().release_lock("l", "a"));
  EXPECT_EQ(integer({"EXISTS", k({"lock", "l"})}), 0);
  ASSERT_TRUE(*rs().acquire_lock("l", "a", 600000));
  const auto taken = **rs().get_lock_info("l");
  EXPECT_FALSE(*rs().extend_lock("l", "b", 1000));
  EXPECT_EQ(**rs().get_lock_info("l"), taken);
  // A shorter TTL moves the expiry earlier, the key's own too.
  ASSERT_TRUE(*rs().extend_lock("l", "a", 5000));
  const auto shorter = **rs().get_lock_info("l");
  EXPECT_LT(shorter.expires_at, taken.expires_at);
  EXPECT_EQ(shorter.acquired_at, taken.acquired_at);
  EXPECT_EQ(integer({"PEXPIRETIME", k({"lock", "l"})}), shorter.expires_at);
  EXPECT_FALSE(*rs().release_lock("l", "b"));
  EXPECT_TRUE(*rs().release_lock("l", "a"));
  EXPECT_FALSE(*rs().release_lock("l", "a"));
  EXPECT_EQ(*rs().get_lock_info("l"), std::nullopt);
}

TEST_F(LockTest, LockInfoReadsMissingOrMalformedFieldsAsDefaults) {
  cmd({"HSET", k({"lock", "l"}), "acquired_at", "abc", "expires_at", "+42"});
  auto info = rs().get_lock_info("l");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, (LockRow{"l", "", 0, 42}));
}

TEST_F(LockTest, ReapDeletesOnlyLapsedLocks) {
  EXPECT_EQ(*rs().reap_expired_locks(now_ms()), 0u);
  const int64_t now = now_ms();
  for (int i = 0; i < 150; ++i)
    cmd({"HSET", k({"lock", "lapsed" + std::to_string(i)}), "owner_id", "x", "expires_at", std::to_string(now)});
  ASSERT_TRUE(*rs().acquire_lock("held", "x", 600000));
  cmd({"HSET", k({"lock", "no_expiry"}), "owner_id", "x"});
  EXPECT_EQ(*rs().reap_expired_locks(now), 150u);
  EXPECT_TRUE(*rs().get_lock_info("held"));
  EXPECT_TRUE(*rs().get_lock_info("no_expiry"));
  EXPECT_FALSE(*rs().get_lock_info("lapsed0"));
}

TEST_F(LockTest, AStoredValueOfAnotherTypeIsARedisError) {
  cmd({"SET", k({"lock", "l"}), "x"});
  auto taken = rs().acquire_lock("l", "a", 1000);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), ErrorCode::Redis);
  EXPECT_FALSE(rs().reap_expired_locks(now_ms()));
}

TEST_F(LockTest, OfTwoThreadsRacingForAFreeLockExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> wins{0};
    auto take = [&](const char* owner) {
      auto got = rs().acquire_lock("race", owner, 60000);
      ASSERT_TRUE(got) << got.error().message();
      if (*got) ++wins;
    };
    std::thread a(take, "a"), b(take, "b");
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    const auto holder = (*rs().get_lock_info("race"))->owner_id;
    ASSERT_TRUE(*rs().release_lock("race", holder));
  }
}

TEST_F(LockTest, TheFacadeElectionExtendsItsOwnLockAndScopesNamespaces) {
  EXPECT_TRUE(*st().acquire_or_extend_lock("orvane:retention", "s1", 300000));
  EXPECT_TRUE(*st().acquire_or_extend_lock("orvane:retention", "s1", 300000));
  EXPECT_FALSE(*st().acquire_or_extend_lock("orvane:retention", "s2", 300000));
  ASSERT_TRUE(*st().acquire_lock(std::string("acme"), "job", "o", 1000));
  EXPECT_TRUE(*st().acquire_lock(std::string("other"), "job", "o", 1000));
  EXPECT_EQ((*st().get_lock_info(std::string("acme"), "job"))->lock_name, "job");
}

using RateLimitTest = RedisOpsTest;

// The stored bucket as (tokens, last_refill).
std::pair<double, int64_t> bucket(const std::string& raw) {
  auto parsed = json::parse(raw);
  EXPECT_TRUE(parsed);
  if (!parsed) return {-1, -1};
  const auto& root = parsed->root();
  return {root.find("tokens")->as_double(), static_cast<int64_t>(root.find("last_refill")->as_double())};
}

TEST_F(RateLimitTest, AFreshBucketStartsFullAndTakesAllOrNothing) {
  EXPECT_TRUE(*rs().acquire_rate_limit("k", 1, 10, 0));
  EXPECT_TRUE(*rs().acquire_rate_limit("k", 9, 10, 0));
  EXPECT_FALSE(*rs().acquire_rate_limit("k", 1, 10, 0));
  EXPECT_TRUE(*rs().acquire_rate_limit("k", 0, 10, 0));
  EXPECT_FALSE(*rs().acquire_rate_limit("big", 11, 10, 1000));
  EXPECT_FALSE(*rs().acquire_rate_limit("big", 11, 10, 1000));
  EXPECT_TRUE(*rs().acquire_rate_limit("big", 10, 10, 1000));
}

TEST_F(RateLimitTest, TheBucketRefillsAtItsRateUpToTheCallersCapacity) {
  const int64_t now = now_ms();
  cmd({"SET", k({"rate_limit", "k"}),
       "{\"tokens\":0,\"last_refill\":" + std::to_string(now - 600) + ",\"max_tokens\":5,\"refill_rate\":2}"});
  // 600 ms at 2 per second is 1.2 tokens: one call for 1 passes, the next not.
  EXPECT_TRUE(*rs().acquire_rate_limit("k", 1, 5, 2));
  EXPECT_FALSE(*rs().acquire_rate_limit("k", 1, 5, 2));
  cmd({"SET", k({"rate_limit", "k"}), "{\"tokens\":100,\"last_refill\":" + std::to_string(now) + "}"});
  EXPECT_TRUE(*rs().acquire_rate_limit("k", 3, 3, 0));
  EXPECT_FALSE(*rs().acquire_rate_limit("k", 1, 3, 0));
}

// Regression: the script stored its caller's clock as the refill time, so
// after a caller whose clock ran behind, the next caller credited the same
// interval again.
TEST_F(RateLimitTest, ACallerWhoseClockRunsBehindNeverMovesTheRefillTimeBack) {
  const int64_t ahead = now_ms() + 60000;
  cmd({"SET", k({"rate_limit", "k"}), "{\"tokens\":0,\"last_refill\":" + std::to_string(ahead) + "}"});
  EXPECT_FALSE(*rs().acquire_rate_limit("k", 1, 10, 1));
  auto [tokens, last] = bucket(text({"GET", k({"rate_limit", "k"})}));
  EXPECT_EQ(tokens, 0);
  EXPECT_EQ(last, ahead);
}

TEST_F(RateLimitTest, AnUnreadableBucketFailsEveryCallAndStaysAsItWas) {
  cmd({"SET", k({"rate_limit", "k"}), "not json"});
  for (int i = 0; i < 2; ++i) {
    auto got = rs().acquire_rate_limit("k", 1, 10, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::Redis);
  }
  EXPECT_EQ(text({"GET", k({"rate_limit", "k"})}), "not json");
}

TEST_F(RateLimitTest, ConcurrentCallersNeverTakeTheSameTokens) {
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (auto g = rs().acquire_rate_limit("shared", 1, 40, 0); g && *g) ++granted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 40);
}

}  // namespace
}  // namespace orvane::storage::testing

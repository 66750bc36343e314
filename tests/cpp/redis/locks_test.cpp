// Named locks and token buckets on Redis, as their hashes, key expiries and
// documents hold them; what the locks and buckets do is the storage suite's
// (tests/cpp/storage/locks_test.cpp, small_state_test.cpp).
#include "core/records/clock.hpp"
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
  // The expiry is counted from the recorded acquisition time, not from a second clock reading, so
  // the sum holds exactly.
  EXPECT_EQ((*info)->expires_at, (*info)->acquired_at + 15000);
  // PEXPIRETIME gives the absolute expiry in milliseconds, so the key lapses at the very moment
  // its field names.
  EXPECT_EQ(integer({"PEXPIRETIME", k({"lock", "orvane:reaper"})}), (*info)->expires_at);
}

TEST_F(LockTest, ExtendAndReleaseBelongToTheOwnerOnRecord) {
  EXPECT_FALSE(*rs().extend_lock("l", "a", 1000));
  EXPECT_FALSE(*rs().release_lock("l", "a"));
  // A refused extend or release must not create the hash as a side effect.
  EXPECT_EQ(integer({"EXISTS", k({"lock", "l"})}), 0);
  ASSERT_TRUE(*rs().acquire_lock("l", "a", 600000));
  const auto taken = **rs().get_lock_info("l");
  EXPECT_FALSE(*rs().extend_lock("l", "b", 1000));
  // Compares the whole row, so a refused extend may not touch any field.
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

// The missing owner reads as empty, "abc" as 0, and "+42" as 42 because a leading plus sign is
// accepted.
TEST_F(LockTest, LockInfoReadsMissingOrMalformedFieldsAsDefaults) {
  cmd({"HSET", k({"lock", "l"}), "acquired_at", "abc", "expires_at", "+42"});
  auto info = rs().get_lock_info("l");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, (LockRow{"l", "", 0, 42}));
}

TEST_F(LockTest, ReapDeletesOnlyLapsedLocks) {
  EXPECT_EQ(*rs().reap_expired_locks(now_ms()), 0u);
  const int64_t now = now_ms();
  // Written by hand without a key expiry, so only the reaper can remove them. Their expires_at
  // equals the cutoff passed below, which makes the bound inclusive.
  for (int i = 0; i < 150; ++i)
    cmd({"HSET", k({"lock", "lapsed" + std::to_string(i)}), "owner_id", "x", "expires_at", std::to_string(now)});
  ASSERT_TRUE(*rs().acquire_lock("held", "x", 600000));
  // A lock without expires_at is kept; taking the missing field as 0 would reap it.
  cmd({"HSET", k({"lock", "no_expiry"}), "owner_id", "x"});
  EXPECT_EQ(*rs().reap_expired_locks(now), 150u);
  EXPECT_TRUE(*rs().get_lock_info("held"));
  EXPECT_TRUE(*rs().get_lock_info("no_expiry"));
  EXPECT_FALSE(*rs().get_lock_info("lapsed0"));
}

// A plain string sits where a hash belongs, so Redis refuses hash commands on it. The reaper
// reports that failure too instead of skipping the key.
TEST_F(LockTest, AStoredValueOfAnotherTypeIsARedisError) {
  cmd({"SET", k({"lock", "l"}), "x"});
  auto taken = rs().acquire_lock("l", "a", 1000);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), ErrorCode::Redis);
  EXPECT_FALSE(rs().reap_expired_locks(now_ms()));
}

using RateLimitTest = RedisOpsTest;

TEST_F(RateLimitTest, AnUnreadableBucketFailsEveryCallAndStaysAsItWas) {
  cmd({"SET", k({"rate_limit", "k"}), "not json"});
  // The second round shows that the first failure did not replace the bucket with a fresh one.
  for (int i = 0; i < 2; ++i) {
    auto got = rs().acquire_rate_limit("k", 1, 10, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::Redis);
  }
  EXPECT_EQ(text({"GET", k({"rate_limit", "k"})}), "not json");
}

}  // namespace
}  // namespace orvane::storage::testing

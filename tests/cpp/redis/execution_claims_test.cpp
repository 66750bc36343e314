// Execution claims on Redis: the claim value's codec, the epoch placeholder
// of the scripts that write one, and a fence check over an unreadable
// document. What the claims, reclaims, settle deadlines, the purge and the
// fence do is the storage suite's (tests/cpp/storage/fencing_test.cpp).
#include "core/storage/redis_backend/execution_claims.hpp"

#include <gtest/gtest.h>

#include "redis/redis_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using redis_backend::claim_epoch_of;
using redis_backend::claim_owner_of;

using FenceTest = RedisTest;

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

TEST_F(FenceTest, AnUnreadableJobDocumentFailsTheCheck) {
  cmd({"SET", key({"job", "bad"}), "{not json"});
  auto got = rs().check_fence("bad", "w1", 0, std::nullopt, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("redis error: ")) << got.error().message();
}

}  // namespace
}  // namespace orvane::storage::testing

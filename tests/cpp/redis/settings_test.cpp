// Settings and circuit breakers on Redis as their hash and documents hold
// them: the layout, a value of another type, vanished and unreadable
// documents, and the breaker index an older store kept. What settings and
// breakers do is the storage suite's (tests/cpp/storage/settings_test.cpp,
// small_state_test.cpp).
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using SettingsTest = RedisOpsTest;

TEST_F(SettingsTest, EverySettingIsAFieldOfOneHash) {
  ASSERT_TRUE(rs().set_setting("contract:min_sdk", "3"));
  ASSERT_TRUE(rs().set_setting("quota:default", "{}"));
  EXPECT_EQ(text({"HGET", k({"dashboard", "settings"}), "contract:min_sdk"}), "3");
  EXPECT_EQ(integer({"HLEN", k({"dashboard", "settings"})}), 2);
}

TEST_F(SettingsTest, WrongTypeUnderTheSettingsKeyIsARedisError) {
  cmd({"SET", k({"dashboard", "settings"}), "x"});
  auto got = rs().get_setting("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::Redis);
  EXPECT_TRUE(got.error().message().starts_with("redis error: WRONGTYPE")) << got.error().message();
}

CircuitBreakerState breaker(std::string task, int32_t failures = 0) {
  CircuitBreakerState b;
  b.task_name = std::move(task);
  b.failure_count = failures;
  b.threshold = 5;
  b.window_ms = 60000;
  b.cooldown_ms = 30000;
  b.last_failure_at = 1234;
  b.half_open_success_rate = 0.75;
  return b;
}

using BreakerTest = RedisOpsTest;

TEST_F(BreakerTest, ListingSkipsAVanishedDocumentAndFailsOnAnUnreadableOne) {
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t")));
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("gone")));
  cmd({"DEL", k({"cb", "gone"})});
  EXPECT_EQ(rs().list_circuit_breakers()->size(), 1u);
  cmd({"SET", k({"cb", "t"}), "{\"task_name\":\"t\"}"});
  auto listed = rs().list_circuit_breakers();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code(), ErrorCode::Json);
  EXPECT_EQ(rs().get_circuit_breaker("t").error().code(), ErrorCode::Json);
}

// Regression: a task named "all" could have no breaker, its key being the
// index of every breaker.
TEST_F(BreakerTest, ATaskNamedAllKeepsItsBreakerBesideTheIndex) {
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t")));
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("all", 3)));
  EXPECT_TRUE(*rs().save_circuit_breaker_if(breaker("all", 3), breaker("all", 4)));
  EXPECT_EQ(*rs().get_circuit_breaker("all"), breaker("all", 4));
  EXPECT_EQ(rs().list_circuit_breakers()->size(), 2u);
  EXPECT_EQ(text({"TYPE", k({"cb", "all"})}), "string");
  EXPECT_EQ(integer({"SCARD", k({"cbs", "all"})}), 2);
}

// An older store kept the index at cb:all: a handle opening on it moves the
// members, once, and a task named "all" can then save its breaker.
TEST_F(BreakerTest, AnOlderStoresIndexMovesWhenAHandleOpens) {
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t")));
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("u")));
  cmd({"RENAME", k({"cbs", "all"}), k({"cb", "all"})});
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("v")));  // an index of both layouts at once
  RedisStorage reopened = open_other();
  EXPECT_EQ(text({"TYPE", k({"cb", "all"})}), "none");
  EXPECT_EQ(integer({"SCARD", k({"cbs", "all"})}), 3);
  EXPECT_EQ(reopened.list_circuit_breakers()->size(), 3u);
  ASSERT_TRUE(reopened.save_circuit_breaker(breaker("all")));
  RedisStorage again = open_other();  // a document at cb:all is no old index
  EXPECT_EQ(*again.get_circuit_breaker("all"), breaker("all"));
  EXPECT_EQ(again.list_circuit_breakers()->size(), 4u);
}

}  // namespace
}  // namespace orvane::storage::testing

// Settings, the admission count and circuit breakers on Redis.
#include <limits>
#include <thread>

#include "core/storage/clock.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using SettingsTest = RedisOpsTest;

TEST_F(SettingsTest, SetGetListAndDeleteKeepOneHash) {
  ASSERT_TRUE(rs().list_settings()->empty());
  EXPECT_EQ(*rs().get_setting("contract:min_sdk"), std::nullopt);
  ASSERT_TRUE(rs().set_setting("contract:min_sdk", "3"));
  ASSERT_TRUE(rs().set_setting("quota:default", "{}"));
  ASSERT_TRUE(rs().set_setting("quota:default", "{\"max_pending\":5}"));
  EXPECT_EQ(*rs().get_setting("contract:min_sdk"), "3");
  EXPECT_EQ((*rs().list_settings()),
            (std::map<std::string, std::string>{{"contract:min_sdk", "3"}, {"quota:default", "{\"max_pending\":5}"}}));
  EXPECT_EQ(text({"HGET", k({"dashboard", "settings"}), "contract:min_sdk"}), "3");
  EXPECT_TRUE(*rs().delete_setting("quota:default"));
  EXPECT_FALSE(*rs().delete_setting("quota:default"));
  EXPECT_FALSE(*rs().delete_setting("never"));
}

TEST_F(SettingsTest, ContractCheckReadsTheFloorThroughTheFacade) {
  EXPECT_TRUE(st().check_contract());
  ASSERT_TRUE(rs().set_setting("contract:min_sdk", "999999"));
  auto checked = st().check_contract();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), ErrorCode::ContractTooOld);
}

TEST_F(SettingsTest, CompareAndSetWritesOnlyOnTheExpectedValue) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool writes;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"a", std::nullopt, false},
      {std::nullopt, "a", false},
      {"a", "a", true},
      {"a", "b", false},
      {"", "", true},
      {"a", "", false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rs().delete_setting("k"));
    if (c.stored) {
      ASSERT_TRUE(rs().set_setting("k", *c.stored));
    }
    auto wrote = rs().set_setting_if("k", c.expected, "new");
    ASSERT_TRUE(wrote) << wrote.error().message();
    EXPECT_EQ(*wrote, c.writes) << c.stored.value_or("<unset>") << " / " << c.expected.value_or("<unset>");
    EXPECT_EQ(*rs().get_setting("k"), c.writes ? std::optional<std::string>("new") : c.stored);
  }
}

TEST_F(SettingsTest, CompareAndSetLetsExactlyOneOfManyRacersWin) {
  ASSERT_TRUE(rs().set_setting("counter", "0"));
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto won = rs().set_setting_if("counter", std::string("0"), std::to_string(t + 1));
      if (won && *won) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(SettingsTest, WrongTypeUnderTheSettingsKeyIsARedisError) {
  cmd({"SET", k({"dashboard", "settings"}), "x"});
  auto got = rs().get_setting("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::Redis);
  EXPECT_TRUE(got.error().message().starts_with("redis error: WRONGTYPE")) << got.error().message();
}

TEST_F(SettingsTest, NamespaceJobCountCountsOnlyThatNamespacesLiveStatusSet) {
  cmd({"SADD", k({"jobs", "status", "0"}), "a", "b", "c", "d"});
  cmd({"SADD", k({"jobs", "status", "1"}), "e"});
  cmd({"SADD", redis_backend::by_ns_key(prefix_, std::string("acme")), "a", "b", "e"});
  cmd({"SADD", redis_backend::by_ns_key(prefix_, std::nullopt), "c"});
  EXPECT_EQ(*rs().count_namespace_jobs(std::string("acme"), 0), 2);
  EXPECT_EQ(*rs().count_namespace_jobs(std::string("acme"), 1), 1);
  EXPECT_EQ(*rs().count_namespace_jobs(std::nullopt, 0), 1);
  EXPECT_EQ(*rs().count_namespace_jobs(std::string("other"), 0), 0);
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

TEST_F(BreakerTest, SaveGetAndListRoundTripEveryField) {
  EXPECT_EQ(*rs().get_circuit_breaker("t"), std::nullopt);
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t", 1)));
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t", 2)));
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("u")));
  EXPECT_EQ(*rs().get_circuit_breaker("t"), breaker("t", 2));
  EXPECT_EQ(integer({"SCARD", k({"cbs", "all"})}), 2);
  auto all = rs().list_circuit_breakers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
}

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

TEST_F(BreakerTest, CompareAndSetWritesOnlyOverTheStateItRead) {
  EXPECT_FALSE(*rs().save_circuit_breaker_if(breaker("t"), breaker("t", 1)));
  EXPECT_TRUE(*rs().save_circuit_breaker_if(std::nullopt, breaker("t", 1)));
  EXPECT_FALSE(*rs().save_circuit_breaker_if(std::nullopt, breaker("t", 2)));
  EXPECT_FALSE(*rs().save_circuit_breaker_if(breaker("t", 0), breaker("t", 2)));
  EXPECT_TRUE(*rs().save_circuit_breaker_if(breaker("t", 1), breaker("t", 2)));
  EXPECT_EQ(*rs().get_circuit_breaker("t"), breaker("t", 2));
  EXPECT_EQ(integer({"SISMEMBER", k({"cbs", "all"}), "t"}), 1);
}

TEST_F(BreakerTest, OfManyRacingIncrementsNoneIsLost) {
  ASSERT_TRUE(rs().save_circuit_breaker(breaker("t", 0)));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach;) {
        auto cur = rs().get_circuit_breaker("t");
        ASSERT_TRUE(cur && *cur);
        CircuitBreakerState next = **cur;
        ++next.failure_count;
        auto wrote = rs().save_circuit_breaker_if(*cur, next);
        ASSERT_TRUE(wrote) << wrote.error().message();
        if (*wrote) ++i;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*rs().get_circuit_breaker("t"))->failure_count, kThreads * kEach);
}

// Regression: a rate that is not finite was written as null, which the
// reader refuses, so the breaker and every listing of breakers failed from
// then on. It is stored as the default rate, as on the SQL backends.
TEST_F(BreakerTest, ANonFiniteRateIsStoredAsTheDefault) {
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CircuitBreakerState b = breaker("t");
    b.half_open_success_rate = rate;
    ASSERT_TRUE(rs().save_circuit_breaker(b));
    auto got = rs().get_circuit_breaker("t");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->half_open_success_rate, 0.8);
    ASSERT_TRUE(rs().list_circuit_breakers());
    // The caller's in-process copy still carries its rate: the compare-and-set
    // matches it against the stored default.
    CircuitBreakerState next = b;
    ++next.failure_count;
    EXPECT_TRUE(*rs().save_circuit_breaker_if(b, next));
  }
}

}  // namespace
}  // namespace orvane::storage::testing

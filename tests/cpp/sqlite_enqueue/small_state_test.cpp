// Queue pauses per namespace, token buckets and named locks.
#include "fixture.hpp"

namespace orvane::testing {
namespace {

// These tests write small keyed rows through the facade and then read them back, partly through
// the facade and partly with raw SQL. Where a case depends on time, the row is written or changed
// directly with the timestamp it needs, so no test has to sleep.
class SmallStateTest : public SqliteTest {};

TEST_F(SmallStateTest, PausesAreKeptPerQueueAndNamespace) {
  ASSERT_TRUE(st().pause_queue("q", std::nullopt));
  ASSERT_TRUE(st().pause_queue("q", std::string("ns")));
  ASSERT_TRUE(st().pause_queue("q", std::nullopt));  // again: one row, paused_at moves
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_state"), 2);
  EXPECT_EQ(*st().list_paused_queues(std::nullopt), std::vector<std::string>{"q"});
  EXPECT_EQ(*st().list_paused_queues(std::string("ns")), std::vector<std::string>{"q"});
  ASSERT_TRUE(st().resume_queue("q", std::nullopt));
  // Both lists held "q" before, so only this step proves the rows are separate: resuming without a
  // namespace leaves the pause of "ns" in place.
  EXPECT_TRUE(st().list_paused_queues(std::nullopt)->empty());
  EXPECT_EQ(st().list_paused_queues(std::string("ns"))->size(), 1u);
  // Resuming a queue that has no pause row counts as success.
  EXPECT_TRUE(st().resume_queue("never-paused", std::nullopt));
}

TEST_F(SmallStateTest, TheTokenBucketGrantsItsCapacityAndStoresTheBalance) {
  // A new key starts with a full bucket. With a refill rate of 0 the balance can only go 3, 2, 1,
  // 0, so the fourth request is refused however slowly the test runs.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*st().acquire_rate_limit("k", 1, 3, 0)) << i;
  EXPECT_FALSE(*st().acquire_rate_limit("k", 1, 3, 0));
  EXPECT_EQ(rows("SELECT tokens, max_tokens FROM rate_limits WHERE key = 'k'")[0],
            (std::vector<std::string>{"0", "3"}));

  // 0.5 tokens 1500 ms ago at 2 per second: 3.5, one granted, 2.5 stored.
  exec("REPLACE INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ('w', 0.5, 10, 2, " +
       std::to_string(now_ms() - 1500) + ")");
  EXPECT_TRUE(*st().acquire_rate_limit("w", 1, 10, 2));
  double left = std::stod(rows("SELECT tokens FROM rate_limits WHERE key = 'w'")[0][0]);
  // Time spent between writing the row and acquiring also refills; at 2 tokens per second the
  // tolerance of 0.05 allows for 25 ms.
  EXPECT_NEAR(left, 2.5, 0.05);

  // A last refill in the future refills nothing; a smaller capacity clamps
  // the balance but keeps the stored max_tokens.
  exec("REPLACE INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ('f', 4, 10, 100, " +
       std::to_string(now_ms() + 100000) + ")");
  EXPECT_TRUE(*st().acquire_rate_limit("f", 1, 2, 100));
  auto r = rows("SELECT tokens, max_tokens, last_refill <= " + std::to_string(now_ms()) +
                " FROM rate_limits WHERE key = 'f'");
  // The balance of 4 is clamped to the requested capacity of 2 and one token is granted, which
  // leaves 1. The last column shows that last_refill was pulled back from the future to the
  // present.
  EXPECT_EQ(r[0], (std::vector<std::string>{"1", "10", "1"}));
}

TEST_F(SmallStateTest, ALockIsTakenWhenAbsentOrExpiredAndRefusedToEveryoneWhileHeld) {
  EXPECT_TRUE(*st().acquire_lock("l", "a", 60000));
  EXPECT_FALSE(*st().acquire_lock("l", "b", 60000));
  EXPECT_FALSE(*st().acquire_lock("l", "a", 60000));  // the holder too
  // Moving the expiry into the past ends the lock without waiting a minute, and the next claimant
  // then takes over the row.
  exec("UPDATE distributed_locks SET expires_at = 0 WHERE lock_name = 'l'");
  EXPECT_TRUE(*st().acquire_lock("l", "b", 60000));
  EXPECT_EQ(rows("SELECT owner_id FROM distributed_locks")[0][0], "b");
  // Adding this duration to the current time would overflow int64_t, so the stored expiry has to
  // stop at the maximum.
  EXPECT_TRUE(*st().acquire_lock("forever", "a", std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(rows("SELECT expires_at FROM distributed_locks WHERE lock_name = 'forever'")[0][0],
            std::to_string(std::numeric_limits<int64_t>::max()));
}

TEST_F(SmallStateTest, BreakerRowsAreStoredWholeAndReadBackUnchanged) {
  auto none = st().get_circuit_breaker("t");
  ASSERT_TRUE(none);
  // The outer result reports success and the inner optional is empty: an unknown task is not an
  // error.
  EXPECT_FALSE(*none);
  CircuitBreakerState b;
  b.task_name = "t";
  b.state = 1;
  b.failure_count = 4;
  b.last_failure_at = 10;
  b.opened_at = 11;
  b.threshold = 5;
  b.window_ms = 60000;
  b.cooldown_ms = 1000;
  b.half_open_success_rate = 0.75;
  b.half_open_probe_count = 2;
  ASSERT_TRUE(st().save_circuit_breaker(b));
  EXPECT_EQ(**st().get_circuit_breaker("t"), b);
  // REPLACE writes the whole row: an absent opened_at becomes NULL.
  b.opened_at.reset();
  ASSERT_TRUE(st().save_circuit_breaker(b));
  EXPECT_EQ(**st().get_circuit_breaker("t"), b);
  auto all = st().list_circuit_breakers();
  ASSERT_TRUE(all);
  // Two saves for the same task leave one row, because the second replaced the first.
  EXPECT_EQ(*all, std::vector<CircuitBreakerState>{b});
}

}  // namespace
}  // namespace orvane::testing

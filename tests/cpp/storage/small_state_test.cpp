// The small state the scheduler keeps in storage: queue pauses per
// namespace (and racing first pauses), token buckets, named locks, breaker
// rows, and the contract floor read after migration.
#include <atomic>
#include <limits>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class SmallStateTest : public StorageTest {};

TEST_P(SmallStateTest, PausesAreKeptPerQueueAndNamespace) {
  ASSERT_TRUE(st().pause_queue("q", std::nullopt));
  ASSERT_TRUE(st().pause_queue("q", std::string("ns")));
  ASSERT_TRUE(st().pause_queue("q", std::nullopt));  // again: one row, paused_at moves
  EXPECT_EQ(st().list_paused_queues(std::nullopt)->size() + st().list_paused_queues(std::string("ns"))->size(), 2u);
  EXPECT_EQ(*st().list_paused_queues(std::nullopt), std::vector<std::string>{"q"});
  EXPECT_EQ(*st().list_paused_queues(std::string("ns")), std::vector<std::string>{"q"});
  ASSERT_TRUE(st().resume_queue("q", std::nullopt));
  EXPECT_TRUE(st().list_paused_queues(std::nullopt)->empty());
  EXPECT_EQ(st().list_paused_queues(std::string("ns"))->size(), 1u);
  EXPECT_TRUE(st().resume_queue("never-paused", std::nullopt));
}

TEST_P(SmallStateTest, TheTokenBucketGrantsItsCapacityAndStoresTheBalance) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*st().acquire_rate_limit("k", 1, 3, 0)) << i;
  EXPECT_FALSE(*st().acquire_rate_limit("k", 1, 3, 0));
  auto k = backend().rate_bucket("k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tokens, 0);
  EXPECT_EQ(k->max_tokens, 3);

  // 0.5 tokens 1500 ms ago at 2 per second: 3.5, one granted, 2.5 stored
  // (plus what the time the call itself took refilled).
  const int64_t before = now_ms();
  backend().seed_rate_bucket("w", {0.5, 10, 2, before - 1500});
  EXPECT_TRUE(*st().acquire_rate_limit("w", 1, 10, 2));
  const double slack = 2.0 * static_cast<double>(now_ms() - before) / 1000;
  double left = backend().rate_bucket("w").value_or(RateBucket{}).tokens;
  EXPECT_GE(left, 2.5 - 1e-9);
  EXPECT_LE(left, 2.5 + slack + 1e-9);

  // A last refill in the future refills nothing; a smaller capacity clamps
  // the balance and becomes the stored max_tokens (the last call's capacity).
  // Regression: the late caller stored its own clock as the refill time, so
  // the next caller credited the interval up to the stored time a second time.
  const int64_t ahead = now_ms() + 100000;
  backend().seed_rate_bucket("f", {4, 10, 100, ahead});
  EXPECT_TRUE(*st().acquire_rate_limit("f", 1, 2, 100));
  auto r = backend().rate_bucket("f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tokens, 1);
  EXPECT_EQ(r->max_tokens, 2);
  EXPECT_EQ(r->last_refill, ahead);
  EXPECT_TRUE(*st().acquire_rate_limit("f", 1, 2, 100));
  EXPECT_FALSE(*st().acquire_rate_limit("f", 1, 2, 100)) << "the interval up to the stored refill was credited again";
}

// A fresh bucket starts full and grants a take whole or not at all; a take
// of nothing always passes, one above the capacity never does.
TEST_P(SmallStateTest, AFreshBucketStartsFullAndGrantsATakeWholeOrNotAtAll) {
  EXPECT_TRUE(*st().acquire_rate_limit("k", 1, 10, 0));
  EXPECT_TRUE(*st().acquire_rate_limit("k", 9, 10, 0));
  EXPECT_FALSE(*st().acquire_rate_limit("k", 1, 10, 0));
  EXPECT_TRUE(*st().acquire_rate_limit("k", 0, 10, 0));
  EXPECT_FALSE(*st().acquire_rate_limit("big", 11, 10, 1000));
  EXPECT_FALSE(*st().acquire_rate_limit("big", 11, 10, 1000));
  EXPECT_TRUE(*st().acquire_rate_limit("big", 10, 10, 1000));
}

// Takers on two handles draw from one bucket that never refills: exactly its
// capacity is granted, never more.
TEST_P(SmallStateTest, ConcurrentTakersOnTwoConnectionsNeverOverdrawABucket) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  const Storage* handles[] = {&st(), &*other};
  constexpr int kCapacity = 20;
  std::atomic<int> granted{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        auto r = handles[i % 2]->acquire_rate_limit("shared", 1, kCapacity, 0);
        if (!r)
          ++errors;
        else if (*r)
          ++granted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(granted.load(), kCapacity);
  EXPECT_EQ(backend().rate_bucket("shared").value_or(RateBucket{-1}).tokens, 0);
}

TEST_P(SmallStateTest, ALockIsTakenWhenAbsentOrExpiredAndRefusedToEveryoneWhileHeld) {
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "l", "a", 60000));
  EXPECT_FALSE(*st().acquire_lock(std::nullopt, "l", "b", 60000));
  EXPECT_FALSE(*st().acquire_lock(std::nullopt, "l", "a", 60000));  // the holder too
  backend().expire_lock("l", 0);
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "l", "b", 60000));
  EXPECT_EQ(st().get_lock_info(std::nullopt, "l").value().value_or(LockRow{}).owner_id, "b");
  EXPECT_TRUE(*st().acquire_lock(std::nullopt, "forever", "a", std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(st().get_lock_info(std::nullopt, "forever").value().value_or(LockRow{}).expires_at,
            std::numeric_limits<int64_t>::max());
}

TEST_P(SmallStateTest, BreakerRowsAreStoredWholeAndReadBackUnchanged) {
  auto none = st().get_circuit_breaker("t");
  ASSERT_TRUE(none);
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
  EXPECT_EQ(*all, std::vector<CircuitBreakerState>{b});
}

TEST_P(SmallStateTest, ABreakerCompareAndSetWritesOnlyOverTheStateItRead) {
  CircuitBreakerState fresh;
  fresh.task_name = "t";
  fresh.threshold = 3;
  EXPECT_TRUE(*st().save_circuit_breaker_if(std::nullopt, fresh));
  CircuitBreakerState other = fresh;
  other.threshold = 9;
  EXPECT_FALSE(*st().save_circuit_breaker_if(std::nullopt, other)) << "a second first save replaced the row";
  EXPECT_EQ(**st().get_circuit_breaker("t"), fresh);

  CircuitBreakerState opened = fresh;
  opened.state = 1;
  opened.failure_count = 3;
  opened.last_failure_at = 20;
  opened.opened_at = 20;
  EXPECT_TRUE(*st().save_circuit_breaker_if(fresh, opened));
  EXPECT_EQ(**st().get_circuit_breaker("t"), opened);
  // A writer that read the closed state lost: its change is refused whole.
  CircuitBreakerState stale = fresh;
  stale.failure_count = 1;
  stale.last_failure_at = 21;
  EXPECT_FALSE(*st().save_circuit_breaker_if(fresh, stale));
  EXPECT_EQ(**st().get_circuit_breaker("t"), opened);
  // Absent times compare as absent, and a write may clear them.
  CircuitBreakerState closed = opened;
  closed.state = 0;
  closed.failure_count = 0;
  closed.opened_at.reset();
  EXPECT_TRUE(*st().save_circuit_breaker_if(opened, closed));
  EXPECT_EQ(**st().get_circuit_breaker("t"), closed);
  EXPECT_FALSE(*st().save_circuit_breaker_if(opened, closed));
  EXPECT_FALSE(*st().save_circuit_breaker_if(CircuitBreakerState{.task_name = "none"}, closed));
}

// Read-change-write loops on two handles each count failures into one
// breaker: with the compare-and-set none of them is lost.
TEST_P(SmallStateTest, RacingBreakerUpdatesFromTwoConnectionsLoseNoChange) {
  auto other = open_other();
  ASSERT_TRUE(other) << other.error().message();
  CircuitBreakerState b;
  b.task_name = "t";
  b.threshold = 1000000;
  ASSERT_TRUE(st().save_circuit_breaker(b));
  const Storage* handles[] = {&st(), &*other};
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Storage& h = *handles[i % 2];
      for (int n = 0; n < kEach; ++n) {
        for (;;) {
          auto row = h.get_circuit_breaker("t");
          if (!row || !*row) {
            ++errors;
            break;
          }
          CircuitBreakerState next = **row;
          ++next.failure_count;
          next.last_failure_at = next.failure_count;
          auto wrote = h.save_circuit_breaker_if(*row, next);
          if (!wrote) {
            ++errors;
            break;
          }
          if (*wrote) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ((**st().get_circuit_breaker("t")).failure_count, kThreads * kEach);
}

// Regression: a NaN rate bound as NULL on SQLite failed the NOT NULL column,
// and on PostgreSQL it was stored as NaN.
TEST_P(SmallStateTest, ANonFiniteBreakerRateIsStoredAsTheDefault) {
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    CircuitBreakerState b;
    b.task_name = "t";
    b.half_open_success_rate = 0.5;
    ASSERT_TRUE(st().save_circuit_breaker(b));
    b.half_open_success_rate = rate;
    auto saved = st().save_circuit_breaker(b);
    ASSERT_TRUE(saved) << saved.error().message();
    auto all = st().list_circuit_breakers();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].half_open_success_rate, 0.8) << rate;
    EXPECT_EQ((**st().get_circuit_breaker("t")).half_open_success_rate, 0.8) << rate;
    // The caller's copy still carries its rate: a compare-and-set over it
    // matches the stored default.
    CircuitBreakerState next = b;
    ++next.failure_count;
    auto swapped = st().save_circuit_breaker_if(b, next);
    ASSERT_TRUE(swapped) << swapped.error().message();
    EXPECT_TRUE(*swapped) << rate;
  }
}

// Regression: a task named "all" could have no breaker on Redis, where its
// record and the index of every breaker shared one key.
TEST_P(SmallStateTest, ATaskNamedAllHasABreakerOfItsOwn) {
  CircuitBreakerState t, all;
  t.task_name = "t";
  all.task_name = "all";
  all.failure_count = 3;
  ASSERT_TRUE(st().save_circuit_breaker(t));
  ASSERT_TRUE(st().save_circuit_breaker(all));
  CircuitBreakerState next = all;
  next.failure_count = 4;
  auto swapped = st().save_circuit_breaker_if(all, next);
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_TRUE(*swapped);
  EXPECT_EQ(**st().get_circuit_breaker("all"), next);
  EXPECT_EQ(st().list_circuit_breakers().value().size(), 2u);
}

TEST_P(SmallStateTest, TheContractFloorIsReadAfterMigration) {
  struct Case {
    std::optional<std::string> stored;
    std::string error;  // empty: passes
  } cases[] = {
      {std::nullopt, ""},
      {"2", ""},
      {"  2 ", ""},
      {"0", ""},
      {"3", "storage contract too old"},
      {"+3", "storage contract too old"},
      {"-1", "config"},
      {"two", "config"},
      {"", "config"},
      {"4294967296", "config"},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(st().set_setting("contract:min_sdk", *c.stored));
    }
    auto out = st().migrate();
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.stored.value_or("<none>") << ": " << out.error().message();
      continue;
    }
    ASSERT_FALSE(out) << *c.stored;
    if (c.error == "config") {
      EXPECT_EQ(out.error().message(),
                "config error: contract:min_sdk holds \"" + *c.stored +
                    "\", which is not a contract level;              set it to a whole number to repair the floor");
    } else {
      EXPECT_EQ(out.error().code(), ErrorCode::ContractTooOld);
      EXPECT_EQ(out.error().number1(), 3);
      EXPECT_EQ(out.error().number2(), 2);
    }
  }
}

TEST_P(SmallStateTest, RacingFirstPausesLeaveOneRowAndNoError) {
  for (int round = 0; round < 5; ++round) {
    std::string queue = "q" + std::to_string(round);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        if (!st().pause_queue(queue, std::nullopt)) ++failures;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(st().list_paused_queues(std::nullopt).value(), std::vector<std::string>{queue});
    ASSERT_TRUE(st().resume_queue(queue, std::nullopt));
  }
}

ORVANE_STORAGE_SUITE(SmallStateTest);

}  // namespace
}  // namespace orvane::storage::testing

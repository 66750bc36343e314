// Pure arithmetic of the scheduler: back-off with full jitter, the retry
// budget key, CoDel, the breaker state machine, the wake set, epoch texts and
// when a claim starts for freed channel places.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/codel.hpp"
#include "core/scheduler/refill_policy.hpp"
#include "core/scheduler/retry_policy.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler/wake_set.hpp"

namespace orvane::scheduler {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct WindowCase {
  int64_t base, cap;
  int32_t n;
  int64_t window;
};

TEST(RetryPolicy, BackoffWindowDoublesUpToTheCapAndSaturates) {
  const WindowCase cases[] = {
      {1000, 300000, 0, 1000},
      {1000, 300000, 1, 2000},
      {1000, 300000, 8, 256000},
      {1000, 300000, 9, 300000},
      {1000, 300000, 500, 300000},
      {1, kMax, 30, int64_t{1} << 30},
      {1, kMax, 31, int64_t{1} << 30},  // the exponent stops at 30
      {kMax / 2, kMax, 3, kMax},        // saturates instead of overflowing
      {0, 300000, 5, 0},
      {1000, 0, 5, 0},
      {1000, 300000, -4, 1000},  // a negative count behaves as 0
  };
  for (const auto& c : cases) {
    RetryPolicy p;
    p.base_ms = c.base;
    p.cap_ms = c.cap;
    EXPECT_EQ(p.backoff_window(c.n), c.window) << "base " << c.base << " cap " << c.cap << " n " << c.n;
  }
}

TEST(RetryPolicy, JitterStaysWithinZeroAndTheWindow) {
  RetryPolicy p;  // default: base 1000, cap 300000
  const int64_t now = 1'700'000'000'000;
  for (int32_t n : {0, 1, 3, 9, 40}) {
    const int64_t window = p.backoff_window(n);
    int64_t lowest = kMax, highest = 0;
    for (int i = 0; i < 2000; ++i) {
      const int64_t at = p.next_run_at(n, now);
      ASSERT_GE(at, now);
      ASSERT_LE(at, now + window);
      lowest = std::min(lowest, at - now);
      highest = std::max(highest, at - now);
    }
    // Full jitter: the draws spread over the whole window, not just its top.
    EXPECT_LT(lowest, window / 4) << n;
    EXPECT_GT(highest, window * 3 / 4) << n;
  }
}

TEST(RetryPolicy, ExplicitDelaysAreExactUncappedAndFallBackPastTheirEnd) {
  RetryPolicy p;
  p.retry_delays = std::vector<int64_t>{5000, 600000};
  p.cap_ms = 300000;
  const int64_t now = 1000;
  EXPECT_EQ(p.next_run_at(0, now), now + 5000);
  EXPECT_EQ(p.next_run_at(1, now), now + 600000);  // above the cap, used unchanged
  const int64_t fallback = p.next_run_at(2, now);
  EXPECT_GE(fallback, now);
  EXPECT_LE(fallback, now + 4000);
  EXPECT_LE(p.next_run_at(-1, now), now + 1000);  // not an index: back-off
}

TEST(RetryPolicy, ZeroBaseRetriesAtOnceAndHugeBaseDoesNotOverflow) {
  RetryPolicy zero;
  zero.base_ms = 0;
  EXPECT_EQ(zero.next_run_at(7, 123), 123);
  RetryPolicy huge;
  huge.base_ms = kMax;
  huge.cap_ms = kMax;
  EXPECT_GE(huge.next_run_at(30, kMax - 5), kMax - 5);  // saturates at the limit
}

TEST(RetryBudget, KeyCarriesNamespaceOrFourColons) {
  EXPECT_EQ(retry_budget_key(std::nullopt, "send"), "retry::::send");
  EXPECT_EQ(retry_budget_key(std::string("acme"), "send"), "retry::acme::send");
}

TEST(Codel, GapIsIntervalOverSquareRootTruncatedAndAtLeastOne) {
  EXPECT_EQ(codel_gap(1000, 1), 1000);
  EXPECT_EQ(codel_gap(1000, 2), 707);
  EXPECT_EQ(codel_gap(1000, 3), 577);
  EXPECT_EQ(codel_gap(1000, 4), 500);
  EXPECT_EQ(codel_gap(1, 100), 1);
  EXPECT_EQ(codel_gap(1000, 0), kMax);
}

TEST(Codel, SustainedSojournShedsAtShrinkingGaps) {
  CodelState s;
  const int64_t T = 100, I = 1000, t0 = 10'000;
  EXPECT_FALSE(codel_should_shed(s, T, I, 150, t0));  // first above target: arm
  EXPECT_EQ(s.first_above_time, t0 + I);
  EXPECT_FALSE(codel_should_shed(s, T, I, 150, t0 + 999));
  EXPECT_TRUE(codel_should_shed(s, T, I, 150, t0 + 1000));  // dropping starts
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.drop_next, t0 + 2000);
  EXPECT_FALSE(codel_should_shed(s, T, I, 150, t0 + 1999));
  struct Step {
    int64_t at;
    uint32_t count;
    int64_t next;
  };
  const Step steps[] = {{t0 + 2000, 2, t0 + 2707}, {t0 + 2707, 3, t0 + 3284}, {t0 + 3284, 4, t0 + 3784}};
  for (const auto& st : steps) {
    EXPECT_TRUE(codel_should_shed(s, T, I, 150, st.at));
    EXPECT_EQ(s.count, st.count);
    EXPECT_EQ(s.drop_next, st.next);
  }
}

TEST(Codel, LowSojournEndsDroppingAndARestartResumesAtCountMinusTwo) {
  CodelState s;
  s.first_above_time = 1;
  s.dropping = true;
  s.count = 5;
  s.drop_next = 50'000;
  EXPECT_FALSE(codel_should_shed(s, 100, 1000, 20, 50'100));
  EXPECT_FALSE(s.dropping);
  EXPECT_EQ(s.first_above_time, 0);
  EXPECT_EQ(s.count, 5u);                                      // kept for the next period
  EXPECT_FALSE(codel_should_shed(s, 100, 1000, 500, 50'200));  // re-arm
  EXPECT_TRUE(codel_should_shed(s, 100, 1000, 500, 51'200));   // within 8 intervals of drop_next
  EXPECT_EQ(s.count, 3u);
  // Far from the last drop_next the count starts over at 1.
  CodelState far;
  far.count = 5;
  far.drop_next = 0;
  far.first_above_time = 1;
  EXPECT_TRUE(codel_should_shed(far, 100, 1000, 500, 100'000));
  EXPECT_EQ(far.count, 1u);
}

namespace cb = circuit_breaker;

CircuitBreakerState breaker(int32_t threshold = 3) {
  BreakerSettings b;
  b.threshold = threshold;
  b.window_ms = 60000;
  b.cooldown_ms = 30000;
  b.half_open_max_probes = 5;
  b.half_open_success_rate = 0.8;
  return cb::initial_state("task", b);
}

TEST(CircuitBreaker, FailuresWithinTheWindowOpenItAndOlderOnesRestartTheCount) {
  auto s = breaker();
  cb::record_failure_at(s, 0);
  cb::record_failure_at(s, 10'000);
  cb::record_failure_at(s, 20'000);
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.opened_at, 20'000);

  auto t = breaker();
  cb::record_failure_at(t, 0);
  cb::record_failure_at(t, 10'000);
  cb::record_failure_at(t, 80'000);  // 70 s after the last one: count restarts
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(t.failure_count, 1);
}

TEST(CircuitBreaker, OpenRefusesUntilCooldownThenProbesAreCounted) {
  auto s = breaker(1);
  cb::record_failure_at(s, 1000);
  ASSERT_EQ(s.state, 1);
  EXPECT_EQ(cb::allows_at(s, 1000 + 29'999).allowed, false);
  const auto turn = cb::allows_at(s, 1000 + 30'000);
  EXPECT_TRUE(turn.allowed);
  EXPECT_TRUE(turn.write);
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(s.half_open_probe_count, 0);  // the turning dispatch is no probe
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(cb::allows_at(s, 31'000 + i).allowed);
    EXPECT_EQ(s.half_open_probe_count, i);
  }
  EXPECT_FALSE(cb::allows_at(s, 31'010).allowed);
  EXPECT_EQ(s.state, 2);
  // Probes that never report: a cooldown after half_open_at it re-opens and refuses.
  const auto reopen = cb::allows_at(s, 31'000 + 30'000);
  EXPECT_FALSE(reopen.allowed);
  EXPECT_TRUE(reopen.write);
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.opened_at, 61'000);
}

CircuitBreakerState half_open() {
  auto s = breaker(1);
  s.state = 2;
  s.half_open_at = 0;
  return s;
}

TEST(CircuitBreaker, HalfOpenResultsDecideBetweenClosingAndReopening) {
  struct Case {
    const char* name;
    std::vector<bool> results;  // true = success
    int32_t state;
  };
  const Case cases[] = {
      {"one failure keeps it half-open", {false}, 2},
      {"a second failure puts the rate out of reach", {false, false}, 1},
      {"four successes then a failure", {true, true, true, true, false}, 1},
      {"five successes close it", {true, true, true, true, true}, 0},
      {"four of five with the failure first close it", {false, true, true, true, true}, 0},
  };
  for (const auto& c : cases) {
    auto s = half_open();
    for (bool ok : c.results) {
      if (ok)
        cb::record_success_at(s, 100);
      else
        cb::record_failure_at(s, 100);
    }
    EXPECT_EQ(s.state, c.state) << c.name;
    if (c.state != 2) {
      EXPECT_EQ(s.half_open_success_count + s.half_open_failure_count + s.half_open_probe_count, 0) << c.name;
    }
  }
}

TEST(CircuitBreaker, SuccessClosesOpenBreakerAndCountsSaturate) {
  auto s = breaker(1);
  cb::record_failure_at(s, 5);
  ASSERT_EQ(s.state, 1);
  EXPECT_TRUE(cb::record_success_at(s, 6));
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(s.failure_count, 0);
  EXPECT_EQ(s.last_failure_at, 5);            // kept
  EXPECT_FALSE(cb::record_success_at(s, 7));  // closed without failures: no write

  auto open = breaker(1);
  open.state = 1;
  open.opened_at = 0;
  open.failure_count = std::numeric_limits<int32_t>::max();
  cb::record_failure_at(open, 1);
  EXPECT_EQ(open.failure_count, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(open.opened_at, 0);  // unchanged while open
}

TEST(WakeSet, TrimsToTheSmallestAndClampsTheWait) {
  WakeSet w;
  for (int64_t t = 1025; t >= 1; --t) w.insert(t);
  EXPECT_EQ(w.size(), 1024u);
  EXPECT_TRUE(w.contains(1));
  EXPECT_FALSE(w.contains(1025));
  w.insert(5);  // a duplicate is kept once
  EXPECT_EQ(w.size(), 1024u);

  WakeSet e;
  EXPECT_EQ(e.earliest(0).count(), 2000);
  e.insert(10'000 + 5000);
  EXPECT_EQ(e.earliest(10'000).count(), 2000);
  e.insert(10'000 + 1500);
  EXPECT_EQ(e.earliest(10'000).count(), 1500);
  e.insert(9000);
  EXPECT_EQ(e.earliest(10'000).count(), 0);
  e.take_due(11'500);
  EXPECT_FALSE(e.contains(11'500));
  EXPECT_TRUE(e.contains(15'000));
  e.insert(15'001);
  e.take_due(15'000);
  EXPECT_TRUE(e.contains(15'001));
}

TEST(ClaimEpoch, EncodesEightBigEndianBytesAsElevenUrlSafeCharacters) {
  EXPECT_EQ(encode_epoch(0), "AAAAAAAAAAA");
  EXPECT_EQ(encode_epoch(1), "AAAAAAAAAAE");
  EXPECT_EQ(encode_epoch(0x0102030405060708ULL), "AQIDBAUGBwg");
  EXPECT_EQ(encode_epoch(~0ULL), "__________8");
}

TEST(ClaimEpoch, DecodesWhatItEncodesAndNothingElse) {
  for (uint64_t e : {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708ULL}, ~uint64_t{0}, uint64_t{1} << 63}) {
    EXPECT_EQ(decode_epoch(encode_epoch(e)), e);
  }
  // Wrong length, a character outside the alphabet, padding bits set.
  for (const char* bad : {"", "AAAAAAAAAA", "AAAAAAAAAAAA", "AAAAAAAAAA=", "AAAAAAAAAA+", "AAAAAAAAAAB"}) {
    EXPECT_FALSE(decode_epoch(bad)) << bad;
  }
}

struct RefillCase {
  uint64_t batch, capacity, places, left, want;
};

TEST(RefillPolicy, AClaimForFreedPlacesWaitsForAQuarterOfWhatOneClaimCarries) {
  const RefillCase cases[] = {
      // The tuned drain's shape: a batch of 16 over 16 places.
      {16, 16, 3, 0, 0},
      {16, 16, 4, 0, 4},
      {16, 16, 12, 0, 12},
      {16, 16, 16, 0, 16},
      // Only places freed since the last decision count: 4 free of which 4
      // were already left out is nothing new.
      {16, 16, 4, 4, 0},
      {16, 16, 5, 4, 5},
      // A batch larger than the channel: a quarter of the channel, where a
      // quarter of the batch (25) is more than a claim in flight leaves free.
      {100, 16, 4, 0, 4},
      {100, 16, 3, 0, 0},
      {100, 16, 12, 0, 12},
      // A batch smaller than the channel: a quarter of the batch, never more
      // jobs than the batch.
      {8, 16, 2, 0, 2},
      {8, 16, 9, 0, 8},
      // Sizes round up; the smallest claim is one job.
      {5, 16, 1, 0, 0},
      {5, 16, 2, 0, 2},
      {1, 16, 1, 0, 1},
      {0, 16, 1, 0, 1},
      {16, 0, 1, 0, 1},
      {16, 16, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refill_claim_size(c.batch, c.capacity, c.places, c.left), c.want)
        << "batch " << c.batch << ", capacity " << c.capacity << ", places " << c.places << ", left " << c.left;
  }
}

}  // namespace
}  // namespace orvane::scheduler

// One summary line per interval for refusals counted by reason, on a fake clock.
#include "core/log/tally_line.hpp"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

using namespace std::chrono_literals;

// Feeds refusals to a tally on a clock moved by hand and checks when a summary comes out and what
// it says. Adding may return a summary at once; otherwise counts gather until the interval has
// passed or due is forced, and each summary starts the count afresh.
class TallyLineTest : public ::testing::Test {
 protected:
  TallyLine::Clock::time_point now_{std::chrono::hours(1)};
  // The clock reads `now_` at each call, so changing that field moves time for the tally.
  TallyLine tally_{10s, [this] { return now_; }};
};

TEST_F(TallyLineTest, TheFirstRefusalIsSummarisedAtOnceAndLaterOnesOncePerIntervalByReason) {
  auto first = tally_.add("10.0.0.1:1", "no token");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 1u);
  EXPECT_EQ(first->last_from, "10.0.0.1:1");
  EXPECT_EQ(first->reasons, "no token (1)");
  for (int i = 0; i < 1000; ++i) {
    now_ += 5ms;
    // A thousand steps of 5 ms make 5 s, half the interval. Indexes 0, 3, ... 999 are 334 values,
    // hence 334 and 666 below.
    EXPECT_FALSE(tally_.add("10.0.0.1:" + std::to_string(i), i % 3 == 0 ? "bad hello" : "no token")) << i;
  }
  EXPECT_FALSE(tally_.due());
  now_ += 5s;
  auto second = tally_.due();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->total, 1000u);
  EXPECT_EQ(second->last_from, "10.0.0.1:999");
  EXPECT_EQ(second->reasons, "bad hello (334); no token (666)");
  // Nothing counted: nothing to say, even when forced.
  EXPECT_FALSE(tally_.due(true));
  tally_.add("p", "late");
  EXPECT_FALSE(tally_.due());
  EXPECT_EQ(tally_.due(true)->reasons, "late (1)");
}

TEST_F(TallyLineTest, WhatAPeerSendsBoundsNeitherTheReasonsKeptNorTheirLength) {
  tally_.add("p", "first");
  for (size_t i = 0; i < 20; ++i) tally_.add("p", "reason " + std::to_string(i));
  // A cut never splits a character: 2-byte characters across the limit.
  std::string longer(TallyLine::kMaxReasonBytes - 1, 'x');
  // The first of these characters would straddle the limit, so the cut falls before it.
  for (int i = 0; i < 10; ++i) longer += "\xc3\xa9";
  auto s = tally_.due(true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total, 20u);
  EXPECT_EQ(s->reasons,
            "reason 0 (1); reason 1 (1); reason 2 (1); reason 3 (1); reason 4 (1); reason 5 (1); reason 6 (1); "
            "reason 7 (1); other reasons (12)");
  tally_.add("p", longer);
  s = tally_.due(true);
  EXPECT_EQ(s->reasons, std::string(TallyLine::kMaxReasonBytes - 1, 'x') + " (1)");
}

}  // namespace
}  // namespace orvane::log

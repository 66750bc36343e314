// One line per interval for a repeated error, on a fake clock.
#include "core/log/repeated_line.hpp"

#include <gtest/gtest.h>

namespace orvane::log {
namespace {

using namespace std::chrono_literals;

class RepeatedLineTest : public ::testing::Test {
 protected:
  RepeatedLine::Clock::time_point now_{std::chrono::hours(1)};
  RepeatedLine line_{10s, [this] { return now_; }};
};

// Regression: a worker on a full disk logged "scheduler error: ... database
// or disk is full" five times a second.
TEST_F(RepeatedLineTest, RepeatsWithinTheIntervalAreCountedIntoTheNextLine) {
  EXPECT_EQ(line_.admit("disk full"), 0u);
  for (int i = 1; i < 50; ++i) {  // five a second for ten seconds
    now_ += 200ms;
    EXPECT_EQ(line_.admit("disk full"), std::nullopt) << i;
  }
  now_ += 200ms;
  EXPECT_EQ(line_.admit("disk full"), 49u);
  now_ += 1s;
  EXPECT_EQ(line_.admit("disk full"), std::nullopt);
}

TEST_F(RepeatedLineTest, ALineWithOtherWordsIsWrittenAtOnce) {
  EXPECT_EQ(line_.admit("a"), 0u);
  EXPECT_EQ(line_.admit("a"), std::nullopt);
  EXPECT_EQ(line_.admit("b"), 0u);
  EXPECT_EQ(line_.admit("a"), 0u);
  now_ += 10s;
  EXPECT_EQ(line_.admit("a"), 0u);
}

TEST(RepeatsNote, SaysHowManyRepeatsTheLineStandsFor) {
  EXPECT_EQ(repeats_note(0), "");
  EXPECT_EQ(repeats_note(49), " (repeated 49 times in the last 10 s)");
  EXPECT_EQ(repeats_note(3, 2500ms), " (repeated 3 times in the last 3 s)");
}

}  // namespace
}  // namespace orvane::log

// The outage gate on a fake clock: closed for a whole threshold after each
// failed or stalled access and while an access stalls, open otherwise.
#include "core/records/outage_gate.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using std::chrono::milliseconds;

class OutageGateTest : public ::testing::Test {
 protected:
  OutageGate::Clock::time_point now_{std::chrono::hours(1)};
  OutageGate gate_{[this] { return now_; }};
  void advance(milliseconds d) { now_ += d; }
};

TEST_F(OutageGateTest, AGateThatSawNoFailureIsOpen) {
  EXPECT_TRUE(gate_.may_judge(milliseconds(30'000)));
  EXPECT_EQ(gate_.closed_for(milliseconds(30'000)), milliseconds(0));
}

// Regression: after a 45 s outage peers were judged dead at the first working
// access, by heartbeats nobody could have written meanwhile.
TEST_F(OutageGateTest, AFailureClosesTheGateForAWholeThresholdOfWorkingAccess) {
  const milliseconds threshold(30'000);
  for (int beat = 0; beat < 9; ++beat) {  // failures every 5 s of a 45 s outage
    gate_.note_failure();
    advance(milliseconds(5'000));
  }
  // The store answers again: 5 s since the last failure.
  EXPECT_FALSE(gate_.may_judge(threshold));
  EXPECT_EQ(gate_.closed_for(threshold), milliseconds(25'000));
  advance(milliseconds(24'999));
  EXPECT_FALSE(gate_.may_judge(threshold));
  EXPECT_EQ(gate_.closed_for(threshold), milliseconds(1));
  advance(milliseconds(1));
  EXPECT_TRUE(gate_.may_judge(threshold));
}

TEST_F(OutageGateTest, EachThresholdIsMeasuredFromTheLastFailure) {
  gate_.note_failure();
  advance(milliseconds(1'000));
  EXPECT_TRUE(gate_.may_judge(milliseconds(1'000)));
  EXPECT_FALSE(gate_.may_judge(milliseconds(30'000)));
  // A failure in the middle starts the wait again.
  advance(milliseconds(20'000));
  gate_.note_failure();
  advance(milliseconds(20'000));
  EXPECT_FALSE(gate_.may_judge(milliseconds(30'000)));
  advance(milliseconds(10'000));
  EXPECT_TRUE(gate_.may_judge(milliseconds(30'000)));
}

TEST_F(OutageGateTest, AFailureNotedWithAnEarlierTimeKeepsTheLaterOne) {
  gate_.note_failure();
  const auto later = now_;
  now_ -= milliseconds(10'000);  // another thread's reading, taken earlier
  gate_.note_failure();
  now_ = later + milliseconds(29'999);
  EXPECT_FALSE(gate_.may_judge(milliseconds(30'000)));
}

TEST_F(OutageGateTest, AThresholdOfZeroNeverCloses) {
  gate_.note_failure();
  EXPECT_TRUE(gate_.may_judge(milliseconds(0)));
}

// Regression: a pool that waits for a connection through a short outage
// answers late but without an error; peers were judged the moment it did.
TEST_F(OutageGateTest, AnAccessThatHangsPastTheStallBoundCountsAsAnOutage) {
  const milliseconds threshold(30'000);
  {
    OutageGate::Access quick(gate_);
    advance(OutageGate::kStallBound);
  }
  EXPECT_TRUE(gate_.may_judge(threshold));
  {
    OutageGate::Access hung(gate_);
    advance(OutageGate::kStallBound + milliseconds(1));
    // Still in progress: a judgement now is held back too.
    EXPECT_FALSE(gate_.may_judge(threshold));
    advance(milliseconds(40'000));
    EXPECT_FALSE(gate_.may_judge(threshold));
  }
  EXPECT_EQ(gate_.closed_for(threshold), threshold);
  advance(threshold);
  EXPECT_TRUE(gate_.may_judge(threshold));
}

TEST_F(OutageGateTest, AFailedAccessClosesTheGateWhenItEnds) {
  OutageGate::Access access(gate_);
  advance(milliseconds(10));
  access.failed();
  EXPECT_TRUE(gate_.may_judge(milliseconds(1'000)));
  access.end();
  EXPECT_EQ(gate_.closed_for(milliseconds(1'000)), milliseconds(1'000));
  access.end();  // once only
  advance(milliseconds(1'000));
  EXPECT_TRUE(gate_.may_judge(milliseconds(1'000)));
}

// What a stopping worker asks: whether the store failed lately and has not
// answered since (still away), or has answered since its last failure (back).
TEST_F(OutageGateTest, AFailureCountsAsUnansweredUntilAnAccessIsAnsweredAfterIt) {
  const milliseconds window(10'000);
  EXPECT_FALSE(gate_.failed_unanswered_within(window));
  gate_.note_answer();
  advance(milliseconds(1));
  gate_.note_failure();
  EXPECT_TRUE(gate_.failed_unanswered_within(window));
  advance(milliseconds(500));
  {
    OutageGate::Access answered(gate_);
    advance(milliseconds(10));
  }
  EXPECT_FALSE(gate_.failed_unanswered_within(window));
  // Failed again, then an access that answered only past the stall bound:
  // too slow to count as the store being back.
  advance(milliseconds(1));
  gate_.note_failure();
  {
    OutageGate::Access stalled(gate_);
    advance(OutageGate::kStallBound + milliseconds(1));
  }
  EXPECT_TRUE(gate_.failed_unanswered_within(window));
  {
    OutageGate::Access refused(gate_);
    refused.failed();
  }
  EXPECT_TRUE(gate_.failed_unanswered_within(window));
  // A failure older than the window is not asked about.
  advance(window + milliseconds(1));
  EXPECT_FALSE(gate_.failed_unanswered_within(window));
}

}  // namespace
}  // namespace orvane

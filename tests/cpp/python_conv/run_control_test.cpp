// Run control shared by the runs of one queue: the stop request, the drain set
// and their clearing by the last run to end.
#include "python/py_queue/run_control.hpp"

#include <gtest/gtest.h>

namespace orvane::py_queue {
namespace {

TEST(RunControl, ARequestMadeWhileIdleStopsTheNextRunUntilItEnds) {
  RunControl rc;
  rc.request_shutdown();
  rc.begin_run();
  EXPECT_TRUE(rc.stop_requested("w1"));
  rc.end_run();
  rc.begin_run();
  EXPECT_FALSE(rc.stop_requested("w1"));
}

TEST(RunControl, TheRequestStaysUntilTheLastOfSeveralRunsEnds) {
  RunControl rc;
  rc.begin_run();
  rc.begin_run();
  rc.request_shutdown();
  rc.end_run();
  EXPECT_TRUE(rc.stop_requested("any"));
  EXPECT_EQ(rc.live_runs(), 1u);
  rc.end_run();
  EXPECT_FALSE(rc.stop_requested("any"));
  EXPECT_EQ(rc.live_runs(), 0u);
}

TEST(RunControl, EndWithoutBeginStaysAtZeroAndClears) {
  RunControl rc;
  rc.request_shutdown();
  rc.end_run();
  EXPECT_EQ(rc.live_runs(), 0u);
  EXPECT_FALSE(rc.stop_requested("w"));
}

TEST(RunControl, ADrainingWorkerStopsAloneAndTheLastEndForgetsIt) {
  RunControl rc;
  rc.begin_run();
  rc.begin_run();
  rc.request_drain("w1");
  EXPECT_TRUE(rc.stop_requested("w1"));
  EXPECT_FALSE(rc.stop_requested("w2"));
  EXPECT_FALSE(rc.stop_requested("w10"));  // exact ids, not prefixes
  rc.end_run();
  EXPECT_TRUE(rc.stop_requested("w1"));
  rc.end_run();
  EXPECT_FALSE(rc.stop_requested("w1"));
}

}  // namespace
}  // namespace orvane::py_queue

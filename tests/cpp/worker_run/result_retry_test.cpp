// The queue of results kept while the store does not take them: its bound
// in count and bytes, and its back-off, on a fake clock.
#include "core/worker_run/result_retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSuccess;

JobResult retry_success(std::string id, size_t bytes = 0) {
  return JobResult{JobSuccess{std::move(id), "t", std::vector<uint8_t>(bytes, 1), 1}, 7};
}

class ResultRetryTest : public ::testing::Test {
 protected:
  ResultRetryQueue::Clock::time_point now_{std::chrono::hours(1)};
  ResultRetryQueue make(ResultRetryLimits limits) {
    return ResultRetryQueue(limits, [this] { return now_; });
  }
  static std::vector<std::string> ids(const std::vector<JobResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.job_id());
    return out;
  }
};

TEST_F(ResultRetryTest, AKeptResultIsDueOneDelayAfterItsWriteFailedAndKeepsItsEpoch) {
  auto q = make({.first_delay = 100ms, .max_delay = 1s});
  EXPECT_TRUE(q.keep(retry_success("a")));
  EXPECT_TRUE(q.take_due().empty());
  now_ += 99ms;
  EXPECT_TRUE(q.take_due().empty());
  now_ += 1ms;
  auto due = q.take_due();
  ASSERT_EQ(ids(due), std::vector<std::string>{"a"});
  EXPECT_EQ(due[0].epoch, 7u);  // still fenced by the claim it ran under
  EXPECT_TRUE(q.empty());
}

TEST_F(ResultRetryTest, EachRoundTheStoreRefusesDoublesTheDelayUpToTheCapAndAnAnswerResetsIt) {
  auto q = make({.first_delay = 100ms, .max_delay = 500ms});
  q.keep(retry_success("a"));
  const std::chrono::milliseconds expected[] = {200ms, 400ms, 500ms, 500ms};
  now_ += 100ms;
  for (auto delay : expected) {
    auto due = q.take_due();
    ASSERT_EQ(due.size(), 1u);
    q.round(false);
    EXPECT_EQ(q.delay(), delay);
    for (auto& r : due) q.keep(std::move(r));
    now_ += delay - 1ms;
    EXPECT_TRUE(q.take_due().empty());
    now_ += 1ms;
  }
  auto due = q.take_due();
  ASSERT_EQ(due.size(), 1u);
  q.round(true);  // the store took something: the next try comes soon
  EXPECT_EQ(q.delay(), 100ms);
  q.keep(std::move(due[0]));
  now_ += 100ms;
  EXPECT_EQ(q.take_due().size(), 1u);
}

// A stop's drain: the next try comes by the last turn before its deadline
// however long the back-off; once that time has passed the back-off stands,
// so a store that keeps refusing is not tried in a tight loop.
TEST_F(ResultRetryTest, TryByBringsTheNextTryForwardUntilItsTimeAndNoFurther) {
  auto q = make({.first_delay = 100ms, .max_delay = 10s});
  q.keep(retry_success("a"));
  for (int i = 0; i < 6; ++i) {  // the delay at 6.4 s
    now_ += q.delay();
    auto due = q.take_due();
    ASSERT_EQ(due.size(), 1u);
    q.round(false);
    q.keep(std::move(due[0]));
  }
  q.try_by(now_ + 300ms);
  now_ += 300ms;
  auto due = q.take_due();
  ASSERT_EQ(due.size(), 1u);
  q.round(false);  // refused at the last try: the next waits its back-off
  q.keep(std::move(due[0]));
  now_ += 1s;
  EXPECT_TRUE(q.take_due().empty());
  now_ += 11s;
  EXPECT_EQ(q.take_due().size(), 1u);
}

TEST_F(ResultRetryTest, ResultsBeyondTheCountOrByteBoundAreDroppedAndNamed) {
  struct Case {
    ResultRetryLimits limits;
    size_t payload;
    size_t kept;
  };
  const size_t one = result_bytes(retry_success("r0", 1000));
  const Case cases[] = {
      {{.max_results = 3}, 10, 3},
      {{.max_bytes = 2 * one + one / 2}, 1000, 2},
  };
  for (const Case& c : cases) {
    auto q = make(c.limits);
    std::vector<std::string> dropped;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "r" + std::to_string(i);
      if (!q.keep(retry_success(id, c.payload))) dropped.push_back(id);
    }
    EXPECT_EQ(q.size(), c.kept);
    EXPECT_EQ(q.dropped(), dropped);
    EXPECT_EQ(dropped.size(), 5 - c.kept);
    auto all = q.take_all();
    EXPECT_EQ(all.size(), c.kept);
    EXPECT_EQ(q.bytes(), 0u);
    // Room again once taken out.
    EXPECT_TRUE(q.keep(retry_success("again", c.payload)));
  }
}

TEST_F(ResultRetryTest, AFailureWeighsItsErrorText) {
  JobResult f{JobFailure{"f", std::string(5000, 'x'), "t", 1, 0, 3, true, false}, 1};
  EXPECT_GE(result_bytes(f), 5000u);
  auto q = make({.max_bytes = 4000});
  EXPECT_FALSE(q.keep(std::move(f)));
  EXPECT_EQ(q.dropped(), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace orvane::worker_run

// The result loop's keeping of what a settle left unwritten, on a fake clock:
// the back-off all kept results share grows by the retry rounds the store
// refused, not by the fresh results it refused meanwhile.
#include "core/worker_run/kept_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using scheduler::JobResult;
using scheduler::JobSuccess;

JobResult kept_success(std::string id) { return JobResult{JobSuccess{std::move(id), "t", std::nullopt, 1}, 7}; }

// A settle of `ids` that the store took none of.
SettledBatch refused(std::vector<std::string> ids, bool retrying) {
  SettledBatch s;
  s.offered = ids.size();
  s.retrying = retrying;
  for (auto& id : ids) s.unwritten.push_back(kept_success(std::move(id)));
  return s;
}

class KeptResultsTest : public ::testing::Test {
 protected:
  ResultRetryQueue::Clock::time_point now_{std::chrono::hours(1)};
  ResultRetryQueue queue_{{.first_delay = 100ms, .max_delay = 10s}, [this] { return now_; }};
  scheduler::ResultsInHand in_hand_;

  std::vector<std::string> due_ids() {
    std::vector<std::string> out;
    for (const auto& r : queue_.take_due()) out.push_back(r.job_id());
    return out;
  }
};

// Regression: each fresh result the store refused doubled the shared delay,
// so a burst of refused results put every kept result's next try at the cap
// (here 10 s) however soon the store answered again.
TEST_F(KeptResultsTest, FreshRefusalsLeaveTheSharedBackOffAsItIs) {
  keep_unwritten(refused({"a"}, false), queue_, in_hand_);
  for (int i = 0; i < 6; ++i) {
    now_ += 10ms;
    keep_unwritten(refused({"b" + std::to_string(i)}, false), queue_, in_hand_);
  }
  EXPECT_EQ(queue_.delay(), 100ms);
  now_ += 39ms;  // 99 ms after the first refusal
  EXPECT_TRUE(due_ids().empty());
  now_ += 1ms;
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"a", "b0", "b1", "b2", "b3", "b4", "b5"}));
}

TEST_F(KeptResultsTest, ARetryRoundTheStoreRefusesDoublesTheDelayAndOneItTookFromResetsIt) {
  keep_unwritten(refused({"a", "b"}, false), queue_, in_hand_);
  now_ += 100ms;
  ASSERT_EQ(due_ids().size(), 2u);
  keep_unwritten(refused({"a", "b"}, true), queue_, in_hand_);
  EXPECT_EQ(queue_.delay(), 200ms);
  // A fresh refusal while they wait changes nothing.
  keep_unwritten(refused({"c"}, false), queue_, in_hand_);
  EXPECT_EQ(queue_.delay(), 200ms);
  now_ += 199ms;
  EXPECT_TRUE(due_ids().empty());
  now_ += 1ms;
  ASSERT_EQ(due_ids().size(), 3u);
  // The store took two of the three: the one left is tried again soon.
  SettledBatch partly = refused({"c"}, true);
  partly.offered = 3;
  keep_unwritten(std::move(partly), queue_, in_hand_);
  EXPECT_EQ(queue_.delay(), 100ms);
  now_ += 100ms;
  EXPECT_EQ(due_ids(), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace orvane::worker_run

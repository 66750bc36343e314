// Settle lanes: batches settle side by side and come back oldest first, one
// lane settles on the caller's thread, and a batch handed over is settled
// even when nobody collects it.
#include "core/worker_run/settle_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::worker_run {
namespace {

using scheduler::JobResult;
using scheduler::JobSuccess;

std::vector<JobResult> batch_of(const std::string& id) {
  std::vector<JobResult> b;
  b.push_back(JobResult{JobSuccess{id, "t", std::nullopt, 1}});
  return b;
}

// Echoes each batch's first job id as its outcome.
SettledBatch echo(std::vector<JobResult> batch, bool retrying) {
  SettledBatch s{batch.size(), retrying, {}, {}};
  scheduler::ResultOutcome o;
  o.job_id = batch.front().job_id();
  s.outcomes.push_back(o);
  return s;
}

// Holds the settle of the batch named "slow" until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> settled;  // in the order the settles ended
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  SettledBatch settle(std::vector<JobResult> batch, bool retrying) {
    const std::string id = batch.front().job_id();
    std::unique_lock lock(m);
    if (id == "slow") cv.wait(lock, [&] { return open; });
    settled.push_back(id);
    cv.notify_all();
    lock.unlock();
    return echo(std::move(batch), retrying);
  }
  void wait_settled(size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return settled.size() >= n; });
  }
};

TEST(SettleLanesTest, ALaterBatchSettlesBesideAStuckOneAndStillComesBackAfterIt) {
  Gate gate;
  SettleLanes lanes(2, [&](std::vector<JobResult> b, bool r) { return gate.settle(std::move(b), r); });
  lanes.submit(batch_of("slow"), false);
  EXPECT_FALSE(lanes.full());
  lanes.submit(batch_of("fast"), true);
  EXPECT_TRUE(lanes.full());
  // The second batch settles while the first is held: they run side by side.
  gate.wait_settled(1);
  EXPECT_EQ(gate.settled, std::vector<std::string>{"fast"});
  EXPECT_FALSE(lanes.oldest_ready());  // the finished one is not the oldest

  std::thread releaser([&] { gate.release(); });
  SettledBatch first = lanes.collect();  // waits for "slow"
  releaser.join();
  ASSERT_EQ(first.outcomes.size(), 1u);
  EXPECT_EQ(first.outcomes[0]->job_id, "slow");
  EXPECT_FALSE(first.retrying);
  EXPECT_TRUE(lanes.oldest_ready());
  SettledBatch second = lanes.collect();
  EXPECT_EQ(second.outcomes[0]->job_id, "fast");
  EXPECT_TRUE(second.retrying);
  EXPECT_TRUE(lanes.empty());

  // Round the lanes again: the order holds past the first turn.
  for (const char* id : {"a", "b"}) lanes.submit(batch_of(id), false);
  EXPECT_EQ(lanes.collect().outcomes[0]->job_id, "a");
  lanes.submit(batch_of("c"), false);
  EXPECT_EQ(lanes.collect().outcomes[0]->job_id, "b");
  EXPECT_EQ(lanes.collect().outcomes[0]->job_id, "c");
}

TEST(SettleLanesTest, OneLaneSettlesOnTheCallersThreadOneBatchAtATime) {
  std::optional<std::thread::id> ran_on;
  SettleLanes lanes(1, [&](std::vector<JobResult> b, bool r) {
    ran_on = std::this_thread::get_id();
    return echo(std::move(b), r);
  });
  EXPECT_TRUE(lanes.empty());
  EXPECT_FALSE(lanes.oldest_ready());
  lanes.submit(batch_of("x"), false);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(lanes.full());
  EXPECT_TRUE(lanes.oldest_ready());
  EXPECT_EQ(lanes.collect().outcomes[0]->job_id, "x");
  EXPECT_TRUE(lanes.empty());
}

// Regression guard for the end sequence: a lane told to stop with a batch in
// hand settles it first, since its attempts ran and their jobs would stay
// Running otherwise.
TEST(SettleLanesTest, ABatchHandedOverIsSettledEvenWhenTheLanesEndUncollected) {
  std::atomic<int> settled{0};
  {
    SettleLanes lanes(2, [&](std::vector<JobResult> b, bool r) {
      ++settled;
      return echo(std::move(b), r);
    });
    lanes.submit(batch_of("a"), false);
    lanes.submit(batch_of("b"), false);
  }
  EXPECT_EQ(settled.load(), 2);
}

}  // namespace
}  // namespace orvane::worker_run

// The side settle: a batch started beside the caller settles on another
// thread while the caller works, and one started and never waited for is
// settled before the helper ends.
#include "core/worker_run/side_settle.hpp"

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

TEST(SideSettleTest, ABatchStartedBesideSettlesOnItsOwnThreadWhileTheCallerSettlesAnother) {
  std::mutex m;
  std::condition_variable cv;
  bool caller_settled = false;
  std::optional<std::thread::id> ran_on;
  // The side's settle cannot end before the caller's own one did: were it
  // run on the caller's thread, start() would never return.
  SideSettle side([&](std::vector<JobResult> b, bool r) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return caller_settled; });
    ran_on = std::this_thread::get_id();
    return echo(std::move(b), r);
  });
  for (const char* id : {"first", "again"}) {
    side.start(batch_of(id), true);
    {
      std::lock_guard lock(m);
      caller_settled = true;
    }
    cv.notify_all();
    SettledBatch done = side.wait();
    ASSERT_EQ(done.outcomes.size(), 1u);
    EXPECT_EQ(done.outcomes[0]->job_id, id);
    EXPECT_TRUE(done.retrying);
    EXPECT_EQ(done.offered, 1u);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    std::lock_guard lock(m);
    caller_settled = false;
  }
}

// The end of a run waits on the helper's destructor: a batch handed over is
// settled even then, since its attempts ran and their jobs would stay
// Running otherwise.
TEST(SideSettleTest, ABatchStartedAndNeverWaitedForIsSettledBeforeTheHelperEnds) {
  std::atomic<int> settled{0};
  {
    SideSettle side([&](std::vector<JobResult> b, bool r) {
      ++settled;
      return echo(std::move(b), r);
    });
    side.start(batch_of("a"), false);
  }
  EXPECT_EQ(settled.load(), 1);
}

}  // namespace
}  // namespace orvane::worker_run

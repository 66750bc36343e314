// The result loop's batches: what waits always joins; while the scheduler
// claims, what arrives within the linger joins too; the cap bounds both.
#include "core/worker_run/result_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using scheduler::JobResult;
using scheduler::JobSuccess;

JobResult ok(int i) { return JobResult{JobSuccess{"job-" + std::to_string(i), "t", std::nullopt, 1}}; }

std::vector<std::string> ids(const std::vector<JobResult>& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch) out.push_back(r.job_id());
  return out;
}

struct Channel {
  runtime::Sender<JobResult> tx;
  runtime::Receiver<JobResult> rx;
  explicit Channel(size_t capacity = 32) {
    auto [s, r] = runtime::make_channel<JobResult>(capacity);
    tx = std::move(s);
    rx = std::move(r);
  }
};

TEST(ResultBatchTest, WithoutClaimsOnlyWhatAlreadyWaitsJoinsAndNothingIsAwaited) {
  Channel c;
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(c.tx.try_send(ok(i)), runtime::SendStatus::Sent);
  std::vector<JobResult> batch{ok(0)};
  // A linger far beyond the test's time: returning at all shows it was not used.
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(1h), [] { return false; });
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3"}));
}

TEST(ResultBatchTest, WhileTheSchedulerClaimsALaterResultJoinsTheBatch) {
  Channel c;
  std::vector<JobResult> batch{ok(0)};
  std::thread late;
  std::atomic<bool> sent{false};
  auto claiming = [&] {
    if (!late.joinable()) {
      late = std::thread([&c, &sent] {
        std::this_thread::sleep_for(50ms);  // arrives while the batch waits
        (void)c.tx.try_send(ok(1));
        sent = true;
      });
    }
    return !sent.load();  // the claims end once the late result is in
  };
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(1h), claiming);
  late.join();
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0", "job-1"}));
}

TEST(ResultBatchTest, TheLingerEndsTheWaitWhenNothingMoreArrives) {
  Channel c;
  std::vector<JobResult> batch{ok(0)};
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(20ms), [] { return true; });
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0"}));
}

// Results that come one by one while a claim lasts are waited for as a batch;
// the wait still ends soon after the claims do, not at the end of the linger.
TEST(ResultBatchTest, ResultsArrivingDuringALongLingerJoinAndTheClaimsEndTheWait) {
  Channel c;
  std::vector<JobResult> batch{ok(0)};
  std::atomic<bool> claims_over{false};
  std::thread producer([&] {
    for (int i = 1; i <= 5; ++i) {
      std::this_thread::sleep_for(2ms);
      ASSERT_EQ(c.tx.try_send(ok(i)), runtime::SendStatus::Sent);
    }
    claims_over = true;
  });
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(1h), [&] { return !claims_over.load(); });
  producer.join();
  // Every result sent before the claims ended is in; a result that raced the
  // last check of the claim may still wait in the channel, never lost.
  std::vector<JobResult> rest;
  JobResult r;
  while (c.rx.try_recv(r) == runtime::RecvStatus::Received) rest.push_back(r);
  for (auto& x : rest) batch.push_back(x);
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3", "job-4", "job-5"}));
}

TEST(ResultBatchTest, TheCapBoundsTheBatchAndLeavesTheRestWaiting) {
  for (bool claiming : {false, true}) {
    SCOPED_TRACE(claiming ? "claiming" : "not claiming");
    Channel c;
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(c.tx.try_send(ok(i)), runtime::SendStatus::Sent);
    std::vector<JobResult> batch{ok(0)};
    gather_batch(c.rx, batch, 4, std::chrono::microseconds(1h), [&] { return claiming; });
    EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3"}));
    EXPECT_EQ(c.rx.size(), 3u);
  }
}

}  // namespace
}  // namespace orvane::worker_run

// The result loop's batches: what waits always joins; while the scheduler
// claims, what arrives within the linger joins too, until a slice brings
// nothing; the cap bounds both.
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
  bool sent = false;
  auto claiming = [&] {
    // Sent after the batch took what waited, as the first claim is looked
    // at: only the linger can take it in.
    if (!sent) {
      EXPECT_EQ(c.tx.try_send(ok(1)), runtime::SendStatus::Sent);
      sent = true;
    }
    // The claims end once the late result has left the channel.
    return c.rx.size() != 0;
  };
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(1h), claiming);
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0", "job-1"}));
}

TEST(ResultBatchTest, TheLingerEndsTheWaitWhenNothingMoreArrives) {
  Channel c;
  std::vector<JobResult> batch{ok(0)};
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(20ms), [] { return true; });
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0"}));
}

// Results that come one by one while a claim lasts join the batch until the
// claims end or a slice passes with none; whatever came after the wait ended
// still waits in the channel.
TEST(ResultBatchTest, ResultsArrivingDuringALongLingerJoinOrWaitAndTheClaimsEndTheWait) {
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

// A fan-out's children end far apart: with claims going on for ever and a
// linger far beyond the test's time, a slice that brings nothing ends the
// wait rather than holding the batch in hand.
TEST(ResultBatchTest, ASliceThatBringsNothingEndsTheLinger) {
  Channel c;
  std::vector<JobResult> batch{ok(0)};
  gather_batch(c.rx, batch, 16, std::chrono::microseconds(1h), [] { return true; });
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"job-0"}));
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

// The watchdog of in-process attempts: an overdue attempt reported timed out
// at its deadline, its late result discarded, a result past the deadline
// turned into the time-out, attempts without a time-out left alone, and the
// non-waiting path that the Python executor's reports take.
#include "core/worker_run/attempt_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using scheduler::JobFailure;
using scheduler::JobResult;
using scheduler::JobSuccess;
using Clock = std::chrono::steady_clock;

class RecordingSink final : public ResultSink {
 public:
  bool full = false;  // try_send answers Full while set
  bool send(JobResult r) override {
    std::lock_guard lock(m_);
    sent_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }
  Offer try_send(JobResult& r) override {
    if (full) return Offer::Full;
    send(std::move(r));
    return Offer::Sent;
  }
  bool wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }
  std::vector<JobResult> sent() {
    std::lock_guard lock(m_);
    return sent_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<JobResult> sent_;
};

Job job(const std::string& id, int64_t timeout_ms) {
  Job j;
  j.id = id;
  j.task_name = "t";
  j.timeout_ms = timeout_ms;
  j.retry_count = 1;
  j.max_retries = 4;
  return j;
}

JobResult success(const std::string& id) { return JobResult{JobSuccess{id, "t", std::nullopt, 5}}; }

TEST(AttemptWatchdogTest, AnOverdueAttemptIsReportedTimedOutAtItsDeadlineAndItsLateResultDiscarded) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  const auto started = Clock::now();
  const auto id = watchdog->begin(job("late", 150), 42);
  ASSERT_TRUE(sink->wait_for(1));
  const auto reported = Clock::now() - started;
  EXPECT_GE(reported, 150ms);
  EXPECT_LT(reported, 2s);  // at the deadline, not at a scan long after it
  const JobResult r = sink->sent()[0];
  EXPECT_EQ(r.epoch, 42u);
  const auto& f = std::get<JobFailure>(r.value);
  EXPECT_EQ(f.job_id, "late");
  EXPECT_EQ(f.error, "job timed out after 150ms");
  EXPECT_TRUE(f.timed_out);
  EXPECT_TRUE(f.should_retry);
  EXPECT_EQ(f.retry_count, 1);
  EXPECT_EQ(f.max_retries, 4);
  EXPECT_GE(f.wall_time_ns, 150'000'000);
  // Still running (its thread cannot be stopped) until its task returns.
  EXPECT_EQ(watchdog->running_jobs(), std::vector<std::string>{"late"});
  watchdog->finish(id, success("late"));
  EXPECT_TRUE(watchdog->running_jobs().empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink->sent().size(), 1u);
}

// The thread is woken only by a deadline sooner than the one it waits for.
// Attempts that share a long timeout (the common case) wake nobody; a short
// one begun while the thread waits out a long one must still wake it, or it
// would be reported only at the next scan, a tick late each time.
TEST(AttemptWatchdogTest, ASoonerDeadlineBegunWhileTheThreadWaitsForALaterOneIsReportedAtIt) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  const auto long_one = watchdog->begin(job("long", 60'000), 1);
  const auto same_deadline = watchdog->begin(job("also-long", 60'000), 2);
  constexpr int kShort = 20;
  const auto started = Clock::now();
  for (int i = 0; i < kShort; ++i) {
    watchdog->begin(job("short-" + std::to_string(i), 20), 10 + i);
    ASSERT_TRUE(sink->wait_for(i + 1)) << i;
  }
  // Each reported at its deadline: about kShort * 20 ms in all. Reported at
  // the scans instead, each would wait out most of a tick (kShort ticks).
  EXPECT_LT(Clock::now() - started, AttemptWatchdog::kTick * kShort / 2);
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), size_t{kShort});
  for (int i = 0; i < kShort; ++i) {
    const auto& f = std::get<JobFailure>(sent[i].value);
    EXPECT_EQ(f.job_id, "short-" + std::to_string(i));
    EXPECT_TRUE(f.timed_out);
  }
  watchdog->finish(long_one, success("long"));
  watchdog->finish(same_deadline, success("also-long"));
  ASSERT_TRUE(sink->wait_for(kShort + 2));
  EXPECT_TRUE(std::holds_alternative<JobSuccess>(sink->sent()[kShort].value));
  EXPECT_TRUE(std::holds_alternative<JobSuccess>(sink->sent()[kShort + 1].value));
}

TEST(AttemptWatchdogTest, AResultInTimeIsSentWithTheAttemptsEpochAndNoTimeoutIsEverReported) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  const auto in_time = watchdog->begin(job("quick", 60'000), 7);
  const auto no_deadline = watchdog->begin(job("unbounded", 0), 8);
  watchdog->finish(in_time, success("quick"));
  ASSERT_TRUE(sink->wait_for(1));
  EXPECT_EQ(sink->sent()[0].epoch, 7u);
  EXPECT_TRUE(std::holds_alternative<JobSuccess>(sink->sent()[0].value));
  std::this_thread::sleep_for(AttemptWatchdog::kTick * 2);
  EXPECT_EQ(sink->sent().size(), 1u);  // a time-out of 0 is none
  EXPECT_EQ(watchdog->running_jobs(), std::vector<std::string>{"unbounded"});
  watchdog->end(no_deadline);
  EXPECT_TRUE(watchdog->running_jobs().empty());
}

TEST(AttemptWatchdogTest, AResultThatComesAfterTheDeadlineBeforeTheWatchdogActsIsTheTimeout) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  watchdog->stop();  // the thread never acts: only the result's own check can
  const auto id = watchdog->begin(job("overran", 1), 3);
  std::this_thread::sleep_for(10ms);
  watchdog->finish(id, success("overran"));
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& f = std::get<JobFailure>(sent[0].value);
  EXPECT_EQ(f.error, "job timed out after 1ms");
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(sent[0].epoch, 3u);
}

TEST(AttemptWatchdogTest, AnAttemptAskedBeforeItsBodyBeginsMayNotBeginOnceTimedOutAndIsReportedOnce) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  const auto in_time = watchdog->begin(job("in-time", 60'000), 1);
  EXPECT_TRUE(watchdog->may_begin(in_time));
  // Past its deadline before the thread acted: reported here, once.
  watchdog->stop();
  const auto overdue = watchdog->begin(job("overdue", 1), 2);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(watchdog->may_begin(overdue));
  EXPECT_FALSE(watchdog->may_begin(overdue));
  watchdog->end(overdue);
  EXPECT_FALSE(watchdog->may_begin(overdue)) << "ended";
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<JobFailure>(sent[0].value).error, "job timed out after 1ms");
  EXPECT_EQ(sent[0].epoch, 2u);
}

TEST(AttemptWatchdogTest, ReportsThatMustNotWaitFindTheirAttemptByJobAndEpoch) {
  auto sink = std::make_shared<RecordingSink>();
  auto watchdog = std::make_shared<AttemptWatchdog>(sink);
  auto reports = watchdog->sink();
  const auto id = watchdog->begin(job("coro", 60'000), 11);
  // Another epoch of the same job is not this attempt: offered as it is.
  JobResult other = success("coro");
  other.epoch = 10;
  EXPECT_EQ(reports->try_send(other), ResultSink::Offer::Sent);
  EXPECT_EQ(watchdog->running_jobs(), std::vector<std::string>{"coro"});
  // A full channel leaves both the result and the attempt for a later offer.
  sink->full = true;
  JobResult mine = success("coro");
  mine.epoch = 11;
  EXPECT_EQ(reports->try_send(mine), ResultSink::Offer::Full);
  EXPECT_EQ(mine.job_id(), "coro");
  EXPECT_EQ(watchdog->running_jobs(), std::vector<std::string>{"coro"});
  sink->full = false;
  EXPECT_EQ(reports->try_send(mine), ResultSink::Offer::Sent);
  EXPECT_TRUE(watchdog->running_jobs().empty());
  ASSERT_EQ(sink->sent().size(), 2u);
  EXPECT_EQ(sink->sent()[1].epoch, 11u);
  watchdog->end(id);  // ending an attempt that already reported changes nothing

  // A coroutine deaf to its cancellation: timed out, then its report is taken
  // and discarded.
  watchdog->begin(job("deaf", 50), 12);
  ASSERT_TRUE(sink->wait_for(3));
  JobResult late = success("deaf");
  late.epoch = 12;
  EXPECT_EQ(reports->try_send(late), ResultSink::Offer::Sent);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->sent().size(), 3u);
  EXPECT_TRUE(watchdog->running_jobs().empty());
}

}  // namespace
}  // namespace orvane::worker_run

// The run loop on the runtime: idle back-off, wake-ups, stop, and jobs
// carried to completion by a test executor on its own thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/records/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/wake_source.hpp"
#include "core/storage/sqlite/wake_handle.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

using namespace std::chrono_literals;

// Collects the loop's observations and lets the test wait for them.
struct Observations {
  std::mutex m;
  std::condition_variable cv;
  std::vector<LoopObservation> seen;

  void attach(Scheduler& s) {
    s.loop_observer = [this](const LoopObservation& o) {
      std::lock_guard lock(m);
      seen.push_back(o);
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  }
  std::vector<LoopObservation> copy() {
    std::lock_guard lock(m);
    return seen;
  }
};

TEST_F(SchedulerTest, IdleLoopBacksOffToTwoHundredMsAndWorkResetsIt) {
  start();
  Observations obs;
  obs.attach(*sched_);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  ASSERT_TRUE(obs.wait_for_count(4));
  enqueue("t");
  sched_->wake();
  // Wait until a cycle after the enqueue reports work.
  for (size_t n = 5;; ++n) {
    ASSERT_TRUE(obs.wait_for_count(n));
    if (obs.copy().back().did_work) break;
  }
  const size_t worked = obs.copy().size();
  ASSERT_TRUE(obs.wait_for_count(worked + 1));
  sched_->request_stop();
  rt.shutdown();
  auto seen = obs.copy();
  EXPECT_EQ(seen[0].delay, 50ms);
  EXPECT_EQ(seen[1].delay, 100ms);
  EXPECT_EQ(seen[2].delay, 200ms);
  EXPECT_EQ(seen[3].delay, 200ms);
  EXPECT_EQ(seen[worked].delay, 50ms);  // the wait after work is the poll interval
}

// Regression: with a poll interval of 0 the idle back-off doubled 0 and the
// loop spun on an empty queue.
TEST_F(SchedulerTest, AZeroPollIntervalStillBacksOffWhenIdle) {
  start(SchedulerConfig{.poll_interval = std::chrono::milliseconds(0)});
  Observations obs;
  obs.attach(*sched_);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  ASSERT_TRUE(obs.wait_for_count(4));
  sched_->request_stop();
  rt.shutdown();
  auto seen = obs.copy();
  EXPECT_EQ(seen[0].delay, 0ms);
  EXPECT_EQ(seen[1].delay, 1ms);
  EXPECT_EQ(seen[2].delay, 2ms);
  EXPECT_EQ(seen[3].delay, 4ms);
}

TEST_F(SchedulerTest, WakeAndStopEndALongWaitEarly) {
  start(SchedulerConfig{.poll_interval = std::chrono::milliseconds(60'000)});
  Observations obs;
  obs.attach(*sched_);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  sched_->wake();
  ASSERT_TRUE(obs.wait_for_count(1));
  EXPECT_EQ(obs.copy()[0].woke, LoopObservation::Woke::WakeSignal);
  EXPECT_EQ(obs.copy()[0].delay, 60'000ms);
  sched_->request_stop();
  ASSERT_TRUE(obs.wait_for_count(2));
  EXPECT_EQ(obs.copy()[1].woke, LoopObservation::Woke::Stop);
  // The loop dropped its sender: the executors see the end of jobs.
  Job j;
  EXPECT_EQ(rx_->recv_for(j, 20s), runtime::RecvStatus::Closed);
  rt.shutdown();
}

TEST_F(SchedulerTest, LoopAndExecutorCarryJobsToCompletion) {
  start(SchedulerConfig{.max_in_flight = 4});
  std::vector<Job> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(enqueue(i == 2 ? "fails" : "ok"));
  std::mutex m;
  std::condition_variable cv;
  size_t settled = 0;
  std::thread executor([&, rx = std::move(*rx_)]() mutable {
    Job j;
    for (;;) {
      const auto st = rx.recv_for(j, 100ms);
      if (st == runtime::RecvStatus::Closed) return;
      if (st != runtime::RecvStatus::Received) continue;
      std::vector<JobResult> batch;
      batch.push_back(j.task_name == "fails" ? failure_of(j, "nope", false) : success_of(j));
      auto out = result_handler::handle_batch(*sched_, std::move(batch));
      std::lock_guard lock(m);
      settled += out.size();
      cv.notify_all();
    }
  });
  rx_.reset();
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return settled == queued.size(); }));
  }
  sched_->request_stop();
  executor.join();  // ends when the loop's sender is gone
  rt.shutdown();
  for (size_t i = 0; i < queued.size(); ++i) {
    auto j = job(queued[i].id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, i == 2 ? JobStatus::Dead : JobStatus::Complete) << i;
  }
  EXPECT_TRUE(sched_->check_done());
}

TEST_F(SchedulerTest, PushModeKeepsFutureTimesAndPollsOnADueEnqueue) {
  start(SchedulerConfig{.poll_interval = std::chrono::milliseconds(60'000)});
  sched_->fill_slot(storage_wake_source(*storage_));
  EXPECT_TRUE(sqlite_->wake_handle().listening());
  Observations obs;
  obs.attach(*sched_);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();

  const int64_t later = now_ms() + 10'000;
  const Job delayed = enqueue("t", 0, {}, "default", later);
  bool saw_source = false;
  for (size_t n = 1; !saw_source; ++n) {
    ASSERT_TRUE(obs.wait_for_count(n));
    const auto o = obs.copy()[n - 1];
    if (o.woke == LoopObservation::Woke::Source) {
      saw_source = true;
      EXPECT_FALSE(o.polled);  // only future times: no poll
    }
  }
  EXPECT_TRUE(sched_->wake_set.contains(later));

  const Job due = enqueue("t");
  Job taken;
  ASSERT_EQ(rx_->recv_for(taken, 20s), runtime::RecvStatus::Received);
  EXPECT_EQ(taken.id, due.id);
  EXPECT_EQ(job(delayed.id)->status, JobStatus::Pending);
  sched_->request_stop();
  EXPECT_EQ(rx_->recv_for(taken, 20s), runtime::RecvStatus::Closed);
  rt.shutdown();
}

TEST_F(SchedulerTest, TakingTheSlotRunsTimerModeEvenWithASource) {
  start(SchedulerConfig{.poll_interval = std::chrono::milliseconds(60'000)});
  sched_->fill_slot(storage_wake_source(*storage_));
  sched_->take_slot();
  Observations obs;
  obs.attach(*sched_);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  sched_->wake();
  ASSERT_TRUE(obs.wait_for_count(1));
  EXPECT_EQ(obs.copy()[0].delay, 60'000ms);  // the timer-mode wait
  sched_->request_stop();
  ASSERT_TRUE(obs.wait_for_count(2));
  rt.shutdown();
}

TEST_F(SchedulerTest, AResultThatFreesASlotUnderTheCapWakesTheLoop) {
  start(SchedulerConfig{.max_in_flight = 1, .poll_interval = std::chrono::milliseconds(60'000)});
  const Job first = enqueue("t");
  const Job second = enqueue("t");
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  sched_->wake();
  Job taken;
  ASSERT_EQ(rx_->recv_for(taken, 20s), runtime::RecvStatus::Received);
  EXPECT_EQ(taken.id, first.id);
  // The loop now waits its full minute; only the freed slot can wake it.
  ASSERT_TRUE(report(success_of(taken)));
  ASSERT_EQ(rx_->recv_for(taken, 20s), runtime::RecvStatus::Received);
  EXPECT_EQ(taken.id, second.id);
  sched_->request_stop();
  rt.shutdown();
}

// Outcomes a worker run holds for its hooks take room under the cap, and
// handing them on frees it as a settle does.
TEST_F(SchedulerTest, HeldOutcomesTakeRoomUnderTheCapUntilTheyAreHandedOn) {
  start(SchedulerConfig{.max_in_flight = 2, .poll_interval = std::chrono::milliseconds(60'000)});
  sched_->set_held_outcomes(2);
  EXPECT_EQ(sched_->in_flight_count(), 2u);
  const Job job = enqueue("t");
  EXPECT_FALSE(poll_and_take()) << "a job was claimed beyond the cap";
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();
  sched_->wake();  // a cycle that finds the cap full: the loop waits its minute
  sched_->set_held_outcomes(1);
  Job taken;
  ASSERT_EQ(rx_->recv_for(taken, 20s), runtime::RecvStatus::Received);
  EXPECT_EQ(taken.id, job.id);
  sched_->request_stop();
  rt.shutdown();
}

// Regression: a cycle repeated its passes for as long as the last one did
// work and looked at neither the stop request nor the maintenance schedule,
// so on a backlog the executors kept up with (one-job passes, which never
// fill the job channel) the loop ran no maintenance tick and went on
// claiming after its stop until the backlog ran out.
class BusyLoopTest : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BusyLoopTest, ABusyCycleTicksOnScheduleAndEndsAtTheStopRequest) {
  // Room for every dispatch, so no pass ever finds the channel full.
  start(SchedulerConfig{.batch_size = 1}, size_t{1} << 20);
  if (GetParam()) sched_->fill_slot(storage_wake_source(*storage_));
  std::atomic<int> ticks{0};
  sched_->tick_observer = [&] { ticks.fetch_add(1); };
  // The executor takes every job and enqueues two in its place: the backlog
  // never runs out, so only the loop itself can end a cycle.
  for (int i = 0; i < 50; ++i) enqueue("t");
  std::atomic<bool> closed{false};
  std::atomic<bool> give_up{false};
  std::thread executor([&, rx = std::move(*rx_)]() mutable {
    Job j;
    while (!give_up.load()) {
      const auto st = rx.recv_for(j, 50ms);
      if (st == runtime::RecvStatus::Closed) {
        closed.store(true);
        return;
      }
      if (st != runtime::RecvStatus::Received) continue;
      enqueue("t");
      enqueue("t");
    }
  });
  rx_.reset();
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(*tx_)]() mutable { s->run_loop(std::move(tx)); });
  tx_.reset();

  auto wait_for = [](const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
    return done();
  };
  EXPECT_TRUE(wait_for([&] { return ticks.load() >= 3; })) << "no maintenance while the cycle kept finding work";

  const auto running = "SELECT COUNT(*) FROM jobs WHERE status = 1";
  sched_->request_stop();
  const int64_t at_stop = count(running);
  EXPECT_TRUE(wait_for([&] { return closed.load(); })) << "the loop went on claiming after its stop";
  give_up.store(true);
  executor.join();
  rt.shutdown();
  // At most the one pass under way when the stop came.
  EXPECT_LE(count(running), at_stop + 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, BusyLoopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Push" : "Timer"; });

TEST(ChannelWakeSource, GathersWaitingItemsIntoOneEvent) {
  auto [tx, rx] = runtime::make_channel<std::optional<int64_t>>(64);
  auto source = channel_wake_source(std::move(rx));
  EXPECT_FALSE(source->next(5ms));
  const int64_t future = now_ms() + 60'000;
  tx.try_send(std::optional<int64_t>(future));
  tx.try_send(std::optional<int64_t>(std::nullopt));
  auto ev = source->next(10s);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->due_now);
  EXPECT_EQ(ev->times, std::vector<int64_t>{future});
  tx.try_send(std::optional<int64_t>(future + 1));
  ev = source->next(10s);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->due_now);
  source.reset();
  EXPECT_TRUE(tx.is_closed());  // dropping the source ends its feeder
}

}  // namespace
}  // namespace orvane::scheduler::testing

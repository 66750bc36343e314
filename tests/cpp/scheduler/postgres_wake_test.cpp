// Push dispatch on PostgreSQL: with push_dispatch on, the worker's scheduler
// runs in push mode on the storage's 250 ms ticker, which finds a job nobody
// announced; unset or off, the loop runs in timer mode (the backend's
// default) and no tick ends its wait. The jobs come from a handle of their
// own, as another process's would: this process's own enqueues wake the
// loop in either mode (local_wake_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/records/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "support/pg_server.hpp"

namespace orvane::scheduler::testing {
namespace {

using namespace std::chrono_literals;
using storage::testing::drop_schema;
using storage::testing::fresh_schema;
using storage::testing::pg_url;

class PostgresPushDispatch : public ::testing::TestWithParam<std::optional<bool>> {
 protected:
  void SetUp() override {
    schema_ = fresh_schema();
    auto opened = storage::Storage::open_postgres(pg_url(), 4, schema_);
    ASSERT_TRUE(opened) << opened.error().message();
    storage_.emplace(std::move(*opened));
    auto other = storage::Storage::open_postgres(pg_url(), 2, schema_);
    ASSERT_TRUE(other) << other.error().message();
    other_.emplace(std::move(*other));
    // A poll interval no test outlasts: only a wake source ends a wait early.
    sched_ = std::make_shared<Scheduler>(*storage_, std::vector<std::string>{"default"},
                                         SchedulerConfig{.poll_interval = 60'000ms}, std::nullopt, "w-pg");
    sched_->loop_observer = [this](const LoopObservation& o) {
      std::lock_guard lock(m_);
      seen_.push_back(o);
      cv_.notify_all();
    };
  }

  void TearDown() override {
    sched_.reset();
    storage_.reset();
    other_.reset();
    drop_schema(schema_);
  }

  // Waits for an observation that `match` accepts; false after 20 s.
  bool wait_for(const std::function<bool(const LoopObservation&)>& match) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] { return std::any_of(seen_.begin(), seen_.end(), match); });
  }

  std::string schema_;
  std::optional<storage::Storage> storage_;
  std::optional<storage::Storage> other_;  // another process's writes
  std::shared_ptr<Scheduler> sched_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<LoopObservation> seen_;  // guarded by m_
};

TEST_P(PostgresPushDispatch, OnlyPushDispatchOnRunsTheLoopOnTheTicker) {
  const bool push = GetParam().value_or(false);
  ASSERT_TRUE(sched_->apply_push_dispatch(GetParam()));
  auto [tx, rx] = runtime::make_channel<Job>(8);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(tx)]() mutable { s->run_loop(std::move(tx)); });
  // The loop stops on every path out of the test, a failed assertion too.
  struct Stop {
    Scheduler& s;
    runtime::Runtime& rt;
    ~Stop() {
      s.request_stop();
      rt.shutdown();
    }
  } stop{*sched_, rt};

  auto enqueue = [&] {
    NewJob n;
    n.queue = "default";
    n.task_name = "t";
    n.payload = {1};
    n.scheduled_at = now_ms();
    n.timeout_ms = 60'000;
    auto queued = other_->enqueue({n});
    EXPECT_TRUE(queued) << queued.error().message();
  };
  Job taken;
  if (push) {
    // Nobody wakes the loop: once the ticker runs, a job enqueued meanwhile
    // is found by the cycle a tick starts.
    ASSERT_TRUE(wait_for([](const LoopObservation& o) { return o.woke == LoopObservation::Woke::Source; }));
    enqueue();
    ASSERT_EQ(rx.recv_for(taken, 20s), runtime::RecvStatus::Received);
    EXPECT_TRUE(
        wait_for([](const LoopObservation& o) { return o.woke == LoopObservation::Woke::Source && o.did_work; }));
  } else {
    enqueue();
    // The first wait of timer mode is the poll interval, and only the wake
    // signal ends it: the job waits for it.
    EXPECT_EQ(rx.recv_for(taken, 1s), runtime::RecvStatus::Empty);
    sched_->wake();
    ASSERT_EQ(rx.recv_for(taken, 20s), runtime::RecvStatus::Received);
    EXPECT_TRUE(wait_for([](const LoopObservation& o) { return o.woke == LoopObservation::Woke::WakeSignal; }));
    std::lock_guard lock(m_);
    for (const LoopObservation& o : seen_) EXPECT_NE(o.woke, LoopObservation::Woke::Source);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, PostgresPushDispatch, ::testing::Values(std::nullopt, false, true),
                         [](const auto& info) -> std::string {
                           return !info.param ? "Unset" : *info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace orvane::scheduler::testing

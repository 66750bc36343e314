// The wake-ups a store gives the schedulers of its own process, on SQLite,
// PostgreSQL and Redis: with the loop in timer mode and a poll interval no
// test outlasts, a job this process writes due now (an enqueue, a completion
// that released a dependent) is claimed at once, woken by the store on the
// writing thread; nothing else ends the loop's wait here (the job channel
// has no waker and there is no in-flight cap).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include "core/records/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "support/pg_server.hpp"
#include "support/redis_server.hpp"

namespace orvane::scheduler::testing {
namespace {

using namespace std::chrono_literals;

class LocalWakeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& backend = GetParam();
    Result<storage::Storage> opened = fail(CoreError::other("no backend"));
    if (backend == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() / ("orvane-local-wake-" + std::to_string(std::random_device{}()));
      std::filesystem::create_directories(dir_);
      opened = storage::Storage::open_sqlite((dir_ / "orvane.db").string());
    } else if (backend == "postgres") {
      schema_ = storage::testing::fresh_schema();
      opened = storage::Storage::open_postgres(storage::testing::pg_url(), 4, schema_);
    } else {
      prefix_ = storage::testing::fresh_redis_prefix();
      opened = storage::Storage::open_redis(storage::testing::redis_url(), prefix_);
    }
    ASSERT_TRUE(opened) << opened.error().message();
    storage_.emplace(std::move(*opened));
    sched_ = std::make_shared<Scheduler>(*storage_, std::vector<std::string>{"default"},
                                         SchedulerConfig{.poll_interval = 600'000ms}, std::nullopt, "w-local");
    // Timer mode on every backend, Redis too: no wake source hears anything.
    sched_->take_slot();
    sched_->loop_observer = [this](const LoopObservation& o) {
      std::lock_guard lock(m_);
      seen_.push_back(o);
      cv_.notify_all();
    };
  }

  void TearDown() override {
    sched_.reset();
    storage_.reset();
    if (!schema_.empty()) storage::testing::drop_schema(schema_);
    if (!prefix_.empty()) storage::testing::delete_redis_keys(prefix_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Job enqueue(std::vector<std::string> deps = {}) {
    NewJob n;
    n.queue = "default";
    n.task_name = "t";
    n.payload = {1};
    n.scheduled_at = now_ms();
    n.timeout_ms = 60'000;
    n.depends_on = std::move(deps);
    auto queued = storage_->enqueue({n});
    EXPECT_TRUE(queued) << queued.error().message();
    return queued ? queued->front() : Job{};
  }

  // Whether the loop woke for the wake signal and found work `times` times.
  bool woken_to_work(size_t times) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 20s, [&] {
      return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [](const LoopObservation& o) {
               return o.woke == LoopObservation::Woke::WakeSignal && o.did_work;
             })) >= times;
    });
  }

  std::filesystem::path dir_;
  std::string schema_;
  std::string prefix_;
  std::optional<storage::Storage> storage_;
  std::shared_ptr<Scheduler> sched_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<LoopObservation> seen_;  // guarded by m_
};

// Regression: the loop of a timer-mode worker heard of none of its own
// process's writes, so a workflow's next step (a dependent its predecessor's
// completion released) and a job the tracker enqueued both waited for the
// next poll, 50 ms after every step of a chain by default.
TEST_P(LocalWakeTest, ACompletionThatReleasesADependentAndADueEnqueueWakeTheTimerLoop) {
  // Written before the loop listens: nobody is woken for them.
  const Job first = enqueue();
  const Job second = enqueue({first.id});
  auto [tx, rx] = runtime::make_channel<Job>(8);
  runtime::Runtime rt;
  rt.spawn([s = sched_, tx = std::move(tx)]() mutable { s->run_loop(std::move(tx)); });
  struct Stop {
    Scheduler& s;
    runtime::Runtime& rt;
    ~Stop() {
      s.request_stop();
      rt.shutdown();
    }
  } stop{*sched_, rt};

  // The first wait is the poll interval; the wake signal ends it, and the
  // cycle's work makes the next wait the poll interval again.
  sched_->wake();
  Job taken;
  ASSERT_EQ(rx.recv_for(taken, 20s), runtime::RecvStatus::Received);
  EXPECT_EQ(taken.id, first.id);
  ASSERT_TRUE(woken_to_work(1));

  // Its completion releases the dependent, which the store announces.
  auto done =
      storage_->complete_batch({storage::BatchCompletion{first.id, "t", std::nullopt, 0, std::nullopt}}, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(rx.recv_for(taken, 20s), runtime::RecvStatus::Received) << "the released dependent waits for the poll";
  EXPECT_EQ(taken.id, second.id);
  ASSERT_TRUE(woken_to_work(2));

  // A due job this process enqueues is announced too.
  const Job third = enqueue();
  ASSERT_EQ(rx.recv_for(taken, 20s), runtime::RecvStatus::Received) << "the enqueued job waits for the poll";
  EXPECT_EQ(taken.id, third.id);
  EXPECT_TRUE(woken_to_work(3));
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalWakeTest, ::testing::Values("sqlite", "postgres", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvane::scheduler::testing

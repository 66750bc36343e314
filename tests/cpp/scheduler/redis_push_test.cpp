// Push dispatch is the default of a scheduler on Redis: its run loop listens
// to the notify channels of its queues unless the queue turns push_dispatch
// off, and a due run time the scheduler announces goes out on that channel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/records/clock.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/keys.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"
#include "core/storage/storage.hpp"
#include "support/eventually.hpp"
#include "support/redis_server.hpp"

namespace orvane::scheduler::testing {
namespace {

using namespace std::chrono_literals;

class RedisPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = storage::testing::fresh_redis_prefix();
    auto redis = storage::RedisStorage::open(storage::testing::redis_url(), prefix_);
    ASSERT_TRUE(redis) << "the Redis server at " << storage::testing::redis_address()
                       << " is needed: " << redis.error().message();
    redis_.emplace(std::move(*redis));
    storage_.emplace(*redis_);
  }
  // The scheduler only publishes under the prefix, but opening the store
  // writes its markers there.
  void TearDown() override {
    const bool opened = redis_.has_value();
    storage_.reset();
    redis_.reset();
    if (opened) storage::testing::delete_redis_keys(prefix_);
  }

  int64_t subscribers(const std::string& channel) {
    auto conn = redis_->pool().get();
    EXPECT_TRUE(conn);
    auto r = conn->command({"PUBSUB", "NUMSUB", channel});
    EXPECT_TRUE(r);
    return r && r->elements.size() == 2 ? r->elements[1].integer : -1;
  }

  // Runs the loop of a scheduler of queue q until `done` holds (or 20 s).
  template <class Until>
  bool run_until(std::optional<bool> push_dispatch, Until done, std::vector<LoopObservation>* seen = nullptr) {
    auto sched = std::make_shared<Scheduler>(*storage_, std::vector<std::string>{"q"}, SchedulerConfig{}, std::nullopt,
                                             "w-push");
    std::mutex m;
    std::condition_variable cv;
    std::vector<LoopObservation> observed;
    sched->loop_observer = [&](const LoopObservation& o) {
      std::lock_guard lock(m);
      observed.push_back(o);
      cv.notify_all();
    };
    EXPECT_TRUE(sched->apply_push_dispatch(push_dispatch));
    auto [tx, rx] = runtime::make_channel<Job>(8);
    std::thread loop([&, tx = std::move(tx)]() mutable { sched->run_loop(std::move(tx)); });
    bool held = false;
    {
      std::unique_lock lock(m);
      held = cv.wait_for(lock, 20s, [&] { return done(observed); });
    }
    sched->request_stop();
    loop.join();
    if (seen) *seen = observed;
    return held;
  }

  std::string prefix_;
  std::optional<storage::RedisStorage> redis_;
  std::optional<storage::Storage> storage_;
};

TEST_F(RedisPushTest, TheLoopListensToItsQueuesByDefault) {
  const std::string channel = storage::redis_backend::notify_channel(prefix_, std::nullopt, "q");
  bool subscribed = false;
  EXPECT_TRUE(run_until(std::nullopt, [&](const std::vector<LoopObservation>& seen) {
    // The listener's first wake-up is a poll, seen as a source event.
    for (const LoopObservation& o : seen)
      if (o.woke == LoopObservation::Woke::Source) subscribed = subscribers(channel) == 1;
    return subscribed;
  }));
  EXPECT_TRUE(subscribed);
  // The loop's end dropped the source, and the listener with it. The server
  // drops a closed connection's subscriptions on its own turn, so another
  // connection sees the count fall a little after the close.
  EXPECT_TRUE(orvane::testing::eventually([&] { return subscribers(channel) == 0; }))
      << "the listener still holds its subscription";
}

TEST_F(RedisPushTest, PushDispatchOffRunsTheTimerLoop) {
  std::vector<LoopObservation> seen;
  ASSERT_TRUE(run_until(false, [](const std::vector<LoopObservation>& s) { return s.size() >= 5; }, &seen));
  for (const LoopObservation& o : seen) {
    EXPECT_TRUE(o.woke == LoopObservation::Woke::Delay || o.woke == LoopObservation::Woke::WakeSignal ||
                o.woke == LoopObservation::Woke::Stop)
        << "a push-mode event in timer mode: " << static_cast<int>(o.woke);
  }
  EXPECT_EQ(subscribers(storage::redis_backend::notify_channel(prefix_, std::nullopt, "q")), 0);
}

TEST_F(RedisPushTest, ADueWakeTheSchedulerAnnouncesIsPublishedOnTheQueuesChannel) {
  auto listener = redis_->listen_for_wakes(std::string("ns"), {"q"});
  std::optional<storage::WakeBatch> first;
  for (int i = 0; i < 100 && !first; ++i) first = listener->next(200ms);
  ASSERT_TRUE(first && first->due_now) << "the listener did not subscribe";
  const int64_t due = now_ms() - 5;
  storage_->notify_or_defer(std::string("ns"), "q", due);
  std::optional<storage::WakeBatch> woke;
  for (int i = 0; i < 100 && !woke; ++i) woke = listener->next(200ms);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->due_now);
}

}  // namespace
}  // namespace orvane::scheduler::testing

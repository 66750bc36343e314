// Channels, one-shot channels, the signal set and the runtime threads.
#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/signal_set.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendReportsFullAndKeepsTheRefusedValue) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(b), SendStatus::Sent);
  EXPECT_EQ(tx.free_slots(), 0u);
  EXPECT_EQ(tx.try_send(c), SendStatus::Full);
  EXPECT_EQ(c, "c");  // not moved from
  std::string out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Received);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(tx.free_slots(), 1u);
}

TEST(Channel, DroppingEverySenderDrainsThenReportsClosed) {
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  tx.try_send(1);
  tx.reset();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);  // one sender is still alive
  tx2.try_send(2);
  tx2.reset();
  EXPECT_EQ(rx.recv_for(v, 1s), RecvStatus::Received);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.recv_for(v, 10s), RecvStatus::Closed);  // returns at once, not after 10 s
}

TEST(Channel, SendersSeeDroppedReceiversAndExplicitClose) {
  auto [tx, rx] = make_channel<int>(1);
  rx.reset();
  EXPECT_EQ(tx.try_send(1), SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.free_slots(), 0u);

  auto [tx2, rx2] = make_channel<int>(1);
  tx2.try_send(7);
  rx2.close();
  EXPECT_EQ(tx2.try_send(8), SendStatus::Closed);
  int v = 0;
  EXPECT_EQ(rx2.try_recv(v), RecvStatus::Received);  // buffered items survive close
  EXPECT_EQ(rx2.try_recv(v), RecvStatus::Closed);
}

TEST(Channel, TimedSendAndReceiveWaitForTheOtherSide) {
  auto [tx, rx] = make_channel<int>(1);
  int one = 1, two = 2;
  tx.try_send(one);
  EXPECT_EQ(tx.send_for(two, 10ms), SendStatus::Full);
  std::thread consumer([rx = rx]() mutable {
    int v = 0;
    rx.recv_for(v, 10s);
  });
  EXPECT_EQ(tx.send_for(two, 10s), SendStatus::Sent);
  consumer.join();
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, 10s), RecvStatus::Received);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.recv_for(v, 5ms), RecvStatus::Empty);
}

TEST(Channel, ASenderThatFoundNoPlaceHearsOnceOfTheNextTake) {
  int heard = 0;
  auto [tx, rx] = make_channel<int>(1, [&] { ++heard; });
  EXPECT_EQ(tx.free_slots_or_notify(), 1u);  // a free place arms nothing
  tx.try_send(1);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(heard, 0);
  tx.try_send(2);
  EXPECT_EQ(tx.free_slots_or_notify(), 0u);
  EXPECT_EQ(tx.free_slots_or_notify(), 0u);  // asking twice still hears once
  EXPECT_EQ(rx.recv_for(v, 1s), RecvStatus::Received);
  EXPECT_EQ(heard, 1);
  tx.try_send(3);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(heard, 1);  // not asked again
}

// A batch receiver waits for `want` items, takes no more than that, and at
// its time-out takes what came; closed and empty, it returns at once.
TEST(Channel, ABatchReceiveTakesUpToWhatItWantsOrWhatCameByItsTimeOut) {
  auto [tx, rx] = make_channel<int>(8);
  for (int i = 1; i <= 5; ++i) tx.try_send(i);
  std::vector<int> got;
  EXPECT_EQ(rx.recv_many_for(got, 3, 10s), RecvStatus::Received);  // at once: three wait
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.recv_many_for(got, 4, 20ms), RecvStatus::Received);  // two by the time-out
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rx.recv_many_for(got, 4, 5ms), RecvStatus::Empty);

  std::thread sender([tx = tx]() mutable {
    for (int i = 6; i <= 8; ++i) {
      std::this_thread::sleep_for(2ms);
      tx.try_send(i);
    }
  });
  EXPECT_EQ(rx.recv_many_for(got, 3, 10s), RecvStatus::Received);  // woken by the third, not after 10 s
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  tx.try_send(9);
  tx.reset();
  EXPECT_EQ(rx.recv_many_for(got, 4, 10s), RecvStatus::Received);  // what is left after the close
  EXPECT_EQ(got.back(), 9);
  EXPECT_EQ(rx.recv_many_for(got, 4, 10s), RecvStatus::Closed);  // at once
}

// A waker call ends a batch wait that read the wakes before it, with what is
// buffered; a reading taken after the call is not ended by it, and a waker
// outliving its channel does nothing.
TEST(Channel, AWakerEndsTheBatchWaitsThatReadTheWakesBeforeIt) {
  auto [tx, rx] = make_channel<int>(8);
  const auto wake = rx.waker();
  tx.try_send(1);
  std::vector<int> got;
  const uint64_t seen = rx.wakes();
  // Whether the call comes before the wait starts or while it waits, the
  // reading predates it; ten minutes: returning at all shows it ended the wait.
  std::thread waker([&] { wake(); });
  EXPECT_EQ(rx.recv_many_for(got, 4, 600s, seen), RecvStatus::Received);
  waker.join();
  EXPECT_EQ(got, (std::vector<int>{1}));
  // Already called: a wait that reads the wakes now is not cut short.
  EXPECT_EQ(rx.recv_many_for(got, 4, 5ms, rx.wakes()), RecvStatus::Empty);
  EXPECT_EQ(rx.wakes(), seen + 1);
  {
    auto [tx2, rx2] = make_channel<int>(1);
    auto orphan = rx2.waker();
    rx2.reset();
    tx2.reset();
    orphan();  // the channel is gone: nothing to wake, no fault
  }
}

// A batch waiter is woken only once its items are in: a receiver of single
// items waiting beside it must still be woken by the first one.
TEST(Channel, AnItemReceiverBesideABatchReceiverIsWokenByTheFirstItem) {
  auto [tx, rx] = make_channel<int>(8);
  std::atomic<bool> batch_done{false};
  std::vector<int> batch;
  std::thread batcher([&, rx = rx]() mutable {
    rx.recv_many_for(batch, 5, 10s);
    batch_done = true;
  });
  std::atomic<int> single{0};
  std::atomic<bool> single_done{false};
  std::thread one([&, rx = rx]() mutable {
    int v = 0;
    if (rx.recv_for(v, 30s) == RecvStatus::Received) single = v;
    single_done = true;
  });
  // Both wait before the item is sent (the batch waiter first), or the test
  // shows nothing: give them the time, then check they still wait.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(single_done.load());
  tx.try_send(7);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!single_done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(single_done.load()) << "the item receiver slept through the item";
  one.join();
  for (int i = 1; i <= 5; ++i) tx.try_send(i);
  batcher.join();
  EXPECT_TRUE(batch_done.load());
  EXPECT_EQ(single.load(), 7);
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Oneshot, DeliversOnceAndReportsAnAbandonedSender) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(42); });
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, 10s), RecvStatus::Received);
  EXPECT_EQ(v, 42);
  t.join();
  EXPECT_EQ(rx.recv_for(v, 10s), RecvStatus::Closed);

  auto pair = make_oneshot<int>();
  {
    auto dropped = std::move(pair.first);
  }
  EXPECT_EQ(pair.second.recv_for(v, 10s), RecvStatus::Closed);
}

TEST(SignalSet, KeepsOnePermitPerSignalAndTimesOut) {
  SignalSet s(2);
  s.notify(1);
  s.notify(1);
  EXPECT_EQ(s.wait_for(1s), std::optional<int>(1));
  EXPECT_EQ(s.wait_for(5ms), std::nullopt);  // the second notify was absorbed
  s.notify(0);
  s.notify(1);
  std::set<int> seen;
  seen.insert(*s.wait_for(1s));
  seen.insert(*s.wait_for(1s));
  EXPECT_EQ(seen, (std::set<int>{0, 1}));
}

TEST(SignalSet, RandomUptoStaysInItsBounds) {
  for (int64_t bound : {0, 1, 7, 1000}) {
    for (int i = 0; i < 500; ++i) {
      const int64_t v = random_upto(bound);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, bound);
    }
  }
  EXPECT_EQ(random_upto(-5), 0);
}

TEST(Runtime, RunsTasksOnTwoThreadsSoABlockedTaskDoesNotStopOthers) {
  Runtime rt("test-runtime");
  std::mutex m;
  std::condition_variable cv;
  bool released = false, second_ran = false, delayed_ran = false;
  rt.spawn([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return released; });
  });
  rt.spawn([&] {
    std::lock_guard lock(m);
    second_ran = true;
    cv.notify_all();
  });
  rt.spawn_after(1ms, [&] {
    std::lock_guard lock(m);
    delayed_ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return second_ran && delayed_ran; }));
    released = true;
    cv.notify_all();
  }
  rt.shutdown();
  EXPECT_FALSE(rt.spawn([] {}));
}

TEST(Runtime, ShutdownUntilADeadlineAbandonsATaskThatDoesNotEnd) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt("test-abandon");
    rt.spawn([release, ended] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      ended->store(true);
    });
    EXPECT_FALSE(rt.shutdown_until(std::chrono::steady_clock::now() + 50ms));
    EXPECT_FALSE(rt.spawn([] {}));
  }  // destroyed while its task still runs
  release->store(true);
  for (int i = 0; i < 10'000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended->load());

  Runtime quick("test-quick");
  quick.spawn([] {});
  EXPECT_TRUE(quick.shutdown_until(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace orvane::runtime

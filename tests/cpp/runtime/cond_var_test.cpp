// The annotated condition variable: a wait gives the mutex up and holds it
// again on every return, woken or timed out.
#include "core/runtime/cond_var.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime/mutex.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// Whether another thread could take `mu` at this moment.
bool free_for_another_thread(Mutex& mu) {
  bool took = false;
  std::thread([&] {
    if (mu.try_lock()) {
      took = true;
      mu.unlock();
    }
  }).join();
  return took;
}

struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
  int seen GUARDED_BY(mu) = 0;
};

TEST(CondVar, AWaiterSeesWhatTheNotifierWroteUnderTheMutex) {
  Flag flag;
  std::thread waiter([&] {
    MutexLock lock(flag.mu);
    while (!flag.set) flag.cv.wait(flag.mu);
    ++flag.seen;  // still held: the notifier waits for this below
    flag.cv.notify_all();
  });
  {
    MutexLock lock(flag.mu);
    flag.set = true;
  }
  flag.cv.notify_one();
  {
    MutexLock lock(flag.mu);
    while (flag.seen == 0) flag.cv.wait(flag.mu);
    EXPECT_EQ(flag.seen, 1);
  }
  waiter.join();
  EXPECT_TRUE(free_for_another_thread(flag.mu));
}

TEST(CondVar, ATimedOutWaitStillHoldsTheMutexAndTheLockReleasesItOnce) {
  Flag flag;
  {
    MutexLock lock(flag.mu);
    EXPECT_EQ(flag.cv.wait_for(flag.mu, 1ms), std::cv_status::timeout);
    EXPECT_FALSE(free_for_another_thread(flag.mu));
    EXPECT_EQ(flag.cv.wait_until(flag.mu, std::chrono::steady_clock::now() - 1s), std::cv_status::timeout);
    EXPECT_FALSE(free_for_another_thread(flag.mu));
    EXPECT_FALSE(flag.set);
  }
  EXPECT_TRUE(free_for_another_thread(flag.mu));
  MutexLock again(flag.mu);  // not left locked, nor unlocked twice
}

}  // namespace
}  // namespace orvane::runtime

// The annotated mutexes and their condition variable: a lock is held exactly
// when its scope says so, on every way out of a wait, so a caller's
// MutexLock never unlocks twice or leaves the mutex locked.
#include "core/runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/shared_mutex.hpp"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take a lock right now (and lets it go again).
template <class Take, class LetGo>
bool another_thread_takes(Take take, LetGo let_go) {
  bool took = false;
  std::thread([&] {
    took = take();
    if (took) let_go();
  }).join();
  return took;
}

bool free_for_others(Mutex& mu) {
  return another_thread_takes([&] { return mu.try_lock(); }, [&] { mu.unlock(); });
}

TEST(MutexLock, HoldsUntilUnlockAndReleasesOnlyWhatItHolds) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(free_for_others(mu));
    lock.unlock();
    EXPECT_TRUE(free_for_others(mu));
    lock.lock();
    EXPECT_FALSE(free_for_others(mu));
  }
  EXPECT_TRUE(free_for_others(mu));
  {
    MutexLock lock(mu);
    lock.unlock();
  }  // ends unlocked: the destructor must not unlock again
  EXPECT_TRUE(free_for_others(mu));
  ASSERT_TRUE(mu.try_lock());
  {
    MutexLock adopted(mu, std::adopt_lock);
  }
  EXPECT_TRUE(free_for_others(mu));
}

TEST(CondVar, AWaitLetsTheMutexGoAndHoldsItAgainWhenItReturns) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  MutexLock lock(mu);
  std::thread setter([&] {
    MutexLock inner(mu);  // only possible while the waiter has let it go
    ready = true;
    cv.notify_all();
  });
  EXPECT_TRUE(cv.wait_for(mu, 60s, [&] { return ready; }));
  EXPECT_FALSE(free_for_others(mu));
  lock.unlock();
  setter.join();
  lock.lock();
  EXPECT_FALSE(cv.wait_for(mu, 5ms, [] { return false; }));
  EXPECT_EQ(cv.wait_for(mu, 5ms), std::cv_status::timeout);
  EXPECT_FALSE(free_for_others(mu));
}

TEST(CondVar, APredicateThatThrowsLeavesTheMutexWithTheCallersLock) {
  Mutex mu;
  CondVar cv;
  EXPECT_THROW(
      {
        MutexLock lock(mu);
        cv.wait(mu, []() -> bool { throw std::runtime_error("predicate failed"); });
      },
      std::runtime_error);
  EXPECT_TRUE(free_for_others(mu));
}

TEST(SharedMutex, ReadersShareItAndAWriterHoldsItAlone) {
  SharedMutex mu;
  const auto readable_by_others = [&] {
    return another_thread_takes([&] { return mu.try_lock_shared(); }, [&] { mu.unlock_shared(); });
  };
  ASSERT_TRUE(mu.try_lock_shared());
  {
    ReaderLock adopted(mu, std::adopt_lock);
    ReaderLock second(mu);
    EXPECT_TRUE(readable_by_others());
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(readable_by_others());
  }
  EXPECT_TRUE(readable_by_others());
}

}  // namespace
}  // namespace orvane::runtime

// A condition variable that waits on a runtime::Mutex, so that the state a
// waiter tests stays under GUARDED_BY and the analysis checks the waits too:
// std::condition_variable takes a std::unique_lock, which the analysis cannot
// tie to the Mutex the caller holds. Underneath it is a std::condition_variable
// on the Mutex's own std::mutex, so it costs what that does.
//
// The waits take no predicate: the caller tests its guarded state in a loop
// around them, which the analysis checks as the caller's own code (a lambda
// would be a function of its own, holding nothing as far as it can tell).
//
//   MutexLock lock(mu_);
//   while (!ready_) cv_.wait(mu_);
//
// Thread-safety: wait() and wait_until() with `mu` held (they release it
// while they sleep and hold it again when they return); notify_*() from any
// thread, with or without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Sleeps until notified (or woken spuriously).
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds mu
  }
  // As wait(), or until `deadline` passes: false then.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace orvane::runtime

// A condition variable over runtime::Mutex, annotated for the thread-safety
// analysis: every wait REQUIRES the mutex, so the guarded members a waiter
// tests before and after it are checked like any other access. It waits on
// the mutex's own std::mutex through a plain std::condition_variable, so it
// costs what a std::condition_variable costs.
//
// There is no predicate overload: a predicate is a lambda, which the analysis
// checks as a function of its own, without the lock. Waiters loop instead:
//   runtime::MutexLock lock(mu_);
//   while (!ready_) cv_.wait(mu_);
// Thread-safety: notify from any thread, with or without the mutex held.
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

  // Releases `mu` while waiting and holds it again on return, as
  // std::condition_variable does; may wake spuriously.
  void wait(Mutex& mu) REQUIRES(mu) {
    Adopted held(mu);
    cv_.wait(held.lock);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_for(held.lock, timeout);
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  // The caller's hold of `mu`, lent to the wait and handed back even when
  // the wait throws: the caller's MutexLock still owns the unlock.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace orvane::runtime

// A mutex the thread-safety analysis can follow, and its scoped lock: plain
// std::mutex underneath, with the annotations of thread_annotations.hpp.
// Members a Mutex guards say so with GUARDED_BY; code that holds the lock
// takes it with MutexLock, so clang checks every access (-Wthread-safety).
// A condition variable waits on it through CondVar (cond_var.hpp).
#pragma once

#include <mutex>

#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;  // waits on mu_ itself (cond_var.hpp)
  std::mutex mu_;
};

// Holds `mu` from construction to destruction, except between an unlock()
// and the lock() that takes it back (a call out of the lock's region, such
// as a callback that may take it again).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, already held (after a successful try_lock()).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace orvane::runtime

// A mutex the thread-safety analysis can follow, and its scoped lock: plain
// std::mutex underneath, with the annotations of thread_annotations.hpp.
// Members a Mutex guards say so with GUARDED_BY; code that holds the lock
// takes it with MutexLock, so clang checks every access (-Wthread-safety).
// A wait on a Mutex is a CondVar's (cond_var.hpp).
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
  friend class CondVar;  // waits on mu_ while the caller holds this Mutex
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace orvane::runtime

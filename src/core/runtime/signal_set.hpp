// A small set of one-permit notifications that one waiter can wait on
// together (the run loop's stop and wake signals). Each signal keeps one
// permit: notifying twice before the wait wakes it once. When several permits
// are present, the wait takes them in a rotating order that starts at a random
// signal, so no signal can starve another.
//
// Thread-safety: notify from any thread; wait from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::runtime {

class SignalSet {
 public:
  static constexpr int kMaxSignals = 8;

  explicit SignalSet(int count) : count_(count < 1 ? 1 : (count > kMaxSignals ? kMaxSignals : count)) {}

  void notify(int signal);
  // Takes the permit of `signal` when present, without waiting.
  bool try_take(int signal);
  // Waits until a permit is present or `deadline` passes; returns the signal
  // whose permit it took, or none on time-out.
  std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
  std::optional<int> wait_for(std::chrono::steady_clock::duration timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  const int count_;
  // State below is protected by mutex_.
  Mutex mutex_;
  CondVar cv_;
  uint32_t permits_ GUARDED_BY(mutex_) = 0;
};

// Uniform whole number in [0, bound] from a per-thread generator; 0 for a
// bound of 0 or less.
int64_t random_upto(int64_t bound);
// Uniform 64-bit value from the per-thread generator.
uint64_t random_u64();

}  // namespace orvane::runtime

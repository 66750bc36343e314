// How long a stopping worker's threads wait on a store that goes on working.
//
// A reply that has not come within its bound is asked about, and a statement
// the server still runs (a write waiting for a lock, or a server too full to
// be asked) is waited for a bound at a time, for as long as the server lets
// it (long_wait.hpp). A worker asked to stop must end all the same: from the
// end of its drain, such a wait is not renewed, and the call gives the
// statement up as one whose reply never came. A wait's first bound is never
// cut: a store that answers still answers a stopping worker's last writes.
//
// A run makes one WaitDeadline, unset while it runs, and each of its threads
// carries it (CarryWaitDeadline on the thread's stack) for as long as it
// works for the run; the stop sets it. A thread the run's threads start for
// the run carries what its starter carried (carried_wait_deadline()).
//
//   unset --set(t)--> set at t --set(t' < t)--> set at t' (never later)
//
// Thread-safety: a WaitDeadline from any thread; what a thread carries is
// its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvane::runtime {

class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the deadline, or moves it earlier; a later one is ignored.
  void set(Clock::time_point at);
  std::optional<Clock::time_point> get() const;

 private:
  static constexpr int64_t kUnset = INT64_MAX;
  std::atomic<int64_t> at_ticks_{kUnset};
};

// The calling thread carries `deadline` (none: nothing) until destruction,
// when it carries again what it carried before.
class CarryWaitDeadline {
 public:
  explicit CarryWaitDeadline(std::shared_ptr<const WaitDeadline> deadline);
  ~CarryWaitDeadline();
  CarryWaitDeadline(const CarryWaitDeadline&) = delete;
  CarryWaitDeadline& operator=(const CarryWaitDeadline&) = delete;

 private:
  std::shared_ptr<const WaitDeadline> previous_;
};

// What the calling thread carries; null when nothing.
std::shared_ptr<const WaitDeadline> carried_wait_deadline();

// The time past which the calling thread renews no wait, once set.
std::optional<WaitDeadline::Clock::time_point> wait_deadline_now();

}  // namespace orvane::runtime

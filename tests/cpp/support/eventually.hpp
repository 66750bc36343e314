// Waits on a condition that another thread, process or server settles in its
// own time. The bound is generous on purpose: CI runs these suites on two
// loaded cores, where a wake-up or a server's turn can come seconds late,
// and a bound only costs time when the condition never holds.
//
// Thread-safety: `pred` runs on the calling thread only.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// True once `pred()` holds, checking every 10 ms; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvane::testing

// The watchdog: every 250 ms it takes each expired slot, kills that child
// (SIGKILL, then reaps it) and reports the job as a timed-out, retryable
// failure. The pool restarts the killed child when the next job arrives.
// Runs on its own thread; stop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "python/prefork/pool_internal.hpp"

namespace orvane::prefork {

class Watchdog {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  explicit Watchdog(std::shared_ptr<detail::RunState> state);
  ~Watchdog();  // stops and joins
  void stop();
  void join();

 private:
  void run();
  std::shared_ptr<detail::RunState> state_;
  runtime::Mutex mu_;
  runtime::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace orvane::prefork

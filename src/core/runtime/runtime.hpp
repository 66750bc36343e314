// The worker's asynchronous runtime: one hosting thread that owns an
// io_context run by two worker threads. Tasks are posted callables; a task may
// block (the scheduler's run loop does, on its signal set), which is why there
// are two threads: a blocked loop never stops timers and short tasks.
//
// Thread-safety: spawn/spawn_after/shutdown may be called from any thread.
// shutdown() must not be called from a runtime thread (it joins them).
//
//   running --shutdown()--> joined
//   running --shutdown_until(deadline), tasks done in time--> joined
//   running --shutdown_until(deadline), a task still running--> abandoned:
//     the threads end on their own when their tasks do, keeping the
//     runtime's state alive; the Runtime object may be destroyed at once
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvane::runtime {

class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;

  // Starts the hosting thread (named `name`) and its worker threads.
  explicit Runtime(std::string name = "orvane-runtime");
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a runtime thread. False after shutdown began.
  bool spawn(std::function<void()> task);
  // Runs `task` after `delay` on a runtime thread.
  bool spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Lets running tasks finish (queued and delayed ones still run, so a
  // long spawn_after delays the return), then joins the threads.
  void shutdown();
  // The same, waiting only until `deadline`. False: a task was still running
  // and the threads were abandoned to it.
  bool shutdown_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the hosting thread
};

}  // namespace orvane::runtime
